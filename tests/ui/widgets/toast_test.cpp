/*
 * Checks the short messages that slide into a window's lower right corner, and the notifier that
 * uses them where there is no tray. Toasts are direct children of their window, so a test makes a
 * window, calls show_toast or Notifier::notify and reads back the widgets it finds. Position,
 * opacity and lifetime change only while the event loop runs, so the first checks after a call see
 * the starting state and later ones wait through spin_until. The stacking tests look for
 * overlapping toasts on every turn of that loop.
 */
#include "ui/widgets/toast.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <memory>

#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/notifier.h"

using tv::test::spin_until;

namespace tv {
namespace {

// The zero-width space: a place where a line may break that takes no room on screen.
const QChar ZWSP(0x200B);

// The window is really shown, because children of a hidden window do not count as visible and
// live() would skip them. The toasts are its children and are destroyed with it.
std::unique_ptr<QWidget> make_window(int width = 800, int height = 600) {
    auto window = std::make_unique<QWidget>();
    window->resize(width, height);
    window->show();
    QApplication::processEvents();
    return window;
}

// Comes in child order, which the tests with an index rely on being the order of creation; live()
// sorts by serial instead.
QList<Toast*> toasts(QWidget* window) {
    return window->findChildren<Toast*>(QString(), Qt::FindDirectChildrenOnly);
}

TEST(Toast, BreaksLongWordsEveryTwentyCharacters) {
    const QString path100 = "/" + QString(99, 'a');
    struct Case {
        QString message;
        QString expected;
    };
    // The 20 counts within one word and starts again at a blank. No break is added at the end: 40
    // characters get one, after the 20th, and not a second after the 40th.
    const Case cases[] = {
        {"Saved", "Saved"},
        {QString(20, 'x'), QString(20, 'x')},
        {QString(21, 'x'), QString(20, 'x') + ZWSP + "x"},
        {QString(40, 'y'), QString(20, 'y') + ZWSP + QString(20, 'y')},
        {"copy " + QString(25, 'z') + " done",
         "copy " + QString(20, 'z') + ZWSP + QString(5, 'z') + " done"},
        // Double blanks survive as they were.
        {"a  b", "a  b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toast::breakable(c.message), c.expected) << c.message.toStdString();
    }

    // A character outside the basic plane is two code units and is never split.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x81");
    // The emoji is the 20th character but takes code units 20 and 21, so the break belongs after
    // unit 21. Counting code units would cut the pair in half.
    const QString mixed = QString(19, 'q') + emoji + "rest";
    const QString broken = toast::breakable(mixed);
    EXPECT_EQ(broken, QString(19, 'q') + emoji + ZWSP + "rest");

    const QString chunks = toast::breakable(path100);
    // 100 characters make five parts of 20 with four breaks between them.
    EXPECT_EQ(chunks.count(ZWSP), 4);
    EXPECT_EQ(QString(chunks).remove(ZWSP), path100);
    for (const QString& part : chunks.split(ZWSP))
        EXPECT_EQ(part.size(), 20);
}

TEST(Toast, WidthFollowsTheMessageWithinLimits) {
    auto window = make_window();
    show_toast(window.get(), "OK");
    const QString sentence =
        "The connection to the server was closed while the file list was being read, "
        "so the listing shown may be incomplete.";
    show_toast(window.get(), sentence, "error");
    const QString path = "/" + QString(99, 'p');
    show_toast(window.get(), path);

    const auto shown = toasts(window.get());
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0]->width(), toast::MIN_WIDTH);
    EXPECT_EQ(shown[1]->width(), toast::MAX_WIDTH);
    // Wrapped: taller than the one-line toast.
    EXPECT_GT(shown[1]->height(), shown[0]->height());
    // The toast has to be at least as tall as its label needs when wrapped to this width, or the
    // last lines would be cut off.
    EXPECT_GE(shown[1]->height(), shown[1]->label()->heightForWidth(toast::MAX_WIDTH - 32));

    EXPECT_EQ(shown[2]->width(), toast::MAX_WIDTH);
    EXPECT_GT(shown[2]->height(), shown[0]->height());
    // The path has no blanks, so it can wrap only at the inserted breaks. The tooltip keeps the
    // path without them.
    EXPECT_EQ(shown[2]->label()->toolTip(), path);
    EXPECT_TRUE(shown[2]->label()->text().contains(ZWSP));
}

TEST(Toast, SlidesUpIntoTheCornerThenFadesAndGoes) {
    auto window = make_window(800, 600);
    show_toast(window.get(), "Saved", "success", 400);
    const auto shown = toasts(window.get());
    ASSERT_EQ(shown.size(), 1);
    // Becomes null when the toast is destroyed, so the waits below can test it before using it and
    // can see it go.
    QPointer<Toast> t = shown[0];
    EXPECT_FALSE(t->isWindow());
    EXPECT_TRUE(t->isVisible());
    // 24 pixels from the right and bottom edges: a toast of 300 by 40 would settle at (476, 536).
    const QPoint target(800 - t->width() - 24, 600 - t->height() - 24);
    EXPECT_EQ(t->target(), target);
    // The loop has not run since show_toast, so the toast is still at its start, 20 pixels below
    // its place and fully transparent.
    EXPECT_EQ(t->pos(), target + QPoint(0, 20));
    EXPECT_DOUBLE_EQ(t->opacity(), 0.0);

    ASSERT_TRUE(spin_until([&] { return t && t->opacity() >= 1.0 && t->pos() == target; }));
    ASSERT_TRUE(spin_until([&] { return t.isNull(); }));
}

TEST(Toast, NarrowWindowKeepsTheMargin) {
    auto window = make_window(200, 40);
    show_toast(window.get(), "A fairly long message that needs the whole width");
    const auto shown = toasts(window.get());
    ASSERT_EQ(shown.size(), 1);
    // With a height of 40 less the margin of 24, the bottom rule would put the top at 16 or less
    // whatever the toast's height. The position stops at 24 instead of running off the window.
    EXPECT_EQ(shown[0]->target(), QPoint(24, 24));
}

TEST(Toast, StripeColourFollowsTheKind) {
    struct Case {
        const char* kind;
        const char* colour;
    };
    // Only "success" and "error" have a colour of their own; an unknown or empty kind gets the
    // accent.
    const Case cases[] = {{"info", theme::ACCENT},
                          {"success", theme::SUCCESS},
                          {"error", theme::DANGER},
                          {"warning", theme::ACCENT},
                          {"", theme::ACCENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto window = make_window();
        show_toast(window.get(), "Message", c.kind);
        Toast* t = toasts(window.get()).value(0);
        ASSERT_NE(t, nullptr);
        // While the toast fades in, its stripe is blended with what lies behind, so the colour is
        // exact only at full opacity.
        ASSERT_TRUE(spin_until([t] { return t->opacity() >= 1.0; }));
        const QImage image = t->grab().toImage();
        const qreal dpr = image.devicePixelRatio();
        // The column is in widget pixels and must be scaled; the image height is already in device
        // pixels.
        const QColor stripe = image.pixelColor(int(1 * dpr), int(image.height() / 2));
        EXPECT_EQ(stripe.name(), theme::color(c.colour).name());
    }
}

// What a tooltip puts on screen: markup rendered when it looks like markup,
// the text itself otherwise, as the tooltip decides.
QString shown_tooltip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// A raw tooltip of "<b>rm</b> & done" would be rendered as "rm & done", so the toast has to hand
// over text that survives the tooltip's own markup check. The label shows tags as typed because
// its format is plain text.
TEST(Toast, TextAndTooltipShowTheMessageUnchanged) {
    auto window = make_window();
    for (const QString message : {"<b>rm</b> & done", "Tom & Jerry", "a &amp; b", "plain"}) {
        SCOPED_TRACE(message.toStdString());
        show_toast(window.get(), message);
        // The earlier toasts are still there, since the loop never runs here, so the newest is the
        // last child.
        Toast* t = toasts(window.get()).value(toasts(window.get()).size() - 1);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->label()->textFormat(), Qt::PlainText);
        EXPECT_EQ(t->label()->text(), message);
        EXPECT_EQ(shown_tooltip(t->label()->toolTip()), message);
    }

    show_toast(nullptr, "nowhere");  // no window: nothing happens
}

// The toasts still on the window, oldest first.
QList<Toast*> live(QWidget* window) {
    QList<Toast*> out;
    for (Toast* t : toasts(window)) {
        // A toast on its way out has given up its place, so a neighbour may slide over it without
        // counting as an overlap.
        if (t->isVisible() && !t->leaving()) out << t;
    }
    // Child order follows stacking, which raise() changes, so age is taken from the serial.
    std::sort(out.begin(), out.end(),
              [](const Toast* a, const Toast* b) { return a->serial() < b->serial(); });
    return out;
}

// Pairs of toasts whose frames meet, now or where they settle.
QStringList overlaps(QWidget* window) {
    QStringList out;
    const auto shown = live(window);
    for (qsizetype i = 0; i < shown.size(); ++i) {
        // Starts past i, so each pair is looked at once and never with itself. Comparing the
        // targets too reports a clash before the slide has reached it.
        for (qsizetype j = i + 1; j < shown.size(); ++j) {
            const QString pair = shown[i]->label()->text() + " / " + shown[j]->label()->text();
            if (shown[i]->geometry().intersects(shown[j]->geometry())) out << "now: " + pair;
            if (QRect(shown[i]->target(), shown[i]->size())
                    .intersects(QRect(shown[j]->target(), shown[j]->size())))
                out << "settled: " + pair;
        }
    }
    return out;
}

// Runs the event loop until `done`, checking for overlaps at every turn.
QStringList overlaps_until(QWidget* window, const std::function<bool()>& done) {
    QStringList seen;
    spin_until([&] {
        for (const QString& o : overlaps(window)) {
            if (!seen.contains(o)) seen << o;
        }
        return done();
    });
    return seen;
}

// A window without live toasts counts as settled, so check how many there are first.
bool settled(QWidget* window) {
    for (Toast* t : live(window)) {
        if (t->pos() != t->target() || t->opacity() < 1.0) return false;
    }
    return true;
}

// An alert shown as a toast (no tray), then the connect's toast and another:
// they stack upwards from the corner and never cover one another, also while
// sliding and when one in the middle goes.
TEST(Toast, ToastsAndNotificationsStackWithoutOverlapping) {
    auto window = make_window(800, 600);
    Notifier notifier(window.get());
    notifier.notify("CPU usage is critical", "test-root: CPU at 100 % for 5 minutes", "srv", true);
    // Much shorter than the 9000 of the next toast, so the one in the middle leaves first.
    show_toast(window.get(), "Connected to 127.0.0.1", "success", 600);
    show_toast(window.get(), "The key of 127.0.0.1 is now trusted.", "success", 9000);
    auto shown = live(window.get());
    ASSERT_EQ(shown.size(), 3);
    EXPECT_EQ(shown[0]->kind(), QString("error"));

    // The alert keeps the corner; each newer one sits the gap above the one before.
    EXPECT_EQ(shown[0]->target(),
              QPoint(800 - shown[0]->width() - 24, 600 - shown[0]->height() - 24));
    for (int i = 1; i < 3; ++i) {
        // Bottom edge plus gap meets the top of the older toast. Right edges line up at 776 even
        // where widths differ.
        EXPECT_EQ(shown[i]->target().y() + shown[i]->height() + toast::GAP,
                  shown[i - 1]->target().y());
        EXPECT_EQ(shown[i]->target().x() + shown[i]->width(), 800 - 24);
    }
    EXPECT_EQ(overlaps_until(window.get(), [&] { return settled(window.get()); }), QStringList());

    // The middle one fades and goes; the one above closes the gap.
    QPointer<Toast> connected = shown[1];
    QPointer<Toast> top = shown[2];
    EXPECT_EQ(
        overlaps_until(window.get(), [&] { return connected.isNull() && settled(window.get()); }),
        QStringList());
    ASSERT_TRUE(connected.isNull());
    ASSERT_FALSE(top.isNull());
    EXPECT_EQ(top->pos().y() + top->height() + toast::GAP, shown[0]->pos().y());
}

// Six toasts do not fit into a height of 200, so the older ones give way and the newest must stay.
// Those remaining keep the margin at top and bottom.
TEST(Toast, AColumnTallerThanTheWindowHidesTheOldest) {
    auto window = make_window(420, 200);
    for (int i = 0; i < 6; ++i)
        show_toast(window.get(), QString("Message number %1").arg(i), "info", 9000);
    const auto shown = live(window.get());
    ASSERT_GE(shown.size(), 1);
    ASSERT_LT(shown.size(), 6);
    EXPECT_EQ(shown.last()->label()->text(), QString("Message number 5"));
    for (Toast* t : shown) {
        EXPECT_GE(t->target().y(), toast::MARGIN);
        EXPECT_LE(t->target().y() + t->height(), 200 - toast::MARGIN);
    }
    EXPECT_EQ(overlaps_until(window.get(), [&] { return settled(window.get()); }), QStringList());
}

// Offscreen there is no tray, so the notifier falls back to toasts.
TEST(Notifier, WithoutATrayNotificationsBecomeToasts) {
    auto window = make_window();
    // The notifier gets a child widget, yet the toasts are looked up on the window: it has to find
    // the top-level window itself.
    QWidget child(window.get());
    Notifier notifier(&child);
    EXPECT_FALSE(Notifier::tray_available());
    notifier.set_enabled(false);
    EXPECT_FALSE(notifier.enabled());
    notifier.set_enabled(true);
    // Enabling has no effect without a tray, but notify below still shows its toasts.
    EXPECT_FALSE(notifier.enabled());

    notifier.notify("CPU high", "web-01: 97 %", "srv-a", true);
    notifier.notify("Back to normal", "web-01", "srv-a", false);
    const auto shown = toasts(window.get());
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0]->kind(), QString("error"));
    EXPECT_EQ(shown[0]->label()->text(), QString("CPU high\nweb-01: 97 %"));
    EXPECT_EQ(shown[1]->kind(), QString("info"));

    // With no window to show on and no server to open, both calls must simply return.
    Notifier orphan(nullptr);
    orphan.notify("T", "B", "x");
    orphan.message_clicked();
}

TEST(Notifier, AClickOpensTheServerOfTheLastNotification) {
    auto window = make_window();
    Notifier notifier(window.get());
    QStringList opened;
    QObject::connect(&notifier, &Notifier::activated,
                     [&opened](const QString& id) { opened << id; });

    notifier.notify("A", "a", "srv-a");
    notifier.notify("B", "b", "srv-b");
    notifier.message_clicked();
    EXPECT_EQ(opened, QStringList{"srv-b"});

    // The test notification carries no server: raise only.
    notifier.notify("A", "a", "srv-a");
    // Leaving out the server clears the one remembered from the call before; otherwise the click
    // would open srv-a.
    notifier.notify("Test", "test");
    // Gives the click something to undo, so the checks below show that it restores the window even
    // with no server to open.
    window->showMinimized();
    notifier.message_clicked();
    EXPECT_EQ(opened, QStringList{"srv-b"});
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->windowState() & Qt::WindowMinimized);
}

}  // namespace
}  // namespace tv
