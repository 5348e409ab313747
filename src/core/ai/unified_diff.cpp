/*
 * Turns two texts into a unified diff with counts of added and removed lines. The texts are split
 * into lines, equal lines get equal numbers, and Myers finds pairs of matching lines over those
 * numbers. edit_script fills the gaps between the pairs with removals and insertions, and
 * unified_diff groups these into hunks and prints them. The pairs must come out in ascending
 * order, because the script is built in one pass over them. The lines are views into the two
 * texts, which must outlive them.
 */
#include "core/ai/unified_diff.h"

#include <algorithm>
#include <unordered_map>

namespace tv::ai {

namespace {

enum class Op { equal, remove, insert };

// Both positions are set for each kind of edit: the side an edit does not touch holds the index of
// its next line, which the hunk headers rely on.
struct Edit {
    Op op;
    int a;  // line of the old side (equal, remove)
    int b;  // line of the new side (equal, insert)
};

// Finds the matched pairs of an edit script between a[alo,ahi) and b[blo,bhi):
// the middle snake, then each half on its own. The search is bounded: past
// COST_LIMIT diagonals in one split it takes the furthest-reaching point as the
// split, and once the whole run has spent its budget the ranges still open
// count as replaced. Either way the pairs are equal lines in order, so the
// script stays correct, only less small.
class Myers {
  public:
    static constexpr int COST_LIMIT = 1024;

    Myers(const std::vector<int>& a, const std::vector<int>& b, long long budget)
        : a_(a), b_(b), budget_(budget) {
        // Enough for the diagonals of the largest box. Splits share both arrays, which works
        // because a split is finished with them before run descends into the halves.
        const size_t room = 2 * (a.size() + b.size()) + 4;
        fwd_.assign(room, 0);
        bwd_.assign(room, 0);
    }

    void run(int alo, int ahi, int blo, int bhi) {
        while (alo < ahi && blo < bhi && a_[alo] == b_[blo]) {
            matches_.emplace_back(alo++, blo++);
        }
        // The equal end is found before the middle but belongs after it, so it is held back and
        // added in reverse to keep matches_ ascending.
        std::vector<std::pair<int, int>> tail;
        while (alo < ahi && blo < bhi && a_[ahi - 1] == b_[bhi - 1]) {
            tail.emplace_back(--ahi, --bhi);
        }
        if (alo < ahi && blo < bhi && budget_ > 0) {
            Split s;
            if (middle_snake(alo, ahi, blo, bhi, s)) {
                run(alo, s.x0, blo, s.y0);
                for (int x = s.x0, y = s.y0; x < s.x1; ++x, ++y)
                    matches_.emplace_back(x, y);
                run(s.x1, ahi, s.y1, bhi);
            } else {
                // No pairs are added for this range, so edit_script later writes it as removals
                // followed by insertions.
                exact_ = false;
            }
        } else if (alo < ahi && blo < bhi) {
            exact_ = false;
        }
        matches_.insert(matches_.end(), tail.rbegin(), tail.rend());
    }

    const std::vector<std::pair<int, int>>& matches() const { return matches_; }
    bool exact() const { return exact_; }

  private:
    struct Split {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };

    // The snake in the middle of an optimal path, in absolute coordinates, or
    // a split point when the search grew too long. False: the budget ran out.
    bool middle_snake(int alo, int ahi, int blo, int bhi, Split& s) {
        const int n = ahi - alo, m = bhi - blo;
        const int delta = n - m;
        // Each edit moves the path by one diagonal, so an odd delta needs an odd number of edits.
        // The two searches then meet during the forward pass, and with an even delta during the
        // backward pass.
        const bool odd = (delta & 1) != 0;
        const int max = (n + m + 1) / 2;
        const int off = max + 1;
        auto F = [&](int k) -> int& { return fwd_[static_cast<size_t>(k + off)]; };
        auto B = [&](int k) -> int& { return bwd_[static_cast<size_t>(k + off)]; };
        // Entries left from earlier splits do no harm: round 0 reads only this seed, and later
        // rounds read only diagonals written in this call.
        F(1) = 0;
        B(1) = 0;
        for (int d = 0; d <= max; ++d) {
            for (int k = -d; k <= d; k += 2) {
                // Takes the neighbour that gets further along a: from k + 1 by inserting a line (x
                // stays), or from k - 1 by removing one (x grows by 1). At the outer diagonals
                // only one neighbour exists.
                int x = (k == -d || (k != d && F(k - 1) < F(k + 1))) ? F(k + 1) : F(k - 1) + 1;
                int y = x - k;
                const int sx = x, sy = y;
                while (x < n && y < m && a_[alo + x] == b_[blo + y]) {
                    ++x;
                    ++y;
                }
                // The cost is one per diagonal tried plus one per equal line passed, and all
                // splits of the run draw on the same budget.
                budget_ -= 1 + (x - sx);
                F(k) = x;
                const int kb = delta - k;
                if (odd && kb >= -(d - 1) && kb <= d - 1 && x + B(kb) >= n) {
                    s = {alo + sx, blo + sy, alo + x, blo + y};
                    return true;
                }
            }
            for (int k = -d; k <= d; k += 2) {
                int x = (k == -d || (k != d && B(k - 1) < B(k + 1))) ? B(k + 1) : B(k - 1) + 1;
                int y = x - k;
                const int sx = x, sy = y;
                while (x < n && y < m && a_[ahi - 1 - x] == b_[bhi - 1 - y]) {
                    ++x;
                    ++y;
                }
                budget_ -= 1 + (x - sx);
                B(k) = x;
                // Backward positions count from the ends, so the same diagonal is delta - k there,
                // and the searches meet when both x add up to n or more. For a = 1 2 and b = 3 1,
                // round 1 gives F(-1) = 1, then B(1) = 2; 2 + 1 >= 2, so the split runs from (0,1)
                // to (1,2) and pairs the 1s.
                const int kf = delta - k;
                if (!odd && kf >= -d && kf <= d && x + F(kf) >= n) {
                    s = {ahi - x, bhi - y, ahi - sx, bhi - sy};
                    return true;
                }
            }
            if (budget_ <= 0) return false;
            if (d >= COST_LIMIT) {
                exact_ = false;
                return furthest_point(d, n, m, alo, blo, ahi, bhi, s);
            }
        }
        return false;
    }

    // The point that got furthest from either corner after d steps, inside
    // the box and off both corners, so each half is smaller than the whole.
    bool furthest_point(int d, int n, int m, int alo, int blo, int ahi, int bhi, Split& s) {
        const int off = (n + m + 1) / 2 + 1;
        int best = -1;
        for (int k = -d; k <= d; k += 2) {
            const int fx = fwd_[static_cast<size_t>(k + off)];
            const int fy = fx - k;
            // The arrays may hold points past the edges of the box, so the bounds are checked
            // first. The sum fx + fy measures progress; 0 and n + m are the two corners, which
            // would leave one half as large as the whole.
            if (fx >= 0 && fx <= n && fy >= 0 && fy <= m && fx + fy > best && fx + fy < n + m &&
                fx + fy > 0) {
                best = fx + fy;
                // Start and end coincide, so the split adds no pair itself. Equal lines leading up
                // to the point are picked up when run trims the ends of the halves.
                s = {alo + fx, blo + fy, alo + fx, blo + fy};
            }
            const int bx = bwd_[static_cast<size_t>(k + off)];
            const int by = bx - k;
            if (bx >= 0 && bx <= n && by >= 0 && by <= m && bx + by > best && bx + by < n + m &&
                bx + by > 0) {
                best = bx + by;
                s = {ahi - bx, bhi - by, ahi - bx, bhi - by};
            }
        }
        return best > 0;
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    // Furthest x reached on each diagonal k = x - y, forward from the start and backward from the
    // end, stored at k plus an offset.
    std::vector<int> fwd_, bwd_;
    std::vector<std::pair<int, int>> matches_;
    long long budget_;
    bool exact_ = true;
};

std::vector<Edit> edit_script(const std::vector<std::string_view>& a,
                              const std::vector<std::string_view>& b, bool& exact) {
    std::unordered_map<std::string_view, int> ids;
    auto id_of = [&](std::string_view line) {
        // emplace keeps the number of a line already seen. Lines include their newline, so a last
        // line without one differs from the same text with one.
        return ids.emplace(line, static_cast<int>(ids.size())).first->second;
    };
    std::vector<int> ia, ib;
    ia.reserve(a.size());
    ib.reserve(b.size());
    for (auto line : a)
        ia.push_back(id_of(line));
    for (auto line : b)
        ib.push_back(id_of(line));
    Myers myers(ia, ib, DIFF_BUDGET);
    myers.run(0, static_cast<int>(ia.size()), 0, static_cast<int>(ib.size()));
    exact = myers.exact();

    std::vector<Edit> script;
    int i = 0, j = 0;
    // Emits the unmatched lines before the next pair, removals first, and leaves i and j at that
    // pair.
    auto flush_to = [&](int ai, int bj) {
        for (; i < ai; ++i)
            script.push_back({Op::remove, i, j});
        for (; j < bj; ++j)
            script.push_back({Op::insert, i, j});
    };
    for (const auto& [mi, mj] : myers.matches()) {
        flush_to(mi, mj);
        script.push_back({Op::equal, i++, j++});
    }
    flush_to(static_cast<int>(a.size()), static_cast<int>(b.size()));
    return script;
}

// Turns a start counted from 0 into a header range. Start 4 gives "5,3" for length 3, "5" for
// length 1 and "4,0" for length 0, where the format names the line before the gap.
std::string range_of(int start, int length) {
    if (length == 1) return std::to_string(start + 1);
    return std::to_string(length == 0 ? start : start + 1) + "," + std::to_string(length);
}

void put_line(std::string& out, char mark, std::string_view line) {
    out += mark;
    out.append(line);
    if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

// A newline stays with its line, and a final newline opens no further line: "a\nb" gives "a\n" and
// "b", and an empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

UnifiedDiff unified_diff(std::string_view before, std::string_view after, const std::string& name,
                         int context) {
    UnifiedDiff diff;
    if (before == after) return diff;
    const auto a = split_lines(before);
    const auto b = split_lines(after);
    const std::vector<Edit> script = edit_script(a, b, diff.exact);

    // Hunks: runs of changes whose equal gaps hold at most 2 * context lines.
    std::vector<std::pair<size_t, size_t>> hunks;  // [first, last] indices of the script
    for (size_t k = 0; k < script.size(); ++k) {
        if (script[k].op == Op::equal) continue;
        if (!hunks.empty()) {
            // With context 3, changes at 10 and 17 have a gap of 6 and share a hunk, as their
            // context lines would touch. At 10 and 18 the gap is 7 and a new hunk starts.
            const size_t gap = k - hunks.back().second - 1;
            if (gap <= static_cast<size_t>(2 * context)) {
                hunks.back().second = k;
                continue;
            }
        }
        hunks.emplace_back(k, k);
    }

    std::string& out = diff.text;
    out = "--- a/" + name + "\n+++ b/" + name + "\n";
    for (auto [first, last] : hunks) {
        const size_t lo = first >= static_cast<size_t>(context) ? first - context : 0;
        // The texts differ here, so the script is not empty and size() - 1 cannot wrap.
        const size_t hi = std::min(script.size() - 1, last + context);
        int a_start = script[lo].a, b_start = script[lo].b, a_len = 0, b_len = 0;
        for (size_t k = lo; k <= hi; ++k) {
            if (script[k].op != Op::insert) ++a_len;
            if (script[k].op != Op::remove) ++b_len;
        }
        out += "@@ -" + range_of(a_start, a_len) + " +" + range_of(b_start, b_len) + " @@\n";
        for (size_t k = lo; k <= hi; ++k) {
            const Edit& e = script[k];
            switch (e.op) {
                case Op::equal:
                    put_line(out, ' ', a[static_cast<size_t>(e.a)]);
                    break;
                case Op::remove:
                    put_line(out, '-', a[static_cast<size_t>(e.a)]);
                    // Each change lies in exactly one hunk, so counting while printing gives the
                    // totals for the whole diff.
                    ++diff.removed;
                    break;
                case Op::insert:
                    put_line(out, '+', b[static_cast<size_t>(e.b)]);
                    ++diff.added;
                    break;
            }
        }
    }
    return diff;
}

}  // namespace tv::ai
