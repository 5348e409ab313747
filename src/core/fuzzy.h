#pragma once

// Scores how well a few typed letters pick out a text: the letters in order
// (a subsequence), rewarded at word starts, in a row, as an exact substring,
// at the very start, in a short text and in the same case. Positions count
// code points of the text, never UTF-16 units. Pure functions, no state.

#include <QString>
#include <string>
#include <string_view>
#include <vector>

namespace tv::fuzzy {

inline constexpr int _SCORE_MATCH = 8;
inline constexpr int _SCORE_BOUNDARY = 26;
inline constexpr int _SCORE_HEAD = 14;
inline constexpr int _SCORE_CONSECUTIVE = 12;
inline constexpr int _SCORE_CASE = 2;
inline constexpr int _PENALTY_GAP = -2;
inline constexpr int _PENALTY_LEAD = -1;
inline constexpr int _PENALTY_GAP_MAX = -24;
inline constexpr int _BONUS_EXACT = 55;
inline constexpr int _BONUS_PREFIX = 40;

// Characters after which a word starts.
inline constexpr std::u32string_view _BOUNDARY = U" \t-_./\\:@|,()[]{}+";
// How far past the first occurrence the scan looks for one at a word start.
inline constexpr int _LOOKAHEAD = 24;
inline constexpr int _LENGTH_BONUS_MAX = 12;
inline constexpr int _LENGTH_BONUS_STEP = 4;
// A match in any field but the first.
inline constexpr int _FIELD_PENALTY = 18;

struct Match {
    int score = 0;
    std::vector<int> positions;  // ascending, one per query character; empty for none

    explicit operator bool() const { return !positions.empty() || score > 0; }
    bool operator==(const Match&) const = default;
};

// The query in the form match() works on; build it once per keystroke.
struct Query {
    explicit Query(const QString& text);
    std::u32string original;
    std::u32string lower;
    bool empty() const { return original.empty(); }
};

// Index 0, after a character of _BOUNDARY, or an upper-case letter after a
// lower-case one. Looks at the text in its own case.
bool _is_boundary(std::u32string_view text, int index);
int _length_bonus(std::size_t length);

Match match(const QString& query, const QString& text);
Match match(const Query& query, const QString& text);

// The best score over the fields (a field after the first loses 18) and the
// highlight in the first field only; a score of 0 or less means no match.
Match best_match(const Query& query, std::initializer_list<const QString*> fields);
Match best_match(const QString& query, const std::vector<QString>& fields);

// Rich text: runs of highlighted characters in one bold coloured span each;
// "&", "<" and ">" escaped, positions outside the text ignored.
QString highlight_html(const QString& text, const std::vector<int>& positions,
                       const QString& color);

}  // namespace tv::fuzzy
