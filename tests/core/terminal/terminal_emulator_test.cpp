// The terminal screen model: scrollback, row numbering, alternate screen,
// tolerance, answers, title and bell, recovery, and recorded real sessions.

#include "core/terminal/terminal_emulator.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace tv {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of Run
// and outside the unnamed one. It prints only column, text and colours: two runs that differ just
// in bold or underline look the same in a failure message.
inline void PrintTo(const Run& r, std::ostream* os) {
    *os << "Run{" << r.col << ", \"" << r.text.toStdString() << "\", " << r.attrs.fg.toStdString()
        << "/" << r.attrs.bg.toStdString() << "}";
}

namespace {

// Since the last line also ends in a line feed, the cursor finishes on the row after the text. On
// a 24-row screen lines_text(1, 24) therefore already scrolls once, while lines_text(1, 20) does
// not scroll. The result is empty when from is greater than to.
std::string lines_text(int from, int to) {  // "from\r\n" ... "to\r\n"
    std::string s;
    for (int i = from; i <= to; ++i)
        s += std::to_string(i) + "\r\n";
    return s;
}

// Row numbers start at the oldest scrollback row, so screen row y is found at history_len() + y.
QStringList screen_rows(const TerminalEmulator& t) {
    QStringList rows;
    for (int y = 0; y < t.lines(); ++y)
        rows << t.row_text(t.history_len() + y);
    return rows;
}

// --- REP against printing one by one ---

struct Model {
    std::vector<RunRow> rows;  // scrollback, then the screen
    // Column first, then row, both counted from 0. char_at takes them the other way round, row
    // first.
    std::pair<int, int> cursor;
    int history = 0;
    bool operator==(const Model&) const = default;
};

// Copies rows as runs rather than as plain text, so that comparing two models also catches
// differences in colour and style.
Model model_of(const TerminalEmulator& t) {
    Model m;
    for (int i = 0; i < t.total_rows(); ++i)
        m.rows.push_back(t.row(i));
    m.cursor = t.cursor();
    m.history = t.history_len();
    return m;
}

// Feeds the same setup to two emulators, then asks one for n repeats with CSI n b while the other
// gets the character n more times. As the setup has already printed it once, both end up having
// drawn n + 1 copies.
TEST(TerminalRepeat, DrawsWhatPrintingThatManyTimesDraws) {
    struct Case {
        const char* setup;  // ends with the character repeated
        const char* ch;     // that character as printed once more
        int cols;
        int lines;
        int scrollback;
    };
    // 10x5 unless told: a row of 10, a screen of 50, the region 2-4 of 30.
    const Case cases[] = {
        {"\x1b[31mx", "x", 10, 5, 20},
        {"\x1b[3;4Hx", "x", 10, 5, 20},
        {"\x1b[5;1Hx", "x", 10, 5, 20},
        {"\x1b[5;7H\x1b[44mx", "x", 10, 5, 20},
        {"\x1b[5;10Hx", "x", 10, 5, 20},  // a wrap pending when the repeat starts
        {"top\r\nrow\r\n\x1b[5;1Hmid\x1b[3;1Hx", "x", 10, 5, 20},
        {"\x1b[2;4r\x1b[4;8Hx", "x", 10, 5, 20},
        {"\x1b[1;3r\x1b[3;8Hx", "x", 10, 5, 20},         // the region's top is the screen's
        {"\x1b[2;4r\x1b[1;5Hx", "x", 10, 5, 20},         // above the region
        {"abc\r\n\x1b[2;3r\x1b[5;2Hx", "x", 10, 5, 20},  // below it: the last row
        {"\x1b[?7l\x1b[3;5Hx", "x", 10, 5, 20},
        {"\x1b[4h\x1b[2;2Hq\x1b[1;1Hx", "x", 10, 5, 20},      // inserting
        {"\x1b(0\x1b[4;1Hq", "q", 10, 5, 20},                 // line drawing
        {"\x1b[?1049h\x1b[5;1Hx", "x", 10, 5, 20},            // the alternate screen
        {"\x1b[3;2H\xe4\xb8\xad", "\xe4\xb8\xad", 9, 4, 20},  // wide, on an odd width
        {"\x1b[3;2H\xe4\xb8\xad", "\xe4\xb8\xad", 10, 4, 20},
        {"\x1b[3;1H\xd0\x96", "\xd0\x96", 10, 5, 3},  // a scrollback of three rows
        {"\x1b[5;1Hx", "x", 10, 5, 0},
        // After a flood of the same text in another colour.
        {"\x1b[31mx\x1b[300b\x1b[32mx", "x", 10, 5, 20},
    };
    // The counts sit on both sides of the edges where behaviour can change. With 10 columns, 5
    // rows and a scrollback of 20 the model holds 25 rows, or 250 cells, so 249 to 251 straddle
    // the point where everything has been overwritten, and 259 to 261 do so one row later.
    const int counts[] = {1,   2,   5,   6,   9,   10,  11,  19,   20,   21,   29,
                          30,  31,  49,  50,  51,  60,  99,  100,  101,  249,  250,
                          251, 259, 260, 261, 499, 500, 501, 1000, 4321, 65535};
    for (const Case& c : cases) {
        for (int n : counts) {
            // The failures below sit in a double loop, so the trace is what tells which setup and
            // count broke.
            SCOPED_TRACE(testing::PrintToString(c.setup) + " count " + std::to_string(n));
            TerminalEmulator rep(c.cols, c.lines, c.scrollback);
            rep.feed(std::string(c.setup) + "\x1b[" + std::to_string(n) + "b");
            TerminalEmulator one(c.cols, c.lines, c.scrollback);
            one.feed(c.setup);
            for (int i = 0; i < n; ++i)
                one.feed(c.ch);
            const Model a = model_of(rep), b = model_of(one);
            EXPECT_EQ(a.cursor, b.cursor);
            EXPECT_EQ(a.history, b.history);
            ASSERT_EQ(a.rows, b.rows) << rep.screen_text().toStdString() << "\n---\n"
                                      << one.screen_text().toStdString();
            // What follows lands where it would have.
            rep.feed("Z\r\nend");
            // Model has no field for a pending wrap, the margins or insert mode. Printing a Z and
            // then a new line makes a difference in such state visible in the rows or the cursor.
            one.feed("Z\r\nend");
            EXPECT_EQ(model_of(rep), model_of(one));
        }
    }
}

// --- scrollback and the Index rule ---

TEST(TerminalScrollback, FillsFromTheTopOfTheMainScreenOnly) {
    TerminalEmulator t;
    t.feed(lines_text(1, 5001));
    EXPECT_EQ(t.history_len(), 4978);  // the first 23 line feeds only move down
    EXPECT_EQ(t.row_text(0), "1");
    // Now 11001 line feeds have been sent, 23 of which only moved down, so 10978 rows have
    // scrolled off. The scrollback keeps the newest 5000 of them.
    t.feed(lines_text(5002, 11001));
    EXPECT_EQ(t.history_len(), 5000);
    EXPECT_EQ(t.total_rows(), 5024);
    // 11001 lines and a blank one in all: the oldest 5978 have gone.
    EXPECT_EQ(t.row_text(0), "5979");
    // Index 4999 is the newest scrollback row: 5979 + 4999 = 10978. The screen follows without a
    // gap, from 10979 at index 5000 to 11001 at 5022, and then the blank cursor row.
    EXPECT_EQ(t.row_text(4999), "10978");
    EXPECT_EQ(t.row_text(5000), "10979");
    EXPECT_EQ(t.row_text(5023), "");
}

TEST(TerminalScrollback, ScrollRegionsFeedItOnlyFromTheTopRow) {
    struct Case {
        const char* setup;  // margins, then the cursor onto their bottom row
        int added;
    };
    // A row enters the scrollback only when it leaves through the first row of the screen. The
    // region 1-10 qualifies although its bottom is not the screen's; the region 3-20 drops its
    // rows. The cursor move comes after the margins because setting them sends the cursor home.
    const std::vector<Case> cases = {
        {"\x1b[3;20r\x1b[20;1H", 0},
        {"\x1b[1;10r\x1b[10;1H", 5},
        {"\x1b[r\x1b[24;1H", 5},
    };
    for (const Case& c : cases) {
        TerminalEmulator t;
        t.feed(lines_text(1, 24));  // its last line feed scrolled once already
        ASSERT_EQ(t.history_len(), 1);
        t.feed(std::string(c.setup) + "\n\n\n\n\n");
        EXPECT_EQ(t.history_len() - 1, c.added) << testing::PrintToString(c.setup);
        if (c.added > 0) {
            // Index 0 holds "1" from the setup, so the first row added by the case has to be "2",
            // the top row at that moment.
            EXPECT_EQ(t.row_text(1), "2") << testing::PrintToString(c.setup);
        }
    }
    // Erasing, deleting and inserting lines and reverse line feeds never do.
    TerminalEmulator t;
    // Twenty lines leave a 24-row screen unscrolled, so the count starts from zero. CSI S moves
    // the rows up as a line feed at the bottom would, yet it adds nothing to the scrollback here.
    t.feed(lines_text(1, 20) + "\x1b[H\x1b[5M\x1b[3L\x1bM\x1bM\x1b[2J\x1b[3J\x1b[S\x1b[T");
    EXPECT_EQ(t.history_len(), 0);
}

TEST(TerminalScrollback, RowsAreRunsWithSharedLooks) {
    TerminalEmulator t(80, 2);
    for (int i = 0; i < 50; ++i)
        t.feed("\x1b[31mred\x1b[0m plain \x1b[1;44mbold\x1b[0m\r\n");
    // Of the 50 line feeds the first only moves down to the second row; the other 49 scroll.
    ASSERT_EQ(t.history_len(), 49);
    const RunRow r = t.row(10);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (tv::Run{0, "red", Attrs{"red"}}));
    EXPECT_EQ(r[1].text, " plain ");
    EXPECT_EQ(r[1].attrs, DEFAULT_ATTRS);
    // Columns add up over the runs: "red" takes 0 to 2 and " plain " 3 to 9, so "bold" starts at
    // 10.
    EXPECT_EQ(r[2], (tv::Run{10, "bold", Attrs{"default", "blue", true}}));
    // One entry each for red, the default look and bold on blue, however many rows use them.
    EXPECT_EQ(t.looks().size(), 3);
    // An index outside the model gives an empty row or an empty text, not an error, on either side
    // of the range.
    EXPECT_EQ(t.row(-1), EMPTY_ROW);
    EXPECT_EQ(t.row(t.total_rows()), EMPTY_ROW);
    EXPECT_EQ(t.row_text(99999), "");

    TerminalEmulator none(80, 2, 0);
    none.feed(lines_text(1, 10));
    EXPECT_EQ(none.history_len(), 0);
}

// Distinct looks of rows long gone do not pile up.
TEST(TerminalScrollback, TableOfLooksStaysBounded) {
    // Each of the 20000 rows has a foreground of its own, but only 100 rows of scrollback and 2 of
    // screen can still refer to one.
    TerminalEmulator t(20, 2, 100);
    for (int i = 0; i < 20000; ++i) {
        t.feed("\x1b[38;2;" + std::to_string(i % 256) + ";" + std::to_string(i / 256) + ";7mx\r\n");
    }
    EXPECT_LE(t.looks().size(), 4097);
    // What is left still reads right after the table was compacted.
    const RunRow r = t.row(t.history_len() - 1);
    ASSERT_EQ(r.size(), 1u);
    int i = 19998;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x07", i % 256, i / 256);
    EXPECT_EQ(r[0].attrs.fg, QString(hex));
}

// --- resize ---

TEST(TerminalResize, ShrinkingTheMainScreenKeepsItsTopRows) {
    TerminalEmulator t(80, 30);
    std::string s;
    for (int i = 1; i <= 30; ++i)
        s += "row" + std::to_string(i) + (i < 30 ? "\r\n" : "");
    t.feed(s);
    t.resize(80, 20);
    // The cursor is on the last row, so there are no blank rows below it to give up, and the ten
    // rows lost at the top move to the scrollback.
    ASSERT_EQ(t.history_len(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(t.row_text(i), QString("row%1").arg(i + 1));
    EXPECT_EQ(t.row_text(10), "row11");
    EXPECT_EQ(t.cursor(), std::make_pair(5, 19));
    // Growing again adds rows to the screen but does not take any back from the scrollback, so its
    // length stays 10.
    t.resize(80, 30);
    EXPECT_EQ(t.history_len(), 10);
    t.resize(80, 30);
    EXPECT_EQ(t.history_len(), 10);

    // Sizes are raised to at least 2 columns and 1 row, in resize and in the constructor alike.
    // Two columns are what a wide character needs.
    t.resize(1, 0);
    EXPECT_EQ(t.columns(), 2);
    EXPECT_EQ(t.lines(), 1);
    TerminalEmulator small(0, -3);
    EXPECT_EQ(small.columns(), 2);
    EXPECT_EQ(small.lines(), 1);
}

TEST(TerminalResize, BlankRowsBelowTheCursorGoBeforeAnyText) {
    // A view laid out small for a moment must not push the login lines away.
    TerminalEmulator t(40, 24);
    t.feed("Last login: today\r\n$ ");
    // Of the 24 rows 21 have to go, and the 22 blank ones below the prompt are enough, so neither
    // the text nor the cursor moves.
    t.resize(40, 3);
    EXPECT_EQ(t.history_len(), 0);
    EXPECT_EQ(t.row_text(0), "Last login: today");
    EXPECT_EQ(t.cursor(), std::make_pair(2, 1));
    t.resize(40, 1);  // no blank row is left below the cursor: the top row goes
    EXPECT_EQ(t.history_len(), 1);
    // The text loses the blank after the prompt because default blanks at the end of a row are
    // trimmed, while the cursor keeps its column 2.
    EXPECT_EQ(t.row_text(1), "$");
    EXPECT_EQ(t.cursor(), std::make_pair(2, 0));

    // Text below the cursor stays: only the rows above it leave, as before.
    TerminalEmulator u(40, 6);
    u.feed("one\r\ntwo\x1b[6;1Hbottom\x1b[2;1H");
    u.resize(40, 4);
    // Blank rows are given up only from the bottom edge, and there "bottom" is in the way. So two
    // rows leave at the top, "one" and the cursor's own row "two", although blank rows lie between
    // them and the last one.
    EXPECT_EQ(u.history_len(), 2);
    EXPECT_EQ(u.row_text(0), "one");
    EXPECT_EQ(u.row_text(5), "bottom");
}

TEST(TerminalResize, NarrowerScreensCutCellsButNotScrollback) {
    TerminalEmulator t(40, 3);
    // Four lines on three rows push the first into the scrollback. The wide character then takes
    // columns 10 and 11, so that a cut to 10 columns goes right through it.
    t.feed("a wide first row of text\r\nx\r\ny\r\nz\x1b[3;10H\xe6\x97\xa5");
    t.resize(10, 3);
    EXPECT_EQ(t.row_text(0), "a wide first row of text");
    EXPECT_EQ(t.row_text(1), "x");
    EXPECT_EQ(t.row_text(3), "z");  // the wide character lost its second half: blanked
    // Thirteen characters at the new width fill the row with ten digits, and the rest wraps to the
    // next row.
    t.feed("\x1b[1;1H0123456789abc");
    EXPECT_EQ(t.row_text(1), "0123456789");
}

// --- the alternate screen ---

TEST(TerminalAltScreen, Mode1049SavesCursorAndGrid) {
    TerminalEmulator t(80, 24);
    t.feed("main text\r\nsecond\x1b[3;7H\x1b[32m");
    t.feed("\x1b[?1049h");
    EXPECT_TRUE(t.alt_screen());
    EXPECT_EQ(t.row_text(0), "");
    EXPECT_EQ(t.cursor(), std::make_pair(6, 2));  // the cursor does not move
    // Moves the cursor and resets the look before leaving, so that both can come back only from
    // what was saved on entry.
    t.feed("\x1b[0m\x1b[10;10Halt text\x1b[?1049l");
    EXPECT_FALSE(t.alt_screen());
    EXPECT_EQ(t.row_text(0), "main text");
    EXPECT_EQ(t.cursor(), std::make_pair(6, 2));
    t.feed("g");
    // The g was printed at the restored cursor (6, 2), which is row 2, column 6 for char_at.
    EXPECT_EQ(t.char_at(2, 6).attrs.fg, "green");  // the saved look came back

    // After a resize in between, the restored cursor is clamped.
    TerminalEmulator r(80, 24);
    r.feed("\x1b[20;70H\x1b[?1049h");
    r.resize(40, 10);
    r.feed("\x1b[?1049l");
    // The saved position was column 69, row 19; on 40x10 it becomes the last column and the last
    // row.
    EXPECT_EQ(r.cursor(), std::make_pair(39, 9));
}

TEST(TerminalAltScreen, Modes47And1047SwapGridsOnly) {
    for (const char* mode : {"47", "1047"}) {
        TerminalEmulator t(80, 24);
        t.feed("main\x1b[5;5H");
        t.feed(std::string("\x1b[?") + mode + "h");
        EXPECT_TRUE(t.alt_screen());
        EXPECT_EQ(t.row_text(0), "");
        t.feed("\x1b[9;9Halt");
        t.feed(std::string("\x1b[?") + mode + "l");
        EXPECT_FALSE(t.alt_screen()) << mode;
        EXPECT_EQ(t.row_text(0), "main");
        // Unlike with 1049, the cursor is carried over from the alternate screen: CSI 9;9H put it
        // on column 8, and "alt" moved it on by three to 11.
        EXPECT_EQ(t.cursor(), std::make_pair(11, 8)) << mode;
    }
}

TEST(TerminalAltScreen, EachScreenHasItsOwnSavedCursor) {
    for (const char* mode : {"47", "1047", "1049"}) {
        TerminalEmulator t(80, 24);
        // The literal is broken after \x1b because a hex escape takes in every hex digit that
        // follows, and the 7 would become part of it. The same goes for the 8 and the c after an
        // escape elsewhere.
        t.feed(
            "\x1b[3;5H\x1b"
            "7");  // DECSC on the main screen
        t.feed(std::string("\x1b[?") + mode + "h");
        EXPECT_EQ(t.row_text(0), "") << "a fresh grid";
        t.feed(
            "\x1b[10;20H\x1b"
            "7\x1b[1;1H\x1b"
            "8");
        EXPECT_EQ(t.cursor(), std::make_pair(19, 9)) << mode << ": the alternate screen's slot";
        t.feed(std::string("\x1b[?") + mode +
               "l\x1b[1;1H\x1b"
               "8");
        EXPECT_EQ(t.cursor(), std::make_pair(4, 2)) << mode << ": the main slot is untouched";
        // The alternate slot outlives a return to the main screen.
        t.feed(std::string("\x1b[?") + mode +
               "h\x1b[1;1H\x1b"
               "8");
        EXPECT_EQ(t.cursor(), std::make_pair(19, 9)) << mode;
    }
}

TEST(TerminalAltScreen, EnteringTwiceAndLeavingTwiceAreHarmless) {
    TerminalEmulator t(80, 24);
    // Only the first of the three entries may save the main screen. If a later one saved again,
    // the alternate rows would replace "first" and leaving would bring back the wrong grid.
    t.feed("first\x1b[?1049hsecond\x1b[?1049h\x1b[?47h\x1b[?1049l");
    EXPECT_EQ(t.row_text(0), "first");
    t.feed("\x1b[5;5H\x1b[?1049l");
    EXPECT_EQ(t.row_text(0), "first");
    // A 1049 reset on the main screen has nothing to leave, so the cursor stays where CSI 5;5H put
    // it and no saved position is restored.
    EXPECT_EQ(t.cursor(), std::make_pair(4, 4));
    // The first alternate mode of a sequence decides; the rest are recorded.
    t.feed("\x1b[?1049;47;2004h");
    EXPECT_TRUE(t.alt_screen());
    EXPECT_TRUE(t.bracketed_paste());
}

TEST(TerminalAltScreen, NothingReachesTheScrollbackMeanwhile) {
    TerminalEmulator t(80, 30);
    t.feed("\x1b[?1049h\x1b[30;1H" + std::string(100, '\n'));
    t.resize(80, 20);
    EXPECT_EQ(t.history_len(), 0);
    // The ten rows lost in the shrink are dropped as well: the total is just the 20 rows of the
    // screen.
    EXPECT_EQ(t.total_rows(), 20);
}

TEST(TerminalAltScreen, LeavingAfterAShrinkKeepsTheMainRowsThatNoLongerFit) {
    TerminalEmulator t(80, 30);
    std::string s;
    for (int i = 1; i <= 30; ++i)
        s += "row" + std::to_string(i) + (i < 30 ? "\r\n" : "");
    t.feed(s + "\x1b[?1049h");
    t.resize(80, 20);
    t.feed("\x1b[?1049l");
    // The shrink happened while the main screen was out of sight, but the result is the same as
    // for a direct resize: rows 1 to 10 in the scrollback and 11 to 30 on the screen.
    ASSERT_EQ(t.history_len(), 10);
    EXPECT_EQ(t.row_text(0), "row1");
    EXPECT_EQ(t.row_text(10), "row11");
    EXPECT_EQ(t.row_text(29), "row30");
}

TEST(TerminalAltScreen, FullResetsLeaveIt) {
    TerminalEmulator t(80, 24);
    t.feed(lines_text(1, 30) + "\x1b[?1049halt");
    // reset() also empties the scrollback, whereas the ESC c sequence tested below keeps it.
    t.reset();
    EXPECT_FALSE(t.alt_screen());
    EXPECT_EQ(t.history_len(), 0);
    // 24 empty rows joined by 23 line breaks.
    EXPECT_EQ(t.screen_text(), QString(23, '\n'));
    // A late 1049 reset must not bring back the rows or the cursor saved before the reset.
    t.feed("\x1b[?1049l");
    EXPECT_EQ(t.screen_text(), QString(23, '\n'));
    EXPECT_EQ(t.cursor(), std::make_pair(0, 0));

    TerminalEmulator u(80, 24);
    u.feed(lines_text(1, 30) +
           "\x1b[?1049h\x1b[31malt\x1b"
           "c");
    EXPECT_FALSE(u.alt_screen());
    // 30 line feeds less the 23 that only moved down; these seven rows outlive ESC c, while the
    // screen itself is cleared.
    EXPECT_EQ(u.history_len(), 7);
    EXPECT_EQ(u.row_text(7), "");
    // The two line feeds on the bottom row push out the row with the x and one more. That they
    // reach the scrollback shows that the main screen is really active, and the default look of
    // the x shows that the red is gone.
    u.feed("x\x1b[24;1H\n\n");
    EXPECT_EQ(u.history_len(), 9);
    EXPECT_EQ(u.row_text(7), "x");
    EXPECT_EQ(u.row(7)[0].attrs, DEFAULT_ATTRS);
}

// --- runs and texts ---

TEST(TerminalRuns, TrimmingAndSplitting) {
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<tv::Run> runs;
        // In the gap case columns 2 to 4 were skipped, so no run covers them and "c" starts at 5.
        // The text fills them with three blanks to keep the columns in place.
        QString text;
    };
    Attrs red_bg;
    red_bg.bg = "red";
    // A run ends after a wide character or a combining mark even when the look stays the same,
    // because from there on characters and columns no longer match one to one. "ae" with an accent
    // is three code points in two cells, so z opens a new run at column 2.
    const std::vector<Case> cases = {
        {"gap", "ab\x1b[6Gc", {{0, "ab", {}}, {5, "c", {}}}, "ab   c"},
        {"red blanks stay", "ab\x1b[41m   ", {{0, "ab", {}}, {2, "   ", red_bg}}, "ab   "},
        {"default blanks go", "ab   ", {{0, "ab", {}}}, "ab"},
        {"only blanks", "     ", {}, ""},
        {"wide", "\xe4\xb8\xadx", {{0, "\xe4\xb8\xad", {}}, {2, "x", {}}}, "\xe4\xb8\xadx"},
        {"combining", "ae\xcc\x81z", {{0, "ae\xcc\x81", {}}, {2, "z", {}}}, "ae\xcc\x81z"},
        {"looks",
         "a\x1b[1mb\x1b[0mc",
         {{0, "a", {}}, {1, "b", Attrs{"default", "default", true}}, {2, "c", {}}},
         "abc"},
        {"empty", "", {}, ""},
        // A wide character pushed past the last column goes whole.
        {"wide pushed out by insert",
         "aaaaaaaaaaaaaaaaaa\xe6\x97\xa5\x1b[1;1H\x1b[@",
         {{1, "aaaaaaaaaaaaaaaaaa", {}}},
         " aaaaaaaaaaaaaaaaaa"},
        {"wide pushed out in insert mode",
         "aaaaaaaaaaaaaaaaaa\xe6\x97\xa5\x1b[1;1H\x1b[4hX",
         {{0, "Xaaaaaaaaaaaaaaaaaa", {}}},
         "Xaaaaaaaaaaaaaaaaaa"},
    };
    for (const auto& c : cases) {
        // Eighteen letters and a wide character fill 20 columns exactly, so a single inserted cell
        // pushes the second half of the wide character off the row.
        TerminalEmulator t(20, 2);
        t.feed(c.bytes);
        EXPECT_EQ(t.row(t.history_len()), c.runs) << c.name;
        EXPECT_EQ(t.row_text(t.history_len()), c.text) << c.name;
        // The scrollback stores exactly what the screen row gave.
        t.feed("\r\n\r\n");
        // The first line feed moves to the second row and the second scrolls, so exactly the row
        // under test is stored. If it were not, row(0) would still be the screen row and the next
        // check would prove nothing.
        ASSERT_EQ(t.history_len(), 1) << c.name;
        EXPECT_EQ(t.row(0), c.runs) << c.name;
    }
}

TEST(TerminalRuns, BuildRunsWithATableSharesLooks) {
    vt::Screen s(20, 1);
    vt::Parser p(s);
    p.feed("\x1b[31ma\x1b[32mb\x1b[31mc \x1b[41m ");
    LookTable table;
    const RunRow runs = build_runs(s.row(0), 20, &table);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[2].text, "c ");
    // Red, green, and red on a red background. The "c " run finds the entry made for "a" instead
    // of adding one.
    EXPECT_EQ(table.size(), 3);
    EXPECT_EQ(runs[0].attrs, runs[2].attrs);
    EXPECT_EQ(runs[3].attrs.bg, "red");
    EXPECT_EQ(runs[3].attrs.fg, "red");
    // The column count bounds the walk.
    EXPECT_EQ(build_runs(s.row(0), 2).size(), 2u);
}

// Width is counted in terminal cells, not in QString units: the emoji is two UTF-16 units and two
// cells, a combining accent adds nothing, and two Chinese characters take four cells.
TEST(TerminalRuns, DisplayWidth) {
    struct Case {
        QString text;
        int width;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {QString::fromUtf8("e\xcc\x81"), 1},
        {QString::fromUtf8("\xe4\xb8\xad\xe6\x96\x87"), 4},
        {QString::fromUtf8("\xef\xbc\xa1"), 2},      // fullwidth A
        {QString::fromUtf8("\xf0\x9f\x98\x80"), 2},  // an emoji outside the BMP
        {QString::fromUtf8("\xd0\x96"), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_width(c.text), c.width) << c.text.toStdString();
}

TEST(TerminalRuns, ColoursAndStyles) {
    struct Case {
        const char* sgr;
        Attrs attrs;
    };
    auto fg = [](const char* f) { return Attrs{f}; };
    auto bg = [](const char* b) { return Attrs{"default", b}; };
    // The 16 basic colours keep their names, while 38;5 and 38;2 give six hex digits, so 38;5;1 is
    // "cd0000" and not "red". For the grey 244 the level is 8 + 10 * (244 - 232) = 128, or
    // "808080". The colon form of 38:2 is read with and without the empty colour space field.
    const std::vector<Case> cases = {
        {"31", fg("red")},
        {"33", fg("brown")},
        {"97", fg("brightwhite")},
        {"91", fg("brightred")},
        {"44", bg("blue")},
        {"103", bg("brightbrown")},
        {"38;5;196", fg("ff0000")},
        {"38;5;1", fg("cd0000")},
        {"38;5;244", fg("808080")},
        {"48;5;16", bg("000000")},
        {"38;2;1;2;254", fg("0102fe")},
        {"38:2::1:2:3", fg("010203")},
        {"38:2:1:2:3", fg("010203")},
        {"48:5:21", bg("0000ff")},
        {"31;39", DEFAULT_ATTRS},
        {"1;3;4;9;7", Attrs{"default", "default", true, true, true, true, true}},
        {"1;3;4;9;7;22;23;24;29;27", DEFAULT_ATTRS},
        {"4:0", DEFAULT_ATTRS},
        {"4:3", Attrs{"default", "default", false, false, true}},
        {"1;31;0", DEFAULT_ATTRS},
        {"38;5", DEFAULT_ATTRS},
        {"38;5;300", DEFAULT_ATTRS},
    };
    for (const auto& c : cases) {
        TerminalEmulator t(10, 1);
        // An incomplete colour such as 38;5 or an index past 255 leaves the look unchanged, and
        // the x is still printed.
        t.feed(std::string("\x1b[") + c.sgr + "mx");
        EXPECT_EQ(t.char_at(0, 0).attrs, c.attrs) << c.sgr;
    }
    TerminalEmulator t(10, 1);
    t.feed("\x1b[1mx");
    // Cells that were not printed to, and positions outside the screen, read as a blank.
    EXPECT_EQ(t.char_at(0, 5).text, " ");
    EXPECT_EQ(t.char_at(0, 5).attrs, DEFAULT_ATTRS);
    EXPECT_EQ(t.char_at(3, 99).text, " ");
}

TEST(TerminalText, ScreenTextHasOneLinePerRow) {
    TerminalEmulator t(80, 24);
    t.feed(lines_text(1, 26) + "\x1b[2J\x1b[Hlast  ");
    // 26 line feeds less 23 leave three rows in the scrollback, and clearing the screen does not
    // touch them. With 24 screen rows that makes 27 lines and 26 line breaks.
    ASSERT_EQ(t.history_len(), 3);
    EXPECT_EQ(t.screen_text(), "1\n2\n3\nlast" + QString(23, '\n'));
    // In the alternate screen its rows stand in for the main ones.
    t.feed("\x1b[?1049h\x1b[Halt");
    EXPECT_EQ(t.screen_text(), "1\n2\n3\nalt" + QString(23, '\n'));
}

// --- modes, title and bell ---

TEST(TerminalModes, ReportedModes) {
    TerminalEmulator t;
    EXPECT_TRUE(t.cursor_visible());
    EXPECT_EQ(t.mouse_tracking(), "");
    struct Case {
        const char* seq;
        bool app_keys, paste, sgr, visible;
        const char* mouse;
    };
    // The mouse modes are remembered separately and the widest one that is on is reported. So 1003
    // wins although 1000 was set after it, and switching 1003 off falls back to "click".
    const std::vector<Case> cases = {
        {"\x1b[?1h", true, false, false, true, ""},
        {"\x1b[?2004h", false, true, false, true, ""},
        {"\x1b[?1006h", false, false, true, true, ""},
        {"\x1b[?25l", false, false, false, false, ""},
        {"\x1b[?1000h", false, false, false, true, "click"},
        {"\x1b[?1002h", false, false, false, true, "drag"},
        {"\x1b[?1003;1000h", false, false, false, true, "motion"},
        {"\x1b[?1003;1000h\x1b[?1003l", false, false, false, true, "click"},
        {"\x1b[?1;2004;1006h\x1b[?1;2004;1006l", false, false, false, true, ""},
        {"\x1b[2004h\x1b[1h", false, false, false, true, ""},  // ANSI modes of the same number
        {"\x1b[?1h\x1b"
         "c",
         false, false, false, true, ""},
    };
    for (const auto& c : cases) {
        // A new emulator for each case, so that modes set by one do not leak into the next.
        TerminalEmulator m;
        m.feed(c.seq);
        EXPECT_EQ(m.application_cursor_keys(), c.app_keys) << testing::PrintToString(c.seq);
        EXPECT_EQ(m.bracketed_paste(), c.paste) << testing::PrintToString(c.seq);
        EXPECT_EQ(m.mouse_sgr(), c.sgr) << testing::PrintToString(c.seq);
        EXPECT_EQ(m.cursor_visible(), c.visible) << testing::PrintToString(c.seq);
        EXPECT_EQ(m.mouse_tracking(), c.mouse) << testing::PrintToString(c.seq);
    }
}

TEST(TerminalModes, TitleAndBellFlags) {
    TerminalEmulator t;
    EXPECT_EQ(t.take_title(), std::nullopt);
    EXPECT_FALSE(t.take_bell());
    t.feed("\x1b]0;build: make\x07");
    EXPECT_EQ(t.take_title(), QString("build: make"));
    // Taking the title clears the notice, so it is reported once per change. Sending the same
    // title again counts as a new one.
    EXPECT_EQ(t.take_title(), std::nullopt);
    t.feed("\x1b]2;build: make\x1b\\");
    EXPECT_EQ(t.take_title(), QString("build: make"));
    // Split over two feeds, with UTF-8 cut in the middle.
    t.feed("\x1b]2;caf\xc3");
    EXPECT_EQ(t.take_title(), std::nullopt);
    t.feed("\xa9 <b>x</b>\x07");
    EXPECT_EQ(t.take_title(), QString::fromUtf8("caf\xc3\xa9 <b>x</b>"));
    // title() still returns the text after take_title() has handed it out.
    EXPECT_EQ(t.title(), QString::fromUtf8("caf\xc3\xa9 <b>x</b>"));

    t.feed(
        "a\x07"
        "b");
    EXPECT_EQ(t.row_text(0), "ab");
    EXPECT_TRUE(t.take_bell());
    EXPECT_FALSE(t.take_bell());
}

// --- tolerance and answers ---

TEST(TerminalTolerance, PrivateFormsWithoutAHandlerDoNothing) {
    TerminalEmulator t;
    t.feed("one\r\ntwo\r\nthree\x1b[2;2H");
    const QString before = t.screen_text();
    // Most of these final letters have a meaning without the question mark, such as setting
    // margins, erasing or asking for the position. With it they must be swallowed whole, leaving
    // screen and cursor alone.
    t.feed(
        "\x1b[?1;2r\x1b[?2J\x1b[?K\x1b[?5P\x1b[?3@\x1b[?2M\x1b[?L\x1b[?4m\x1b[?6n\x1b[?5n\x1b[?c");
    EXPECT_EQ(t.screen_text(), before);
    EXPECT_EQ(t.cursor(), std::make_pair(1, 1));
    t.feed("X");  // text after it in the same block prints normally
    EXPECT_EQ(t.row_text(1), "tXo");

    // Every handler of the emulator's table without a private form is covered.
    for (std::size_t f = 0; f < vt::base_csi_table().size(); ++f) {
        const vt::CsiEntry& e = vt::base_csi_table()[f];
        // Walks the parser's own table, so a handler added there without private support is tested
        // here with no further change.
        if (!e.fn || e.accepts_private) continue;
        QByteArray answers;
        TerminalEmulator m(20, 5, DEFAULT_SCROLLBACK, [&](const QByteArray& b) { answers += b; });
        m.feed("ab\r\ncd\x1b[31m\x1b[2;2H");
        // The x lands on the d only if the sequence left the cursor alone. The red look shows that
        // no style was changed, and the intact "ab" that no row was moved or erased.
        m.feed(std::string("\x1b[?2;3") + static_cast<char>(f) + "x");
        EXPECT_EQ(m.row_text(m.history_len() + 1), "cx") << "final " << static_cast<char>(f);
        EXPECT_EQ(m.char_at(1, 1).attrs.fg, "red") << "final " << static_cast<char>(f);
        EXPECT_EQ(m.row_text(m.history_len()), "ab") << "final " << static_cast<char>(f);
        EXPECT_TRUE(answers.isEmpty()) << "final " << static_cast<char>(f);
    }
}

TEST(TerminalAnswers, GoToOnResponseInsideFeed) {
    std::vector<QByteArray> got;
    TerminalEmulator t(80, 24, DEFAULT_SCROLLBACK, [&](const QByteArray& b) { got.push_back(b); });
    t.feed("\x1b[5n\x1b[12;34H\x1b[6n\x1b[c\x1b[0c");
    // Positions are reported row first and counted from 1, just as CSI 12;34H set them. CSI c and
    // CSI 0 c mean the same request and get the same answer.
    const std::vector<QByteArray> want = {"\x1b[0n", "\x1b[12;34R", "\x1b[?6c", "\x1b[?6c"};
    EXPECT_EQ(got, want);
    // Nothing that repeats the server's own text comes back.
    got.clear();
    // Answers travel back the way typed input does, so a reply carrying the title would reach the
    // far end as if the user had typed it. Requests for the title, clipboard, colours and settings
    // therefore stay unanswered.
    t.feed("\x1b]2;echo pwned\r\x07\x1b[21t\x1b[20t\x1b]52;c;?\x07\x1b]10;?\x07\x1bP$q\"p\x1b\\");
    EXPECT_TRUE(got.empty());
    // Without a receiver, answers are dropped.
    TerminalEmulator quiet;
    quiet.feed("\x1b[6nok");
    EXPECT_EQ(quiet.row_text(0), "ok");
}

TEST(TerminalRecovery, AFailedBlockKeepsTheScreenAndTheNextOneParses) {
    int calls = 0;
    // Only the first answer throws, which makes the failure strike in the middle of a block and
    // lets the later one through.
    TerminalEmulator t(80, 24, DEFAULT_SCROLLBACK, [&](const QByteArray&) {
        if (++calls == 1) throw std::runtime_error("channel closed");
    });
    // The exception does not leave feed(). What came before the failing request has taken effect,
    // text and mode alike, and the rest of the block, from "lost" on, is dropped.
    t.feed("\x1b[?2004hdrawn\x1b[5nlost\x1b[31");
    EXPECT_EQ(t.row_text(0), "drawn");
    EXPECT_TRUE(t.bracketed_paste());
    // The half-read sequence went with the failed parser.
    t.feed("mnext");
    // If CSI 31 were still pending, the m would complete it and the row would read "drawnnext"
    // with the new text in red.
    EXPECT_EQ(t.row_text(0), "drawnmnext");
    EXPECT_EQ(t.char_at(0, 6).attrs, DEFAULT_ATTRS);
    t.feed("\x1b[5n");
    // The second request reaches the receiver again, so one failure does not silence later
    // answers.
    EXPECT_EQ(calls, 2);
}

// --- streams split anywhere ---

TEST(TerminalFeed, SplitsAnywhereGiveTheSameModel) {
    std::string stream = lines_text(1, 30);
    // \x65 spells an e, which written plainly after \xa9 would be read as one more hex digit. The
    // stream mixes title, colours, wide and combining characters, screen switches, margins and
    // modes so that a cut can fall inside each kind of sequence.
    stream +=
        "\x1b]2;ti\xe2\x80\xa6tle\x1b\\\x1b[1;32mgr\xc3\xa9\x65n\x1b[0m "
        "\xe4\xb8\xad\xf0\x9f\x98\x80"
        "e\xcc\x81\x1b[?1049h\x1b[Halt\x1b[?1049l\x1b[3;20r\x1b[20;1H\n\n\x1b[r\x1b[24;1H\n\n"
        "\x1b[?1002;1006h\x1b[38:2::9:8:7mx\x1b[m\x07";
    // Takes the emulator by non-const reference because take_bell() clears the flag, so a second
    // snapshot of the same emulator would differ.
    auto snapshot = [](TerminalEmulator& t) {
        QString s = t.screen_text();
        for (int i = 0; i < t.total_rows(); ++i)
            for (const tv::Run& r : t.row(i))
                s += QString("|%1:%2:%3:%4").arg(i).arg(r.col).arg(r.attrs.fg).arg(r.attrs.bold);
        auto [x, y] = t.cursor();
        s += QString("|%1,%2|%3|%4|%5").arg(x).arg(y).arg(t.title()).arg(t.mouse_tracking());
        s += t.take_bell() ? "|bell" : "|";
        return s;
    };
    TerminalEmulator whole;
    whole.feed(stream);
    const QString expected = snapshot(whole);

    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        TerminalEmulator t;
        t.feed(std::string_view(stream).substr(0, cut));
        t.feed(std::string_view(stream).substr(cut));
        ASSERT_EQ(snapshot(t), expected) << "cut at " << cut;
    }
    TerminalEmulator bytewise;
    for (char c : stream)
        bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(snapshot(bytewise), expected);
    // The fixed seed makes the pieces the same in every run, so a failing round can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 100; ++round) {
        TerminalEmulator t;
        for (std::size_t i = 0; i < stream.size();) {
            // Pieces of 1 to 17 bytes; substr shortens the last one at the end of the stream.
            std::size_t n = 1 + rng() % 17;
            t.feed(std::string_view(stream).substr(i, n));
            i += n;
        }
        ASSERT_EQ(snapshot(t), expected) << "round " << round;
    }
}

// --- recorded real sessions ---

QByteArray fixture(const QString& name) {
    QFile f(QStringLiteral(TV_TERMINAL_FIXTURES) + "/" + name);
    // EXPECT_TRUE and not ASSERT_TRUE, since a fatal assertion cannot be used in a function that
    // returns a value. The caller stops on an empty recording instead.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
    return f.readAll();
}

TEST(TerminalRecorded, RealSessionsRenderAsARealTerminalShowedThem) {
    for (const char* name : {"vi", "less", "top", "ls"}) {
        const QByteArray bytes = fixture(QString(name) + ".bin");
        ASSERT_FALSE(bytes.isEmpty()) << name;
        QStringList expected = QString::fromUtf8(fixture(QString(name) + ".screen")).split('\n');
        // A newline at the end of the file makes split return one extra empty string. Only that
        // one is removed, because blank rows at the bottom of the screen count towards the
        // comparison.
        if (!expected.isEmpty() && expected.back().isEmpty()) expected.pop_back();
        TerminalEmulator t(80, 24);
        // The 4096-byte blocks pay no heed to sequence or character boundaries, so a recording
        // longer than that may be cut anywhere.
        for (qsizetype i = 0; i < bytes.size(); i += 4096)
            t.feed(bytes.mid(i, 4096));
        // The reference shows text only: blanks that end a row in a colour
        // (top's reversed header) are kept by the model but not in its text.
        QStringList rows = screen_rows(t);
        for (auto& r : rows) {
            while (r.endsWith(' '))
                r.chop(1);
        }
        EXPECT_EQ(rows, expected) << name;
        if (QString(name) == "ls") {
            // The listing scrolled: its first row is in the scrollback, in colour.
            ASSERT_GT(t.history_len(), 0);
            const RunRow first = t.row(0);
            ASSERT_FALSE(first.empty());
            EXPECT_EQ(first[0], (tv::Run{0, "alpha_dir", Attrs{"blue", "default", true}}));
        }

        // Byte by byte, the same session gives the same model.
        TerminalEmulator bytewise(80, 24);
        // Feeds single bytes, so every sequence and every multi-byte character is split at each
        // possible point.
        for (char c : bytes)
            bytewise.feed(std::string_view(&c, 1));
        EXPECT_EQ(bytewise.screen_text(), t.screen_text()) << name;
        EXPECT_EQ(bytewise.cursor(), t.cursor()) << name;
    }
}

}  // namespace
}  // namespace tv
