// Keys, pastes and mouse events as the program in the terminal receives them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "support/test_env.h"
#include "ui/widgets/terminal_input.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

// A QByteArray, so that + with a literal joins bytes. Keeping ESC apart also avoids a trap of hex
// escapes, which take in all hex digits that follow them.
const QByteArray ESC("\x1b");

struct KeyCase {
    const char* name;
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    bool app_cursor;
    // Empty when the key produces nothing to send, which is different from an empty byte array.
    std::optional<QByteArray> expected;
};

TEST(KeyToBytes, Table) {
    const auto C = Qt::ControlModifier;
    const auto A = Qt::AltModifier;
    const auto S = Qt::ShiftModifier;
    const auto N = Qt::NoModifier;
    // A modified special key carries 1 plus Shift 1, Alt 2 and Ctrl 4: Ctrl+Up has 5,
    // Ctrl+Alt+Delete 1 + 4 + 2 = 7. The keypad flag does not count, and with a modifier the
    // application cursor mode makes no difference. For text keys, Enter and Backspace, Alt puts
    // ESC in front. NUL is built with a count because a "\0" literal would give an empty array.
    // Backspace sends 0x7f although the event's text is 0x08.
    const KeyCase cases[] = {
        {"up", Qt::Key_Up, N, "", false, ESC + "[A"},
        {"up app", Qt::Key_Up, N, "", true, ESC + "OA"},
        {"ctrl up", Qt::Key_Up, C, "", false, ESC + "[1;5A"},
        {"ctrl up app", Qt::Key_Up, C, "", true, ESC + "[1;5A"},
        {"keypad up", Qt::Key_Up, Qt::KeypadModifier, "", false, ESC + "[A"},
        {"home app", Qt::Key_Home, N, "", true, ESC + "OH"},
        {"shift end", Qt::Key_End, S, "", false, ESC + "[1;2F"},
        {"page down", Qt::Key_PageDown, N, "", false, ESC + "[6~"},
        {"shift f5", Qt::Key_F5, S, "", false, ESC + "[15;2~"},
        {"ctrl alt delete", Qt::Key_Delete, C | A, "", false, ESC + "[3;7~"},
        {"f12", Qt::Key_F12, N, "", false, ESC + "[24~"},
        {"f1", Qt::Key_F1, N, "", false, ESC + "OP"},
        {"alt f1", Qt::Key_F1, A, "", false, ESC + "[1;3P"},
        {"ctrl a", Qt::Key_A, C, "\x01", false, QByteArray("\x01")},
        {"ctrl alt a", Qt::Key_A, C | A, "\x01", false, ESC + "\x01"},
        {"ctrl space", Qt::Key_Space, C, " ", false, QByteArray(1, '\0')},
        {"ctrl 2", Qt::Key_2, C, "2", false, QByteArray(1, '\0')},
        {"ctrl @", Qt::Key_At, C, "@", false, QByteArray(1, '\0')},
        {"ctrl 8", Qt::Key_8, C, "8", false, QByteArray("\x7f")},
        {"ctrl slash", Qt::Key_Slash, C, "/", false, QByteArray("\x1f")},
        {"ctrl [", Qt::Key_BracketLeft, C, "[", false, ESC},
        {"alt x", Qt::Key_X, A, "x", false, ESC + "x"},
        {"enter", Qt::Key_Return, N, "\r", false, QByteArray("\r")},
        {"shift ctrl keypad enter", Qt::Key_Enter, S | C | Qt::KeypadModifier, "\r", false,
         QByteArray("\r")},
        {"alt enter", Qt::Key_Return, A, "\r", false, ESC + "\r"},
        {"backspace", Qt::Key_Backspace, N, "\x08", false, QByteArray("\x7f")},
        {"alt backspace", Qt::Key_Backspace, A, "", false, ESC + "\x7f"},
        {"ctrl backspace", Qt::Key_Backspace, C, "", false, QByteArray("\x08")},
        {"shift tab", Qt::Key_Tab, S, "\t", false, QByteArray("\t")},
        {"backtab", Qt::Key_Backtab, S, "", false, ESC + "[Z"},
        {"escape", Qt::Key_Escape, N, "\x1b", false, ESC},
        {"utf-8 text", Qt::Key_unknown, N, QString::fromUtf8("é"), false, QByteArray("\xc3\xa9")},
        {"shift alone", Qt::Key_Shift, S, "", false, std::nullopt},
        {"ctrl alone", Qt::Key_Control, C, "", false, std::nullopt},
        {"altgr alone", Qt::Key_AltGr, N, "", false, std::nullopt},
        {"nul text", Qt::Key_unknown, N, QString(QChar(u'\0')), false, std::nullopt},
        {"no text", Qt::Key_F20, N, "", false, std::nullopt},
    };
    for (const KeyCase& c : cases) {
        const QKeyEvent ev(QEvent::KeyPress, c.key, c.mods, c.text);
        EXPECT_EQ(key_to_bytes(ev, c.app_cursor), c.expected) << c.name;
    }
}

// A shown view whose sends are recorded.
struct ViewFixture : ::testing::Test {
    QWidget window;
    // Owned by the window. The members are declared in this order so that the spy is destroyed
    // first and the view goes with its window.
    TerminalView* view = new TerminalView(14, &window);
    QSignalSpy sent{view, &TerminalView::data_ready};

    void SetUp() override {
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(view);
        window.resize(900, 500);
        window.show();
        // The views must have their real size before cells are aimed at; a failed assertion here
        // keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // Joins all emissions since the last call and forgets them, so tests do not depend on how the
    // bytes were split over signals. A bare call just discards what was sent.
    QByteArray all_sent() {
        QByteArray out;
        for (const auto& args : sent)
            out += args.at(0).toByteArray();
        sent.clear();
        return out;
    }
    // Aims at the middle of a cell, so that rounding cannot land the event in its neighbour.
    QPointF centre(int col, int row) const { return QRectF(view->cell_rect(col, row)).center(); }
    // As in Qt, button is the one that changed and buttons are those held afterwards: a release
    // passes an empty set, a move passes NoButton with the held ones.
    void mouse(QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers mods, int col, int row) {
        const QPointF p = centre(col, row);
        QMouseEvent ev(type, p, view->mapToGlobal(p), button, buttons, mods);
        // Delivered synchronously, so the reply can be read right after the call.
        QApplication::sendEvent(view, &ev);
    }
    // One notch is 120, positive for scrolling up.
    void wheel(int dy, Qt::KeyboardModifiers mods) {
        const QPointF p = centre(0, 0);
        QWheelEvent ev(p, view->mapToGlobal(p), {}, QPoint(0, dy), Qt::NoButton, mods,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &ev);
    }
};

using TerminalPaste = ViewFixture;

TEST_F(TerminalPaste, LineEndsBracketAndMarkersInsideTheText) {
    struct Case {
        const char* modes;
        QString text;
        QByteArray expected;
    };
    // Line ends become a single CR, whether they came as CR LF or LF. Other controls are replaced
    // by a space one for one, not removed: ESC [201~ in the text becomes a space and [201~, which
    // no longer ends the bracket, and taking characters out could have joined the halves of a
    // split marker. U+009B is covered too, as the one-character form of ESC [. An empty paste
    // without brackets sends nothing.
    const Case cases[] = {
        {"", "a\r\nb\nc", "a\rb\rc"},
        {"\x1b[?2004h", "a\r\nb\nc", ESC + "[200~a\rb\rc" + ESC + "[201~"},
        {"\x1b[?2004h", "x\x1b[201~y", ESC + "[200~x [201~y" + ESC + "[201~"},
        // Split markers must not reassemble once one is taken out.
        {"\x1b[?2004h", "\x1b\x1b[201~[201~", ESC + "[200~  [201~[201~" + ESC + "[201~"},
        {"\x1b[?2004h", QString("a") + QChar(0x9b) + "201~", ESC + "[200~a 201~" + ESC + "[201~"},
        {"", "", ""},
        // No control but TAB and the line ends gets through, bracketed or not:
        // ^C, ^Z and ^\\ would be signals, ^D, BS and DEL edits around the paste.
        {"",
         QString("a\x03"
                 "b\x1a\x1c") +
             QChar(0) + "\x04\x08\x7f\tc",
         "a b      \tc"},
        {"\x1b[?2004h", QString("x\x03;t\x1f\x7f\r"), ESC + "[200~x ;t  \r" + ESC + "[201~"},
        {"\x1b[?2004h", QString("\x1b\x07\x0b\x0c\x0e"), ESC + "[200~     " + ESC + "[201~"},
    };
    for (const Case& c : cases) {
        view->feed(c.modes);
        view->paste_text(c.text);
        EXPECT_EQ(all_sent(), c.expected) << c.text.toStdString();
        // The view keeps its modes between cases, so the bracket mode is switched off before the
        // next one.
        view->feed("\x1b[?2004l");
    }
    view->set_read_only(true);
    view->paste_text("ls");
    EXPECT_EQ(all_sent(), QByteArray());
}

using TerminalMouse = ViewFixture;

TEST_F(TerminalMouse, ReportsInBothEncodings) {
    const auto L = Qt::LeftButton;
    const auto R = Qt::RightButton;
    const auto N = Qt::NoModifier;
    // The older encoding: three raw bytes, each offset by 32. With coordinates counted from 1, the
    // first cell is 33, 33.
    auto x10 = [](int a, int b, int c) {
        return ESC + "[M" + QByteArray(1, char(a)) + char(b) + char(c);
    };
    // Wide enough for column 250 to exist, which is past what one byte can report.
    view->set_fixed_grid(260, 20);

    // Mode 1000 turns on press and release reports, 1006 the decimal encoding, where a final M
    // means press and m release.
    view->feed("\x1b[?1000h\x1b[?1006h");
    mouse(QEvent::MouseButtonPress, L, L, N, 0, 0);
    EXPECT_EQ(all_sent(), ESC + "[<0;1;1M");
    mouse(QEvent::MouseButtonRelease, L, {}, N, 0, 0);
    EXPECT_EQ(all_sent(), ESC + "[<0;1;1m");
    mouse(QEvent::MouseButtonPress, L, L, Qt::ControlModifier, 0, 0);
    // Ctrl adds 16 to the button number.
    EXPECT_EQ(all_sent(), ESC + "[<16;1;1M");
    mouse(QEvent::MouseButtonRelease, L, {}, Qt::ControlModifier, 0, 0);
    all_sent();
    wheel(120, Qt::AltModifier);
    // Wheel up is button 64, and Alt adds 8.
    EXPECT_EQ(all_sent(), ESC + "[<72;1;1M");
    mouse(QEvent::MouseMove, Qt::NoButton, L, N, 2, 1);
    EXPECT_EQ(all_sent(), QByteArray()) << "mode 1000 reports no moves";

    view->feed("\x1b[?1006l");
    mouse(QEvent::MouseButtonPress, L, L, N, 0, 0);
    EXPECT_EQ(all_sent(), x10(32, 33, 33));
    mouse(QEvent::MouseButtonRelease, L, {}, Qt::AltModifier, 0, 0);
    // This encoding cannot tell which button was released: every release is 3, sent as 32 + 3 =
    // 35.
    EXPECT_EQ(all_sent(), x10(35, 33, 33));
    mouse(QEvent::MouseButtonPress, R, R, N, 250, 2);
    const QByteArray far = all_sent();
    // Column 250 would be 250 + 1 + 32 = 283 and is held at 255; the right button is 2, sent as
    // 34, and row 2 as 35.
    EXPECT_EQ(far, x10(34, 255, 35)) << "raw bytes, capped at 255";
    mouse(QEvent::MouseButtonRelease, R, {}, N, 250, 2);
    all_sent();

    // Mode 1002 adds moves with a button held, marked by 32 on top of the button number.
    view->feed("\x1b[?1002h\x1b[?1006h");
    mouse(QEvent::MouseMove, Qt::NoButton, L, N, 2, 1);
    EXPECT_EQ(all_sent(), ESC + "[<32;3;2M");
    mouse(QEvent::MouseMove, Qt::NoButton, R, N, 2, 1);
    EXPECT_EQ(all_sent(), ESC + "[<35;3;2M");

    // Shift leaves the mouse to the selection.
    view->feed("hello world");
    // Mouse reporting is still on, so only Shift keeps these events from being sent. The drag ends
    // on column 5 without including it, which leaves the five letters of columns 0 to 4.
    mouse(QEvent::MouseButtonPress, L, L, Qt::ShiftModifier, 0, 0);
    mouse(QEvent::MouseMove, Qt::NoButton, L, Qt::ShiftModifier, 5, 0);
    mouse(QEvent::MouseButtonRelease, L, {}, Qt::ShiftModifier, 5, 0);
    EXPECT_EQ(all_sent(), QByteArray());
    EXPECT_EQ(view->selected_text(), "hello");
}

TEST_F(TerminalMouse, WheelScrollsZoomsOrSendsCursorKeys) {
    // More lines than the window has rows, so that there is history to scroll into.
    for (int i = 0; i < 60; ++i)
        view->feed(QByteArray::number(i) + "\r\n");
    wheel(120, Qt::NoModifier);
    EXPECT_EQ(view->scroll_offset(), 3);
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(view->scroll_offset(), 0);
    const int size = view->font_size();
    wheel(120, Qt::ControlModifier);
    EXPECT_EQ(view->font_size(), size + 1);
    wheel(-120, Qt::ControlModifier);
    EXPECT_EQ(view->font_size(), size);
    EXPECT_EQ(all_sent(), QByteArray());

    // The alternate screen takes the wheel as cursor keys, three per notch like the three lines
    // scrolled above, and they follow the cursor key mode: ESC [A normally, ESC OB once ?1h is
    // set.
    view->feed("\x1b[?1049h");
    wheel(120, Qt::NoModifier);
    EXPECT_EQ(all_sent(), (ESC + "[A").repeated(3));
    view->feed("\x1b[?1h");
    wheel(-120, Qt::NoModifier);
    EXPECT_EQ(all_sent(), (ESC + "OB").repeated(3));
}

using TerminalKeys = ViewFixture;

TEST_F(TerminalKeys, OwnCombinationsSendNothingAndKeysJumpToTheBottom) {
    for (int i = 0; i < 60; ++i)
        view->feed(QByteArray::number(i) + "\r\n");
    view->setFocus();
    const int size = view->font_size();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    // One step up and two down leave the font one size smaller than at the start.
    QTest::keyClick(view, Qt::Key_Equal, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_PageUp, Qt::ShiftModifier);
    EXPECT_EQ(all_sent(), QByteArray());
    EXPECT_EQ(view->font_size(), size - 1);
    EXPECT_TRUE(view->has_selection());
    // Read after the font changes, since they alter the number of rows. Shift+PageUp moves a
    // screen less one row, so one line stays in sight.
    const int rows = view->grid_size().second;
    EXPECT_EQ(view->scroll_offset(), rows - 1);

    // Records the offset at the moment of sending: 0 shows that the view jumped to the bottom
    // before the bytes went out, while -1 would mean nothing was sent.
    int offset_at_send = -1;
    QObject::connect(view, &TerminalView::data_ready, view,
                     [&] { offset_at_send = view->scroll_offset(); });
    QTest::keyClick(view, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(all_sent(), QByteArray("\x0c"));
    EXPECT_EQ(offset_at_send, 0);
    // Qt normally uses Tab to move the focus, so both the byte and the focus are checked.
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(all_sent(), QByteArray("\t"));
    EXPECT_TRUE(view->hasFocus()) << "Tab stays in the terminal";
}

TEST_F(TerminalKeys, CtrlKIsTheShellsWhileWritable) {
    // Counts both application shortcuts together, so each step below is judged by how much the
    // total grows.
    int palette = 0;
    QShortcut plain(QKeySequence("Ctrl+K"), &window);
    plain.setContext(Qt::ApplicationShortcut);
    QShortcut shifted(QKeySequence("Ctrl+Shift+K"), &window);
    shifted.setContext(Qt::ApplicationShortcut);
    QObject::connect(&plain, &QShortcut::activated, [&] { ++palette; });
    QObject::connect(&shifted, &QShortcut::activated, [&] { ++palette; });
    QApplication::setActiveWindow(&window);
    view->setFocus();
    // Shortcuts only fire in an active window; without this wait a count of 0 would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // While writable, the terminal takes Ctrl+K ahead of the shortcut and sends 0x0b, the K with
    // its upper bits cleared.
    QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(all_sent(), QByteArray("\x0b"));
    EXPECT_EQ(palette, 0);
    QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(palette, 1);
    // A read-only terminal has no use for the key, so the same press now reaches the shortcut and
    // no byte is sent.
    view->set_read_only(true);
    QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(palette, 2);
    EXPECT_EQ(all_sent(), QByteArray());
}

}  // namespace
}  // namespace tv
