/*
 * Builds the bar as one horizontal row and wires each button's click straight to one of the bar's
 * signals, so acting on it is left to whoever connects. set_context updates the labels, the dot
 * and the disconnect button together. set_compact and set_palette_shortcut each store one value
 * and let sync_palette_button rebuild the palette button's text from both, so they may be called
 * in either order.
 */
#include "ui/widgets/top_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

TopBar::TopBar(QWidget* parent) : QWidget(parent) {
    // A QWidget subclass does not paint a style sheet background unless this is set.
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName("TopBar");
    setFixedHeight(theme::TOPBAR_HEIGHT);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 6, 16, 6);
    row->setSpacing(10);

    toggle_ = action("list", i18n::tr("topbar.toggle_servers"));
    connect(toggle_, &QPushButton::clicked, this, &TopBar::sidebar_toggle_requested);
    row->addWidget(toggle_);

    dot_ = new StatusDot("neutral", 8, this);
    row->addWidget(dot_);

    auto* context = new QVBoxLayout();
    context->setContentsMargins(0, 0, 0, 0);
    context->setSpacing(0);
    // Titles carry server names and hosts: never read them as markup.
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600;")
                              .arg(QString::fromLatin1(theme::TEXT))
                              .arg(theme::FONT_BASE));
    title_->setText(i18n::tr("topbar.no_connection"));
    subtitle_ = new QLabel(this);
    subtitle_->setObjectName("Caption");
    subtitle_->setTextFormat(Qt::PlainText);
    // A hidden widget takes no room in the layout, so the title stands alone until set_context
    // brings a subtitle.
    subtitle_->hide();
    context->addWidget(title_);
    context->addWidget(subtitle_);
    row->addLayout(context);
    row->addStretch(1);

    palette_ = new QPushButton(this);
    palette_->setObjectName("SectionPill");
    palette_->setIcon(nav_icon("search", QString::fromLatin1(theme::TEXT_DIM), 15));
    palette_->setIconSize(QSize(15, 15));
    palette_->setCursor(Qt::PointingHandCursor);
    palette_->setToolTip(i18n::tr("palette.tooltip"));
    connect(palette_, &QPushButton::clicked, this, &TopBar::palette_requested);
    row->addWidget(palette_);

    new_ = action("plus", i18n::tr("topbar.new_connection"));
    connect(new_, &QPushButton::clicked, this, &TopBar::new_connection_requested);
    row->addWidget(new_);
    all_servers_ = action("server", i18n::tr("rail.all_servers"));
    connect(all_servers_, &QPushButton::clicked, this, &TopBar::overview_requested);
    row->addWidget(all_servers_);
    disconnect_ = action("plug", i18n::tr("sidebar.disconnect"));
    connect(disconnect_, &QPushButton::clicked, this, &TopBar::disconnect_requested);
    // Hidden to match the neutral dot above; both change only in set_context.
    disconnect_->hide();
    row->addWidget(disconnect_);
    settings_ = action("gear", i18n::tr("sidebar.settings"));
    connect(settings_, &QPushButton::clicked, this, &TopBar::settings_requested);
    row->addWidget(settings_);

    // Gives the palette button its first text, from the defaults: not compact and no shortcut yet.
    sync_palette_button();
}

// Only builds and styles the button; the caller has to connect it and add it to the row.
QPushButton* TopBar::action(const QString& icon, const QString& tooltip) {
    auto* button = new QPushButton(this);
    button->setObjectName("Ghost");
    button->setIcon(nav_icon(icon, QString::fromLatin1(theme::TEXT_DIM), 17));
    button->setIconSize(QSize(17, 17));
    button->setFixedSize(34, 34);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tooltip);
    return button;
}

void TopBar::set_context(const QString& title, const QString& subtitle, bool connected) {
    title_->setText(title);
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());
    dot_->set_kind(connected ? "success" : "neutral");
    disconnect_->setVisible(connected);
}

void TopBar::set_compact(bool compact) {
    compact_ = compact;
    sync_palette_button();
}

void TopBar::set_palette_shortcut(const QString& shortcut) {
    shortcut_ = shortcut;
    sync_palette_button();
}

void TopBar::sync_palette_button() {
    if (compact_) {
        palette_->setText(QString());
        return;
    }
    // The leading spaces keep the label off the icon. With Ctrl+K stored, the label is followed by
    // three spaces and Ctrl+K.
    palette_->setText(QStringLiteral("  ") + i18n::tr("palette.button") + QStringLiteral("   ") +
                      shortcut_);
}

void TopBar::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    // Drawn by hand over the background as a bottom border: y = height() - 1 is the last pixel row
    // inside the widget, and height() itself would be clipped.
    painter.setPen(QPen(theme::color(theme::BORDER), 1));
    painter.drawLine(0, height() - 1, width(), height() - 1);
}

}  // namespace tv
