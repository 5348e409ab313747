/*
 * Keeps the grid of character cells for one terminal and applies to it the text, controls and
 * sequences that a parser hands over. Printed text goes through wrap_if_pending() into a row of
 * the grid. A control sequence is looked up in a table by its final byte and runs one Screen
 * method. The grid scrolls by reordering row indices, and a row's extent marks where its written
 * cells end, so clearing and scrolling cost little. A cursor column equal to the column count
 * means that a wrap is pending. Each method that moves the cursor or edits cells has to resolve or
 * preserve that state.
 */
#include "core/terminal/vt_screen.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::vt {

namespace {

// Marks that arrive once a cell holds this many code points are discarded, so a stream of
// combining characters cannot grow a cell without bound.
constexpr std::size_t MAX_CLUSTER = 16;  // code points kept in one cell

// DEC special graphics for 0x5f-0x7e (line drawing in G0 after ESC ( 0).
constexpr char32_t DEC_GRAPHICS[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2424, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0x23ba, 0x23bb, 0x2500, 0x23bc, 0x23bd, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

constexpr char32_t SPACE = U' ';

// Cells of one look from n characters of ASCII text. With SSE2 four cells (48
// bytes) are built from four characters in three stores:
// [c0 fg bg c1] [fg bg c2 fg] [bg c3 fg bg].
void fill_ascii(Cell* cells, const char* text, int n, Look look) {
    int i = 0;
#if defined(__SSE2__)
    // The stores below write cells as raw 32-bit lanes in the order ch, fg, bg_flags. Any change
    // to the layout of Cell or Look has to be matched in the masks and shuffles.
    static_assert(sizeof(Cell) == 12 && offsetof(Cell, look) == 4);
    const int fg = static_cast<int>(look.fg), bg = static_cast<int>(look.bg_flags);
    // Each keep mask is all ones in the lanes that take a character and zero in the lanes that the
    // matching look vector fills. The two can therefore be joined with a plain OR.
    const __m128i look0 = _mm_setr_epi32(0, fg, bg, 0), keep0 = _mm_setr_epi32(-1, 0, 0, -1);
    const __m128i look1 = _mm_setr_epi32(fg, bg, 0, fg), keep1 = _mm_setr_epi32(0, 0, -1, 0);
    const __m128i look2 = _mm_setr_epi32(bg, 0, fg, bg), keep2 = _mm_setr_epi32(0, -1, 0, 0);
    const __m128i zero = _mm_setzero_si128();
    auto* out = reinterpret_cast<char*>(cells);
    for (; i + 4 <= n; i += 4) {
        int four;
        std::memcpy(&four, text + i, 4);
        __m128i ch = _mm_cvtsi32_si128(four);
        // Two rounds of interleaving with zero widen four bytes to four 32-bit lanes: "abcd"
        // becomes 0x61, 0x62, 0x63, 0x64.
        ch = _mm_unpacklo_epi16(_mm_unpacklo_epi8(ch, zero), zero);  // one character a lane
        char* at = out + static_cast<std::ptrdiff_t>(i) * 12;
        // Lane 0 gets character 0 and lane 3 gets character 1. The lanes between are masked off,
        // so what the shuffle leaves there does not matter.
        const __m128i a = _mm_shuffle_epi32(ch, _MM_SHUFFLE(1, 0, 0, 0));
        const __m128i b = _mm_shuffle_epi32(ch, _MM_SHUFFLE(2, 2, 2, 2));
        const __m128i c = _mm_shuffle_epi32(ch, _MM_SHUFFLE(3, 3, 3, 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                         _mm_or_si128(_mm_and_si128(a, keep0), look0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16),
                         _mm_or_si128(_mm_and_si128(b, keep1), look1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 32),
                         _mm_or_si128(_mm_and_si128(c, keep2), look2));
    }
#endif
    // Takes the up to three characters left over by the vector loop, or the whole text when SSE2
    // is not available.
    for (; i < n; ++i)
        cells[i] = Cell{static_cast<unsigned char>(text[i]), look};
}

}  // namespace

// Returns the columns a code point takes: 0, 1 or 2. Only a non-zero combining class gives 0, so
// U+0301 is 0, U+4E00 is 2 by its East Asian width, and a character of ambiguous width is 1. The
// combining class is tested first, so a combining mark is 0 whatever its width property says.
int char_width(char32_t cp) {
    if (cp < 0x300) return 1;  // nothing below U+0300 combines or is wide
    auto c = static_cast<UChar32>(cp);
    if (u_getCombiningClass(c) != 0) return 0;
    int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// Maps a 256-colour index to 0xRRGGBB: 16 basic colours, a 6x6x6 cube, then 24 greys. Indices
// below 0 or above 255 are clamped to the nearest end.
uint32_t palette_rgb(int index) {
    static constexpr uint32_t BASIC[16] = {
        0x000000, 0xcd0000, 0x00cd00, 0xcdcd00, 0x0000ee, 0xcd00cd, 0x00cdcd, 0xe5e5e5,
        0x7f7f7f, 0xff0000, 0x00ff00, 0xffff00, 0x5c5cff, 0xff00ff, 0x00ffff, 0xffffff,
    };
    if (index < 16) return BASIC[std::max(index, 0)];
    if (index < 232) {
        static constexpr uint32_t STEP[6] = {0, 95, 135, 175, 215, 255};
        int i = index - 16;
        // The cube index is read as three base-6 digits, red first. Index 196 gives i = 180, so
        // the digits are 5, 0, 0 and the colour is 0xff0000.
        return STEP[i / 36] << 16 | STEP[i / 6 % 6] << 8 | STEP[i % 6];
    }
    // The greys run in steps of 10, from 8 at index 232 to 238 at index 255.
    uint32_t g = 8 + 10 * static_cast<uint32_t>(std::min(index, 255) - 232);
    return g << 16 | g << 8 | g;
}

// --- Row and Grid ---

std::u32string_view Row::text(int x) const {
    // Static, because the returned view must outlive the call. The other results point into the
    // row itself and hold only until its cells or clusters change.
    static constexpr char32_t BLANK[1] = {SPACE};
    const Cell& c = cells[static_cast<std::size_t>(x)];
    if (c.ch == CELL_UNWRITTEN) return {BLANK, 1};
    // Tested before the cluster bit, so that the second half of a wide character is never taken
    // for an index into clusters. Its empty text lets a reader join cells without doubling the
    // character.
    if (c.ch == CELL_WIDE_TAIL) return {};
    if (c.ch & CELL_CLUSTER) return clusters[c.ch & ~CELL_CLUSTER];
    return {&c.ch, 1};
}

// Makes the row unwritten by zeroing only the cells before extent. This relies on cells from
// extent on being unwritten already, so code that writes a cell must raise extent to cover it, or
// old text would survive here.
void Row::clear() {
    // An unwritten cell is all zero bits; memset beats a fill of 12-byte cells.
    static_assert(std::is_trivially_copyable_v<Cell>);
    const std::size_t n = std::min<std::size_t>(extent, cells.size());
    std::memset(static_cast<void*>(cells.data()), 0, n * sizeof(Cell));
    extent = 0;
    clusters.clear();
}

// Overwritten clusters stay in the list until it outgrows the row.
void Row::drop_stale_clusters() {
    // Walks the written cells, moves each cluster still referred to into a new list and renumbers
    // the cell to its new place. If only the cells at columns 3 and 9 hold clusters, they end up
    // with indices 0 and 1, whatever they were before.
    std::vector<std::u32string> kept;
    for (int x = 0; x < extent && x < static_cast<int>(cells.size()); ++x) {
        Cell& c = cells[static_cast<std::size_t>(x)];
        if (c.ch != CELL_WIDE_TAIL && (c.ch & CELL_CLUSTER)) {
            kept.push_back(std::move(clusters[c.ch & ~CELL_CLUSTER]));
            c.ch = CELL_CLUSTER | static_cast<char32_t>(kept.size() - 1);
        }
    }
    clusters = std::move(kept);
}

// Starts with order_ as the identity. order_ maps a screen line to its slot in rows_, and
// scrolling permutes order_ while the rows stay where they are.
Grid::Grid(int columns, int lines) : columns_(columns), lines_(lines) {
    rows_.resize(static_cast<std::size_t>(lines));
    alike_at_.assign(static_cast<std::size_t>(lines), 0);
    for (auto& r : rows_)
        r.cells.resize(static_cast<std::size_t>(columns));
    order_.resize(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i)
        order_[static_cast<std::size_t>(i)] = i;
}

void Grid::scroll_up(int top, int bottom, int n) {
    n = std::min(n, bottom - top + 1);
    if (n <= 0) return;
    std::rotate(order_.begin() + top, order_.begin() + top + n, order_.begin() + bottom + 1);
    for (int y = bottom - n + 1; y <= bottom; ++y)
        row(y).clear();
}

// The mirror of scroll_up(): the last n rows of the region rotate to its top and are cleared
// there, so what they held is lost.
void Grid::scroll_down(int top, int bottom, int n) {
    n = std::min(n, bottom - top + 1);
    if (n <= 0) return;
    std::rotate(order_.begin() + top, order_.begin() + bottom + 1 - n, order_.begin() + bottom + 1);
    for (int y = top; y < top + n; ++y)
        row(y).clear();
}

// Rebuilds the rows in screen order for the new size. `bottom` rows are given up at the lower end
// and any further excess at the upper end, while added lines come in empty below. Going from 24 to
// 20 lines with bottom = 1 gives end = 23, so old rows 3 to 22 are kept.
void Grid::resize(int columns, int lines, int bottom) {
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(lines));
    // The clamp stops the caller from giving up more rows than the height shrinks by. When the
    // grid grows it is 0 and every row is kept.
    const int end = lines_ - std::clamp(bottom, 0, std::max(0, lines_ - lines));
    for (int y = std::max(0, end - lines); y < end; ++y)
        rows.push_back(std::move(row(y)));
    rows.resize(static_cast<std::size_t>(lines));
    for (auto& r : rows) {
        // A wide character that would lose its second half goes whole.
        if (static_cast<std::size_t>(columns) < r.cells.size() &&
            r.cells[static_cast<std::size_t>(columns)].ch == CELL_WIDE_TAIL)
            r.cells[static_cast<std::size_t>(columns - 1)].ch = SPACE;
        r.cells.resize(static_cast<std::size_t>(columns));
        r.extent = std::min(r.extent, columns);
    }
    rows_ = std::move(rows);
    order_.resize(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i)
        order_[static_cast<std::size_t>(i)] = i;
    columns_ = columns;
    lines_ = lines;
    // Both belong to the old row slots and width. Zero in alike_at_ means not compared, so the
    // next rows_alike() starts afresh.
    like_.clear();
    alike_at_.assign(static_cast<std::size_t>(lines), 0);
}

void Grid::clear() {
    for (auto& r : rows_)
        r.clear();
    std::fill(alike_at_.begin(), alike_at_.end(), 0);
}

// Tells whether every row from top to bottom has the same cells and extent as the bottom one.
// like_ keeps a copy of the row last compared against, and alike_at_ notes per slot the clock at
// which that slot matched. A row whose stamp is no later than its note is skipped, so repeated
// calls compare only rows touched since. A different bottom row voids all the notes.
bool Grid::rows_alike(int top, int bottom) {
    const Row& last = rows_[static_cast<std::size_t>(order_[static_cast<std::size_t>(bottom)])];
    const std::size_t bytes = last.cells.size() * sizeof(Cell);
    if (like_.size() != last.cells.size() || like_extent_ != last.extent ||
        std::memcmp(like_.data(), last.cells.data(), bytes) != 0) {
        like_ = last.cells;
        like_extent_ = last.extent;
        std::fill(alike_at_.begin(), alike_at_.end(), 0);
    }
    for (int y = top; y < bottom; ++y) {
        const auto i = static_cast<std::size_t>(order_[static_cast<std::size_t>(y)]);
        // Read by slot, since the notes in alike_at_ follow the row through scrolling while its
        // screen line changes.
        const Row& r = rows_[i];
        if (alike_at_[i] != 0 && alike_at_[i] >= r.stamp) continue;
        if (r.extent != like_extent_ || std::memcmp(r.cells.data(), like_.data(), bytes) != 0)
            return false;
        alike_at_[i] = clock_;
    }
    return true;
}

// --- Screen ---

Screen::Screen(int columns, int lines)
    : grid_(std::max(columns, 1), std::max(lines, 1)),
      private_modes_(MODE_COUNT / 64),
      ansi_modes_(MODE_COUNT / 64),
      csi_table_(&base_csi_table()) {
    // Also gives tab_stops_ its size, which the initialisers above leave out.
    reset();
}

Margins Screen::effective_margins() const {
    return margins_ ? *margins_ : Margins{0, lines() - 1};
}

// Modes are single bits in 64-bit words, with separate sets for private and ANSI numbers. Private
// mode 25 is bit 25 of word 0. A number out of range reads as off, and set_mode_bit() ignores it.
bool Screen::mode(int number, bool is_private) const {
    if (number < 0 || number >= MODE_COUNT) return false;
    const auto& bits = is_private ? private_modes_ : ansi_modes_;
    return (bits[static_cast<std::size_t>(number) / 64] >> (number % 64) & 1u) != 0;
}

void Screen::set_mode_bit(int number, bool is_private, bool on) {
    if (number < 0 || number >= MODE_COUNT) return;
    auto& word = (is_private ? private_modes_ : ansi_modes_)[static_cast<std::size_t>(number) / 64];
    uint64_t bit = uint64_t{1} << (number % 64);
    word = on ? (word | bit) : (word & ~bit);
}

// Returns to the power-on state: empty grid, cursor at its defaults, no margins, tab stops at
// columns 8, 16, 24 and so on. The mode bits and the flags copied from them (autowrap_, origin_,
// insert_, newline_mode_) are set together here, because printing reads the flags while mode()
// reads the bits.
void Screen::reset() {
    grid_.clear();
    cursor_ = Cursor{};
    margins_.reset();
    std::fill(private_modes_.begin(), private_modes_.end(), 0);
    std::fill(ansi_modes_.begin(), ansi_modes_.end(), 0);
    set_mode_bit(7, true, true);   // autowrap
    set_mode_bit(25, true, true);  // cursor shown
    autowrap_ = true;
    origin_ = false;
    insert_ = false;
    newline_mode_ = false;
    graphics_ = false;
    tab_stops_.assign(static_cast<std::size_t>(columns()), false);
    for (int x = 8; x < columns(); x += 8)
        tab_stops_[static_cast<std::size_t>(x)] = true;
    saved_.reset();
    last_printed_ = 0;
}

// Changes the size while keeping the cursor on its text. Blank rows below the cursor go first, and
// only the remaining shrink comes off the top and moves the cursor up. From 24 to 20 lines with
// one blank row at the bottom, dropped is 1 and shrink is 3, so the cursor moves up three rows.
// Margins are removed, because they were set for the old height.
void Screen::resize(int columns, int lines) {
    columns = std::max(columns, 1);
    lines = std::max(lines, 1);
    // Must be worked out before the grid changes, as it looks at the old rows and the old height.
    const int dropped = blank_rows_to_drop(lines);
    const int shrink = this->lines() - lines - dropped;
    grid_.resize(columns, lines, dropped);
    if (shrink > 0) cursor_.y -= shrink;  // the cursor stays on its text
    clamp_cursor();
    margins_.reset();
    std::size_t old = tab_stops_.size();
    // Stops at surviving columns stay as the program set them; only the added columns get the
    // default stop at every eighth.
    tab_stops_.resize(static_cast<std::size_t>(columns), false);
    for (std::size_t x = old; x < tab_stops_.size(); ++x)
        tab_stops_[x] = x > 0 && x % 8 == 0;
}

// Counts the empty rows at the bottom that a shrink to `lines` may discard. It stops at the first
// row with content, at the cursor's row, or once the shrink is covered, and gives 0 when the
// screen does not shrink.
int Screen::blank_rows_to_drop(int lines) const {
    const int shrink = this->lines() - std::max(lines, 1);
    int n = 0;
    for (int y = this->lines() - 1; n < shrink && y > cursor_.y; --y, ++n) {
        const Row& r = grid_.row(y);
        if (r.extent > 0 || !r.clusters.empty()) break;
    }
    return n;
}

void Screen::clamp_cursor() {
    cursor_.x = std::clamp(cursor_.x, 0, columns() - 1);
    cursor_.y = std::clamp(cursor_.y, 0, lines() - 1);
}

// The cell that erasing leaves behind. With the default background it is an unwritten cell;
// otherwise it is a written space in the current background, without the foreground or the flags.
// Callers test ch against CELL_UNWRITTEN to decide whether extent shrinks or grows.
Cell Screen::blank() const {
    uint32_t bg = cursor_.look.bg();
    if (bg == COLOUR_DEFAULT) return Cell{};
    return Cell{SPACE, Look{COLOUR_DEFAULT, bg}};
}

// Prepares n cells from x for being overwritten. A wide character straddling either edge would
// leave half of itself behind, so the half outside the range becomes a space. If columns 4 and 5
// hold one and column 5 is overwritten, column 4 turns into a space. It must run before the new
// cells are written, while the tails can still be seen.
void Screen::put_wide_safe(Row& row, int x, int n) {
    int cols = columns();
    if (x > 0 && x < cols && row.cells[static_cast<std::size_t>(x)].ch == CELL_WIDE_TAIL)
        row.cells[static_cast<std::size_t>(x - 1)].ch = SPACE;
    int end = x + n;
    if (end > 0 && end < cols && row.cells[static_cast<std::size_t>(end)].ch == CELL_WIDE_TAIL)
        row.cells[static_cast<std::size_t>(end)].ch = SPACE;
}

// Erases columns from `from` up to but not including `to`, after clipping them to the row; an
// empty range does nothing.
void Screen::erase_cells(Row& row, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, columns());
    if (from >= to) return;
    put_wide_safe(row, from, to - from);
    Cell b = blank();
    std::fill(row.cells.begin() + from, row.cells.begin() + to, b);
    if (b.ch == CELL_UNWRITTEN) {
        // Unwritten cells that reach the end of the written part shorten it. An erased stretch in
        // the middle leaves extent alone, since text still follows it.
        if (to >= row.extent) row.extent = std::min(row.extent, from);
        if (row.extent == 0) row.clusters.clear();
    } else {
        row.extent = std::max(row.extent, to);
    }
}

// Resolves a pending wrap just before a character is written. Waiting until then means that text
// which exactly fills a line does not scroll the screen by itself. The wrap goes through index(),
// so at the bottom margin it scrolls as a line feed does.
void Screen::wrap_if_pending() {
    if (cursor_.x < columns()) return;
    if (autowrap_) {
        cursor_.x = 0;
        index();
    } else {
        cursor_.x = columns() - 1;
    }
}

// Writes a run of plain ASCII a row at a time. With line drawing or insert mode on, each character
// needs mapping or shifting and goes through print() instead.
void Screen::print_ascii(const char* text, std::size_t n) {
    if (graphics_ || insert_) {
        for (std::size_t i = 0; i < n; ++i)
            print(static_cast<unsigned char>(text[i]));
        return;
    }
    const int cols = columns();
    while (n > 0) {
        wrap_if_pending();
        Row& row = grid_.row(cursor_.y);
        int x = cursor_.x;
        // At least 1, because wrap_if_pending() has just brought the cursor inside the row.
        // Without autowrap it is exactly 1 once the last column is reached, so the remaining
        // characters overwrite that cell one after another.
        int k = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(cols - x)));
        Cell* c = row.cells.data() + x;
        // Wide characters at the edges of the run are rare: looked for here.
        if (c[0].ch == CELL_WIDE_TAIL || (x + k < cols && c[k].ch == CELL_WIDE_TAIL))
            put_wide_safe(row, x, k);
        fill_ascii(c, text, k, cursor_.look);
        row.extent = std::max(row.extent, x + k);
        cursor_.x = x + k;
        last_printed_ = static_cast<unsigned char>(text[k - 1]);
        text += k;
        n -= static_cast<std::size_t>(k);
    }
}

// Writes one code point of any width. A combining mark changes the cell before the cursor and
// moves nothing; other characters take one or two cells and may leave a wrap pending.
void Screen::print(char32_t cp) {
    if (cp >= 0x80 && cp < 0xa0) {  // C1 controls have no place in UTF-8 text
        last_printed_ = 0;
        return;
    }
    // The character is replaced before its width is taken and before it is remembered, so REP
    // repeats the drawn form. For 'q' (0x71) the index is 18, which gives U+2500, a horizontal
    // line.
    if (graphics_ && cp >= 0x5f && cp <= 0x7e) cp = DEC_GRAPHICS[cp - 0x5f];
    int width = char_width(cp);
    const int cols = columns();
    if (width == 0) {
        // A combining mark joins the character before the cursor.
        int x = std::min(cursor_.x, cols) - 1;
        if (x < 0) return;
        Row& row = grid_.row(cursor_.y);
        // On the second half of a wide character the mark belongs to the first half, one column to
        // the left.
        if (row.cells[static_cast<std::size_t>(x)].ch == CELL_WIDE_TAIL && x > 0) --x;
        Cell& c = row.cells[static_cast<std::size_t>(x)];
        // A mark with no written character to join is discarded.
        if (c.ch == CELL_UNWRITTEN || c.ch == CELL_WIDE_TAIL) return;
        if (c.ch & CELL_CLUSTER) {
            auto& s = row.clusters[c.ch & ~CELL_CLUSTER];
            if (s.size() < MAX_CLUSTER) s.push_back(cp);
            return;
        }
        // Clusters overwritten by other text still take up space in the list. Compacting once it
        // is as long as the row keeps it bounded without doing the work for every mark.
        if (row.clusters.size() >= row.cells.size()) row.drop_stale_clusters();
        row.clusters.push_back(std::u32string{c.ch, cp});
        c.ch = CELL_CLUSTER | static_cast<char32_t>(row.clusters.size() - 1);
        return;
    }
    wrap_if_pending();
    if (width == 2 && cursor_.x == cols - 1) {
        // No room for both halves: wrap first, or stay on the last two columns.
        if (autowrap_) {
            cursor_.x = cols;
            wrap_if_pending();
        } else {
            cursor_.x = cols - 2;
        }
    }
    // Shifts the rest of the row before the cell is written; the shift uses the cursor column
    // settled just above.
    if (insert_) insert_characters(width);
    Row& row = grid_.row(cursor_.y);
    int x = cursor_.x;
    put_wide_safe(row, x, width);
    row.cells[static_cast<std::size_t>(x)] = Cell{cp, cursor_.look};
    if (width == 2) row.cells[static_cast<std::size_t>(x + 1)] = Cell{CELL_WIDE_TAIL, cursor_.look};
    row.extent = std::max(row.extent, x + width);
    cursor_.x = x + width;
    last_printed_ = cp;
}

void Screen::execute(unsigned char control) {
    // Any control between a character and REP cancels the repeat. The dispatch methods below clear
    // it for the same reason.
    last_printed_ = 0;
    switch (control) {
        case 0x07:
            bell();
            break;
        case 0x08:
            backspace();
            break;
        case 0x09:
            tab(1);
            break;
        case 0x0a:
        case 0x0b:
        case 0x0c:
            linefeed();
            break;
        case 0x0d:
            carriage_return();
            break;
        default:
            break;  // SO, SI and the rest have no effect here
    }
}

void Screen::esc_dispatch(char intermediate, char final) {
    last_printed_ = 0;
    if (intermediate == 0) {
        switch (final) {
            case '7':
                save_cursor();
                break;
            case '8':
                restore_cursor();
                break;
            case 'D':
                index();
                break;
            case 'E':
                carriage_return();
                index();
                break;
            case 'M':
                reverse_index();
                break;
            case 'H':
                set_tab_stop();
                break;
            case 'c':
                reset();
                break;
            default:
                break;
        }
    } else if (intermediate == '#' && final == '8') {
        alignment_display();
    } else if (intermediate == '(') {
        // ESC ( 0 turns line drawing on, and any other set chosen for G0 turns it off.
        graphics_ = final == '0';
    }
}

const CsiEntry* Screen::csi_entry(const CsiSeq& seq) const {
    // Sequences with an intermediate byte or another marker ('>', '<', '=') are
    // different functions that this screen does not have.
    if (seq.intermediate != 0) return nullptr;
    if (seq.marker != 0 && seq.marker != '?') return nullptr;
    auto f = static_cast<unsigned char>(seq.final);
    if (f >= csi_table_->size()) return nullptr;
    // The table is reached through a pointer that starts at the base table. A final byte without a
    // function in it is ignored.
    const CsiEntry& e = (*csi_table_)[f];
    if (!e.fn) return nullptr;
    if (seq.marker == '?' && e.ignore_private) return nullptr;
    return &e;
}

void Screen::csi_dispatch(const CsiSeq& seq) {
    // The handler runs before last_printed_ is cleared, because repeat_last() still needs to read
    // it.
    if (const CsiEntry* e = csi_entry(seq)) e->fn(*this, seq);
    // REP included: only a character right before it is repeated.
    last_printed_ = 0;
}

void Screen::osc_dispatch(std::string_view data) {
    last_printed_ = 0;
    auto semi = data.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view kind = data.substr(0, semi);
    // Only titles: every other request (clipboard, colours, links) is ignored.
    if (kind == "0" || kind == "2") set_title(data.substr(semi + 1));
}

// Line feeds leave the cursor on a column, as cursor-down does, so a wrap
// that was pending at the edge is cancelled rather than carried to the next row.
void Screen::index() {
    // The cursor scrolls the region only from its bottom margin. Below the region it moves down to
    // the last line and then stays there, leaving the region untouched.
    cursor_.x = std::min(cursor_.x, columns() - 1);
    Margins m = effective_margins();
    if (cursor_.y == m.bottom) {
        grid_.scroll_up(m.top, m.bottom, 1);
    } else if (cursor_.y < lines() - 1) {
        ++cursor_.y;
    }
}

void Screen::linefeed() {
    index();
    if (newline_mode_) cursor_.x = 0;
}

void Screen::reverse_index() {
    cursor_.x = std::min(cursor_.x, columns() - 1);
    Margins m = effective_margins();
    if (cursor_.y == m.top) {
        grid_.scroll_down(m.top, m.bottom, 1);
    } else if (cursor_.y > 0) {
        --cursor_.y;
    }
}

void Screen::backspace() {
    cursor_.x = std::max(0, std::min(cursor_.x, columns() - 1) - 1);
}

// Moves n stops to the right, or to the last column when no stops are left. From column 3 with the
// default stops, n = 2 goes to 8 and then 16.
void Screen::tab(int n) {
    const int from = std::min(cursor_.x, columns() - 1);
    int x = from;
    for (; n > 0; --n) {
        int next = x + 1;
        while (next < columns() && !tab_stops_[static_cast<std::size_t>(next)])
            ++next;
        x = std::min(next, columns() - 1);
    }
    // A tab that cannot move (at the last column) leaves a pending wrap pending.
    if (x != from) cursor_.x = x;
}

void Screen::back_tab(int n) {
    int x = std::min(cursor_.x, columns() - 1);
    for (; n > 0 && x > 0; --n) {
        --x;
        while (x > 0 && !tab_stops_[static_cast<std::size_t>(x)])
            --x;
    }
    cursor_.x = x;
}

void Screen::set_tab_stop() {
    int x = std::min(cursor_.x, columns() - 1);
    tab_stops_[static_cast<std::size_t>(x)] = true;
}

void Screen::clear_tab_stop(int how) {
    if (how == 0) {
        tab_stops_[static_cast<std::size_t>(std::min(cursor_.x, columns() - 1))] = false;
    } else if (how == 3) {
        std::fill(tab_stops_.begin(), tab_stops_.end(), false);
    }
}

// Stops at the top margin when the cursor starts at or below it, otherwise at the first line.
// cursor_down() treats the bottom margin the same way, and neither scrolls.
void Screen::cursor_up(int n) {
    Margins m = effective_margins();
    int top = cursor_.y >= m.top ? m.top : 0;
    cursor_.y = std::max(top, cursor_.y - n);
    cursor_.x = std::min(cursor_.x, columns() - 1);
}

void Screen::cursor_down(int n) {
    Margins m = effective_margins();
    int bottom = cursor_.y <= m.bottom ? m.bottom : lines() - 1;
    cursor_.y = std::min(bottom, cursor_.y + n);
    cursor_.x = std::min(cursor_.x, columns() - 1);
}

void Screen::cursor_forward(int n) {
    cursor_.x = std::min(columns() - 1, std::min(cursor_.x, columns() - 1) + n);
}

void Screen::cursor_back(int n) {
    cursor_.x = std::max(0, std::min(cursor_.x, columns() - 1) - n);
}

void Screen::cursor_to_column(int column) {
    cursor_.x = std::clamp(column - 1, 0, columns() - 1);
}

void Screen::cursor_to_line(int line) {
    Margins m = effective_margins();
    int y = line - 1;
    if (origin_) {
        y = std::clamp(y + m.top, m.top, m.bottom);
    } else {
        y = std::clamp(y, 0, lines() - 1);
    }
    cursor_.y = y;
    cursor_.x = std::min(cursor_.x, columns() - 1);
}

void Screen::cursor_position(int line, int column) {
    cursor_to_line(line);
    cursor_to_column(column);
}

// Erases from the cursor on (0), up to and including the cursor (1) or the whole line (2); other
// values do nothing. The cursor stays put, so a pending wrap survives. While one is pending, 0
// finds no column left and erases nothing.
void Screen::erase_in_line(int how) {
    Row& row = grid_.row(cursor_.y);
    int x = cursor_.x;
    if (how == 0) {
        erase_cells(row, x, columns());
    } else if (how == 1) {
        erase_cells(row, 0, x + 1);
    } else if (how == 2) {
        erase_cells(row, 0, columns());
    }
}

void Screen::erase_in_display(int how) {
    if (how == 0) {
        erase_in_line(0);
        for (int y = cursor_.y + 1; y < lines(); ++y)
            erase_cells(grid_.row(y), 0, columns());
    } else if (how == 1) {
        for (int y = 0; y < cursor_.y; ++y)
            erase_cells(grid_.row(y), 0, columns());
        erase_in_line(1);
    } else if (how == 2) {
        for (int y = 0; y < lines(); ++y)
            erase_cells(grid_.row(y), 0, columns());
    }
    // 3 erases saved lines elsewhere; here only the user clears the scrollback.
}

// ECH, ICH and DCH work from the last column when a wrap is pending, and end it.
void Screen::erase_characters(int n) {
    int x = std::min(cursor_.x, columns() - 1);
    cursor_.x = x;
    erase_cells(grid_.row(cursor_.y), x, x + n);
}

void Screen::insert_characters(int n) {
    const int cols = columns();
    int x = std::min(cursor_.x, cols - 1);
    cursor_.x = x;
    n = std::min(n, cols - x);
    Row& row = grid_.row(cursor_.y);
    // A width of 0 splits a wide character lying across the insertion point: both halves become
    // spaces, as they are about to be moved apart.
    put_wide_safe(row, x, 0);
    // A wide character whose second half is pushed out goes whole.
    const bool cut =
        n < cols - x && row.cells[static_cast<std::size_t>(cols - n)].ch == CELL_WIDE_TAIL;
    auto begin = row.cells.begin();
    // Copied from the right end backwards, since source and target overlap. The last n cells of
    // the row are lost.
    std::move_backward(begin + x, begin + (cols - n), begin + cols);
    Cell b = blank();
    std::fill(begin + x, begin + x + n, b);
    if (cut) row.cells[static_cast<std::size_t>(cols - 1)].ch = SPACE;
    // The written part moves right with its cells, up to the row's end. When it ended before the
    // cursor, only a coloured blank extends it.
    if (row.extent > x) row.extent = std::min(cols, row.extent + n);
    if (b.ch != CELL_UNWRITTEN) row.extent = std::max(row.extent, x + n);
}

void Screen::delete_characters(int n) {
    const int cols = columns();
    int x = std::min(cursor_.x, cols - 1);
    cursor_.x = x;
    n = std::min(n, cols - x);
    Row& row = grid_.row(cursor_.y);
    put_wide_safe(row, x, n);
    auto begin = row.cells.begin();
    // Closes the gap from left to right; the n cells freed at the end are filled with blanks.
    std::move(begin + x + n, begin + cols, begin + x);
    Cell b = blank();
    std::fill(begin + (cols - n), begin + cols, b);
    if (b.ch != CELL_UNWRITTEN) {
        row.extent = cols;
    } else if (row.extent > x) {
        row.extent = std::max(x, row.extent - n);
    }
}

// Scrolls down just the part of the region from the cursor's line on, so lines pushed past the
// bottom margin are lost. Outside the region it does nothing and the cursor column stays.
// delete_lines() scrolls the same part up.
void Screen::insert_lines(int n) {
    Margins m = effective_margins();
    if (cursor_.y < m.top || cursor_.y > m.bottom) return;
    grid_.scroll_down(cursor_.y, m.bottom, n);
    cursor_.x = 0;
}

void Screen::delete_lines(int n) {
    Margins m = effective_margins();
    if (cursor_.y < m.top || cursor_.y > m.bottom) return;
    grid_.scroll_up(cursor_.y, m.bottom, n);
    cursor_.x = 0;
}

void Screen::scroll_up(int n) {
    Margins m = effective_margins();
    grid_.scroll_up(m.top, m.bottom, n);
}

void Screen::scroll_down(int n) {
    Margins m = effective_margins();
    grid_.scroll_down(m.top, m.bottom, n);
}

// Prints cp n times. Plain ASCII goes to print_ascii() in pieces of at most one row, from a single
// buffer of that size.
void Screen::put_repeated(char32_t cp, int n) {
    if (n <= 0) return;
    if (cp < 0x80 && !graphics_ && !insert_) {
        const int cols = columns();
        const std::string run(static_cast<std::size_t>(std::min(n, cols)), static_cast<char>(cp));
        while (n > 0) {
            const int k = std::min(n, cols);
            print_ascii(run.data(), static_cast<std::size_t>(k));
            n -= k;
        }
        return;
    }
    for (int i = 0; i < n; ++i)
        print(cp);
}

// REP draws what printing the character n times draws, scrolling included,
// at a cost bounded by the screen whatever n is: once a whole line no longer
// changes the grid, the lines left change only what scrolls out at the top.
void Screen::repeat_last(int n) {
    if (last_printed_ == 0 || n <= 0) return;
    const char32_t cp = last_printed_;
    const int width = std::max(1, char_width(cp));
    const int cols = columns();
    // Whole characters that still fit on this row. It is 0 when a wrap is pending.
    const int first = (cols - std::min(cursor_.x, cols)) / width;  // before the next wrap
    const int per_line = cols / width;                             // after a wrap
    if (!autowrap_ || per_line == 0) {
        // Past the row's end every one lands on the same last cells.
        put_repeated(cp, std::min(n, first + 2));
        return;
    }
    const int head = std::min(n, first);
    put_repeated(cp, head);
    n -= head;
    if (n == 0) return;
    // Whole lines (a wrap and per_line characters each), then the rest.
    int whole = (n - 1) / per_line;
    // Using n - 1 keeps rest between 1 and per_line, so the last line is always printed and leaves
    // the cursor right. At column 70 of 80 with n = 200, head is 10, whole is 189 / 80 = 2 and
    // rest is 30.
    const int rest = n - whole * per_line;
    const Margins m = effective_margins();
    const int height = m.bottom - m.top + 1;
    int scrolled = 0;
    std::vector<Cell> before;
    while (whole > 0) {
        if (cursor_.y == m.bottom) {
            // Starts with a wrap still due from the line before, so from the bottom margin it
            // scrolls the region by one and fills the new bottom row.
            put_repeated(cp, per_line);
            --whole;
            // After as many lines as the region holds, every row is one of them.
            if ((++scrolled == 1 || scrolled >= height) && grid_.rows_alike(m.top, m.bottom)) {
                // The region looks the same after each further line, so the lines left are handed
                // over as a number instead of being printed.
                repeat_scrolled(whole);
                whole = 0;
            }
        } else if (cursor_.y == lines() - 1) {
            // Below the region the wraps stay on the last row, writing it over.
            const Row& row = grid_.row(cursor_.y);
            // Copied before printing, because the comparison needs the row's old contents. If the
            // line came out the same, writing it again would change nothing and the remaining
            // whole lines are skipped.
            before = row.cells;
            const int extent = row.extent;
            put_repeated(cp, per_line);
            --whole;
            if (row.extent == extent &&
                std::memcmp(row.cells.data(), before.data(), before.size() * sizeof(Cell)) == 0)
                whole = 0;
        } else {
            put_repeated(cp, per_line);
            --whole;
        }
    }
    put_repeated(cp, rest);
}

namespace {

// An extended colour at params[i] (38 or 48); returns the parameters used after it.
int extended_colour(const CsiSeq& q, int i, uint32_t& out) {
    // The colon form keeps the colour's parts as sub-parameters, while the semicolon form uses
    // ordinary parameters. They are told apart here because the number to skip differs.
    bool colon = q.is_sub(i + 1);
    int kind = q.get(i + 1, -1);
    if (kind == 5) {
        int n = q.get(i + 2, -1);
        // An index that is missing or above 255 leaves the colour as it was, but its parameter is
        // still used up.
        if (n >= 0 && n <= 255) out = COLOUR_RGB | palette_rgb(n);
        return 2;
    }
    if (kind == 2) {
        int first = i + 2;
        // 38:2:space:r:g:b carries a colour-space id before the components.
        if (colon) {
            int subs = 0;
            while (q.is_sub(i + 2 + subs))
                ++subs;
            if (subs >= 4) first = i + 3;
            // Counts the kind and every sub-parameter after it. 38:2:r:g:b gives subs = 3 and uses
            // 4; with a colour-space id, subs is 4 and 5 are used.
            int used = 1 + subs;
            int r = q.get(first, 0), g = q.get(first + 1, 0), b = q.get(first + 2, 0);
            if (subs >= 3)
                out = COLOUR_RGB | static_cast<uint32_t>(std::min(r, 255) << 16 |
                                                         std::min(g, 255) << 8 | std::min(b, 255));
            return used;
        }
        if (first + 2 < q.count) {
            int r = q.get(first, 0), g = q.get(first + 1, 0), b = q.get(first + 2, 0);
            out = COLOUR_RGB | static_cast<uint32_t>(std::min(r, 255) << 16 |
                                                     std::min(g, 255) << 8 | std::min(b, 255));
        }
        // Covers the kind and three components, even when some are missing, so that a shortened
        // colour is not read as other codes. In 38;2;255;128;0;1 the caller goes on at the final
        // 1, which is bold.
        return 4;
    }
    return kind < 0 ? 0 : 1;
}

}  // namespace

// Applies the codes from left to right to the cursor's look, which later text and erased cells
// take on. An empty list and an empty parameter both count as 0 and reset the look.
void Screen::select_graphic_rendition(const CsiSeq& q) {
    Look& look = cursor_.look;
    if (q.count == 0) {
        look = Look{};
        return;
    }
    auto set_flag = [&](uint32_t flag, bool on) {
        look.bg_flags = on ? (look.bg_flags | flag) : (look.bg_flags & ~flag);
    };
    // The background shares its word with the flags, so only the colour bits are replaced.
    // Assigning the whole word would turn off bold, underline and the rest.
    auto set_bg = [&](uint32_t colour) { look.bg_flags = (look.bg_flags & ~COLOUR_MASK) | colour; };
    for (int i = 0; i < q.count; ++i) {
        if (q.is_sub(i)) continue;  // sub-parameters of a code not handled below
        int p = q.get(i, 0);
        if (p == 0) {
            look = Look{};
        } else if (p == 1) {
            set_flag(LOOK_BOLD, true);
        } else if (p == 3) {
            set_flag(LOOK_ITALICS, true);
        } else if (p == 4) {
            // 4 alone and forms such as 4:3 turn underline on; 4:0 turns it off. The sub-parameter
            // itself is skipped on the next round.
            set_flag(LOOK_UNDERSCORE, !(q.is_sub(i + 1) && q.get(i + 1, 1) == 0));
        } else if (p == 7) {
            set_flag(LOOK_REVERSE, true);
        } else if (p == 9) {
            set_flag(LOOK_STRIKETHROUGH, true);
        } else if (p == 21) {
            set_flag(LOOK_UNDERSCORE, true);
        } else if (p == 22) {
            set_flag(LOOK_BOLD, false);
        } else if (p == 23) {
            set_flag(LOOK_ITALICS, false);
        } else if (p == 24) {
            set_flag(LOOK_UNDERSCORE, false);
        } else if (p == 27) {
            set_flag(LOOK_REVERSE, false);
        } else if (p == 29) {
            set_flag(LOOK_STRIKETHROUGH, false);
        } else if (p >= 30 && p <= 37) {
            look.fg = COLOUR_NAMED | static_cast<uint32_t>(p - 30);
        } else if (p == 38) {
            uint32_t c = look.fg;
            // Adds the parameters the colour used; the loop's own increment then steps past the
            // 38. c starts as the present colour, so a malformed request changes nothing.
            i += extended_colour(q, i, c);
            look.fg = c;
        } else if (p == 39) {
            look.fg = COLOUR_DEFAULT;
        } else if (p >= 40 && p <= 47) {
            set_bg(COLOUR_NAMED | static_cast<uint32_t>(p - 40));
        } else if (p == 48) {
            uint32_t c = look.bg();
            i += extended_colour(q, i, c);
            set_bg(c);
        } else if (p == 49) {
            set_bg(COLOUR_DEFAULT);
        } else if (p >= 90 && p <= 97) {
            // Bright colours are names 8 to 15: code 92 gives 92 - 90 + 8 = 10.
            look.fg = COLOUR_NAMED | static_cast<uint32_t>(p - 90 + 8);
        } else if (p >= 100 && p <= 107) {
            set_bg(COLOUR_NAMED | static_cast<uint32_t>(p - 100 + 8));
        }
    }
}

// Takes lines counted from 1, where 0 stands for the first or last line. A region of fewer than
// two lines is refused, leaving margins and cursor alone. On 24 lines, 5 and 20 are stored as rows
// 4 to 19. The cursor then goes home, which under origin mode is the top margin.
void Screen::set_margins(int top, int bottom) {
    int t = top <= 0 ? 1 : top;
    int b = bottom <= 0 || bottom > lines() ? lines() : bottom;
    if (t >= b) return;
    margins_ = Margins{t - 1, b - 1};
    cursor_position(1, 1);
}

void Screen::save_cursor() {
    saved_ = SavedCursor{cursor_.x, cursor_.y, cursor_.look, origin_, autowrap_, graphics_};
}

// Works without an earlier save by using the defaults, and keeps the saved state, so it can be
// restored again. The position is clamped, because the screen may have shrunk since; that also
// drops a wrap that was pending when it was saved.
void Screen::restore_cursor() {
    SavedCursor s = saved_.value_or(SavedCursor{});
    cursor_.x = s.x;
    cursor_.y = s.y;
    cursor_.look = s.look;
    origin_ = s.origin;
    // The restored flags are written back to the mode bits too, or mode() would report a state
    // that printing no longer follows.
    set_mode_bit(6, true, origin_);
    autowrap_ = s.autowrap;
    set_mode_bit(7, true, autowrap_);
    graphics_ = s.graphics;
    cursor_.x = std::clamp(cursor_.x, 0, columns() - 1);
    cursor_.y = std::clamp(cursor_.y, 0, lines() - 1);
}

void Screen::report_device_status(int what) {
    if (what == 5) {
        respond("\x1b[0n");
    } else if (what == 6) {
        char buf[32];
        // A pending wrap is reported as the last column. Positions are sent counted from 1, so the
        // top left corner is answered with 1;1.
        int x = std::min(cursor_.x, columns() - 1);
        // Under origin mode rows count from the top margin, as positioning does.
        int y = origin_ ? cursor_.y - effective_margins().top : cursor_.y;
        int n = std::snprintf(buf, sizeof buf, "\x1b[%d;%dR", y + 1, x + 1);
        respond(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

void Screen::report_device_attributes(int what) {
    if (what == 0) respond("\x1b[?6c");  // a VT102
}

void Screen::alignment_display() {
    margins_.reset();
    for (int y = 0; y < lines(); ++y) {
        Row& row = grid_.row(y);
        row.clusters.clear();
        std::fill(row.cells.begin(), row.cells.end(), Cell{U'E', Look{}});
        row.extent = columns();
    }
    cursor_.x = 0;
    cursor_.y = 0;
}

// Every mode in range has its bit recorded, including those this class does not act on, so that
// mode() can report them. The modes that printing and moving depend on are also copied to flags.
// Changing origin mode sends the cursor home, since its coordinates now count from another row.
void Screen::apply_mode(int number, bool is_private, bool on) {
    set_mode_bit(number, is_private, on);
    if (is_private) {
        switch (number) {
            case 6:
                origin_ = on;
                cursor_position(1, 1);
                break;
            case 7:
                autowrap_ = on;
                break;
            case 25:
                cursor_.hidden = !on;
                break;
            default:
                break;
        }
    } else if (number == 4) {
        insert_ = on;
    } else if (number == 20) {
        newline_mode_ = on;
    }
}

void Screen::set_modes(const CsiSeq& seq) {
    // One sequence may carry several modes. They are applied in the order sent, and empty
    // parameters are skipped.
    for (int i = 0; i < seq.count; ++i)
        if (seq.params[i] >= 0) apply_mode(seq.params[i], seq.marker == '?', true);
}

void Screen::reset_modes(const CsiSeq& seq) {
    for (int i = 0; i < seq.count; ++i)
        if (seq.params[i] >= 0) apply_mode(seq.params[i], seq.marker == '?', false);
}

// --- the table of control sequences ---

const CsiTable& base_csi_table() {
    // Built on the first call and shared by every screen that uses it. The handlers hold no state
    // and get their screen as an argument.
    static const CsiTable table = [] {
        CsiTable t{};
        auto add = [&t](char final, CsiFn fn, bool accepts_private = false) {
            // Indexed by the final byte itself; bytes not added below keep an entry without a
            // function, which csi_entry() rejects.
            t[static_cast<unsigned char>(final)] = CsiEntry{fn, accepts_private, false};
        };
        // amount() turns a missing or zero count into 1. Selectors such as those of J, K, g and n
        // use get() with 0, because 0 is a choice of its own there.
        add('@', [](Screen& s, const CsiSeq& q) { s.insert_characters(q.amount(0)); });
        add('A', [](Screen& s, const CsiSeq& q) { s.cursor_up(q.amount(0)); });
        add('B', [](Screen& s, const CsiSeq& q) { s.cursor_down(q.amount(0)); });
        add('C', [](Screen& s, const CsiSeq& q) { s.cursor_forward(q.amount(0)); });
        add('D', [](Screen& s, const CsiSeq& q) { s.cursor_back(q.amount(0)); });
        add('E', [](Screen& s, const CsiSeq& q) {
            s.cursor_down(q.amount(0));
            s.carriage_return();
        });
        add('F', [](Screen& s, const CsiSeq& q) {
            s.cursor_up(q.amount(0));
            s.carriage_return();
        });
        add('G', [](Screen& s, const CsiSeq& q) { s.cursor_to_column(q.amount(0)); });
        add('H', [](Screen& s, const CsiSeq& q) { s.cursor_position(q.amount(0), q.amount(1)); });
        add('I', [](Screen& s, const CsiSeq& q) { s.tab(q.amount(0)); });
        add('J', [](Screen& s, const CsiSeq& q) { s.erase_in_display(q.get(0, 0)); });
        add('K', [](Screen& s, const CsiSeq& q) { s.erase_in_line(q.get(0, 0)); });
        add('L', [](Screen& s, const CsiSeq& q) { s.insert_lines(q.amount(0)); });
        add('M', [](Screen& s, const CsiSeq& q) { s.delete_lines(q.amount(0)); });
        add('P', [](Screen& s, const CsiSeq& q) { s.delete_characters(q.amount(0)); });
        add('S', [](Screen& s, const CsiSeq& q) { s.scroll_up(q.amount(0)); });
        add('T', [](Screen& s, const CsiSeq& q) { s.scroll_down(q.amount(0)); });
        add('X', [](Screen& s, const CsiSeq& q) { s.erase_characters(q.amount(0)); });
        add('Z', [](Screen& s, const CsiSeq& q) { s.back_tab(q.amount(0)); });
        add('`', [](Screen& s, const CsiSeq& q) { s.cursor_to_column(q.amount(0)); });
        add('a', [](Screen& s, const CsiSeq& q) { s.cursor_forward(q.amount(0)); });
        add('b', [](Screen& s, const CsiSeq& q) { s.repeat_last(q.amount(0)); });
        add('c', [](Screen& s, const CsiSeq& q) { s.report_device_attributes(q.get(0, 0)); });
        add('d', [](Screen& s, const CsiSeq& q) { s.cursor_to_line(q.amount(0)); });
        add('e', [](Screen& s, const CsiSeq& q) { s.cursor_down(q.amount(0)); });
        add('f', [](Screen& s, const CsiSeq& q) { s.cursor_position(q.amount(0), q.amount(1)); });
        add('g', [](Screen& s, const CsiSeq& q) { s.clear_tab_stop(q.get(0, 0)); });
        add(
            'h', [](Screen& s, const CsiSeq& q) { s.set_modes(q); }, true);
        add(
            'l', [](Screen& s, const CsiSeq& q) { s.reset_modes(q); }, true);
        add('m', [](Screen& s, const CsiSeq& q) { s.select_graphic_rendition(q); });
        add('n', [](Screen& s, const CsiSeq& q) { s.report_device_status(q.get(0, 0)); });
        // Zeros are passed on as they are, since set_margins() reads them as the edges of the
        // screen.
        add('r', [](Screen& s, const CsiSeq& q) { s.set_margins(q.get(0, 0), q.get(1, 0)); });
        add('s', [](Screen& s, const CsiSeq&) { s.save_cursor(); });
        add('u', [](Screen& s, const CsiSeq&) { s.restore_cursor(); });
        return t;
    }();
    return table;
}

}  // namespace tv::vt
