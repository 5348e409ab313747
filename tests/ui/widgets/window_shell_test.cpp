#include "ui/widgets/window_shell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QLayout>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPointer>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <functional>

#include "support/test_env.h"
#include "theme/theme.h"

using tv::test::spin_until;

namespace tv {
namespace {

// Sends one mouse event straight to `w`; true when the widget accepted it.
bool send_mouse(QWidget* w, QEvent::Type type, QPoint pos,
                Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonRelease || type == QEvent::MouseMove ? Qt::NoButton : button;
    QMouseEvent ev(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons,
                   Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

// The widget painted on transparency, without any window background.
QImage paint(QWidget* w) {
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    w->render(&img, {}, {}, QWidget::DrawChildren);
    return img;
}

// A frameless host that keeps the shell in step with its state, as the root window does.
class Host : public QMainWindow {
  public:
    Host() {
        setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground);
        shell = new WindowShell(this, "Tervana", new QWidget, this);
        setCentralWidget(shell);
        shell->sync_window_state();
        resize(400, 300);
    }
    WindowShell* shell;

  protected:
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::WindowStateChange) shell->sync_window_state();
        QMainWindow::changeEvent(e);
    }
};

int margin(const WindowShell* shell) {
    return shell->layout()->contentsMargins().left();
}

struct EdgeCase {
    QPoint pos;
    Qt::Edges edges;
    Qt::CursorShape cursor;
};

TEST(WindowShell, BandEdgesSetResizeCursorsAndPressesStartResize) {
    Host host;
    host.show();
    WindowShell* shell = host.shell;
    const int w = shell->width(), h = shell->height();
    const std::vector<EdgeCase> cases = {
        {{0, 0}, Qt::TopEdge | Qt::LeftEdge, Qt::SizeFDiagCursor},
        {{w - 1, h - 1}, Qt::BottomEdge | Qt::RightEdge, Qt::SizeFDiagCursor},
        {{w - 2, 3}, Qt::TopEdge | Qt::RightEdge, Qt::SizeBDiagCursor},
        {{6, h - 6}, Qt::BottomEdge | Qt::LeftEdge, Qt::SizeBDiagCursor},
        {{4, h / 2}, Qt::LeftEdge, Qt::SizeHorCursor},
        {{w - 6, h / 2}, Qt::RightEdge, Qt::SizeHorCursor},
        {{w / 2, 2}, Qt::TopEdge, Qt::SizeVerCursor},
        {{w / 2, h - 3}, Qt::BottomEdge, Qt::SizeVerCursor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos.x() << "," << c.pos.y());
        EXPECT_EQ(WindowShell::edges_at(c.pos, shell->size()), c.edges);
        send_mouse(shell, QEvent::MouseMove, c.pos);
        ASSERT_TRUE(shell->testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(shell->cursor().shape(), c.cursor);
        EXPECT_TRUE(send_mouse(shell, QEvent::MouseButtonPress, c.pos));
        send_mouse(shell, QEvent::MouseButtonRelease, c.pos);
    }
    // Just inside the band: no edge, no cursor, and the press is not taken.
    const QPoint inside(7, 7);
    EXPECT_EQ(WindowShell::edges_at(inside, shell->size()), Qt::Edges());
    send_mouse(shell, QEvent::MouseMove, inside);
    EXPECT_FALSE(shell->testAttribute(Qt::WA_SetCursor));
    EXPECT_FALSE(send_mouse(shell, QEvent::MouseButtonPress, inside));
    // Only the left button resizes.
    EXPECT_FALSE(send_mouse(shell, QEvent::MouseButtonPress, {0, 0}, Qt::RightButton));
}

// The cursor the user sees over a widget: its own, else the nearest parent's.
Qt::CursorShape shown(const QWidget* w) {
    return w->cursor().shape();
}

TEST(WindowShell, ResizeCursorShowsOnlyOverTheBand) {
    Host host;
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    WindowShell* shell = host.shell;
    QWidget* content = shell->content();
    QWidget* bar = shell->title_bar();
    const int w = shell->width(), h = shell->height();
    // Moves through the window, as the windowing system delivers them.
    const auto move = [&](QPoint in_shell) {
        QTest::mouseMove(host.windowHandle(), shell->mapTo(&host, in_shell));
    };
    struct Step {
        const char* name;
        QPoint pos;
        const QWidget* over;
        Qt::CursorShape cursor;
    };
    const std::vector<Step> steps = {
        {"left band", {3, h / 2}, shell, Qt::SizeHorCursor},
        {"into the content", {w / 2, h / 2}, content, Qt::ArrowCursor},
        {"back to the band", {2, h / 2}, shell, Qt::SizeHorCursor},
        {"into the title bar", {w / 2, 20}, bar, Qt::ArrowCursor},
        {"top band", {w / 2, 2}, shell, Qt::SizeVerCursor},
        {"bottom-right corner", {w - 2, h - 2}, shell, Qt::SizeFDiagCursor},
        {"content at its corner", {w - 20, h - 20}, content, Qt::ArrowCursor},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        move(step.pos);
        const QWidget* under = shell->childAt(step.pos);
        ASSERT_TRUE(step.over == shell ? !under
                                       : under == step.over || step.over->isAncestorOf(under));
        EXPECT_EQ(shown(step.over), step.cursor);
    }
    // The content keeps no resize cursor of the shell behind it.
    EXPECT_FALSE(shell->testAttribute(Qt::WA_SetCursor));
}

TEST(WindowShell, PressBeforeTheWindowExistsIsOrdinary) {
    Host host;  // never shown: no native window to resize
    EXPECT_FALSE(send_mouse(host.shell, QEvent::MouseButtonPress, {0, 0}));
}

TEST(WindowShell, MarginsCornersAndGlyphFollowTheWindowState) {
    Host host;
    host.show();
    WindowShell* shell = host.shell;
    const auto corner = [&] { return paint(shell).pixelColor(1, 1); };
    EXPECT_EQ(margin(shell), WindowShell::_MARGIN);
    EXPECT_EQ(corner().alpha(), 0);  // outside the rounded corner
    EXPECT_FALSE(shell->title_bar()->max_btn()->restore());

    for (auto enter : {&QWidget::showMaximized, &QWidget::showFullScreen}) {
        (host.*enter)();
        EXPECT_EQ(margin(shell), 0);
        EXPECT_TRUE(shell->title_bar()->max_btn()->restore());
        const QColor c = corner();
        EXPECT_EQ(c.alpha(), 255);  // square corners
        // While filling the screen the band is no resize area.
        send_mouse(shell, QEvent::MouseMove, {0, 0});
        EXPECT_FALSE(shell->testAttribute(Qt::WA_SetCursor));
        EXPECT_FALSE(send_mouse(shell, QEvent::MouseButtonPress, {0, 0}));

        host.showNormal();
        EXPECT_EQ(margin(shell), WindowShell::_MARGIN);
        EXPECT_FALSE(shell->title_bar()->max_btn()->restore());
    }
}

TEST(WindowShell, BodyIsFilledWithBackgroundInsideTheBand) {
    Host host;
    host.show();
    const QImage img = paint(host.shell);
    const QColor bg = theme::color(theme::BG);
    EXPECT_EQ(img.pixelColor(3, img.height() / 2), bg);
}

// Counts presses that reach the title bar.
class PressCounter : public QObject {
  public:
    int presses = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress) ++presses;
        return false;
    }
};

struct ClickCase {
    const char* name;
    bool press_on_button;
    QPoint release_at;
    Qt::MouseButton button;
    int clicks;
};

TEST(TitleBarButton, ClickNeedsPressAndReleaseOnTheButton) {
    QWidget holder;
    auto* btn = new TitleBarButton("close", &holder);
    btn->move(100, 0);
    const QPoint centre = btn->rect().center();
    const std::vector<ClickCase> cases = {
        {"inside", true, centre, Qt::LeftButton, 1},
        {"release outside", true, {-5, centre.y()}, Qt::LeftButton, 0},
        {"press elsewhere", false, centre, Qt::LeftButton, 0},
        {"right button", true, centre, Qt::RightButton, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int clicks = 0;
        auto conn = QObject::connect(btn, &TitleBarButton::clicked, [&] { ++clicks; });
        if (c.press_on_button) {
            send_mouse(btn, QEvent::MouseButtonPress, centre, c.button);
        } else {
            send_mouse(&holder, QEvent::MouseButtonPress, {5, 5}, c.button);
        }
        send_mouse(btn, QEvent::MouseButtonRelease, c.release_at, c.button);
        QObject::disconnect(conn);
        EXPECT_EQ(clicks, c.clicks);
        EXPECT_FALSE(btn->is_pressed());
    }
}

TEST(TitleBarButton, LeftPressStaysOnTheButtonOthersReachTheBar) {
    Host host;
    host.show();
    TitleBar* bar = host.shell->title_bar();
    PressCounter counter;
    bar->installEventFilter(&counter);
    TitleBarButton* btn = bar->min_btn();

    EXPECT_TRUE(send_mouse(btn, QEvent::MouseButtonPress, {10, 10}));
    EXPECT_TRUE(btn->is_pressed());
    EXPECT_EQ(counter.presses, 0);
    send_mouse(btn, QEvent::MouseButtonRelease, {-1, -1});

    send_mouse(btn, QEvent::MouseButtonPress, {10, 10}, Qt::RightButton);
    EXPECT_EQ(counter.presses, 1);
    EXPECT_FALSE(btn->is_pressed());
}

TEST(TitleBar, DoubleClickTogglesMaximise) {
    Host host;
    host.show();
    TitleBar* bar = host.shell->title_bar();
    send_mouse(bar, QEvent::MouseButtonDblClick, {100, 20});
    EXPECT_TRUE(host.isMaximized());
    send_mouse(bar, QEvent::MouseButtonDblClick, {100, 20});
    EXPECT_FALSE(host.isMaximized());
    EXPECT_FALSE(host.isFullScreen());
}

TEST(TitleBar, ButtonsLeaveFullScreenToNormal) {
    Host host;
    host.showMaximized();
    host.showFullScreen();
    TitleBar* bar = host.shell->title_bar();
    const QPoint c = bar->max_btn()->rect().center();
    send_mouse(bar->max_btn(), QEvent::MouseButtonPress, c);
    send_mouse(bar->max_btn(), QEvent::MouseButtonRelease, c);
    EXPECT_FALSE(host.isFullScreen());
    EXPECT_FALSE(host.isMaximized());  // normal, even though it was maximised before

    send_mouse(bar->max_btn(), QEvent::MouseButtonPress, c);
    send_mouse(bar->max_btn(), QEvent::MouseButtonRelease, c);
    EXPECT_TRUE(host.isMaximized());

    host.showFullScreen();
    send_mouse(bar->min_btn(), QEvent::MouseButtonPress, c);
    send_mouse(bar->min_btn(), QEvent::MouseButtonRelease, c);
    EXPECT_FALSE(host.isFullScreen());
    EXPECT_TRUE(host.isMinimized());
}

TEST(TitleBar, CloseButtonClosesTheWindow) {
    Host host;
    host.show();
    TitleBarButton* btn = host.shell->title_bar()->close_btn();
    send_mouse(btn, QEvent::MouseButtonPress, {5, 5});
    send_mouse(btn, QEvent::MouseButtonRelease, {5, 5});
    EXPECT_TRUE(host.isHidden());
}

TEST(TitleBarButton, CloseGlyphAndBackgroundFollowHoverAndPress) {
    TitleBarButton btn("close");
    ASSERT_EQ(btn.size(), QSize(44, 32));
    // The diagonals cross in the pixel left of and above the centre (22, 16).
    const auto glyph = [&] { return paint(&btn).pixelColor(21, 15); };
    const auto fill = [&] { return paint(&btn).pixelColor(10, 16); };

    EXPECT_EQ(fill().alpha(), 0);
    btn.set_hover_amount(0.4);
    const QColor dim = glyph();
    btn.set_hover_amount(0.6);
    const QColor white = glyph();
    EXPECT_LT(dim.green(), 190);
    EXPECT_GT(white.green(), 225);
    EXPECT_GT(white.blue(), 225);

    send_mouse(&btn, QEvent::MouseButtonPress, {20, 10});
    btn.set_hover_amount(0.0);  // pressed wins over hover
    EXPECT_EQ(fill(), theme::color(theme::DANGER));
    EXPECT_GT(glyph().green(), 225);
}

TEST(TitleBarButton, HoverAnimatesInAndReversesOnLeave) {
    TitleBarButton btn("max");
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&btn, &enter);
    ASSERT_TRUE(spin_until([&] { return btn.hover_amount() > 0.2; }));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&btn, &leave);
    const qreal at_leave = btn.hover_amount();
    EXPECT_GT(at_leave, 0.0);
    ASSERT_TRUE(spin_until([&] { return btn.hover_amount() == 0.0; }));
}

TEST(FadeSwitch, FadesThePageInAndDropsTheEffect) {
    QStackedWidget stack;
    auto* first = new QWidget;
    auto* page = new QWidget;
    stack.addWidget(first);
    stack.addWidget(page);
    stack.show();

    fade_switch(&stack, page, 60);
    EXPECT_EQ(stack.currentWidget(), page);
    EXPECT_TRUE(first->isHidden());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->opacity(), 0.0);
    ASSERT_TRUE(spin_until([&] { return page->graphicsEffect() == nullptr; }));
}

TEST(FadeSwitch, NewFadeOnTheSamePageRestartsFromTransparent) {
    QStackedWidget stack;
    auto* page = new QWidget;
    stack.addWidget(new QWidget);
    stack.addWidget(page);
    stack.show();

    fade_switch(&stack, page, 400);
    QPointer<QGraphicsEffect> first = page->graphicsEffect();
    ASSERT_TRUE(spin_until([&] {
        auto* e = qobject_cast<QGraphicsOpacityEffect*>(first.data());
        return e && e->opacity() > 0.0;
    }));

    fade_switch(&stack, page, 60);
    auto* second = qobject_cast<QGraphicsOpacityEffect*>(page->graphicsEffect());
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first.data());
    EXPECT_EQ(second->opacity(), 0.0);
    EXPECT_EQ(page->findChildren<QPropertyAnimation*>(Qt::FindDirectChildrenOnly).size(), 1);

    ASSERT_TRUE(spin_until([&] { return page->graphicsEffect() == nullptr; }));
    EXPECT_TRUE(first.isNull());
}

}  // namespace
}  // namespace tv
