/*
 * Pins exact scores and matched positions of the fuzzy matcher, so a changed scoring weight shows
 * up as a wrong number. The tests go from match, one query against one text, to best_match, which
 * picks among several fields, and end with highlight_html, which turns a list of positions into
 * markup. Positions count code points of the original text, and a failed match equals a default
 * Match.
 */
#include "core/fuzzy.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tv::fuzzy {
namespace {

// Filler that shares no letter with the queries it is used for, so it sets the distance between
// occurrences and nothing else.
QString ys(int n) {
    return QString(n, QLatin1Char('y'));
}

struct Case {
    QString query;
    QString text;
    int score;
    std::vector<int> positions;
};

TEST(Fuzzy, ScoresAndPositionsOfTheReferenceCases) {
    // Case changes the score but not the match: "ram" finds "RAM" with 131 points, "RAM" finds it
    // with 137. Word boundaries can outweigh adjacency, as "web1" scores 163 in "w-e-b-1" and 146
    // in "web1".
    const std::vector<Case> cases = {
        {"pdb", "prod-db-01", 110, {0, 5, 6}},
        {"pdb", "updbackup", 94, {1, 2, 3}},
        {"db", "db", 127, {0, 1}},
        {"db", "db-archive-nightly", 123, {0, 1}},
        {"ram", "RAM", 131, {0, 1, 2}},
        {"RAM", "RAM", 137, {0, 1, 2}},
        {"gc", "getConfig", 90, {0, 3}},
        {"web1", "web1", 146, {0, 1, 2, 3}},
        {"web1", "w-e-b-1", 163, {0, 2, 4, 6}},
        {"nginx", "Restart nginx", 132, {8, 9, 10, 11, 12}},
        // Look-ahead: a boundary occurrence with nothing between is taken however far.
        {"xa", "xya" + ys(30) + "-a", 66, {0, 34}},
        {"xa", "xya" + ys(25) + "a" + ys(3) + "-a", 62, {0, 2}},
        {"xa", "xya" + ys(20) + "a" + ys(3) + "-a", 67, {0, 28}},
        // The exact path's lead penalty has no floor.
        {"a", "x" + ys(30) + "a", 38, {31}},
        // Code points: an emoji before the match, a letter whose lower case is
        // longer as a whole string, Cyrillic case by letter.
        {"db",
         QString::fromUtf8("\xF0\x9F\x98\x80"
                           "db"),
         86,
         {1, 2}},
        {"ёл", "Ёлка", 124, {0, 1}},
    };
    for (const Case& c : cases) {
        const Match m = match(c.query, c.text);
        EXPECT_EQ(m.score, c.score) << qPrintable(c.query) << " / " << qPrintable(c.text);
        EXPECT_EQ(m.positions, c.positions) << qPrintable(c.query) << " / " << qPrintable(c.text);
    }
    // Lowered as a whole string, each İ becomes two code points; position 2 shows the index still
    // belongs to the original text.
    EXPECT_EQ(match("x", "İİx").positions, std::vector<int>{2});
}

TEST(Fuzzy, ScanStopsOnlyPastTwentyFourCharacters) {
    // The second "a" 24 after the first: the scan goes on to the boundary one.
    const QString at24 = "xya" + ys(23) + "a" + "-a";
    EXPECT_EQ(match("xa", at24).positions, (std::vector<int>{0, 28}));
    // One more filler letter puts the second "a" at 27, 25 past the one at 2, so the boundary "a"
    // at 29 is not reached.
    const QString at25 = "xya" + ys(24) + "a" + "-a";
    EXPECT_EQ(match("xa", at25).positions, (std::vector<int>{0, 2}));
}

TEST(Fuzzy, NoMatchCases) {
    // A blank in the query is an ordinary character that the text must contain, so "prod db" does
    // not find "prod-db".
    for (const auto& [query, text] : std::vector<std::pair<QString, QString>>{
             {"prod db", "prod-db"}, {"database", "db"}, {"dbz", "db-archive"}, {"a", ""}}) {
        const Match m = match(query, text);
        EXPECT_FALSE(m) << qPrintable(query) << " / " << qPrintable(text);
        EXPECT_EQ(m, Match{}) << qPrintable(query) << " / " << qPrintable(text);
    }
    EXPECT_EQ(match("", "anything"), Match{});
}

TEST(Fuzzy, BestMatchTakesTheBestFieldAndHighlightsOnlyTheTitle) {
    // The third field scores 127 by itself and 109 after the 18 points taken off a later field.
    // Its positions are dropped because they would index the wrong string.
    const Match later = best_match("db", {"Database", "admin-db1", "db"});
    EXPECT_EQ(later.score, 109);
    EXPECT_TRUE(later.positions.empty());

    // The title wins with 123 although the third field has the higher raw score: 127 - 18 is 109.
    const Match title = best_match("db", {"db-archive-nightly", "", "db"});
    EXPECT_EQ(title.score, 123);
    EXPECT_EQ(title.positions, (std::vector<int>{0, 1}));

    // Equal adjusted scores keep the earlier field.
    const Match tie = best_match("db", {"zz", "db", "db"});
    EXPECT_EQ(tie.score, 127 - 18);
    EXPECT_EQ(best_match("", {"db"}), Match{});
    EXPECT_EQ(best_match("q", {"db", "x"}), Match{});
}

TEST(Fuzzy, HighlightEscapesAndGroupsRuns) {
    const QString open = "<span style=\"color:#0f0;font-weight:700\">";
    // Neighbouring positions share one span, positions outside the text are skipped, and double
    // quotes stay unescaped.
    const std::vector<std::tuple<QString, std::vector<int>, QString>> cases = {
        {"a<b", {0, 2}, open + "a</span>&lt;" + open + "b</span>"},
        {"ab", {0, 1}, open + "ab</span>"},
        {"ab", {99, -1}, "ab"},
        {"a&\">", {}, "a&amp;\"&gt;"},
        {QString::fromUtf8("\xF0\x9F\x98\x80"
                           "db"),
         {1},
         QString::fromUtf8("\xF0\x9F\x98\x80") + open + "d</span>b"},
    };
    for (const auto& [text, positions, expected] : cases)
        EXPECT_EQ(highlight_html(text, positions, "#0f0"), expected) << qPrintable(text);
}

}  // namespace
}  // namespace tv::fuzzy
