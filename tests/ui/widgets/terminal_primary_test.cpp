// The X11 primary selection of the terminal view, against a real X server
// (ctest runs each test under xvfb-run). A second X client, a small helper
// program, reads what the view put there and owns what it pastes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMouseEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "support/test_env.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

using test::spin_until;

bool have_primary() {
    return qEnvironmentVariableIsSet("DISPLAY") && QGuiApplication::platformName() == "xcb" &&
           QApplication::clipboard()->supportsSelection();
}

struct PrimaryTest : ::testing::Test {
    TerminalView view;

    void SetUp() override {
        TV_NEED(have_primary(), "needs an X display (run under xvfb-run)");
        view.resize(900, 500);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.feed("hello /var/log/app.log world\r\n");
    }
    QPointF centre(int col, int row) const { return QRectF(view.cell_rect(col, row)).center(); }
    void mouse(QEvent::Type type, Qt::MouseButton button, int col, int row) {
        const QPointF p = centre(col, row);
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
        QMouseEvent ev(type, p, view.mapToGlobal(p), button, held, Qt::NoModifier);
        QApplication::sendEvent(&view, &ev);
    }
    // What another X client reads as the primary selection.
    QString primary_seen_elsewhere() {
        QProcess helper;
        helper.start(TV_PRIMARY_HELPER, {"print"});
        // Our loop must run meanwhile: we answer the helper's request.
        const bool done = spin_until([&] { return helper.state() == QProcess::NotRunning; }, 10000);
        if (!done) helper.kill();
        helper.waitForFinished(1000);
        const QString out = QString::fromUtf8(helper.readAllStandardOutput());
        const qsizetype a = out.indexOf("PRIMARY<<");
        const qsizetype b = out.lastIndexOf(">>");
        return a < 0 || b < a ? QString("<no answer>") : out.mid(a + 9, b - a - 9);
    }
};

TEST_F(PrimaryTest, DragReleaseAndDoubleClickReachOtherClients) {
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, 0, 0);
    mouse(QEvent::MouseMove, Qt::LeftButton, 5, 0);
    EXPECT_NE(primary_seen_elsewhere(), "hello") << "only the release publishes";
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton, 5, 0);
    EXPECT_EQ(primary_seen_elsewhere(), "hello");

    mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, 10, 0);
    EXPECT_EQ(primary_seen_elsewhere(), "/var/log/app.log");

    // Select all leaves the primary selection alone.
    view.select_all();
    EXPECT_EQ(primary_seen_elsewhere(), "/var/log/app.log");
}

TEST_F(PrimaryTest, MiddleClickPastesWhatAnotherClientOwns) {
    QProcess owner;
    owner.start(TV_PRIMARY_HELPER, {"own", "echo one\r\ntwo"});
    ASSERT_TRUE(spin_until([&] { return owner.readAllStandardOutput().contains("READY"); }, 10000));
    // Our sent events carry no X time, so a request made before we have seen the
    // owner change is older than the ownership and the owner refuses it.
    ASSERT_TRUE(spin_until(
        [&] { return QApplication::clipboard()->text(QClipboard::Selection) == "echo one\r\ntwo"; },
        10000));

    struct Case {
        QByteArray modes;
        QByteArray sent;  // nothing: no paste
    };
    const Case cases[] = {
        {"", "echo one\rtwo"},
        {"\x1b[?2004h", "\x1b[200~echo one\rtwo\x1b[201~"},
        {"\x1b[?1000h", "\x1b[M!!!"},  // reported as a press, not pasted
    };
    for (const Case& c : cases) {
        view.feed("\x1b[?2004l\x1b[?1000l" + c.modes);
        QSignalSpy sent(&view, &TerminalView::data_ready);
        mouse(QEvent::MouseButtonPress, Qt::MiddleButton, 0, 0);
        QByteArray all;
        for (const auto& args : sent)
            all += args.at(0).toByteArray();
        EXPECT_EQ(all, c.sent) << c.modes.toStdString();
        mouse(QEvent::MouseButtonRelease, Qt::MiddleButton, 0, 0);
    }

    view.feed("\x1b[?1000l");
    view.set_read_only(true);
    QSignalSpy sent(&view, &TerminalView::data_ready);
    mouse(QEvent::MouseButtonPress, Qt::MiddleButton, 0, 0);
    EXPECT_EQ(sent.count(), 0) << "read-only";

    owner.kill();
    owner.waitForFinished(2000);
}

}  // namespace
}  // namespace tv
