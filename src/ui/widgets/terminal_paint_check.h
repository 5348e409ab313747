#pragma once

// What the checks of the painting reach inside the view for: the reference
// painting that draws every glyph, a selection and the cursor's blink. Used
// by the benchmark and the tests that compare the two paintings.

#include "ui/widgets/terminal_view.h"

namespace tv {

struct TerminalPaintCheck {
    static void reference(TerminalView& v, bool on) { v.reference_painting_ = on; }
    static void select(TerminalView& v, int row0, int col0, int row1, int col1) {
        const int top = v.top_abs_row();
        v.anchor_ = TerminalView::CellPos{top + row0, col0};
        v.head_ = TerminalView::CellPos{top + row1, col1};
    }
    static void blink(TerminalView& v) { v.blink(); }
    static bool blink_on(const TerminalView& v) { return v.blink_on_; }
};

}  // namespace tv
