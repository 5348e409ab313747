// The emulator beneath the screen model: the byte parser and the screen of cells.

#include "core/terminal/vt_screen.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tv::vt {
namespace {

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    return out;
}

// A screen with its parser that keeps what it answers.
struct Term : Screen {
    Parser parser{*this};
    std::string answers;

    Term(int cols = 20, int lines = 5) : Screen(cols, lines) {}
    void respond(std::string_view b) override { answers += b; }
    Term& operator<<(std::string_view s) {
        parser.feed(s);
        return *this;
    }

    // Row y as UTF-8, trailing blanks dropped.
    std::string text(int y) const {
        std::u32string s;
        for (int x = 0; x < columns(); ++x)
            s += row(y).text(x);
        while (!s.empty() && s.back() == U' ')
            s.pop_back();
        return utf8(s);
    }
    std::string all() const {
        std::string out;
        for (int y = 0; y < lines(); ++y)
            out += text(y) + "|";
        return out;
    }
    // Everything observable, for comparing two runs over the same bytes.
    std::string state() const {
        std::ostringstream o;
        for (int y = 0; y < lines(); ++y) {
            for (int x = 0; x < columns(); ++x) {
                const Cell& c = row(y).cells[static_cast<std::size_t>(x)];
                o << utf8(row(y).text(x)) << '/' << (c.ch == CELL_UNWRITTEN) << '/' << c.look.key()
                  << ' ';
            }
            o << '\n';
        }
        o << cursor().x << ',' << cursor().y << ',' << cursor().hidden << ' ' << title() << ' '
          << mode(1, true) << mode(2004, true) << mode(4, false) << ' ' << answers;
        return o.str();
    }
};

// --- the parser: decoding and sequence boundaries ---

TEST(VtParser, DecodesUtf8AndMarksBrokenSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"two bytes", "\xc3\xa9", "\xc3\xa9"},
        {"three bytes", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
        {"cut by ascii", "\xe2\x82z", "\xef\xbf\xbdz"},
        {"overlong", "\xe0\x80\xaf", "\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd"},
        {"invalid lead", "\xff", "\xef\xbf\xbd"},
        {"cut by escape", "\xc3\x1b[1Cx", "\xef\xbf\xbd x"},
    };
    for (const auto& c : cases) {
        Term t;
        t << c.bytes;
        EXPECT_EQ(t.text(0), c.shown) << c.name;
    }
}

TEST(VtParser, ControlsInsideASequenceActAndTheSequenceGoesOn) {
    Term t;
    t << "ab\x1b[2\r;4H"
      << "x";  // CR inside CUP, then CUP 2;4
    EXPECT_EQ(t.text(0), "ab");
    EXPECT_EQ(t.text(1), "   x");
    Term u;
    u << "ab\x1b[31\x18xy";  // CAN abandons the sequence; the rest is text
    EXPECT_EQ(u.text(0), "abxy");
    EXPECT_EQ(u.row(0).cells[2].look, Look{});
}

TEST(VtParser, StringsAreConsumedWholeAndOnlyTitlesAct) {
    Term t;
    t << "\x1b]0;first\x07"
      << "a";
    EXPECT_EQ(t.title(), "first");
    t << "\x1b]2;second\x1b\\"
      << "b";
    EXPECT_EQ(t.title(), "second");
    t << "\x1bPq#0;2;0;0;0#1!14~\x1b\\"
      << "c";                                           // DCS (sixel) dropped
    t << "\x1b_app\x1b\\\x1b^pm\x1b\\\x1bXsos\x1b\\d";  // APC, PM, SOS dropped
    t << "\x1b]52;c;aGVsbG8=\x07"
      << "e";                                     // clipboard: ignored
    t << "\x1b]1;icon\x07\x1b]7;file://h/x\x07";  // icon name, folder: not the title
    EXPECT_EQ(t.text(0), "abcde");
    EXPECT_EQ(t.title(), "second");
    EXPECT_EQ(t.answers, "");

    // An escape that is not ST abandons the title and starts over.
    t << "\x1b]2;lost\x1b[2Gz";
    EXPECT_EQ(t.title(), "second");
    EXPECT_EQ(t.text(0), "azcde");

    // A very long title is cut, not stored whole.
    Term u;
    u << "\x1b]2;" + std::string(100000, 'x') + "\x07" + "after";
    EXPECT_EQ(u.title().size(), Parser::MAX_OSC - 2);
    EXPECT_EQ(u.text(0), "after");
}

TEST(VtParser, ParametersMarkersAndIntermediates) {
    Term t(20, 5);
    t << "\x1b[;5H"
      << "a";  // empty first parameter means 1
    EXPECT_EQ(t.text(0), "    a");
    t << "\x1b[99999;99999H";  // saturates, clamps to the corner
    EXPECT_EQ(t.cursor().x, 19);
    EXPECT_EQ(t.cursor().y, 4);
    // '>' and intermediates name other functions: nothing happens.
    t << "\x1b[H\x1b[>4;2m\x1b[2 q\x1b[!p"
      << "b";
    EXPECT_EQ(t.row(0).cells[0].look, Look{});
    EXPECT_EQ(t.text(0), "b   a");
    // A marker after a parameter spoils the sequence.
    t << "\x1b[1?5Cc";
    EXPECT_EQ(t.text(0), "bc  a");
}

// Every split of a stream into feeds gives the same screen as one feed.
TEST(VtParser, SplitsAnywhereGiveTheSameScreen) {
    const std::string stream =
        "plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 e\xcc\x81 \xe4\xb8\xad\r\n"
        "\x1b[1;31mred\x1b[0m \x1b[38:2::10:20:30mrgb\x1b[38;5;200m256\x1b[m\r\n"
        "\x1b]2;t\xc3\xadtulo\x07\x1b]0;again\x1b\\\x1bPdcs\x1b\\"
        "\x1b[?1h\x1b[?2004h\x1b[4hins\x1b[4l\x1b[2;3Hmove\x1b[K\x1b[3@x\x1b[2P"
        "\x1b[6n\x1b[5n\x1b[c\x1b(0lqk\x1b(B\x1b"
        "7\x1b[5;1H\x1b"
        "8end\r\n\r\n\r\n\r\n\r\n";
    Term whole;
    whole << stream;
    const std::string expected = whole.state();
    ASSERT_NE(whole.answers, "");

    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        Term t;
        t << stream.substr(0, cut) << stream.substr(cut);
        ASSERT_EQ(t.state(), expected) << "cut at " << cut;
    }
    Term bytewise;
    for (char c : stream)
        bytewise << std::string_view(&c, 1);
    EXPECT_EQ(bytewise.state(), expected);

    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        Term t;
        std::size_t i = 0;
        while (i < stream.size()) {
            std::size_t n = 1 + rng() % 9;
            t << stream.substr(i, n);
            i += n;
        }
        ASSERT_EQ(t.state(), expected) << "round " << round;
    }
}

// --- the screen ---

TEST(VtScreen, CursorMovements) {
    struct Case {
        const char* seq;
        int x, y;
    };
    // From column 5, row 2 of a 20x5 screen.
    const std::vector<Case> cases = {
        {"\x1b[A", 5, 1},
        {"\x1b[9A", 5, 0},
        {"\x1b[2B", 5, 4},
        {"\x1b[9B", 5, 4},
        {"\x1b[3C", 8, 2},
        {"\x1b[99C", 19, 2},
        {"\x1b[2D", 3, 2},
        {"\x1b[99D", 0, 2},
        {"\x1b[E", 0, 3},
        {"\x1b[2F", 0, 0},
        {"\x1b[12G", 11, 2},
        {"\x1b[H", 0, 0},
        {"\x1b[4;7H", 6, 3},
        {"\x1b[0;0f", 0, 0},
        {"\x1b[4d", 5, 3},
        {"\x1b[9`", 8, 2},
        {"\x1b[2a", 7, 2},
        {"\x1b[e", 5, 3},
        {"\b\b", 3, 2},
        {"\t", 8, 2},
        {"\x1b[2I", 16, 2},
        {"\x1b[Z", 0, 2},
        {"\r", 0, 2},
        {"\x1bM", 5, 1},
        {"\x1b"
         "D",
         5, 3},
        {"\x1b"
         "E",
         0, 3},
        {"\n", 5, 3},
    };
    for (const auto& c : cases) {
        Term t;
        t << "\x1b[3;6H" << c.seq;
        EXPECT_EQ(t.cursor().x, c.x) << testing::PrintToString(c.seq);
        EXPECT_EQ(t.cursor().y, c.y) << testing::PrintToString(c.seq);
    }
}

TEST(VtScreen, EditingWithinARow) {
    struct Case {
        const char* seq;  // run with the cursor on column 3 (the "d")
        const char* row;
    };
    const std::vector<Case> cases = {
        {"\x1b[K", "abc"},
        {"\x1b[0K", "abc"},
        {"\x1b[1K", "    efghij"},
        {"\x1b[2K", ""},
        {"\x1b[2X", "abc  fghij"},
        {"\x1b[X", "abc efghij"},
        {"\x1b[2@", "abc  defghij"},
        {"\x1b[2P", "abcfghij"},
        {"\x1b[99P", "abc"},
        {"\x1b[4hXY", "abcXYdefghij"},
        {"Z\x1b[3b", "abcZZZZhij"},
        {"\x1b[J", "abc"},
        // ICH, DCH and ECH end a wrap pending at the edge.
        {"\x1b[11Gklmnopqrst\x1b[@X", "abcdefghijklmnopqrsX"},
        {"\x1b[11Gklmnopqrst\x1b[PX", "abcdefghijklmnopqrsX"},
        {"\x1b[11Gklmnopqrst\x1b[XX", "abcdefghijklmnopqrsX"},
        {"\x1b[11Gklmnopqrst\tX", "abcdefghijklmnopqrst"},  // a tab there keeps it
        // REP repeats only a character printed right before it.
        {"Z\r\x1b[3b", "abcZefghij"},
        {"Z\x1b[31m\x1b[3b", "abcZefghij"},
        {"Z\x1bPq\x1b\\\x1b[3b", "abcZefghij"},
    };
    for (const auto& c : cases) {
        Term t;
        t << "abcdefghij\x1b[1;4H" << c.seq;
        EXPECT_EQ(t.text(0), c.row) << testing::PrintToString(c.seq);
    }
}

TEST(VtScreen, EraseScrollAndLinesRespectTheScreenAndMargins) {
    struct Case {
        const char* seq;  // after five numbered lines, cursor on row 3 ("3")
        const char* screen;
    };
    const std::vector<Case> cases = {
        {"\x1b[J", "1|2||||"},
        {"\x1b[1J", "|||4|5|"},
        {"\x1b[2J", "|||||"},
        {"\x1b[3J", "1|2|3|4|5|"},
        {"\x1b[L", "1|2||3|4|"},
        {"\x1b[2M", "1|2|5|||"},
        {"\x1b[5;1H\n", "2|3|4|5||"},
        {"\x1b[H\x1bM", "|1|2|3|4|"},
        {"\x1b[S", "2|3|4|5||"},
        {"\x1b[2;4r\x1b[3;1H\x1b[L", "1|2||3|5|"},
        {"\x1b[2;4r\x1b[3;1H\x1b[M", "1|2|4||5|"},
        {"\x1b[2;4r\x1b[4;1H\n", "1|3|4||5|"},
        {"\x1b[2;4r\x1b[5;1H\n", "1|2|3|4|5|"},  // below the region: no scroll
        {"\x1b[2;4r\x1b[2;1H\x1bM", "1||2|3|5|"},
        {"\x1b[2;4r\x1b[S", "1|3|4||5|"},
        {"\x1b[2;4r\x1b[T", "1||2|3|5|"},
        {"\x1b[2;4r\x1b[?6h\x1b[9;1Hx", "1|2|3|x|5|"},  // origin mode keeps CUP in the region
        {"\x1b[4;2r\x1b[3;1H\n\n\n", "2|3|4|5||"},      // an empty region is refused
        {"\x1b#8", "EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|EEEEEEEEEE|"},
        // A wrap pending at the edge ends with LF, IND and RI: one scroll, same column.
        {"\x1b[5;1Habcdefghij\nX", "2|3|4|abcdefghij|         X|"},
        {"\x1b[3;1Habcdefghij\x1b"
         "DX",
         "1|2|abcdefghij|4        X|5|"},
        {"\x1b[3;1Habcdefghij\x1bMX", "1|2        X|abcdefghij|4|5|"},
    };
    for (const auto& c : cases) {
        Term t(10, 5);
        t << "1\r\n2\r\n3\r\n4\r\n5\x1b[3;1H" << c.seq;
        EXPECT_EQ(t.all(), c.screen) << testing::PrintToString(c.seq);
    }
}

TEST(VtScreen, ErasedCellsKeepOnlyTheBackground) {
    Term t(10, 2);
    t << "abcdef\x1b[1;4;41m\x1b[1;3H\x1b[K";
    const Row& r = t.row(0);
    EXPECT_EQ(r.cells[1].ch, U'b');
    EXPECT_EQ(r.cells[2].ch, U' ');
    EXPECT_EQ(r.cells[9].look.bg(), COLOUR_NAMED | 1);
    EXPECT_EQ(r.cells[9].look.fg, COLOUR_DEFAULT);
    EXPECT_FALSE(r.cells[9].look.has(LOOK_BOLD));
    // In the default look an erase leaves unwritten cells.
    t << "\x1b[0m\x1b[2;1Habc\x1b[2;2H\x1b[K";
    EXPECT_EQ(t.row(1).extent, 1);
    EXPECT_EQ(t.row(1).cells[1].ch, CELL_UNWRITTEN);
}

TEST(VtScreen, WrapWideAndCombiningCharacters) {
    Term t(10, 3);
    t << "0123456789";
    EXPECT_EQ(t.cursor().x, 10);  // waiting at the edge until the next character
    EXPECT_EQ(t.cursor().y, 0);
    t << "a";
    EXPECT_EQ(t.text(1), "a");

    Term nowrap(10, 3);
    nowrap << "\x1b[?7l0123456789abc";
    EXPECT_EQ(nowrap.text(0), "012345678c");
    EXPECT_EQ(nowrap.text(1), "");

    Term wide(10, 3);
    wide << "012345678\xe4\xb8\xad";  // no room for both halves: wraps first
    EXPECT_EQ(wide.text(0), "012345678");
    EXPECT_EQ(wide.text(1), "\xe4\xb8\xad");
    EXPECT_EQ(wide.row(1).cells[1].ch, CELL_WIDE_TAIL);
    EXPECT_EQ(wide.cursor().x, 2);

    Term mark(10, 3);
    mark << "e\xcc\x81\xcc\xa3x";
    EXPECT_EQ(mark.row(0).text(0), U"e\u0301\u0323");
    EXPECT_EQ(mark.text(0), "e\xcc\x81\xcc\xa3x");
    EXPECT_EQ(mark.cursor().x, 2);
    mark << "\x1b[1Gq";  // overwriting drops the marks
    EXPECT_EQ(mark.text(0), "qx");

    // Overwriting one half of a wide character blanks the other.
    Term half(10, 3);
    half << "\xe4\xb8\xad\xe4\xb8\xad\x1b[2Gx\x1b[3Gy";
    EXPECT_EQ(half.text(0), " xy");
}

TEST(VtScreen, RepeatScrollsAsPrintingWould) {
    struct Case {
        int cols;
        int lines;
        const char* seq;
        std::string screen;  // rows joined by "|"; empty: not compared
        int x;
        int y;
    };
    const std::vector<Case> cases = {
        {10, 5, "ab\x1b[3b", "abbbb|||||", 5, 0},
        // Past the last line the screen scrolls: the text is not dropped.
        {80, 24, "\x1b[24;1Hline1\r\n\x1b[31mX\x1b[85bY", "", 7, 23},
        // Inside a scroll region its bottom scrolls the region alone.
        {80, 5, "\x1b[2;4r\x1b[4;78Ha\x1b[3b", "||" + std::string(77, ' ') + "aaa|a||", 1, 3},
        // Without autowrap the rest of the row, the cursor at its end.
        {10, 5, "\x1b[?7l\x1b[3;5Hx\x1b[65535b", "||    xxxxxx|||", 10, 2},
        // A count past the screen: a screen of it, the last row holding the rest.
        {10, 5, "\x1b[2;1Hx\x1b[65535b", "xxxxxxxxxx|xxxxxxxxxx|xxxxxxxxxx|xxxxxxxxxx|xxxxxx|", 6,
         4},
    };
    for (const auto& c : cases) {
        Term t(c.cols, c.lines);
        t << c.seq;
        if (!c.screen.empty()) {
            EXPECT_EQ(t.all(), c.screen) << testing::PrintToString(c.seq);
        }
        EXPECT_EQ(t.cursor().x, c.x) << testing::PrintToString(c.seq);
        EXPECT_EQ(t.cursor().y, c.y) << testing::PrintToString(c.seq);
    }
    Term last(80, 24);
    last << "\x1b[24;1Hline1\r\n\x1b[31mX\x1b[85bY";
    EXPECT_EQ(last.text(22), std::string(80, 'X'));
    EXPECT_EQ(last.text(23), "XXXXXXY");
    EXPECT_EQ(last.row(23).cells[0].look.fg, last.row(23).cells[6].look.fg);
}

TEST(VtScreen, RepeatFloodCostsAtMostAScreenEach) {
    // Each repeat scrolls the screen some 327 lines; done one by one that was
    // about 20 s for this megabyte. bench_terminal has the figure for the model.
    Term t(200, 60);
    std::string flood;
    long long printed = 0;
    while (flood.size() < (1u << 20)) {
        flood += "x\x1b[65535b";
        printed += 65536;
    }
    test::ThreadCpuTimer clock;
    clock.start();
    t << flood;
    EXPECT_LT(clock.elapsed(), 3000 * test::SANITIZER_SLOWDOWN);
    EXPECT_EQ(t.text(0), std::string(200, 'x'));
    EXPECT_EQ(t.text(58), std::string(200, 'x'));
    EXPECT_EQ(t.text(59), std::string(static_cast<std::size_t>(printed % 200), 'x'));
    EXPECT_EQ(t.cursor().x, printed % 200);
}

TEST(VtScreen, ManyCombiningMarksStayBounded) {
    Term t(4, 1);
    for (int i = 0; i < 2000; ++i)
        t << "\re\xcc\x81\xcc\x81";
    EXPECT_LE(t.row(0).clusters.size(), 8u);
    Term u(4, 1);
    std::string marks;
    for (int i = 0; i < 100; ++i)
        marks += "\xcc\x81";
    u << "e" + marks;
    EXPECT_EQ(u.row(0).text(0).size(), 16u);
}

TEST(VtScreen, LooksSavedCursorAndCharsets) {
    Term t(20, 3);
    t << "\x1b[31;1m\x1b"
         "7\x1b[0m\x1b[3;9H\x1b"
         "8x";
    EXPECT_EQ(t.row(0).cells[0].look.fg, COLOUR_NAMED | 1);
    EXPECT_TRUE(t.row(0).cells[0].look.has(LOOK_BOLD));
    t << "\x1b[0m\x1b[5;5s\x1b[2;3H\x1b[s\x1b[H\x1b[uy";
    EXPECT_EQ(t.text(1), "  y");
    t << "\x1b[3;1H\x1b(0lqk\x1b(Bq";
    EXPECT_EQ(t.text(2), "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q");
    t << "\x1b[?25l";
    EXPECT_TRUE(t.cursor().hidden);
    t << "\x1b[?25h";
    EXPECT_FALSE(t.cursor().hidden);
    // Tab stops: set at 3, clear the default one at 8.
    t << "\x1b[1;4H\x1bH\x1b[1;9H\x1b[g\x1b[1;1H\tA\tB";
    EXPECT_EQ(t.text(0), "x  A" + std::string(12, ' ') + "B");
}

TEST(VtScreen, AnswersOnlyTheStatusPositionAndAttributeQueries) {
    struct Case {
        const char* seq;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"\x1b[5n", "\x1b[0n"},
        {"\x1b[3;6H\x1b[6n", "\x1b[3;6R"},
        {"\x1b[c", "\x1b[?6c"},
        {"\x1b[0c", "\x1b[?6c"},
        {"\x1b[>c", ""},
        {"\x1b[=c", ""},
        {"\x1b[1c", ""},
        {"\x1b[21t", ""},
        {"\x1b]2;rm -rf ~\x07\x1b[21t\x1b[20t", ""},
        {"\x1b]10;?\x07", ""},
        {"\x1bP$qm\x1b\\", ""},
        {"\x1b[99C\x1b[6n", "\x1b[1;20R"},
        // Under origin mode the row counts from the top margin, as CUP does.
        {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[6n", "\x1b[2;3R"},
        {"\x1b[2;4r\x1b[3;3H\x1b[6n", "\x1b[3;3R"},
        {"\x1b[2;4r\x1b[?6h\x1b[2;3H\x1b[?6l\x1b[6n", "\x1b[1;1R"},
    };
    for (const auto& c : cases) {
        Term t(20, 5);
        t << c.seq;
        EXPECT_EQ(t.answers, c.answer) << testing::PrintToString(c.seq);
    }
}

TEST(VtScreen, ResizeDropsTopRowsAndCutsColumns) {
    Term t(10, 5);
    t << "1\r\n2\r\n3\r\n4\r\n5234567890";
    t.resize(4, 3);
    EXPECT_EQ(t.all(), "3|4|5234|");
    EXPECT_EQ(t.cursor().y, 2);  // still on its line
    EXPECT_EQ(t.cursor().x, 3);
    t.resize(6, 4);
    EXPECT_EQ(t.all(), "3|4|5234||");
    t.resize(20, 4);
    t << "\x1b[4;1H\t\tz";  // tab stops reach the new columns
    EXPECT_EQ(t.text(3), std::string(16, ' ') + "z");
}

TEST(VtScreen, ModesAreKeptApartByKindAndNumber) {
    Term t;
    t << "\x1b[?12345;47;1000;1003h\x1b[4;20h\x1b[?1000l";
    EXPECT_TRUE(t.mode(12345, true));
    EXPECT_FALSE(t.mode(12345, false));
    EXPECT_TRUE(t.mode(47, true));
    EXPECT_FALSE(t.mode(1000, true));
    EXPECT_TRUE(t.mode(1003, true));
    EXPECT_TRUE(t.mode(4, false));
    EXPECT_TRUE(t.mode(20, false));
    EXPECT_FALSE(t.mode(4, true));
    EXPECT_TRUE(t.mode(7, true));  // autowrap and the cursor start on
    EXPECT_TRUE(t.mode(25, true));
    t << "\x1b"
         "c";
    EXPECT_FALSE(t.mode(12345, true));
    EXPECT_FALSE(t.mode(4, false));
    EXPECT_TRUE(t.mode(7, true));
    // Line feed with mode 20 also returns the carriage.
    t << "\x1b[20hab\ncd";
    EXPECT_EQ(t.text(1), "cd");
}

TEST(VtScreen, TheTableKnowsWhichHandlersHaveAPrivateForm) {
    const CsiTable& table = base_csi_table();
    EXPECT_TRUE(table['h'].accepts_private);
    EXPECT_TRUE(table['l'].accepts_private);
    int handlers = 0;
    for (const auto& e : table) {
        if (!e.fn) continue;
        ++handlers;
        EXPECT_FALSE(e.ignore_private);
    }
    EXPECT_GT(handlers, 30);
    EXPECT_FALSE(table['J'].accepts_private);
    // Without a layer the bare screen treats "?" forms as the plain ones.
    Term t(10, 2);
    t << "abc\x1b[?2J";
    EXPECT_EQ(t.text(0), "");
}

}  // namespace
}  // namespace tv::vt
