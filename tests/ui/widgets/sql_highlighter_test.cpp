// The SQL highlighter's format ranges, one letter per character:
// k keyword, t type, f function, n number, i quoted name, s string, c comment.

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include "support/test_env.h"
#include "ui/widgets/sql_highlighter.h"

namespace tv {
namespace {

// Indexed by the highlighter's Format value, so the order must follow that enum and there must be
// a letter for each value below FormatCount.
constexpr char LETTERS[] = "ktfnisc";

// The line's formats as letters, blank where nothing applies.
std::string painted(const SQLHighlighter& h, const QTextBlock& block) {
    // A block's length includes its end separator, which is not part of the text.
    std::string out(size_t(block.length() - 1), ' ');
    for (const auto& range : block.layout()->formats()) {
        // Stays '?' when a range has a format the highlighter does not list, so the comparison
        // fails visibly.
        char letter = '?';
        for (int f = 0; f < SQLHighlighter::FormatCount; ++f) {
            if (range.format == h.format_of(SQLHighlighter::Format(f))) letter = LETTERS[f];
        }
        for (int i = range.start; i < range.start + range.length && i < int(out.size()); ++i) {
            out[size_t(i)] = letter;
        }
    }
    return out;
}

// Rehighlights explicitly so that the formats are in place before they are read, without running
// an event loop.
std::vector<std::string> paint(const QString& text, QTextDocument& doc, SQLHighlighter& h) {
    doc.setPlainText(text);
    h.rehighlight();
    std::vector<std::string> lines;
    for (auto b = doc.begin(); b != doc.end(); b = b.next())
        lines.push_back(painted(h, b));
    return lines;
}

TEST(SqlHighlighter, LineRanges) {
    QTextDocument doc;
    SQLHighlighter h(&doc);
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"select x", "kkkkkk  "},
        {"selection", "         "},
        {"order_id ORDER", "         kkkkk"},
        {"DATE DATE_ADD(", "tttt ffffffff "},
        {"t1 3.14 42", "   nnnn nn"},
        {"`a b` \"c\"", "iiiii iii"},
        {"'it''s' 'a\\'b'", "sssssss ssssss"},
        {"'a -- b' x", "sssccccccc"},
        {"x # note", "  cccccc"},
        {"SELECT /* FROM 'x' */ 1", "kkkkkk cccccccccccccc n"},
        {"a /*/ b", "  ccc  "},
        {"count(*) null", "fffff    kkkk"},
    };
    for (const auto& c : cases) {
        const auto lines = paint(QString::fromUtf8(c.text), doc, h);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.expected) << c.text;
    }
}

TEST(SqlHighlighter, BlockCommentOverLines) {
    QTextDocument doc;
    doc.documentLayout();  // as in an editor: edits then reach the highlighter
    SQLHighlighter h(&doc);
    const auto lines = paint("x /* one\nSELECT\n'two'\nend */ FROM", doc, h);
    EXPECT_EQ(lines, (std::vector<std::string>{"  cccccc", "cccccc", "ccccc", "cccccc kkkk"}));
    std::vector<int> states;
    for (auto b = doc.begin(); b != doc.end(); b = b.next())
        states.push_back(b.userState());
    // State 1 marks a line that ends inside an open comment, 0 one that does not; each line starts
    // from the state of the line before.
    EXPECT_EQ(states, (std::vector<int>{1, 1, 1, 0}));

    // Removing the "/*" recolours the lines after it.
    QTextCursor cursor(doc.begin());
    cursor.setPosition(2);
    cursor.setPosition(4, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    std::vector<std::string> after;
    for (auto b = doc.begin(); b != doc.end(); b = b.next())
        after.push_back(painted(h, b));
    EXPECT_EQ(after, (std::vector<std::string>{"      ", "kkkkkk", "sssss", "kkk    kkkk"}));
}

TEST(SqlHighlighter, FiveThousandLinesQuickly) {
    QString script;
    for (int i = 0; i < 5000; ++i) {
        script += QString("SELECT id, COUNT(*) FROM t%1 WHERE name = 'x -- %1' AND n > 3.5; -- c\n")
                      .arg(i);
    }
    QTextDocument doc;
    doc.setPlainText(script);
    // The text is already in the document, so the timing covers the highlighter's construction and
    // one full pass, not the loading.
    test::ThreadCpuTimer t;
    t.start();
    SQLHighlighter h(&doc);
    h.rehighlight();
    const auto ms = t.elapsed();
    // Puts the figure in the test report, so a slowdown can be seen long before the limit below is
    // reached.
    RecordProperty("highlight_5000_lines_ms", int(ms));
    EXPECT_LT(ms, 2000);  // the budget is 200 ms on an idle machine; CI shares cores
}

}  // namespace
}  // namespace tv
