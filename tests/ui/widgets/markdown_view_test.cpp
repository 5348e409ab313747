/*
 * Renders markdown replies to HTML and compares the result with expected fragments, code blocks
 * and counts. Each test passes a text to render() and reads the returned Rendered: html for
 * display, plain_source for the input, and code_blocks for the bodies behind the copy links, which
 * are numbered from render()'s second argument. A table pins the block and inline rules, an
 * exhaustive run holds bold_marks() to two reference patterns, and large inputs check time and the
 * MAX_ bounds. Those inputs go just past each bound, so the counts show what is still marked up,
 * left plain or clipped.
 */
#include "ui/widgets/markdown_view.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "core/i18n.h"
#include "support/hostile_text.h"
#include "support/markdown_reply.h"
#include "support/test_env.h"

namespace tv::markdown {
namespace {

// Fragments of the HTML that must occur in present and must not occur in absent. Whole documents
// are not compared, so styling outside the fragments can change without touching the table.
struct Case {
    const char* name;
    QString text;
    std::vector<QString> present;
    std::vector<QString> absent;
};

TEST(MarkdownView, EdgeCases) {
    // A closed bash fence keeps its name as the label, the unclosed python one is labelled code,
    // and ```word``` on one line becomes a label over an empty body. Seven hashes are no heading,
    // and links with ftp or javascript targets stay as typed.
    const Case cases[] = {
        {"tags are text",
         "<b>hi</b> & <script>x</script>",
         {"&lt;b&gt;hi&lt;/b&gt; &amp; &lt;script&gt;"},
         {"<b>", "<script"}},
        {"fenced block",
         "Run:\n```bash\nls -l\n\n```\nthen",
         {">bash&nbsp;&nbsp;<a href=\"copy:0\"", ">Copy</a>", ">ls -l</pre>",
          "<p style=\"margin:4px 0;\">then</p>"},
         {"```"}},
        {"open block at the end",
         "Start\n```python\nprint(1)\n\n",
         {">code&nbsp;&nbsp;<a href=\"copy:0\"", ">print(1)</pre>"},
         {"python"}},
        {"one-line block", "```word```", {">word&nbsp;&nbsp;", "\"></pre>"}, {}},
        {"numbered with )",
         "1) one\n  12. twelve",
         {">1.</span>&nbsp;one</p>", ">12.</span>&nbsp;twelve</p>"},
         {"1)"}},
        {"bullets", "- a\n* b\n+ c", {">•</span>&nbsp;a</p>", ">•</span>&nbsp;b</p>"}, {"<i>"}},
        {"headings",
         "# one\n###### six\n####### seven",
         {"font-size:16px;\">one</p>", "font-size:13px;\">six</p>",
          "<p style=\"margin:4px 0;\">####### seven</p>"},
         {}},
        {"links",
         "[ok](https://a.org/x?y=1&z=2) [bad](ftp://a.org) [js](javascript:alert(1)) see "
         "https://b.org/p.",
         {"<a href=\"https://a.org/x?y=1&amp;z=2\" style=\"color:", ">ok</a>", "[bad](ftp://a.org)",
          "[js](javascript:alert(1))", "<a href=\"https://b.org/p.\""},
         {"href=\"ftp", "href=\"javascript"}},
        {"italics",
         "an *important* word, Tervana * Pro * edition, 2*3*4",
         {"<i>important</i>", "Tervana * Pro * edition", "2*3*4"},
         {"<i> Pro", "<i>3</i>"}},
        {"inline code keeps markup",
         "use `a*b*_c_ <x>` here",
         {"&nbsp;a*b*_c_ &lt;x&gt;&nbsp;</span>"},
         {"<i>", "<b>"}},
        {"bold inside names",
         "my__bold__name, max_rows_hint and **both**, змінна_для_рядка",
         {"my<b>bold</b>name", "max_rows_hint", "<b>both</b>", "змінна_для_рядка"},
         {"<i>rows</i>", "<i>для</i>"}},
        {"angle-bracketed address",
         "<https://x.org> and \"https://y.org\"",
         {"&lt;<a href=\"https://x.org\" style=\"color:", ">https://x.org</a>&gt;",
          "&quot;<a href=\"https://y.org\""},
         {"x.org&gt;\"", "y.org&quot;\""}},
        {"injected anchor",
         "<a href=\"javascript:alert(1)\">x</a>",
         {"&lt;a href=&quot;javascript:alert(1)&quot;&gt;x&lt;/a&gt;"},
         {"<a href=\"javascript"}},
        {"injected attribute",
         "[x](https://a.org\" onclick=\"alert(1))",
         {"&quot; onclick="},
         {"\" onclick="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rendered r = render(c.text);
        // The source must come back unchanged even where the HTML escapes or drops marks.
        EXPECT_EQ(r.plain_source, c.text);
        for (const auto& p : c.present)
            EXPECT_TRUE(r.html.contains(p)) << p.toStdString() << "\n" << r.html.toStdString();
        for (const auto& a : c.absent)
            EXPECT_FALSE(r.html.contains(a)) << a.toStdString() << "\n" << r.html.toStdString();
    }
}

TEST(MarkdownView, BlocksAndNumbering) {
    // The \r before the line feed must not reach the second code block, which is expected as
    // "two". Numbering from 3 gives the two blocks copy:3 and copy:4, and only a, b and c become
    // paragraphs.
    const Rendered r = render("a\n```sh\none\n```\nb\n```\ntwo\r\n```\n\n\n\nc", 3);
    EXPECT_EQ(r.code_blocks, QStringList({"one", "two"}));
    EXPECT_TRUE(r.html.contains("href=\"copy:3\""));
    EXPECT_TRUE(r.html.contains("href=\"copy:4\""));
    EXPECT_FALSE(r.html.contains("copy:5"));
    // Blank lines make no empty paragraphs.
    EXPECT_EQ(r.html.count("<p style=\"margin:4px 0;\">"), 3);
    EXPECT_FALSE(r.html.contains("<p style=\"margin:4px 0;\"></p>"));

    // A fence opened on the last line still counts as a block: its body is empty, and it takes the
    // number 7.
    const Rendered open = render("x\n```\n", 7);
    EXPECT_EQ(open.code_blocks, QStringList({""}));
    EXPECT_TRUE(open.html.contains("copy:7"));

    EXPECT_EQ(render("").html, "");
    EXPECT_TRUE(render("").code_blocks.isEmpty());
    EXPECT_EQ(render("  \n \n").html, "");
    // A fence's label and body stay two neighbouring elements, never a table.
    EXPECT_FALSE(r.html.contains("<table"));
    // A placeholder-like text in a label is not filled with our own values.
    EXPECT_TRUE(render("```%5 %9\nx\n```").html.contains(">%5 %9&nbsp;"));
}

TEST(MarkdownView, ALongReplyRendersQuickly) {
    const QString text = test::long_markdown_reply();
    // The reply is built before the timer starts, so only render() is measured.
    test::ThreadCpuTimer t;
    t.start();
    const Rendered r = render(text);
    const qint64 ms = t.elapsed();
    // All blocks must be there, or a render that dropped work could pass the time limit.
    EXPECT_EQ(r.code_blocks.size(), 20);
    RecordProperty("render_ms", static_cast<int>(ms));
    EXPECT_LT(ms, 200) << "target 20 ms";  // a tenfold margin for a busy machine

    // A very long unclosed fence does not exhaust the stack.
    const Rendered big = render("```\n" + QString("x\n").repeated(200000));
    EXPECT_EQ(big.code_blocks.size(), 1);
}

// The one-pass bold rule gives what the lazy patterns gave, on every line of
// up to eight characters over marks, blanks and letters.
TEST(MarkdownView, BoldAsTheLazyPatternsGaveIt) {
    // The marked text must begin and end with a non-blank, and one character is enough: "**a**"
    // turns bold, "** a**" stays as it is. The lazy middle stops at the nearest closing pair that
    // fits.
    const QRegularExpression star("\\*\\*(\\S(?:.*?\\S)?)\\*\\*");
    const QRegularExpression under("__(\\S(?:.*?\\S)?)__");
    const QString alphabet = QStringLiteral("*_a \t");
    int checked = 0;
    for (int length = 1; length <= 8; ++length) {
        // Each entry is an index into the alphabet, so the vector is a base-5 number that counts
        // through every line of this length.
        std::vector<int> digits(static_cast<size_t>(length), 0);
        for (;;) {
            QString line;
            for (int d : digits)
                line += alphabet[d];
            QString expected = line;
            // Order matters: the underscore pattern runs over the stars' output, tags included,
            // and bold_marks() has to match that result.
            expected.replace(star, "<b>\\1</b>");
            expected.replace(under, "<b>\\1</b>");
            ASSERT_EQ(bold_marks(line), expected) << '"' << line.toStdString() << '"';
            ++checked;
            // Adds one with carry, lowest digit first: {4, 0} becomes {0, 1}. From {4, 4} every
            // digit wraps, k reaches the size and the length is done.
            size_t k = 0;
            while (k < digits.size() && ++digits[k] == alphabet.size())
                digits[k++] = 0;
            if (k == digits.size()) break;
        }
    }
    // The lengths add up to 5 + 25 + ... + 390625 = 488280 lines, so leaving out length 8 would
    // fail here.
    EXPECT_GT(checked, 400000);
}

// Replies built to make the inline rules quadratic render in well under a
// second each (36 s and 1.3 s before); the bound is wide for a busy machine.
TEST(MarkdownView, HostileRepliesRenderQuickly) {
    for (const auto& [name, text] : test::hostile_replies()) {
        SCOPED_TRACE(name);
        test::ThreadCpuTimer t;
        t.start();
        const Rendered r = render(text);
        EXPECT_LT(t.elapsed(), 3000);
        EXPECT_FALSE(r.html.isEmpty());
        EXPECT_LE(r.code_blocks.size(), MAX_CODE_BLOCKS);
    }
    // Past the bounds the text stays, as plain text: every line of it.
    const Rendered lines = render("**a**\n" + QString("x <y>\n").repeated(MAX_MARKUP_LINES + 10));
    EXPECT_TRUE(lines.html.startsWith("<p style=\"margin:4px 0;\"><b>a</b></p>"));
    EXPECT_EQ(lines.html.count("x &lt;y&gt;"), MAX_MARKUP_LINES + 10);
    // The bold line and the x lines make MAX_MARKUP_LINES + 11 lines, so eleven lie past the
    // bound.
    EXPECT_EQ(lines.html.count("<br>"), 11);
    const Rendered many = render(QString("a\n").repeated(MAX_SHOWN_LINES + 7));
    // A shown line ends in a break or closes its paragraph, so both endings are counted. The seven
    // lines left out appear only as the number in the notice, while plain_source keeps them at two
    // characters each.
    EXPECT_EQ(many.html.count("a<br>") + many.html.count("a</p>"), MAX_SHOWN_LINES);
    EXPECT_TRUE(many.html.contains(escape(i18n::tr("ai.reply_clipped", {{"count", 7}}))));
    EXPECT_EQ(many.plain_source.size(), 2 * (MAX_SHOWN_LINES + 7));
    const Rendered blocks = render(QString("```\nb\n```\n").repeated(MAX_CODE_BLOCKS + 5));
    EXPECT_EQ(blocks.code_blocks.size(), MAX_CODE_BLOCKS);
    // Each of the five blocks past the bound shows its body between its two fence lines as plain
    // text, hence a break on both sides of b.
    EXPECT_EQ(blocks.html.count("<br>b<br>"), 5);
}

}  // namespace
}  // namespace tv::markdown
