#pragma once

// The screen half of the terminal emulator: a grid of cells with a cursor,
// scroll margins, modes, tab stops and a title, driven by the parser. Handlers
// that the screen model builds on (index, resize, modes, title, bell, full reset
// and answers to queries) are virtual.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal/vt_parser.h"

namespace tv::vt {

// Colours: kind in bits 24-25, value below (a palette index or 0xRRGGBB).
inline constexpr uint32_t COLOUR_DEFAULT = 0;
inline constexpr uint32_t COLOUR_NAMED = 1u << 24;  // the sixteen basic colours, 0-15
inline constexpr uint32_t COLOUR_RGB = 2u << 24;    // 256-colour and true-colour forms
inline constexpr uint32_t COLOUR_MASK = 0x03ffffffu;

inline constexpr uint32_t LOOK_BOLD = 1u << 26;
inline constexpr uint32_t LOOK_ITALICS = 1u << 27;
inline constexpr uint32_t LOOK_UNDERSCORE = 1u << 28;
inline constexpr uint32_t LOOK_STRIKETHROUGH = 1u << 29;
inline constexpr uint32_t LOOK_REVERSE = 1u << 30;

// The look of a cell, packed: foreground, then background with the flags above.
struct Look {
    uint32_t fg = COLOUR_DEFAULT;
    uint32_t bg_flags = COLOUR_DEFAULT;

    uint32_t bg() const { return bg_flags & COLOUR_MASK; }
    bool has(uint32_t flag) const { return (bg_flags & flag) != 0; }
    uint64_t key() const { return (uint64_t{fg} << 32) | bg_flags; }
    bool operator==(const Look&) const = default;
};

// Cell contents besides a code point.
inline constexpr char32_t CELL_UNWRITTEN = 0;          // reads as a default blank
inline constexpr char32_t CELL_WIDE_TAIL = 0x110000;   // second half of a double-width character
inline constexpr char32_t CELL_CLUSTER = 0x80000000u;  // | index into Row::clusters

struct Cell {
    char32_t ch = CELL_UNWRITTEN;
    Look look;
};

struct Row {
    std::vector<Cell> cells;  // one per column
    // Characters with combining marks; cells point here by index.
    std::vector<std::u32string> clusters;
    int extent = 0;      // 1 + the highest column that may be written
    uint64_t stamp = 0;  // the grid's clock when the row was last handed out for writing

    // The text of a cell as code points; empty for the second half of a wide one.
    std::u32string_view text(int x) const;
    void clear();
    void drop_stale_clusters();
};

// A screen-sized set of rows. Rows are reached through an order table, so
// scrolling moves indices rather than cells.
class Grid {
  public:
    Grid(int columns, int lines);

    int columns() const { return columns_; }
    int lines() const { return lines_; }
    Row& row(int y) {
        Row& r = rows_[order_[y]];
        r.stamp = ++clock_;
        return r;
    }
    const Row& row(int y) const { return rows_[order_[y]]; }
    // Whether rows top..bottom all hold the cells of row bottom. Rows found so
    // are not compared again until they are written.
    bool rows_alike(int top, int bottom);

    // Rows top..bottom move up (or down) by n; the rows that come in are empty.
    void scroll_up(int top, int bottom, int n);
    void scroll_down(int top, int bottom, int n);
    // Fewer lines drop `bottom` rows from the bottom, then rows from the top;
    // fewer columns cut the cells beyond.
    void resize(int columns, int lines, int bottom = 0);
    void clear();

  private:
    int columns_;
    int lines_;
    std::vector<Row> rows_;
    std::vector<int> order_;
    uint64_t clock_ = 0;
    std::vector<Cell> like_;  // what rows_alike last compared against
    int like_extent_ = 0;
    std::vector<uint64_t> alike_at_;  // per row: the clock when found to hold like_, or 0
};

struct Cursor {
    int x = 0;  // equals the column count after the last column was written
    int y = 0;
    bool hidden = false;
    Look look;  // what newly printed characters get
};

struct Margins {
    int top = 0;
    int bottom = 0;
};

class Screen;
using CsiFn = void (*)(Screen&, const CsiSeq&);

// One entry of the table from final characters of control sequences to handlers.
struct CsiEntry {
    CsiFn fn = nullptr;
    bool accepts_private = false;  // the handler has a form with the marker "?"
    bool ignore_private = false;   // set by a layer: do nothing when "?" was sent
};
using CsiTable = std::array<CsiEntry, 128>;

// The screen's own table; a layer may copy it, change entries and install it.
const CsiTable& base_csi_table();

// Columns a code point takes: 0 for combining characters, 2 for East Asian wide
// and fullwidth ones, else 1.
int char_width(char32_t cp);

// The colour of the 256-colour palette entry as 0xRRGGBB.
uint32_t palette_rgb(int index);

inline constexpr int MODE_COUNT = CsiSeq::MAX_VALUE + 1;

class Screen : public Handler {
  public:
    Screen(int columns, int lines);
    ~Screen() override = default;

    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int columns() const { return grid_.columns(); }
    int lines() const { return grid_.lines(); }
    const Grid& grid() const { return grid_; }
    const Row& row(int y) const { return grid_.row(y); }
    const Cursor& cursor() const { return cursor_; }
    // The set margins, or none for the whole screen.
    const std::optional<Margins>& margins() const { return margins_; }
    Margins effective_margins() const;
    bool mode(int number, bool is_private) const;
    const std::string& title() const { return title_; }

    void set_csi_table(const CsiTable* table) { csi_table_ = table; }

    // Parser input.
    void print_ascii(const char* text, std::size_t n) override;
    void print(char32_t cp) override;
    void execute(unsigned char control) override;
    void esc_dispatch(char intermediate, char final) override;
    void csi_dispatch(const CsiSeq& seq) override;
    void osc_dispatch(std::string_view data) override;
    void dropped() override { last_printed_ = 0; }

    // Handlers a layer overrides.
    virtual void index();
    virtual void resize(int columns, int lines);
    // Of the rows a shrink to `lines` removes, how many come off the bottom:
    // blank rows below the cursor hold nothing, the rest leave at the top.
    int blank_rows_to_drop(int lines) const;
    virtual void set_modes(const CsiSeq& seq);
    virtual void reset_modes(const CsiSeq& seq);
    virtual void set_title(std::string_view title) { title_ = std::string(title); }
    virtual void bell() {}
    virtual void reset();
    // Answers to terminal queries; dropped unless a layer passes them on.
    virtual void respond(std::string_view) {}
    // A repeat's n further lines at the region's bottom, each of which would
    // scroll the region and bring back the same row: the grid stays as it is,
    // and a layer that keeps what leaves the top takes n copies of the top row.
    virtual void repeat_scrolled(int) {}

    // Operations behind the control sequences.
    void linefeed();
    void carriage_return() { cursor_.x = 0; }
    void backspace();
    void reverse_index();
    void tab(int n);
    void back_tab(int n);
    void set_tab_stop();
    void clear_tab_stop(int how);
    void cursor_up(int n);
    void cursor_down(int n);
    void cursor_forward(int n);
    void cursor_back(int n);
    void cursor_position(int line, int column);  // 1-based, origin mode applied
    void cursor_to_column(int column);           // 1-based
    void cursor_to_line(int line);               // 1-based, origin mode applied
    void erase_in_display(int how);
    void erase_in_line(int how);
    void erase_characters(int n);
    void insert_characters(int n);
    void delete_characters(int n);
    void insert_lines(int n);
    void delete_lines(int n);
    void scroll_up(int n);
    void scroll_down(int n);
    void repeat_last(int n);
    void select_graphic_rendition(const CsiSeq& seq);
    void set_margins(int top, int bottom);  // 1-based; 0 means the screen's edge
    void save_cursor();
    void restore_cursor();
    void report_device_status(int what);
    void report_device_attributes(int what);
    void alignment_display();

  protected:
    struct SavedCursor {
        int x = 0;
        int y = 0;
        Look look;
        bool origin = false;
        bool autowrap = true;
        bool graphics = false;
    };

    void set_mode_bit(int number, bool is_private, bool on);
    void apply_mode(int number, bool is_private, bool on);
    // The cell an erase leaves: the current background, nothing else.
    Cell blank() const;
    void erase_cells(Row& row, int from, int to);  // [from, to)
    void put_wide_safe(Row& row, int x, int n);    // splits wide pairs at the edges of [x, x+n)
    const CsiEntry* csi_entry(const CsiSeq& seq) const;
    void wrap_if_pending();
    void clamp_cursor();
    void put_repeated(char32_t cp, int n);  // prints cp n times

    Grid grid_;
    Cursor cursor_;
    std::optional<Margins> margins_;
    std::vector<uint64_t> private_modes_;
    std::vector<uint64_t> ansi_modes_;
    bool autowrap_ = true;
    bool origin_ = false;
    bool insert_ = false;
    bool newline_mode_ = false;
    bool graphics_ = false;  // G0 is the DEC line-drawing set
    std::vector<bool> tab_stops_;
    std::optional<SavedCursor> saved_;
    char32_t last_printed_ = 0;  // what REP repeats; 0 unless a character was the last input
    std::string title_;
    const CsiTable* csi_table_;
};

}  // namespace tv::vt
