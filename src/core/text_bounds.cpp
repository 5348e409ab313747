#include "core/text_bounds.h"

#include <algorithm>

namespace tv {

namespace {
// The end of a piece no longer than `max`, not inside a pair.
qsizetype pair_safe(const QString& text, qsizetype from, qsizetype max) {
    qsizetype end = from + max;
    if (end > from && end < text.size() && text[end - 1].isHighSurrogate()) --end;
    return end;
}
}  // namespace

BoundedText bound_text(const QString& text, qsizetype total_chars, qsizetype line_chars,
                       const QString& line_mark) {
    BoundedText out;
    qsizetype at = 0;
    while (at < text.size()) {
        const qsizetype room = total_chars - out.text.size();
        if (room <= 0) break;
        qsizetype nl = text.indexOf(u'\n', at);
        const qsizetype end = nl < 0 ? text.size() : nl;
        const qsizetype want = std::min(end - at, line_chars);
        // The whole stops at a line's end, unless its first line is too long.
        if (want > room && !out.text.isEmpty()) break;
        const qsizetype keep = std::min(want, room);
        const qsizetype stop = pair_safe(text, at, keep);
        out.text += QStringView(text).mid(at, stop - at);
        if (stop < end) {
            ++out.lines_cut;
            out.text += line_mark;
        }
        if (nl < 0) {
            at = text.size();
            break;
        }
        // Past the line's end and its line feed.
        at = nl + 1;
        if (out.text.size() < total_chars) {
            out.text += u'\n';
        } else {
            break;
        }
    }
    out.chars_left = text.size() - at;
    return out;
}

}  // namespace tv
