#pragma once

// Characters that would not show, or would show as something else: what the
// approval of a command marks and what a file name shows by its code.

#include <QString>
#include <QStringView>
#include <vector>

namespace tv {

// Controls, format characters (bidirectional overrides, zero widths, tags),
// the default-ignorables (variation selectors, Hangul fillers, the combining
// grapheme joiner), line and paragraph separators, blanks other than the
// plain space, marks drawn through the letter before them, and characters
// that Unicode's confusables (TR39) read as "/", "." or "\". A newline is not one.
bool hides(char32_t c);

// Where the code points of `text` that are shown by their code start (UTF-16
// offsets, in order): those that hide, a combining mark over "/", "." or "\"
// or over a character shown by code, and every combining mark of a text not
// in composed form (NFC), so a decomposed twin never reads as the composed name.
std::vector<qsizetype> coded_offsets(QStringView text);

// The C0 controls in caret form, as "cat -v" writes them ("^[" for escape),
// which every font can draw; the rest by code point ("<U+202E>").
QString stand_in(char32_t c);

}  // namespace tv
