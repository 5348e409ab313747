/*
 * Text and query are split into code points and compared in lower case, first as a whole
 * substring, then letter by letter from left to right. The field functions run that match over
 * several strings and keep the best adjusted score. Positions index code points, so highlight_html
 * splits its text with the same helper before it marks them. A Query holds its split and lowered
 * forms, so one can serve many texts.
 */
#include "core/fuzzy.h"

#include <QChar>
#include <algorithm>

namespace tv::fuzzy {

namespace {

std::u32string to_code_points(const QString& text) {
    std::u32string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    const QChar* p = text.constData();
    const QChar* end = p + text.size();
    while (p < end) {
        const char16_t u = p->unicode();
        // A surrogate pair becomes one entry; a lone surrogate is kept as an entry of its own, so
        // no unit is dropped and later positions don't shift.
        if (QChar::isHighSurrogate(u) && p + 1 < end && p[1].isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(u, p[1].unicode()));
            p += 2;
        } else {
            out.push_back(u);
            ++p;
        }
    }
    return out;
}

// One code point at a time: whole-string lower-casing may change the length.
std::u32string lowered(const std::u32string& text) {
    std::u32string out(text);
    for (char32_t& c : out)
        c = QChar::toLower(c);
    return out;
}

// Lowering keeps the length, so one index is valid in both text and lower, and likewise in both
// forms of the query. Word starts and the case bonus need the text in its own case.
Match match_points(const Query& q, const std::u32string& text) {
    if (q.empty() || text.empty()) return {};
    const std::u32string lower = lowered(text);
    const int n = static_cast<int>(text.size());
    const int m = static_cast<int>(q.lower.size());
    Match out;

    // The first occurrence wins, even if a later one starts a word: "cat" in "concat cat" is taken
    // at 3, not at 7.
    const auto found = lower.find(q.lower);
    if (found != std::u32string::npos) {
        const int start = static_cast<int>(found);
        // "ab" in "ab" scores 55 + 2 * 8, 40 for the prefix, 12 for the length and 2 * 2 for the
        // case, 127 in all.
        out.score = _BONUS_EXACT + _SCORE_MATCH * m;
        if (start == 0) {
            out.score += _BONUS_PREFIX;
        } else if (_is_boundary(text, start)) {
            out.score += _SCORE_BOUNDARY;
        }
        out.score += _PENALTY_LEAD * start;  // no floor on this path
        out.score += _length_bonus(text.size());
        out.positions.reserve(static_cast<std::size_t>(m));
        for (int i = 0; i < m; ++i) {
            out.positions.push_back(start + i);
            if (text[static_cast<std::size_t>(start + i)] ==
                q.original[static_cast<std::size_t>(i)])
                out.score += _SCORE_CASE;
        }
        return out;
    }

    out.positions.reserve(static_cast<std::size_t>(m));
    int prev = -1;
    for (int k = 0; k < m; ++k) {
        const char32_t qc = q.lower[static_cast<std::size_t>(k)];
        int first = -1;
        int taken = -1;
        // Looks for the letter at a word start and remembers its first occurrence as the fallback.
        // The distance is tested only at occurrences that start no word.
        for (int i = prev + 1; i < n; ++i) {
            if (lower[static_cast<std::size_t>(i)] != qc) continue;
            if (first < 0) first = i;
            if (_is_boundary(text, i)) {
                taken = i;
                break;
            }
            if (i - first > _LOOKAHEAD) break;
        }
        if (taken < 0) taken = first;
        // A letter found nowhere after the previous one voids the whole match; the score and
        // positions gathered so far are dropped.
        if (taken < 0) return {};

        const int gap = prev < 0 ? taken : taken - prev - 1;
        out.score += _SCORE_MATCH;
        if (_is_boundary(text, taken)) out.score += _SCORE_BOUNDARY;
        if (taken == 0) out.score += _SCORE_HEAD;
        if (prev >= 0 && taken == prev + 1) out.score += _SCORE_CONSECUTIVE;
        if (text[static_cast<std::size_t>(taken)] == q.original[static_cast<std::size_t>(k)])
            out.score += _SCORE_CASE;
        // Skipped characters cost 1 each before the first letter and 2 each between letters, but
        // never more than 24 per gap: 5 between letters cost 10, 20 cost 24 instead of 40.
        if (gap > 0) {
            const int penalty = (prev < 0 ? _PENALTY_LEAD : _PENALTY_GAP) * gap;
            out.score += std::max(_PENALTY_GAP_MAX, penalty);
        }
        out.positions.push_back(taken);
        prev = taken;
    }
    out.score += _length_bonus(text.size());
    return out;
}

}  // namespace

// The members are initialised in the order they are declared, so original must stay declared
// before lower, which is built from it.
Query::Query(const QString& text) : original(to_code_points(text)), lower(lowered(original)) {}

bool _is_boundary(std::u32string_view text, int index) {
    if (index <= 0) return index == 0;
    if (index >= static_cast<int>(text.size())) return false;
    const char32_t before = text[static_cast<std::size_t>(index - 1)];
    if (_BOUNDARY.find(before) != std::u32string_view::npos) return true;
    // "fooBar" has a word start at 3. "HTTPServer" has none at 4, as the character before is
    // upper-case.
    return QChar::isLower(before) && QChar::isUpper(text[static_cast<std::size_t>(index)]);
}

int _length_bonus(std::size_t length) {
    // Whole steps of 4 characters take one point each: length 3 gives 12, length 10 gives 10, and
    // 48 or more gives 0.
    return std::max(0, _LENGTH_BONUS_MAX - static_cast<int>(length / _LENGTH_BONUS_STEP));
}

Match match(const Query& query, const QString& text) {
    return match_points(query, to_code_points(text));
}

Match match(const QString& query, const QString& text) {
    return match(Query(query), text);
}

namespace {

// Fields after the first lose 18; only a strictly better score replaces the
// best, so on equal scores the earlier field stays.
template <class Fields>
Match best_of(const Query& query, const Fields& fields) {
    Match best;
    if (query.empty()) return best;
    bool is_title = true;
    for (const QString* field : fields) {
        // The flag is cleared before the skip below, so an empty or null first field doesn't pass
        // its rank on to the second.
        const bool title = is_title;
        is_title = false;
        if (!field || field->isEmpty()) continue;
        Match m = match(query, *field);
        // Empty positions are the sign of no match here, since a real match far into a long text
        // can have a negative score.
        if (m.positions.empty()) continue;
        const int adjusted = title ? m.score : m.score - _FIELD_PENALTY;
        if (adjusted <= best.score) continue;
        best.score = adjusted;
        // Positions of another field would mark the wrong characters in the first one, so they are
        // dropped; the positive score alone still makes the Match true.
        best.positions = title ? std::move(m.positions) : std::vector<int>{};
    }
    return best;
}

}  // namespace

Match best_match(const Query& query, std::initializer_list<const QString*> fields) {
    return best_of(query, fields);
}

Match best_match(const QString& query, const std::vector<QString>& fields) {
    // The pointers refer to the caller's strings, which outlive this call; the result holds none
    // of them.
    std::vector<const QString*> pointers;
    pointers.reserve(fields.size());
    for (const QString& f : fields)
        pointers.push_back(&f);
    return best_of(Query(query), pointers);
}

QString highlight_html(const QString& text, const std::vector<int>& positions,
                       const QString& color) {
    const std::u32string points = to_code_points(text);
    // One flag per code point makes the order of the positions and any duplicates irrelevant.
    std::vector<char> marked(points.size(), 0);
    for (int p : positions)
        if (p >= 0 && p < static_cast<int>(points.size())) marked[static_cast<std::size_t>(p)] = 1;
    const QString open = QStringLiteral("<span style=\"color:%1;font-weight:700\">").arg(color);
    QString out;
    out.reserve(text.size() + 64);
    bool in_span = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (marked[i] && !in_span) {
            out += open;
            in_span = true;
        } else if (!marked[i] && in_span) {
            out += QStringLiteral("</span>");
            in_span = false;
        }
        const char32_t c = points[i];
        if (c == U'&') {
            out += QStringLiteral("&amp;");
        } else if (c == U'<') {
            out += QStringLiteral("&lt;");
        } else if (c == U'>') {
            out += QStringLiteral("&gt;");
        } else {
            const char32_t one[1] = {c};
            out += QString::fromUcs4(one, 1);
        }
    }
    // A run that reaches the last character meets no unmarked one to close its span in the loop.
    if (in_span) out += QStringLiteral("</span>");
    return out;
}

}  // namespace tv::fuzzy
