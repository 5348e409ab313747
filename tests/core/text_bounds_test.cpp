// Outside text cut for a view: per line, in all, at line ends, never inside
// a surrogate pair, with the counts a note shows.

#include <gtest/gtest.h>

#include "core/text_bounds.h"

namespace tv {
namespace {

TEST(BoundText, Table) {
    const QString pair = QString::fromUcs4(U"\U0001F600");
    struct Case {
        const char* name;
        QString text;
        qsizetype total;
        qsizetype line;
        QString shown;
        qsizetype lines_cut;
        qsizetype chars_left;
    };
    const Case cases[] = {
        {"within both", "ab\ncd", 10, 5, "ab\ncd", 0, 0},
        {"a long line ends in the mark", "abcdef\ngh", 20, 3, "abc~\ngh", 1, 0},
        {"the whole stops at a line end", "abc\ndef\nghi", 6, 5, "abc\n", 0, 7},
        {"a first line longer than the whole", "abcdefgh\nij", 4, 10, "abcd~", 1, 2},
        {"no pair split at a line's bound", "a" + pair + "b", 10, 2, "a~", 1, 0},
        {"one line of a mebibyte", QString(1 << 20, 'x'), 100, 50, QString(50, 'x') + "~", 1, 0},
        {"empty", "", 10, 5, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoundedText b = bound_text(c.text, c.total, c.line, "~");
        EXPECT_EQ(b.text, c.shown);
        EXPECT_EQ(b.lines_cut, c.lines_cut);
        EXPECT_EQ(b.chars_left, c.chars_left);
        EXPECT_EQ(b.cut(), c.lines_cut > 0 || c.chars_left > 0);
    }
}

}  // namespace
}  // namespace tv
