/*
 * Lays out the section pills in a row that scrolls sideways without visible scroll bars, and
 * covers pills cut off at either end with clickable cues. A click on a pill emits navigate, while
 * set_current checks a pill and scrolls it into view. Changes of the scroll value, its range or
 * the row's size lead to update_cues, which fits the cues to pill borders. page() reads those
 * borders to pick the next scroll position, so the cues have to be current when it runs.
 */
#include "ui/widgets/section_bar.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QWheelEvent>
#include <algorithm>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {
// The inner part of a cue that fades into the bar, over the cut pill.
constexpr int FADE = 14;
// The arrow: its centre sits this far from the bar's end.
constexpr int ARROW_INSET = 14;
// Half the arrow's height; its tip and its open ends lie half of this to either side of the
// centre.
constexpr qreal ARROW_HALF = 4.0;

// Where a pill lies in the viewport's coordinates.
QRect in_viewport(const QPushButton* pill, const QWidget* viewport) {
    // The content widget moves inside the viewport as the bar scrolls, so the result depends on
    // the scroll value and can start below 0. Mapping to widget() instead gives positions that
    // scrolling does not change.
    return QRect(pill->mapTo(viewport, QPoint(0, 0)), pill->size());
}
}  // namespace

SectionBarCue::SectionBarCue(Qt::Edge edge, QWidget* parent)
    : QAbstractButton(parent), edge_(edge) {
    setObjectName(edge == Qt::LeftEdge ? "SectionCueLeft" : "SectionCueRight");
    setCursor(Qt::PointingHandCursor);
    // Clicking a cue leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    // Hover makes the button repaint when the pointer enters or leaves, which the underMouse()
    // tests in paintEvent depend on.
    setAttribute(Qt::WA_Hover, true);
}

void SectionBarCue::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor solid = theme::color(theme::BG);
    QColor clear = solid;
    clear.setAlpha(0);
    const bool left = edge_ == Qt::LeftEdge;
    // A cue narrower than FADE becomes all gradient, with a solid part of width 0. A left cue 40
    // wide is solid from 0 to 26 and fades from 26 to 40.
    const int fade = std::min(FADE, width());
    // Solid over the hidden pills, fading out towards the whole ones.
    const QRect band =
        left ? QRect(width() - fade, 0, fade, height()) : QRect(0, 0, fade, height());
    // QRect::right() is the last pixel inside the rectangle, so 1 is added to end the gradient at
    // the true border.
    QLinearGradient gradient(band.left(), 0, band.right() + 1, 0);
    gradient.setColorAt(0.0, left ? solid : clear);
    gradient.setColorAt(1.0, left ? clear : solid);
    p.fillRect(
        left ? QRect(0, 0, width() - fade, height()) : QRect(fade, 0, width() - fade, height()),
        solid);
    p.fillRect(band, gradient);

    // Measured from the outer end, so the arrow stays put while update_cues changes the cue's
    // width.
    const QPointF centre(left ? ARROW_INSET : width() - ARROW_INSET, height() / 2.0);
    if (underMouse() || isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(theme::color(theme::BG_BUTTON_HOVER));
        p.drawEllipse(centre, 11.0, 11.0);
    }
    QPen pen(theme::color(underMouse() ? theme::TEXT : theme::TEXT_DIM), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    // The sign turns the arrow. On the left, tip is -2, so the path runs from (2, -4) through (-2,
    // 0) to (2, 4) around the centre and points left.
    const qreal tip = left ? -ARROW_HALF / 2 : ARROW_HALF / 2;
    QPainterPath arrow;
    arrow.moveTo(centre + QPointF(-tip, -ARROW_HALF));
    arrow.lineTo(centre + QPointF(tip, 0));
    arrow.lineTo(centre + QPointF(-tip, ARROW_HALF));
    p.drawPath(arrow);
}

void SectionBarCue::wheelEvent(QWheelEvent* event) {
    // The parent is the viewport, whose events the scroll area handles, so the wheel ends up in
    // SectionBar::wheelEvent.
    if (parentWidget() != nullptr) QCoreApplication::sendEvent(parentWidget(), event);
}

SectionBar::SectionBar(QWidget* parent) : QScrollArea(parent), group_(new QButtonGroup(this)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // The hidden bar still keeps a range and a value; reveal, page, the wheel and the cues all
    // work through it.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFixedHeight(HEIGHT);

    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(SPACING);

    group_->setExclusive(true);
    for (const auto& item : SECTION_ITEMS) {
        const QString id = QString::fromLatin1(item.id);
        auto* pill = new QPushButton(i18n::tr(item.label_key), content);
        pill->setObjectName("SectionPill");
        pill->setCheckable(true);
        pill->setCursor(Qt::PointingHandCursor);
        pill->setIconSize(QSize(ICON_SIZE, ICON_SIZE));
        pills_.insert(id, pill);
        ordered_ << pill;
        icons_.insert(id, QString::fromLatin1(item.icon));
        // paint_icon looks up both the pill and its icon name, so this must follow the two
        // inserts.
        paint_icon(id, false);
        connect(pill, &QPushButton::clicked, this, [this, id] { emit navigate(id); });
        // The group is exclusive, so checking one pill unchecks the former one, and this signal
        // repaints both icons.
        connect(pill, &QPushButton::toggled, this,
                [this, id](bool checked) { paint_icon(id, checked); });
        group_->addButton(pill);
        // Lets eventFilter swallow a press that was still meant for a cue.
        pill->installEventFilter(this);
        row->addWidget(pill);
        reserve_checked_width(pill);
    }
    row->addStretch(1);
    setWidget(content);
    content->installEventFilter(this);

    // Over the viewport, so the wheel over a cue still scrolls the bar.
    left_cue_ = new SectionBarCue(Qt::LeftEdge, viewport());
    right_cue_ = new SectionBarCue(Qt::RightEdge, viewport());
    for (SectionBarCue* cue : {left_cue_, right_cue_}) {
        cue->hide();
        connect(cue, &QAbstractButton::clicked, this, [this, cue] { page(cue->edge()); });
    }
    QScrollBar* bar = horizontalScrollBar();
    // Scrolling moves the pills under the cues, so the cue borders have to be worked out again for
    // each new value.
    connect(bar, &QScrollBar::valueChanged, this, &SectionBar::update_cues);
    connect(bar, &QScrollBar::rangeChanged, this, &SectionBar::update_cues);
}

void SectionBar::set_current(const QString& id) {
    QPushButton* target = pills_.value(id);
    // An unknown id leaves the checked pill as it is.
    if (target == nullptr) return;
    // setChecked emits toggled but not clicked, so selecting a section from code does not emit
    // navigate.
    target->setChecked(true);
    // A bar not yet laid out has no true geometry; showing and resizing it
    // reveal the current pill again.
    reveal(target);
}

SectionBarCue* SectionBar::cue(Qt::Edge edge) const {
    return edge == Qt::LeftEdge ? left_cue_ : right_cue_;
}

void SectionBar::reveal(QPushButton* pill) {
    if (pill == nullptr) {
        update_cues();
        return;
    }
    // Pending layout work is done first, since the pill positions read below would otherwise be
    // out of date.
    if (widget()->layout() != nullptr) widget()->layout()->activate();
    QScrollBar* bar = horizontalScrollBar();
    const int value = bar->value();
    const int port = viewport()->width();
    const int left = pill->mapTo(widget(), QPoint(0, 0)).x();
    const int right = left + pill->width();
    // Scrolls just far enough to leave VISIBLE_MARGIN beside the pill. If the margin were 30, a
    // pill from 300 to 380 in a port of 200 at value 0 would give 380 + 30 - 200 = 210, placing
    // its end at 170. The scroll bar clamps targets outside its range, such as the negative one
    // for a first pill at 0.
    if (left - value < VISIBLE_MARGIN) {
        bar->setValue(left - VISIBLE_MARGIN);
    } else if (right - value > port - VISIBLE_MARGIN) {
        bar->setValue(right + VISIBLE_MARGIN - port);
    }
    // An unchanged value sends no signal, so the cues are refreshed here in any case.
    update_cues();
}

void SectionBar::update_cues() {
    const QScrollBar* bar = horizontalScrollBar();
    const int port = viewport()->width();
    const int high = viewport()->height();
    if (bar->value() > bar->minimum()) {
        // Up to the first pill that starts clear of the narrowest cue.
        int edge = port;
        for (const QPushButton* pill : ordered_) {
            const int left = in_viewport(pill, viewport()).left();
            if (left >= CUE_WIDTH) {
                edge = left;
                break;
            }
        }
        left_cue_->setGeometry(0, 0, edge, high);
        left_cue_->show();
        left_cue_->raise();
    } else {
        left_cue_->hide();
    }
    if (bar->value() < bar->maximum()) {
        // From the end of the last pill that ends clear of the narrowest cue.
        int edge = 0;
        // Searching from the end makes the first match the last pill that fits. With a CUE_WIDTH
        // of 40 and a port of 300, pill ends at 250 and 290 would give a cue from 250 to 300.
        for (auto it = ordered_.crbegin(); it != ordered_.crend(); ++it) {
            const int right = in_viewport(*it, viewport()).right() + 1;
            if (right <= port - CUE_WIDTH) {
                edge = right;
                break;
            }
        }
        right_cue_->setGeometry(edge, 0, port - edge, high);
        right_cue_->show();
        right_cue_->raise();
    } else {
        right_cue_->hide();
    }
}

void SectionBar::page(Qt::Edge edge) {
    // Time and place of this click let eventFilter recognise a quick second press that lands on a
    // pill after the cue has moved away.
    paged_at_ = QCursor::pos();
    paged_.start();
    QScrollBar* bar = horizontalScrollBar();
    const int port = viewport()->width();
    if (edge == Qt::RightEdge) {
        // The first pill the right cue hides becomes the first one after the left cue.
        const int limit = right_cue_->isVisible() ? right_cue_->x() : port;
        for (const QPushButton* pill : ordered_) {
            // Both sides are exclusive ends: a pill ending exactly where the cue begins counts as
            // whole and is passed over.
            if (in_viewport(pill, viewport()).right() + 1 > limit) {
                // setValue runs update_cues through valueChanged before it returns, which moves
                // the cues and the pills. That is why limit is read beforehand and the loop is
                // left at once.
                bar->setValue(pill->mapTo(widget(), QPoint(0, 0)).x() - VISIBLE_MARGIN);
                return;
            }
        }
    } else {
        // The last pill the left cue hides becomes the last one before the right cue.
        const int limit = left_cue_->isVisible() ? left_cue_->geometry().right() + 1 : 0;
        for (auto it = ordered_.crbegin(); it != ordered_.crend(); ++it) {
            if (in_viewport(*it, viewport()).left() < limit) {
                const int right = (*it)->mapTo(widget(), QPoint(0, 0)).x() + (*it)->width();
                // Puts the pill's end VISIBLE_MARGIN short of the viewport's right border; near
                // the start of the row the scroll bar clamps the value to its minimum.
                bar->setValue(right + VISIBLE_MARGIN - port);
                return;
            }
        }
    }
}

bool SectionBar::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    // Only a press on a pill, soon after paging and close to the paging click, is swallowed. The
    // isValid test comes first because the timer has no meaningful elapsed time before the first
    // paging.
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) &&
        paged_.isValid() && paged_.elapsed() < QApplication::doubleClickInterval() &&
        ordered_.contains(qobject_cast<QPushButton*>(watched))) {
        const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        if ((at - paged_at_).manhattanLength() <= QApplication::startDragDistance()) return true;
    }
    // The row's own layout has placed the pills by the time its resize arrives
    // here, and the base class sets the new scroll range from it.
    const bool handled = QScrollArea::eventFilter(watched, event);
    if (watched == widget() && event->type() == QEvent::Resize) update_cues();
    return handled;
}

void SectionBar::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // A new width can push the current pill out of view. With none checked the cast gives null,
    // and reveal only updates the cues.
    reveal(qobject_cast<QPushButton*>(group_->checkedButton()));
}

void SectionBar::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    reveal(qobject_cast<QPushButton*>(group_->checkedButton()));
}

QString SectionBar::current() const {
    // The exclusive group allows one checked pill at most, so the map's order does not matter;
    // before any is checked the result is empty.
    for (auto it = pills_.cbegin(); it != pills_.cend(); ++it) {
        if (it.value()->isChecked()) return it.key();
    }
    return {};
}

void SectionBar::paint_icon(const QString& id, bool checked) {
    // Dark on the accent fill, dim on the bare bar.
    const char* colour = checked ? theme::ACCENT_ON : theme::TEXT_DIM;
    // The pill is used without a null check, so the id must already be in pills_.
    pills_.value(id)->setIcon(nav_icon(icons_.value(id), QString::fromLatin1(colour), ICON_SIZE));
}

void SectionBar::wheelEvent(QWheelEvent* event) {
    int delta = event->angleDelta().y();
    // A vertical wheel scrolls the row sideways, and horizontal movement counts only when there is
    // no vertical part. A standard notch of 120 away from the user lowers the value by 120,
    // towards the first pill.
    if (delta == 0) delta = event->angleDelta().x();
    if (delta == 0) {
        QScrollArea::wheelEvent(event);
        return;
    }
    QScrollBar* bar = horizontalScrollBar();
    bar->setValue(bar->value() - delta);
    // Accepted even at either end of the row, so the wheel does not go on to scroll a parent.
    event->accept();
}

}  // namespace tv
