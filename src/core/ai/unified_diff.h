#pragma once

// Our own unified diff: an edit script (Myers, in linear space) over lines
// split on LF only, grouped into hunks with three lines of context. The
// search has a cost bound (DIFF_BUDGET steps), so a hostile pair of 256 KB
// files takes well under a second; past it the script is coarser (more
// lines shown as replaced) but still correct.

#include <string>
#include <string_view>
#include <vector>

namespace tv::ai {

struct UnifiedDiff {
    std::string text;  // empty when both sides are equal
    int added = 0;     // lines added and removed inside the hunks
    int removed = 0;
    bool exact = true;  // false: the cost bound made the script coarser than minimal
};

// Steps of the edit-script search, diagonal moves and matched lines alike.
inline constexpr long long DIFF_BUDGET = 30'000'000;

// Lines with their ends kept; a last line without LF stays as it is.
std::vector<std::string_view> split_lines(std::string_view text);

// "--- a/<name>" and "+++ b/<name>" without dates, then the hunks; every
// diff line ends with LF, and a line without its own end is followed by
// "\ No newline at end of file".
UnifiedDiff unified_diff(std::string_view before, std::string_view after, const std::string& name,
                         int context = 3);

}  // namespace tv::ai
