#pragma once

// Column widths that keep a list header's whole words, measured by the style
// (its padding and sort arrow under the style sheet) rather than guessed.

class QHeaderView;
class QAbstractItemView;

namespace tv {

// The width the style asks for the header of `section`, with room for the
// sort arrow only when the list is sorted by that column.
int header_section_width(const QHeaderView* header, int section);

// Sets `column` to the wider of its content and its header's words.
void fit_column(QAbstractItemView* view, QHeaderView* header, int column);

}  // namespace tv
