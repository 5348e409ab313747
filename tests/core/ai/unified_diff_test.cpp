// Our unified diff against golden texts: hunk grouping, ranges, the missing
// newline marker and CR LF lines, minimality of the edit script, and, for
// hostile 256 KB pairs, a bounded cost with a diff that GNU patch still applies.

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "core/ai/unified_diff.h"
#include "support/hostile_text.h"
#include "support/test_env.h"

namespace tv::ai {
namespace {

std::string numbered(int from, int to, const std::map<int, std::string>& replaced = {}) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        const auto it = replaced.find(i);
        out += (it != replaced.end() ? it->second : "l" + std::to_string(i)) + "\n";
    }
    return out;
}

struct Golden {
    const char* name;
    std::string before;
    std::string after;
    std::string diff;
    int added;
    int removed;
};

TEST(UnifiedDiff, GoldenTable) {
    const std::vector<Golden> cases = {
        {"one change in the middle", numbered(1, 10, {}), numbered(1, 10, {{5, "X"}}),
         "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n", 1, 1},
        // Six equal lines between two changes: one hunk; seven: two.
        {"six apart", numbered(1, 20), numbered(1, 20, {{5, "X"}, {12, "Y"}}),
         "--- a/f\n+++ b/f\n@@ -2,14 +2,14 @@\n l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n l9\n l10\n"
         " l11\n-l12\n+Y\n l13\n l14\n l15\n",
         2, 2},
        {"seven apart", numbered(1, 20), numbered(1, 20, {{5, "X"}, {13, "Y"}}),
         "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+X\n l6\n l7\n l8\n"
         "@@ -10,7 +10,7 @@\n l10\n l11\n l12\n-l13\n+Y\n l14\n l15\n l16\n",
         2, 2},
        {"new file", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n", 2, 0},
        {"new file of one line", "", "a\n", "--- a/f\n+++ b/f\n@@ -0,0 +1 @@\n+a\n", 1, 0},
        {"emptied", "a\nb\n", "", "--- a/f\n+++ b/f\n@@ -1,2 +0,0 @@\n-a\n-b\n", 0, 2},
        {"no final newline before", "a\nb", "a\nb\n",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", 1, 1},
        {"no final newline after", "a\nb\n", "a\nc",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n\\ No newline at end of file\n", 1, 1},
        {"CR LF kept with its line", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n",
         "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\r\n-b\r\n+B\r\n c\r\n", 1, 1},
        // A CR alone does not end a line.
        {"lone CR", "a\rb\n", "a\rc\n", "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\rb\n+a\rc\n", 1, 1},
        // A removed "-- x" line is counted, though it reads "--- x" in the diff.
        {"line that looks like a header", "-- x\n++ y\nz\n", "z\n",
         "--- a/f\n+++ b/f\n@@ -1,3 +1 @@\n--- x\n-++ y\n z\n", 0, 2},
        {"insert at the top", "b\nc\n", "a\nb\nc\n",
         "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n+a\n b\n c\n", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UnifiedDiff d = unified_diff(c.before, c.after, "f");
        EXPECT_EQ(d.text, c.diff);
        EXPECT_EQ(d.added, c.added);
        EXPECT_EQ(d.removed, c.removed);
    }
}

TEST(UnifiedDiff, EqualTextsGiveNothing) {
    EXPECT_TRUE(unified_diff("a\r\nb", "a\r\nb", "f").text.empty());
    EXPECT_TRUE(unified_diff("", "", "f").text.empty());
}

// The script is minimal: moving one line costs one removal and one addition,
// never a rewrite of the lines between.
TEST(UnifiedDiff, MinimalOnShuffledInput) {
    std::string before, after;
    for (int i = 0; i < 400; ++i)
        before += "line " + std::to_string(i) + "\n";
    after = before.substr(before.find('\n') + 1) + "line 0\n";
    const UnifiedDiff d = unified_diff(before, after, "f");
    EXPECT_EQ(d.added, 1);
    EXPECT_EQ(d.removed, 1);
    // Interleaved edits: every other line replaced.
    std::string a, b;
    for (int i = 0; i < 200; ++i) {
        a += "x" + std::to_string(i) + "\n";
        b += (i % 2 ? "y" : "x") + std::to_string(i) + "\n";
    }
    const UnifiedDiff e = unified_diff(a, b, "f");
    EXPECT_EQ(e.added, 100);
    EXPECT_EQ(e.removed, 100);
}

TEST(UnifiedDiff, SplitsOnLineFeedOnly) {
    const auto lines = split_lines("a\r\nb\rc\n\nd");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "a\r\n");
    EXPECT_EQ(lines[1], "b\rc\n");
    EXPECT_EQ(lines[2], "\n");
    EXPECT_EQ(lines[3], "d");
}

// What GNU patch makes of `before` with the diff, or why it refused.
std::string patched(const std::string& before, const std::string& diff) {
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString();
    std::ofstream(base + "/f", std::ios::binary) << before;
    std::ofstream(base + "/f.diff", std::ios::binary) << diff;
    QProcess patch;
    patch.setStandardInputFile(QString::fromStdString(base + "/f.diff"));
    patch.start("patch",
                {"--quiet", "--force", "--output", dir.filePath("out"), dir.filePath("f")});
    if (!patch.waitForFinished(60000) || patch.exitCode() != 0) {
        return "patch failed: " + patch.readAll().toStdString();
    }
    std::ifstream in(base + "/out", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Pairs that took minutes with the unbounded search: each ends within a
// bound tenfold over its benchmark, marked coarse, and still patches exactly.
TEST(UnifiedDiff, HostilePairsAreBoundedAndStillApply) {
    auto pairs = test::hostile_diff_pairs();
    // Within the budget but past the per-split limit: the split is guessed.
    test::DiffPair alternate{"every other of 6,000 lines replaced", {}, {}};
    for (int i = 0; i < 6000; ++i) {
        alternate.before += test::short_line(i);
        alternate.after += test::short_line(i % 2 ? i + 100000 : i);
    }
    pairs.push_back(std::move(alternate));
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        test::ThreadCpuTimer t;
        t.start();
        const UnifiedDiff d = unified_diff(pair.before, pair.after, "f");
        EXPECT_LT(t.elapsed(), 10000 * test::SANITIZER_SLOWDOWN);
        EXPECT_FALSE(d.exact);
        EXPECT_EQ(patched(pair.before, d.text), pair.after);
    }
}

// Ordinary edits stay minimal and apply, also around missing final newlines.
TEST(UnifiedDiff, OrdinaryEditsApplyWithPatch) {
    const test::DiffPair large = test::ordinary_large_edit();
    const std::vector<test::DiffPair> pairs = {
        large,
        {"shuffled tail", numbered(1, 300), numbered(1, 300, {{3, "a"}, {150, "b"}, {299, "c"}})},
        {"no final newline", "a\nb\nc", "a\nB\nc"},
        {"newline added at the end", "a\nb", "a\nb\n"},
        {"CR LF", "a\r\nb\r\n", "a\r\nc\r\nb\r\n"},
    };
    for (const auto& pair : pairs) {
        SCOPED_TRACE(pair.name);
        const UnifiedDiff d = unified_diff(pair.before, pair.after, "f");
        EXPECT_TRUE(d.exact);
        EXPECT_EQ(patched(pair.before, d.text), pair.after);
    }
    const UnifiedDiff d = unified_diff(large.before, large.after, "f");
    // Of each hundred lines one changed, one removed and one added: about 73
    // of each over the file, nothing more.
    EXPECT_GT(d.added, 140);
    EXPECT_LT(d.added, 150 + 20);
    EXPECT_GT(d.removed, 140);
    EXPECT_LT(d.removed, 150 + 20);
}

}  // namespace
}  // namespace tv::ai
