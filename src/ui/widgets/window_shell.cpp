/*
 * Draws the window's body and its title bar, and turns mouse input into moves, resizes and window
 * actions. WindowShell stacks the title bar over the content inside a margin of its own; presses
 * in that margin reach the shell, which maps them to edges and hands the resize to the window
 * system. TitleBar does the same for moves, and acts on its buttons' clicked signals. Nothing here
 * watches the window's state, so sync_window_state must be called on the shell whenever it
 * changes. fade_switch works on its own.
 */
#include "ui/widgets/window_shell.h"

#include <QChildEvent>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "theme/theme.h"

namespace tv {
namespace {

// Maximised and full screen count alike: no margin, square corners, no resizing. Null gives false.
bool filled_state(const QWidget* w) {
    return w && (w->isMaximized() || w->isFullScreen());
}

// The page keeps its latest fade as a named child, so a new fade can stop it.
constexpr const char* FADE_NAME = "tv_page_fade";

}  // namespace

// ---- TitleBarButton ----

TitleBarButton::TitleBarButton(const QString& kind, QWidget* parent)
    : QWidget(parent), kind_(kind), hover_anim_(new QPropertyAnimation(this, "hoverAmount", this)) {
    setFixedSize(WIDTH, HEIGHT);
    // Not a Qt button, so the application's cursor policy does not reach it.
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // The animation writes hoverAmount by name, so every frame passes through set_hover_amount,
    // which repaints.
    hover_anim_->setDuration(HOVER_MS);
    hover_anim_->setEasingCurve(QEasingCurve::OutCubic);
}

void TitleBarButton::set_hover_amount(qreal value) {
    hover_ = std::clamp(value, 0.0, 1.0);
    update();
}

void TitleBarButton::set_restore(bool restore) {
    if (restore == restore_) return;
    restore_ = restore;
    update();
}

void TitleBarButton::animate_hover(qreal target) {
    // Starting from the present value lets a quick leave reverse smoothly.
    hover_anim_->stop();
    hover_anim_->setStartValue(hover_);
    hover_anim_->setEndValue(target);
    hover_anim_->start();
}

void TitleBarButton::enterEvent(QEnterEvent* event) {
    animate_hover(1.0);
    QWidget::enterEvent(event);
}

void TitleBarButton::leaveEvent(QEvent* event) {
    animate_hover(0.0);
    QWidget::leaveEvent(event);
}

// QWidget's double-click handler calls this as well, so the second of two quick clicks counts too.
void TitleBarButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Accepting keeps the title bar behind from starting a window move.
    pressed_ = true;
    update();
    event->accept();
}

void TitleBarButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    const bool was_pressed = pressed_;
    pressed_ = false;
    update();
    event->accept();
    // Qt sends the release to the widget that got the press, even outside it, so dragging off
    // before letting go cancels the click.
    if (was_pressed && rect().contains(event->position().toPoint())) emit clicked();
}

void TitleBarButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool is_close = kind_ == "close";

    const qreal strength = pressed_ ? 1.0 : hover_;
    if (strength > 0.001) {
        QColor bg = is_close ? theme::color(theme::DANGER) : QColor(Qt::white);
        // A hovered close button reaches an alpha of 0.85 and a pressed one 1.0; the others reach
        // 0.08 and 0.16. Halfway through the hover, a minimise button has 0.5 * 0.08 = 0.04.
        const qreal factor = is_close ? (pressed_ ? 1.0 : 0.85) : (pressed_ ? 0.16 : 0.08);
        bg.setAlphaF(std::clamp(strength * factor, 0.0, 1.0));
        p.setPen(Qt::NoPen);
        p.setBrush(bg);
        p.drawRoundedRect(QRectF(rect()).adjusted(4, 4, -4, -4), 6, 6);
    }

    const QColor glyph = (is_close && (pressed_ || hover_ > 0.5)) ? QColor(Qt::white)
                                                                  : theme::color(theme::TEXT_DIM);
    QPen pen(glyph, 1.3);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);

    // At 44 by 32 the centre is (22, 16) and the 9 px square runs from (17.5, 11.5) to (26.5,
    // 20.5). Those half-pixel coordinates are pixel centres, which keeps the thin lines sharp.
    const QPointF centre(std::round(width() / 2.0), std::round(height() / 2.0));
    const qreal half = _GLYPH / 2.0;
    const QRectF sq(centre.x() - half, centre.y() - half, _GLYPH, _GLYPH);

    if (kind_ == "min") {
        p.drawLine(QPointF(sq.left(), sq.center().y()), QPointF(sq.right(), sq.center().y()));
    } else if (kind_ == "max" && restore_) {
        // Two overlapping windows. The front is a 7 px square at the lower left; the polyline adds
        // just the visible part of the back one, shifted 2 px right and up.
        p.drawRect(QRectF(sq.left(), sq.top() + 2, sq.width() - 2, sq.height() - 2));
        const QPointF back[] = {{sq.left() + 2, sq.top() + 2},
                                {sq.left() + 2, sq.top()},
                                {sq.right(), sq.top()},
                                {sq.right(), sq.bottom() - 2}};
        p.drawPolyline(back, 4);
    } else if (kind_ == "max") {
        p.drawRect(sq);
    } else if (is_close) {
        p.drawLine(sq.topLeft(), sq.bottomRight());
        p.drawLine(sq.topRight(), sq.bottomLeft());
    }
}

// ---- TitleBar ----

TitleBar::TitleBar(QWidget* host, const QString& title, QWidget* parent)
    : QWidget(parent),
      host_(host),
      min_btn_(new TitleBarButton("min", this)),
      max_btn_(new TitleBarButton("max", this)),
      close_btn_(new TitleBarButton("close", this)) {
    setFixedHeight(HEIGHT);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 8, 0);
    row->setSpacing(8);

    auto* mark = new QLabel(QStringLiteral("●"), this);
    mark->setStyleSheet(
        QStringLiteral("color: %1; font-size: 10px; background: transparent;").arg(theme::ACCENT));
    auto* caption = new QLabel(title, this);
    caption->setTextFormat(Qt::PlainText);
    caption->setObjectName("TitleBarCaption");
    caption->setStyleSheet(QStringLiteral("color: %1; font-weight: 600; background: transparent;")
                               .arg(theme::TEXT_DIM));

    // A QLabel passes presses up to its parent, so the bar can be dragged by its mark and caption
    // too.
    row->addWidget(mark);
    row->addWidget(caption);
    row->addStretch(1);
    row->addWidget(min_btn_);
    row->addWidget(max_btn_);
    row->addWidget(close_btn_);

    connect(min_btn_, &TitleBarButton::clicked, this, &TitleBar::minimise);
    connect(max_btn_, &TitleBarButton::clicked, this, &TitleBar::toggle_maximise);
    connect(close_btn_, &TitleBarButton::clicked, this, &TitleBar::close_window);
}

// host_ becomes null when the host is destroyed; the bar's own window then stands in. Looked up at
// each call, so a change of top-level window is followed.
QWidget* TitleBar::top() const {
    return host_ ? host_->window() : window();
}

void TitleBar::sync_window_state() {
    max_btn_->set_restore(filled_state(top()));
}

void TitleBar::minimise() {
    QWidget* w = top();
    // Clears the full-screen state first, so the window does not carry it through being minimised.
    if (w->isFullScreen()) w->showNormal();
    w->showMinimized();
}

void TitleBar::toggle_maximise() {
    QWidget* w = top();
    // Full screen leaves to the normal size even when it was entered maximised.
    if (w->isFullScreen() || w->isMaximized()) {
        w->showNormal();
    } else {
        w->showMaximized();
    }
}

void TitleBar::close_window() {
    top()->close();
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (QWindow* handle = top()->windowHandle()) {
            handle->startSystemMove();
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

// Qt delivers the second press of a double click here and not to mousePressEvent, so it starts no
// second move.
void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        toggle_maximise();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// ---- WindowShell ----

WindowShell::WindowShell(QWidget* host, const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), host_(host), title_bar_(new TitleBar(host, title, this)), content_(content) {
    // Without tracking, moves arrive only while a button is held, and the resize cursors would not
    // show on hover.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    // The margin is the strip no child covers, which lets the shell receive the mouse there.
    outer->setContentsMargins(_MARGIN, _MARGIN, _MARGIN, _MARGIN);
    outer->addWidget(title_bar_);
    if (content_) outer->addWidget(content_, 1);
}

bool WindowShell::host_filled() const {
    return filled_state(host_ ? host_->window() : window());
}

void WindowShell::sync_window_state() {
    const int m = host_filled() ? 0 : _MARGIN;
    layout()->setContentsMargins(m, m, m, m);
    title_bar_->sync_window_state();
    update();
}

// On a shell of 800 by 600 the bands are x <= 6, x >= 794, y <= 6 and y >= 594. (3, 3) gives left
// and top, (400, 300) gives none. Left and top are tested first, so they win on a shell too small
// for both.
Qt::Edges WindowShell::edges_at(QPoint pos, QSize size) {
    Qt::Edges edges;
    if (pos.x() <= _MARGIN) {
        edges |= Qt::LeftEdge;
    } else if (pos.x() >= size.width() - _MARGIN) {
        edges |= Qt::RightEdge;
    }
    if (pos.y() <= _MARGIN) {
        edges |= Qt::TopEdge;
    } else if (pos.y() >= size.height() - _MARGIN) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

Qt::CursorShape WindowShell::cursor_for(Qt::Edges edges) {
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        // Top left and bottom right share the falling diagonal; the other two corners take the
        // rising one.
        const bool falling =
            edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    if (horizontal) return Qt::SizeHorCursor;
    if (vertical) return Qt::SizeVerCursor;
    return Qt::ArrowCursor;
}

bool WindowShell::event(QEvent* event) {
    if (event->type() == QEvent::ChildAdded) {
        // The child may still be under construction at this point, so only its widget flag is
        // read. Installing the filter twice on one child does not double it.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) child->installEventFilter(this);
    }
    return QWidget::event(event);
}

bool WindowShell::eventFilter(QObject* watched, QEvent* event) {
    // Once the pointer is over a child, its moves no longer reach the shell,
    // and a child without a cursor of its own shows the shell's: entering any
    // child leaves the band.
    if (event->type() == QEvent::Enter && testAttribute(Qt::WA_SetCursor)) unsetCursor();
    return QWidget::eventFilter(watched, event);
}

void WindowShell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so the 1 px line falls on whole pixels.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    // The rounded form leaves the corners unpainted, and the host's translucent background makes
    // them see-through.
    if (host_filled()) {
        path.addRect(r);
    } else {
        path.addRoundedRect(r, theme::RADIUS_LG, theme::RADIUS_LG);
    }
    p.fillPath(path, theme::color(theme::BG));
    p.strokePath(path, QPen(QColor(255, 255, 255, 18), 1.0));
}

void WindowShell::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges edges =
        host_filled() ? Qt::Edges() : edges_at(event->position().toPoint(), size());
    if (edges) {
        setCursor(cursor_for(edges));
    } else {
        unsetCursor();
    }
    QWidget::mouseMoveEvent(event);
}

void WindowShell::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && !host_filled()) {
        const Qt::Edges edges = edges_at(event->position().toPoint(), size());
        QWidget* top = host_ ? host_->window() : window();
        if (edges && top->windowHandle()) {
            top->windowHandle()->startSystemResize(edges);
            event->accept();
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

// ---- fade_switch ----

void fade_switch(QStackedWidget* stack, QWidget* page, int duration_ms) {
    stack->setCurrentWidget(page);

    // Stop the earlier fade before its effect goes, so it never touches a dead effect.
    if (auto* old = page->findChild<QPropertyAnimation*>(FADE_NAME, Qt::FindDirectChildrenOnly)) {
        old->disconnect();
        old->stop();
        // Deleted at once, not later: a pending one would still be found under the name the new
        // fade takes.
        delete old;
    }

    auto* effect = new QGraphicsOpacityEffect(page);
    // Transparent before it is attached, so the page does not flash at full opacity.
    effect->setOpacity(0.0);
    page->setGraphicsEffect(effect);  // deletes any earlier effect

    auto* anim = new QPropertyAnimation(effect, "opacity", page);
    anim->setObjectName(FADE_NAME);
    anim->setDuration(duration_ms);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    QObject::connect(anim, &QPropertyAnimation::finished, page, [page, effect, anim] {
        // Only this fade's own effect is removed, which also deletes it and lets the page paint
        // directly again.
        if (page->graphicsEffect() == effect) page->setGraphicsEffect(nullptr);
        // The animation is still emitting finished here, so it cannot be deleted on the spot.
        anim->deleteLater();
    });
    anim->start();
}

}  // namespace tv
