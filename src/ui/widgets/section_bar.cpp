#include "ui/widgets/section_bar.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

SectionBar::SectionBar(QWidget* parent) : QScrollArea(parent), group_(new QButtonGroup(this)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFixedHeight(HEIGHT);

    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(4);

    group_->setExclusive(true);
    for (const auto& item : SECTION_ITEMS) {
        const QString id = QString::fromLatin1(item.id);
        auto* pill = new QPushButton(i18n::tr(item.label_key), content);
        pill->setObjectName("SectionPill");
        pill->setCheckable(true);
        pill->setCursor(Qt::PointingHandCursor);
        pill->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
        pills_.insert(id, pill);
        icons_.insert(id, QString::fromLatin1(item.icon));
        paint_icon(id, false);
        connect(pill, &QPushButton::clicked, this, [this, id] { emit navigate(id); });
        connect(pill, &QPushButton::toggled, this,
                [this, id](bool checked) { paint_icon(id, checked); });
        group_->addButton(pill);
        row->addWidget(pill);
        reserve_checked_width(pill);
    }
    row->addStretch(1);
    setWidget(content);
}

void SectionBar::set_current(const QString& id) {
    QPushButton* target = pills_.value(id);
    if (target == nullptr) return;
    target->setChecked(true);
    ensureWidgetVisible(target, VISIBLE_MARGIN, 0);
}

QString SectionBar::current() const {
    for (auto it = pills_.cbegin(); it != pills_.cend(); ++it) {
        if (it.value()->isChecked()) return it.key();
    }
    return {};
}

void SectionBar::paint_icon(const QString& id, bool checked) {
    // Dark on the accent fill, dim on the bare bar.
    const char* colour = checked ? theme::ACCENT_ON : theme::TEXT_DIM;
    pills_.value(id)->setIcon(nav_icon(icons_.value(id), QString::fromLatin1(colour), ICON_SIZE));
}

void SectionBar::wheelEvent(QWheelEvent* event) {
    int delta = event->angleDelta().y();
    if (delta == 0) delta = event->angleDelta().x();
    if (delta == 0) {
        QScrollArea::wheelEvent(event);
        return;
    }
    QScrollBar* bar = horizontalScrollBar();
    bar->setValue(bar->value() - delta);
    event->accept();
}

}  // namespace tv
