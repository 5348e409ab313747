#pragma once

// Characters that would not show, or would show as something else: what the
// approval of a command marks and what a file name shows by its code.

#include <QString>

namespace tv {

// Controls, format characters (bidirectional overrides, zero widths, tags),
// line and paragraph separators, blanks other than the plain space, and
// characters drawn like "/" that do not part a path. A newline is not one.
bool hides(char32_t c);

// The C0 controls in caret form, as "cat -v" writes them ("^[" for escape),
// which every font can draw; the rest by code point ("<U+202E>").
QString stand_in(char32_t c);

}  // namespace tv
