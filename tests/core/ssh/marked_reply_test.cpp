#include "core/ssh/marked_reply.h"

#include <gtest/gtest.h>

#include <map>

#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using Sections = std::map<QString, QStringList>;

Sections sorted(const QHash<QString, QStringList>& h) {
    return Sections(h.keyValueBegin(), h.keyValueEnd());
}

TEST(MarkedReply, SplitsAtMarkerLines) {
    struct Case {
        const char* what;
        const char* reply;
        Sections want;
    };
    const Case cases[] = {
        {"no markers", "sh: 1: base64: not found\n", {}},
        {"empty reply", "", {}},
        {"lines before the first marker dropped", "motd\n\n##TERVANA-A\none\n", {{"A", {"one"}}}},
        {"a repeated name starts afresh",
         "##TERVANA-A\nold\n##TERVANA-B\nb\n##TERVANA-A\nnew\n",
         {{"A", {"new"}}, {"B", {"b"}}}},
        {"empty sections, with and without a final line feed",
         "##TERVANA-A\n##TERVANA-B\n##TERVANA-C",
         {{"A", {}}, {"B", {}}, {"C", {}}}},
        {"blank lines kept inside a section",
         "##TERVANA-A\n\n  x  \n\n",
         {{"A", {"", "  x  ", ""}}}},
        {"CRLF", "##TERVANA-A\r\nx\r\ny\r\n##TERVANA-B \r\n", {{"A", {"x", "y"}}, {"B", {}}}},
        {"a lone carriage return stays in its line", "##TERVANA-A\nx\ry\n", {{"A", {"x\ry"}}}},
        {"a marker inside a value line is a value",
         "##TERVANA-A\nvalue ##TERVANA-B\n  ##TERVANA-C\n",
         {{"A", {"value ##TERVANA-B", "  ##TERVANA-C"}}}},
        {"the name is the rest of the line, trimmed",
         "##TERVANA-  EXIT:0 \nx\n",
         {{"EXIT:0", {"x"}}}},
        {"a bare prefix names the empty section", "##TERVANA-\nx\n", {{"", {"x"}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sorted(split_marked(QString::fromUtf8(c.reply))), c.want) << c.what;
    }
}

TEST(MarkedReply, MetricsFormTakesWordNamesWithBlanksAround) {
    MarkerForm form;
    form.prefix = "##";
    form.blanks_around = true;
    form.word_names = true;
    const Sections want{{"A", {"x", "## B", "##", "##TERVANA-EXIT:0"}}, {"B2", {"y"}}};
    EXPECT_EQ(sorted(split_marked("pre\n##A\nx\n## B\n##\n##TERVANA-EXIT:0\n  ##B2  \ny\n", form)),
              want);
}

TEST(MarkedReply, SectionStatusAndBlankness) {
    const std::pair<QStringList, int> statuses[] = {
        {{}, 1},      {{"", "  0 "}, 0},     {{"127"}, 127},
        {{"yes"}, 1}, {{"  ", "2", "0"}, 2}, {{"-1"}, -1},
    };
    for (const auto& [lines, want] : statuses)
        EXPECT_EQ(section_status(lines), want) << lines.join('|').toStdString();
    EXPECT_FALSE(has_non_blank({}));
    EXPECT_FALSE(has_non_blank({"", " \t"}));
    EXPECT_TRUE(has_non_blank({"", "/usr/bin/journalctl"}));
}

// A real script of marked parts, run by the login shell of the test sshd.
TEST(MarkedReply, ReadsARealScriptsReply) {
    auto session = session_for("TV_USER_NOPASSWD");
    const QString script = marker_part("ONE", "echo 'a b'") + ";" +
                           marker_part("TWO", "printf 'x\\r\\ny\\n'") + ";" +
                           marker_part("ONE", "echo again");
    const ExecResult reply = session->exec_command(sh(script), 20);
    EXPECT_EQ(sorted(split_marked(reply.out)), (Sections{{"ONE", {"again"}}, {"TWO", {"x", "y"}}}));
}

}  // namespace
}  // namespace tv::test
