#pragma once

// Outside text cut to what a view may lay out: each line and the whole
// bounded in characters, before any layout sees it.

#include <QString>

namespace tv {

struct BoundedText {
    QString text;
    qsizetype lines_cut = 0;   // lines that lost their ends
    qsizetype chars_left = 0;  // characters of the whole not taken at all
    bool cut() const { return lines_cut > 0 || chars_left > 0; }
};

// At most `line_chars` of each line (a cut line ends in `line_mark`) and at
// most `total_chars` in all, never splitting a surrogate pair; one pass
// over the text.
BoundedText bound_text(const QString& text, qsizetype total_chars, qsizetype line_chars,
                       const QString& line_mark);

}  // namespace tv
