// The painted terminal: repaint coalescing, scrollback offset, pinned grids,
// colours at cell centres, selection by cell and the cursor.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

// Each test gets a fixture of its own, so scrollback, selection and font size never carry over
// from one test to the next. The helpers name cells by column and row and ask the view for their
// rectangles, which keeps the tests free of font metrics.
struct TerminalViewTest : ::testing::Test {
    TerminalView view;

    void SetUp() override {
        view.resize(900, 500);
        view.show();
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to
        // count paints or send clicks on a window that never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    QPointF centre(int col, int row) const { return QRectF(view.cell_rect(col, row)).center(); }
    // Looks up image pixels by widget coordinates, which agree only at a device pixel ratio of 1.
    QColor pixel(int col, int row) {
        const QImage img = view.grab().toImage();
        const QPointF c = centre(col, row);
        return img.pixelColor(int(c.x()), int(c.y()));
    }
    // The left button is the one that changes; buttons is the set held after the event, hence the
    // empty set drag passes on release. sendEvent delivers at once, so checks may follow without
    // running the loop.
    void mouse(QEvent::Type type, int col, int row, Qt::MouseButtons buttons = Qt::LeftButton) {
        const QPointF p = centre(col, row);
        QMouseEvent ev(type, p, view.mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&view, &ev);
    }
    // The cell the drag ends on is not selected: from column 4 to column 5 takes cell 4 alone.
    void drag(int c0, int r0, int c1, int r1) {
        mouse(QEvent::MouseButtonPress, c0, r0);
        mouse(QEvent::MouseMove, c1, r1);
        mouse(QEvent::MouseButtonRelease, c1, r1, {});
    }
    // The offset counts rows up from the newest screen, while row_text counts from the oldest row
    // kept. With max_scroll 95 and an offset of 10 the top row is 85.
    QString top_text() const {
        return view.emulator().row_text(view.max_scroll() - view.scroll_offset());
    }
    void lines(int from, int to) {
        QByteArray out;
        for (int i = from; i < to; ++i)
            out += "line " + QByteArray::number(i) + "\r\n";
        view.feed(out);
    }
};

// Each feed is followed by the paints it asked for and no timer, so the
// count per feed holds however slowly a loaded machine runs the loop.
TEST_F(TerminalViewTest, ABurstOfFeedsPaintsTheFirstAtOnceAndTheRestOnce) {
    // Lets the paints due from showing the window pass, so the count starts steady and the first
    // feed follows a quiet spell.
    QTest::qWait(60);
    const int before = view.paint_count();
    const auto paints_of_feed = [&] {
        const int start = view.paint_count();
        view.feed("x");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        return view.paint_count() - start;
    };
    EXPECT_EQ(paints_of_feed(), 1) << "the first feed after a quiet spell at once";
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(paints_of_feed(), 0) << "feed " << i + 2 << " waits for the frame";
    // The frame's timer paints the rest, however late a busy machine runs it.
    EXPECT_TRUE(tv::test::spin_until([&] { return view.paint_count() > before + 1; }, 10000));
    // One paint for the first feed and one for the frame: two in all for ten feeds.
    EXPECT_EQ(view.paint_count(), before + 2) << "the other nine in one paint";
    QTest::qWait(60);
    EXPECT_EQ(view.paint_count(), before + 2) << "nothing more without feeds";
}

TEST_F(TerminalViewTest, ScrolledBackViewKeepsItsRowsUntilTheScrollbackIsFull) {
    lines(0, 100);
    view.scroll_to(10);
    const QString top = top_text();
    lines(100, 105);
    // Five new lines push five rows into the history, so the offset must grow from 10 to 15 to
    // keep the same row on top.
    EXPECT_EQ(view.scroll_offset(), 15);
    EXPECT_EQ(top_text(), top);

    lines(105, 5200);
    ASSERT_EQ(view.max_scroll(), 5000);
    view.scroll_to(10);
    const QString full_top = top_text();
    lines(5200, 5205);
    // At 5000 rows each new line drops the oldest one. The offset stays at 10 and the text moves
    // by five lines instead.
    EXPECT_EQ(view.scroll_offset(), 10);
    EXPECT_NE(top_text(), full_top);
    const int n = full_top.mid(5).toInt();
    EXPECT_EQ(top_text(), QString("line %1").arg(n + 5));

    // A key or clear takes the view back; clear also drops history and selection.
    view.select_all();
    view.clear_screen();
    EXPECT_EQ(view.scroll_offset(), 0);
    EXPECT_EQ(view.max_scroll(), 0);
    EXPECT_FALSE(view.has_selection());
}

TEST_F(TerminalViewTest, GridFollowsTheWidgetUnlessPinned) {
    QSignalSpy sizes(&view, &TerminalView::size_changed);
    QSignalSpy scrolls(&view, &TerminalView::scroll_changed);
    view.resize(view.width() + 1, view.height() + 1);  // less than a cell
    QApplication::processEvents();
    EXPECT_EQ(sizes.count(), 0);
    EXPECT_EQ(scrolls.count(), 0);
    view.resize(view.width() + 3 * view.cell_width(), view.height());
    QApplication::processEvents();
    EXPECT_EQ(sizes.count(), 1);

    // Forgets the signal from the resize above, so the zero expected further down covers the
    // pinned phase alone.
    sizes.clear();
    view.set_fixed_grid(160, 48);
    // A pinned grid answers a resize with its font size. These two windows reach the ends of the
    // range, 18 and 8; the 1000 by 700 one below must land strictly between.
    for (auto [w, h, font] : {std::tuple{2400, 1400, 18}, std::tuple{300, 150, 8}}) {
        view.resize(w, h);
        QApplication::processEvents();
        EXPECT_EQ(view.font_size(), font) << w;
        EXPECT_EQ(view.grid_size(), std::make_pair(160, 48));
    }
    view.resize(1000, 700);
    QApplication::processEvents();
    const int fitted = view.font_size();
    EXPECT_GT(fitted, 8);
    EXPECT_LT(fitted, 18);
    // 160 columns and 16 pixels more must fit into 1000, so a cell may be at most 6.15 pixels
    // wide.
    EXPECT_LE(view.cell_width() * 160 + 16, 1000);
    EXPECT_EQ(sizes.count(), 0);

    view.set_fixed_grid(100000, 100000);  // sizes read from a file
    EXPECT_EQ(view.grid_size(), std::make_pair(1024, 1024));
}

// The full block fills its cell, so the centre pixel shows the text colour; a blank shows the
// background. Bold brightens red text but not a red background.
TEST_F(TerminalViewTest, ColoursAtCellCentres) {
    const QString block = QString::fromUtf8("\u2588");
    struct Case {
        const char* name;
        QByteArray bytes;
        int col;  // where to look
        const char* colour;
    };
    const QByteArray full = block.toUtf8();
    const Case cases[] = {
        {"bold red text is bright", "\x1b[1;31m" + full, 0, "#ff8080"},
        {"reversed bold red gets a red block", "\x1b[1;7;31m ", 0, theme::TV_DANGER},
        {"reversed text is painted in the background colour", "\x1b[7;31m" + full, 0,
         theme::TERM_BG},
        {"a bold background stays red", "\x1b[1;41m ", 0, theme::TV_DANGER},
        {"true colour", "\x1b[38;2;26;43;60m" + full, 0, "#1a2b3c"},
        {"default text", full, 0, theme::TERM_FG},
        {"a wide character's second cell has its background", "\x1b[41m\u65e5", 1,
         theme::TV_DANGER},
    };
    for (const Case& c : cases) {
        view.clear_screen();
        // The reset keeps attributes out of the next case, and the line break moves the cursor off
        // the row being sampled.
        view.feed(c.bytes + "\x1b[0m\r\n");
        EXPECT_EQ(pixel(c.col, 0).name(), QColor(c.colour).name()) << c.name;
    }
}

TEST_F(TerminalViewTest, SelectionCopiesByCells) {
    view.feed("row zero\r\nrow one\r\nsecond row text   \r\nthird row\r\nfourth row\r\n");
    view.feed("\xe6\x97\xa5\xe6\x9c\xacx\r\n");  // 日本x: x sits in cell 4
    // Starts at the "d" of "second", takes row 3 whole and ends before column 3 of row 4, leaving
    // "fou". The blanks that end row 2 are trimmed.
    drag(5, 2, 3, 4);
    EXPECT_EQ(view.selected_text(), "d row text\nthird row\nfou");
    drag(4, 5, 5, 5);
    EXPECT_EQ(view.selected_text(), "x");
    drag(1, 5, 3, 5);  // the second half of 日 to the first of 本
    EXPECT_EQ(view.selected_text(), QString::fromUtf8("日本"));
}

TEST_F(TerminalViewTest, DoubleClickSelectsWordsOfPathsAndHosts) {
    view.feed("ls /var/log/app.log web1:8080");
    struct Case {
        int col;
        bool selects;
        QString text;
    };
    const Case cases[] = {
        {2, true, ""},  // a space: that one cell, trimmed when copied
        {8, true, "/var/log/app.log"},
        {22, true, "web1:8080"},
        {0, true, "ls"},
        {40, false, ""},
    };
    // The selection is not cleared between cases, so the last one also shows that a double click
    // beyond the text drops the selection before it.
    for (const Case& c : cases) {
        mouse(QEvent::MouseButtonDblClick, c.col, 0);
        EXPECT_EQ(view.has_selection(), c.selects) << c.col;
        EXPECT_EQ(view.selected_text(), c.text) << c.col;
    }
}

TEST_F(TerminalViewTest, CursorReadOnlyAndMenu) {
    view.feed("ab");
    view.clearFocus();
    // Without focus: an outline, whatever the blink phase.
    const QRect cell = view.cell_rect(2, 0);
    QImage img = view.grab().toImage();
    // Corner in the cursor colour and centre in the background colour: an outline, not a filled
    // block.
    EXPECT_EQ(img.pixelColor(cell.topLeft()).name(), QColor(theme::TERM_CURSOR).name());
    EXPECT_EQ(img.pixelColor(cell.center()).name(), QColor(theme::TERM_BG).name());

    view.set_read_only(true);
    img = view.grab().toImage();
    EXPECT_EQ(img.pixelColor(cell.topLeft()).name(), QColor(theme::TERM_BG).name());

    // Selects "ab", without which Copy would have nothing to act on. Read-only turns off Paste but
    // leaves selecting and copying alone.
    drag(0, 0, 2, 0);
    QMenu menu;
    view.populate_context_menu(menu);
    const auto actions = menu.actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_TRUE(actions[0]->isEnabled());   // Copy
    EXPECT_FALSE(actions[1]->isEnabled());  // Paste
    EXPECT_TRUE(actions[2]->isSeparator());
    view.copy_selection();
    EXPECT_EQ(QApplication::clipboard()->text(), "ab");
}

}  // namespace
}  // namespace tv
