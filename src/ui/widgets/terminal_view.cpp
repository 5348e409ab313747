/*
 * Shows the grid of a terminal emulator and turns keys, mouse and pastes into bytes for the
 * program in it. Output enters through feed(), which updates the emulator and schedules a paint;
 * input leaves through send(), which emits data_ready unless the view is read-only. View rows
 * count from the top of the widget, while absolute rows run from 0 to total_rows() - 1 and hold
 * the selection, so it stays on its text when the view scrolls; offset_ tells how many rows the
 * view is scrolled back. The grid is derived from the cell size, so build_faces() has to run
 * before layout_grid().
 */
#include "ui/widgets/terminal_view.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/i18n.h"
#include "core/terminal/vt_screen.h"
#include "theme/theme.h"
#include "ui/widgets/terminal_input.h"

namespace tv {
namespace {

// Decides what a double click takes as one word. The extra characters keep paths, addresses and
// options whole; letters outside ASCII end a word.
bool is_word_char(char32_t c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    static constexpr char32_t extra[] = U"_-./~:@%+=,";
    // The "- 1" leaves out the literal's terminating NUL, which would otherwise count as a word
    // character.
    return std::find(std::begin(extra), std::end(extra) - 1, c) != std::end(extra) - 1;
}

// One character cell group of a row text: a code point and the zero-width
// marks after it.
struct Cluster {
    qsizetype start = 0;  // UTF-16 index
    qsizetype end = 0;
    int col = 0;  // first cell
    int width = 0;
};

// Splits a text into clusters and gives each the column that follows from the widths before it:
// "a", a wide character and "b" get columns 0, 1 and 3. Columns count from the start of the text,
// so callers add the column of a run themselves.
std::vector<Cluster> clusters_of(const QString& text) {
    std::vector<Cluster> out;
    int col = 0;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        char32_t cp = text[i].unicode();
        qsizetype len = 1;
        // A surrogate without its partner is taken as a single unit, so the loop moves on over
        // broken text as well.
        if (QChar::isHighSurrogate(cp) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(static_cast<char16_t>(cp), text[i + 1].unicode());
            len = 2;
        }
        const int w = vt::char_width(cp);
        // A zero-width mark joins the cluster before it. At the start of the text there is none,
        // so it forms a cluster of width 0, which is why users of the width take at least 1.
        if (w == 0 && !out.empty()) {
            out.back().end = i + len;
        } else {
            out.push_back({i, i + len, col, w});
            col += w;
        }
        i += len;
    }
    return out;
}

// The text index where a selection starting at `cell` begins: the first
// cluster that reaches past the cell.
qsizetype index_from_cell(const std::vector<Cluster>& cs, qsizetype size, int cell) {
    for (const Cluster& c : cs) {
        // For a wide character on cells 3 and 4, a selection starting at cell 4 still gets its
        // start index, since 3 + 2 > 4: the character is taken whole.
        if (c.col + std::max(c.width, 1) > cell) return c.start;
    }
    return size;
}

// The text index where a selection ending before `cell` stops.
qsizetype index_to_cell(const std::vector<Cluster>& cs, qsizetype size, int cell) {
    for (const Cluster& c : cs) {
        // For the same wide character, a selection ending before cell 4 stops at the next cluster,
        // in column 5, so this end also rounds outwards.
        if (c.col >= cell) return c.start;
    }
    return size;
}

// Drops the blanks after the last visible character of a copied line and keeps its indentation.
QString trim_right(QString s) {
    qsizetype n = s.size();
    while (n > 0 && s[n - 1].isSpace())
        --n;
    s.truncate(n);
    return s;
}

// Rounds down, not towards zero: with cells of 10 pixels, -3 gives -1, so a point in the padding
// is told apart from one in cell 0.
int floor_div(qreal v, int d) {
    return static_cast<int>(std::floor(v / d));
}

}  // namespace

TerminalView::TerminalView(int font_size, QWidget* parent) : QWidget(parent) {
    // Bytes the emulator itself wants to send take the same way as typed keys, so a read-only view
    // holds them back too.
    emulator_ = std::make_unique<TerminalEmulator>(80, 24, DEFAULT_SCROLLBACK,
                                                   [this](const QByteArray& b) { send(b); });
    // Qt no longer clears the background, so paintEvent has to fill the whole area it is asked
    // for, padding included.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::IBeamCursor);
    setContextMenuPolicy(Qt::CustomContextMenu);
    build_faces(std::clamp(font_size, MIN_FONT, MAX_FONT));

    blink_timer_.setInterval(BLINK_MS);
    connect(&blink_timer_, &QTimer::timeout, this, &TerminalView::blink);
    drag_timer_.setInterval(DRAG_SCROLL_MS);
    connect(&drag_timer_, &QTimer::timeout, this, &TerminalView::drag_scroll_step);
    repaint_timer_.setSingleShot(true);
    repaint_timer_.setInterval(REPAINT_MS);
    connect(&repaint_timer_, &QTimer::timeout, this, [this] {
        // With nothing pending the timer stays stopped, and the next feed paints at once.
        // Otherwise this paints what has gathered and starts another wait.
        if (!feed_pending_) return;
        feed_pending_ = false;
        update();
        repaint_timer_.start();  // the next paint again no sooner than 16 ms
    });

    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu menu(this);
        populate_context_menu(menu);
        menu.exec(mapToGlobal(pos));
    });
}

TerminalView::~TerminalView() = default;

void TerminalView::send(const QByteArray& bytes) {
    if (read_only_ || bytes.isEmpty()) return;
    emit data_ready(bytes);
}

// ---- faces, colours, grid ---------------------------------------------------

void TerminalView::build_faces(int pixels) {
    font_size_ = pixels;
    // Bit 0 of the index is bold and bit 1 italic, so face 3 is both. The painting code builds its
    // index the same way.
    for (int i = 0; i < 4; ++i) {
        QFont f = theme::mono_font(pixels);
        if (i & 1) f.setWeight(QFont::Bold);
        if (i & 2) f.setItalic(true);
        Face& face = faces_[static_cast<std::size_t>(i)];
        face.font = f;
        face.raw = QRawFont::fromFont(f);
        // Glyph indexes belong to one font, so the lookup tables cannot outlive the change of
        // face.
        face.bmp.clear();
        face.astral.clear();
    }
    const QFontMetricsF fm(faces_[0].font);
    // Cells have whole pixel sizes, so columns and rows fall on pixel edges. At least 1, because
    // positions are divided by these values.
    cell_w_ = std::max(1, static_cast<int>(std::lround(fm.horizontalAdvance(QChar(u'M')))));
    cell_h_ = std::max(1, static_cast<int>(std::ceil(fm.height())));
    ascent_ = fm.ascent();
    // The cached cells have the old font and size.
    cells_.reset(cell_w_ * cell_h_);
    probes_.clear();
    // Every face advances exactly one cell per character where drawText is used.
    for (Face& face : faces_) {
        // An M that advances 8.4 pixels gives a cell of 8 and a spacing of -0.4; without it a long
        // text would drift off the grid.
        const qreal own = QFontMetricsF(face.font).horizontalAdvance(QChar(u'M'));
        face.font.setLetterSpacing(QFont::AbsoluteSpacing, cell_w_ - own);
    }
}

// Returns the slot that caches a face's glyph for a code point and fills it on first use. The
// index is stored plus one: 0 means not looked up yet, 1 means looked up and missing. The bits
// outside GLYPH_BITS are left as they are. The reference holds until the next call for the same
// face, which may grow the table and move it.
quint32& TerminalView::glyph_slot(Face& face, char32_t cp) {
    quint32* slot = nullptr;
    if (cp < 0x10000) {
        // Grown on demand: a view that only ever shows ASCII keeps a few
        // hundred bytes per face instead of a table for the whole plane.
        if (cp >= face.bmp.size()) {
            // At least doubles, so that rising code points do not cause a resize each. The cap at
            // 0x10000 still covers the slot, as cp is below it here.
            const std::size_t want = std::max<std::size_t>(cp + 1, face.bmp.size() * 2);
            face.bmp.resize(std::min<std::size_t>(want, 0x10000), 0);
        }
        slot = &face.bmp[cp];
    } else {
        slot = &face.astral[cp];
    }
    if ((*slot & GLYPH_BITS) == 0) {
        quint32 index = 0;
        if (face.raw.isValid() && face.raw.supportsCharacter(cp)) {
            QChar units[2];
            int n = 0;
            if (QChar::requiresSurrogates(cp)) {
                units[0] = QChar(QChar::highSurrogate(cp));
                units[1] = QChar(QChar::lowSurrogate(cp));
                n = 2;
            } else {
                units[0] = QChar(static_cast<char16_t>(cp));
                n = 1;
            }
            quint32 glyphs[2] = {0, 0};
            // Goes in as the room in glyphs and comes back as the number of glyphs found.
            int count = 2;
            if (face.raw.glyphIndexesForChars(units, n, glyphs, &count) && count >= 1)
                index = glyphs[0];
        }
        // An index beyond the bits kept reads as missing: drawn by the toolkit.
        if (index + 1 > GLYPH_BITS) index = 0;
        *slot = (*slot & ~GLYPH_BITS) | (index + 1);
    }
    return *slot;
}

quint32 TerminalView::glyph(Face& face, char32_t cp) {
    // Takes off the one that glyph_slot added, so 0 means the face has no glyph. It cannot wrap
    // around, because a filled slot holds at least 1.
    return (glyph_slot(face, cp) & GLYPH_BITS) - 1;
}

// Turns a colour name of the emulator into a colour: "default", an ANSI name of the theme, or hex
// digits without their "#". Bold text takes the bright variant where the theme has one, so bold
// "red" is looked up as "brightred", while a hex colour stays as it is.
QColor TerminalView::resolve(const QString& name, Role role, bool bold) {
    if (name == QLatin1String("default"))
        return theme::color(role == Role::fg ? theme::TERM_FG : theme::TERM_BG);
    QString final_name = name;
    if (role == Role::fg && bold) {
        const QString bright = QStringLiteral("bright") + name;
        if (theme::term_ansi(bright.toStdString())) final_name = bright;
    }
    if (auto it = colours_.constFind(final_name); it != colours_.constEnd()) return *it;
    QColor c;
    if (auto ansi = theme::term_ansi(final_name.toStdString())) {
        c = QColor(QString::fromLatin1(*ansi));
    } else {
        c = QColor(QStringLiteral("#") + final_name);
    }
    // Not put in the cache: the fallback depends on the role, but the cache is keyed by name
    // alone. "default" is answered before the cache for the same reason.
    if (!c.isValid()) return theme::color(role == Role::fg ? theme::TERM_FG : theme::TERM_BG);
    colours_.insert(final_name, c);
    return c;
}

void TerminalView::set_font_size(int pixels) {
    // In a visible view with a fixed grid this size does not last: layout_grid() picks the font
    // that fits the grid.
    build_faces(std::clamp(pixels, MIN_FONT, MAX_FONT));
    layout_grid();
    // Needed here, as layout_grid() returns without a repaint when the new cells give the same
    // columns and rows.
    update();
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layout_grid();
}

void TerminalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up on the layout that was skipped while the view was hidden.
    layout_grid();
}

void TerminalView::layout_grid() {
    // A hidden view's size is whatever its layout last guessed (a few cells
    // wide before the first show): the grid keeps the size the shell was
    // opened with until the view is really on screen.
    if (!isVisible()) return;
    // With a fixed grid the roles are swapped: columns and rows stay, and the font follows the
    // size of the widget.
    if (pinned_) {
        fit_font();
        update();
        return;
    }
    const int cols = std::max(2, (width() - 2 * PAD_X) / cell_w_);
    const int rows = std::max(1, (height() - 2 * PAD_Y) / cell_h_);
    // Resizing by less than a cell ends here, so the listeners of size_changed hear of real grid
    // changes and not of each pixel.
    if (cols == columns_ && rows == rows_) return;
    columns_ = cols;
    rows_ = rows;
    emulator_->resize(cols, rows);
    // Clamped after the emulator's resize, which can change how much there is to scroll.
    offset_ = std::min(offset_, max_scroll());
    emit scroll_changed(offset_, max_scroll());
    emit size_changed(cols, rows);
    update();
}

// Tries the sizes from 18 downwards, so the first that fits is the largest. If none fits, MIN_FONT
// is used and the grid is wider or taller than the widget. The cell size must be rounded as in
// build_faces(), or a size judged to fit could overflow.
void TerminalView::fit_font() {
    const int w = std::max(1, width());
    const int h = std::max(1, height());
    int chosen = MIN_FONT;
    for (int size = 18; size >= MIN_FONT; --size) {
        const QFontMetricsF fm(theme::mono_font(size));
        const int cw =
            std::max(1, static_cast<int>(std::lround(fm.horizontalAdvance(QChar(u'M')))));
        const int ch = std::max(1, static_cast<int>(std::ceil(fm.height())));
        if (cw * columns_ + 2 * PAD_X <= w && ch * rows_ + 2 * PAD_Y <= h) {
            chosen = size;
            break;
        }
    }
    // Rebuilding an unchanged font would empty the cell cache for nothing.
    if (chosen != font_size_) build_faces(chosen);
}

// Pins the grid to a size given from outside. size_changed is not emitted, as the caller already
// knows it. The columns and rows are stored before fit_font(), which reads them.
void TerminalView::set_fixed_grid(int columns, int rows) {
    columns_ = std::clamp(columns, 2, MAX_FIXED_COLUMNS);
    rows_ = std::clamp(rows, 1, MAX_FIXED_ROWS);
    pinned_ = std::make_pair(columns_, rows_);
    emulator_->resize(columns_, rows_);
    offset_ = std::min(offset_, max_scroll());
    fit_font();
    update();
}

QSize TerminalView::sizeHint() const {
    return {80 * cell_w_ + 2 * PAD_X, 24 * cell_h_ + 2 * PAD_Y};
}

QSize TerminalView::minimumSizeHint() const {
    return {20 * cell_w_, 5 * cell_h_};
}

QRect TerminalView::cell_rect(int column, int view_row) const {
    return {PAD_X + column * cell_w_, PAD_Y + view_row * cell_h_, cell_w_, cell_h_};
}

// ---- feeding and scrolling ----------------------------------------------------

void TerminalView::feed(const QByteArray& bytes) {
    // Measured on both sides of the feed to see how far the history grew. With the view scrolled
    // back by 10 rows and 3 more in the history, an offset of 13 shows the same rows as before.
    const int before = emulator_->history_len();
    emulator_->feed(bytes);
    if (auto title = emulator_->take_title(); title && !title->isEmpty())
        emit title_changed(*title);
    // Without tracking, Qt reports moves just while a button is held; a program in "motion" mode
    // wants the others as well.
    setMouseTracking(emulator_->mouse_tracking() == QLatin1String("motion"));
    const int after = emulator_->history_len();
    if (offset_ > 0) {
        // Keep the rows under a scrolled-back view where they are.
        offset_ = std::min(offset_ + (after - before), max_scroll());
        emit scroll_changed(offset_, max_scroll());
    } else if (after != before) {
        emit scroll_changed(offset_, max_scroll());
    }
    // The first feed after a quiet spell paints at once, so an echo is not held
    // back a frame; the rest of a burst paints at most once per 16 ms.
    if (repaint_timer_.isActive()) {
        feed_pending_ = true;
    } else {
        update();
        repaint_timer_.start();
    }
}

void TerminalView::scroll_to(int offset) {
    const int clamped = std::clamp(offset, 0, max_scroll());
    if (clamped == offset_) {
        // Emitted although nothing moved, so that a listener that asked for an offset out of range
        // learns the one in force.
        emit scroll_changed(offset_, max_scroll());
        return;
    }
    offset_ = clamped;
    emit scroll_changed(offset_, max_scroll());
    update();
}

// Works on the view's emulator alone; the program is not told. The selection goes too, since it
// points at rows that the reset has emptied.
void TerminalView::clear_screen() {
    emulator_->reset();
    offset_ = 0;
    anchor_.reset();
    head_.reset();
    emit scroll_changed(0, max_scroll());
    update();
}

void TerminalView::set_read_only(bool read_only) {
    read_only_ = read_only;
    if (read_only) {
        blink_timer_.stop();
        blink_on_ = false;
    } else if (hasFocus()) {
        blink_on_ = true;
        blink_timer_.start();
    }
    update();
}

// ---- painting -------------------------------------------------------------------

void TerminalView::paintEvent(QPaintEvent* event) {
    ++paint_count_;
    // The painting goes in steps: sort the rows by how they will be painted, fill the background
    // they leave open, paint them from top to bottom, and draw the cursor over the result.
    QPainter p(this);
    const QRect r = event->rect();
    // Rows are painted from cell copies where the painter's image can be read;
    // anything else (another engine, a scale, a pixmap) paints every glyph.
    std::optional<Target> target;
    if (!reference_painting_) target = paint_target(p);
    if (target) {
        use_target(*target);
        probe_glyphs(p, *target, event->region());
    }
    // With rows 20 pixels high, an area from 25 to 45 below the padding touches rows 1 and 2. An
    // area wholly in the top padding gives a last row of -1, and the loop does not run.
    const int first = std::max(0, floor_div(r.top() - PAD_Y, cell_h_));
    const int last = std::min(rows_ - 1, floor_div(r.bottom() - PAD_Y, cell_h_));
    const int top = top_abs_row();
    const int total = emulator_->total_rows();
    // Each row's runs and how it is painted are known before any background:
    // a row laid from a row image covers its own, unless ink of the row above
    // is to stay on it.
    paint_rows_.clear();
    for (int i = first; i <= last; ++i) {
        PaintRow& row = paint_rows_.emplace_back();
        const int abs = top + i;
        if (abs >= total) continue;
        row.runs = emulator_->row(abs);
        // An empty row that is partly selected is not blank: the highlight covers cells without
        // text too.
        if (row.runs.empty() && selected_cells(abs).second == 0) {
            row.kind = RowKind::blank;
        } else if (target && cells_of_row(row.runs, abs, PAD_Y + i * cell_h_)) {
            row.kind = RowKind::cells;
            // Read now, because the swap below takes the cells out of row_cells_.
            row.spills_down = std::any_of(row_cells_.begin(), row_cells_.end(), [](const Cell& c) {
                return (c.spill & (SPILL_DOWN_LEFT | SPILL_DOWN | SPILL_DOWN_RIGHT)) != 0;
            });
            // Each row needs its own list, but cells_of_row works in one shared member; swapping
            // moves the list without copying it, and the painting loop swaps it back in.
            row.cells.swap(row_cells_);  // kept for painting below
        } else {
            row.kind = RowKind::glyphs;
        }
    }
    QRegion background(r);
    for (std::size_t k = 0; k < paint_rows_.size(); ++k) {
        if (paint_rows_[k].kind != RowKind::cells) continue;
        const PaintRow* above = k > 0 ? &paint_rows_[k - 1] : nullptr;
        if (above && (above->kind == RowKind::glyphs || above->spills_down)) continue;
        background -= QRect(PAD_X, PAD_Y + (first + static_cast<int>(k)) * cell_h_,
                            columns_ * cell_w_, cell_h_);
    }
    const QColor bg = theme::color(theme::TERM_BG);
    for (const QRect& rect : background)
        p.fillRect(rect, bg);

    // Which cells the ink of the row painted last reaches: a copied row would
    // cover it again where the toolkit leaves it. A row painted glyph by glyph
    // may reach anywhere.
    ink_above_.assign(static_cast<std::size_t>(columns_), 0);
    for (std::size_t k = 0; k < paint_rows_.size(); ++k) {
        PaintRow& row = paint_rows_[k];
        const int i = first + static_cast<int>(k);
        const int abs = top + i;
        const int y = PAD_Y + i * cell_h_;
        switch (row.kind) {
            case RowKind::none:
                break;
            case RowKind::blank:
                std::fill(ink_above_.begin(), ink_above_.end(), 0);  // only the background
                break;
            case RowKind::cells:
                row_cells_.swap(row.cells);
                paint_cells(p, *target, event->region(), y);
                // The ink this row lets fall into the next one becomes the ink from above for that
                // row.
                std::swap(ink_above_, ink_below_);
                break;
            case RowKind::glyphs:
                paint_row(p, i, abs, row.runs);
                std::fill(ink_above_.begin(), ink_above_.end(), 1);
                break;
        }
    }
    paint_rows_.clear();
    // Last, so that no row covers it.
    paint_cursor(p);
}

// Draws a row glyph by glyph. The backgrounds of all runs come first, then the selection, then the
// text: a glyph may reach into the cells of the next run, whose background would cut it off if it
// were filled later.
void TerminalView::paint_row(QPainter& p, int view_row, int abs_row, const RunRow& runs) {
    const int y = PAD_Y + view_row * cell_h_;
    const qreal baseline = y + ascent_;
    const auto [sel_from, sel_to] = selected_cells(abs_row);
    const bool has_sel = sel_to > sel_from;

    // Backgrounds, by cells: a wide character covers two.
    for (const Run& run : runs) {
        const Attrs& a = run.attrs;
        if (!a.reverse && a.bg == QLatin1String("default")) continue;
        // Each name keeps its role when a run is reversed, so "default" as text colour still means
        // the colour of text while it fills the background. Bold brightens text only, hence false
        // here.
        const QColor bg = a.reverse ? pick(a.fg, Role::fg, false) : pick(a.bg, Role::bg, false);
        p.fillRect(PAD_X + run.col * cell_w_, y, display_width(run.text) * cell_w_, cell_h_, bg);
    }
    if (has_sel)
        p.fillRect(PAD_X + sel_from * cell_w_, y, (sel_to - sel_from) * cell_w_, cell_h_,
                   theme::color(theme::TERM_SELECTION_BG));

    const QColor sel_fg = theme::color(theme::TERM_SELECTION_FG);
    for (const Run& run : runs) {
        const Attrs& a = run.attrs;
        const bool lines = a.underscore || a.strikethrough;
        Face& face = faces_[static_cast<std::size_t>((a.bold ? 1 : 0) | (a.italics ? 2 : 0))];
        const QColor fg = a.reverse ? pick(a.bg, Role::bg, false) : pick(a.fg, Role::fg, a.bold);

        // Glyphs for the whole run at once; the pieces then take their share.
        glyph_scratch_.clear();
        pos_scratch_.clear();
        piece_cols_.clear();
        bool needs_fallback = false;
        int col = run.col;
        const QString& text = run.text;
        const qsizetype n = text.size();
        for (qsizetype i = 0; i < n;) {
            const char32_t cp = next_code_point(text, i);
            // There are no combining marks below U+0300, so common text is spared the width
            // lookup.
            const int w = cp < 0x300 ? 1 : vt::char_width(cp);
            if (w == 0) {
                needs_fallback = true;  // a combining mark: shaping needed
                continue;
            }
            if (cp != U' ') {
                const quint32 g = glyph(face, cp);
                // One missing glyph sends the whole run through the fallback. The entry is still
                // added, which keeps the three scratch lists in step.
                if (g == 0) needs_fallback = true;
                glyph_scratch_.push_back(g);
                // Positions count from the start of the run, so each piece can be drawn from the
                // same origin. Blanks get no entry, but the columns stay in rising order for the
                // binary search below.
                pos_scratch_.emplace_back((col - run.col) * cell_w_, 0);
                piece_cols_.push_back(col);
            }
            col += w;
        }
        const int run_end = col;

        // A run on cells 5 to 15 with cells 8 to 12 selected is split into 5-8, 8-12 and 12-15,
        // each without its end cell. The middle piece is the selected one. If the selection misses
        // the run, the clamps leave one full piece and two empty ones, which are skipped.
        std::array<std::pair<int, int>, 3> pieces{};
        int count = 1;
        pieces[0] = {run.col, run_end};
        if (has_sel) {
            const int s0 = std::clamp(sel_from, run.col, run_end);
            const int s1 = std::clamp(sel_to, run.col, run_end);
            pieces = {{{run.col, s0}, {s0, s1}, {s1, run_end}}};
            count = 3;
        }
        for (int k = 0; k < count; ++k) {
            const auto [c0, c1] = pieces[static_cast<std::size_t>(k)];
            if (c1 <= c0) continue;
            const QColor pen = (has_sel && k == 1) ? sel_fg : fg;
            // Finds the glyphs whose first cell lies from c0 up to, but not including, c1. A wide
            // character cut by the border of a selection therefore belongs to one piece and is
            // drawn once.
            const auto lo = std::lower_bound(piece_cols_.begin(), piece_cols_.end(), c0);
            const auto hi = std::lower_bound(piece_cols_.begin(), piece_cols_.end(), c1);
            // A piece of blanks goes on when it has an underline or a strike, as these run under
            // blanks too.
            if (lo == hi && !lines) continue;  // only blanks
            p.setPen(pen);
            if (lo != hi && !needs_fallback) {
                const auto from = lo - piece_cols_.begin();
                QGlyphRun gr;
                gr.setRawFont(face.raw);
                // setRawData keeps pointers instead of copying, so the scratch lists must not
                // change before the run is drawn.
                gr.setRawData(glyph_scratch_.data() + from, pos_scratch_.data() + from,
                              static_cast<int>(hi - lo));
                p.drawGlyphRun(QPointF(PAD_X + run.col * cell_w_, baseline), gr);
            } else if (lo != hi) {
                paint_fallback(p, run, face, c0, c1, baseline);
            }
            const int x = PAD_X + c0 * cell_w_;
            const int w = (c1 - c0) * cell_w_;
            if (a.underscore) p.fillRect(x, static_cast<int>(baseline) + 2, w, 1, pen);
            if (a.strikethrough) p.fillRect(x, y + cell_h_ / 2, w, 1, pen);
        }
    }
}

void TerminalView::paint_fallback(QPainter& p, const Run& run, const Face& face, int c0, int c1,
                                  qreal baseline) {
    // Characters the face lacks, or marks that combine: the toolkit finds a
    // font, one cluster at its own cell.
    p.setFont(face.font);
    for (const Cluster& c : clusters_of(run.text)) {
        const int col = run.col + c.col;
        // The same rule as for glyph runs: a cluster belongs to the piece that holds its first
        // cell.
        if (col < c0 || col >= c1) continue;
        const QString cv = run.text.mid(c.start, c.end - c.start);
        if (cv == QLatin1String(" ")) continue;
        p.drawText(QPointF(PAD_X + col * cell_w_, baseline), cv);
    }
}

std::optional<std::pair<int, int>> TerminalView::cursor_cell() const {
    const auto [cx, cy] = emulator_->cursor();
    // Scrolling back moves the cursor down: on row 20 of 24 with an offset of 5 it would be on row
    // 25, so it is out of view and has no cell.
    const int vrow = cy + offset_;
    if (vrow < 0 || vrow >= rows_ || cx < 0 || cx >= columns_) return std::nullopt;
    return std::make_pair(cx, vrow);
}

void TerminalView::paint_cursor(QPainter& p) {
    if (!emulator_->cursor_visible() || read_only_) return;
    const auto cell = cursor_cell();
    if (!cell) return;
    const QRect r = cell_rect(cell->first, cell->second);
    const QColor cursor = theme::color(theme::TERM_CURSOR);
    if (!hasFocus()) {
        p.setPen(cursor);
        p.setBrush(Qt::NoBrush);
        // Qt's outline with a thin pen is one pixel larger than the rectangle, so it is made
        // smaller to stay inside the cell that blink() repaints.
        p.drawRect(r.adjusted(0, 0, -1, -1));
        return;
    }
    if (!blink_on_) return;
    p.fillRect(r, cursor);
    // The block has covered the character, so it is drawn again in the cursor's text colour. The
    // lookup takes the row on the screen, not cell->second, which includes the scroll offset.
    const ScreenChar ch = emulator_->char_at(emulator_->cursor().second, cell->first);
    if (ch.text.trimmed().isEmpty()) return;
    const Face& face =
        faces_[static_cast<std::size_t>((ch.attrs.bold ? 1 : 0) | (ch.attrs.italics ? 2 : 0))];
    p.setPen(theme::color(theme::TERM_CURSOR_TEXT));
    p.setFont(face.font);
    p.drawText(QPointF(r.left(), r.top() + ascent_), ch.text);
}

void TerminalView::blink() {
    blink_on_ = !blink_on_;
    // Repaints one cell instead of the whole view; with the cursor scrolled out of sight there is
    // nothing to repaint.
    if (auto cell = cursor_cell()) update(cell_rect(cell->first, cell->second));
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    if (!read_only_) {
        // Starts with the cursor showing, so it can be found at once when the view gets the focus.
        blink_on_ = true;
        blink_timer_.start();
    }
    update();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    blink_timer_.stop();
    blink_on_ = true;
    update();
}

// ---- selection ---------------------------------------------------------------------

std::optional<std::pair<TerminalView::CellPos, TerminalView::CellPos>> TerminalView::range() const {
    // Equal ends come from a plain click and select nothing.
    if (!anchor_ || !head_ || *anchor_ == *head_) return std::nullopt;
    // Puts the earlier end first, so a drag upwards gives the same range as one downwards.
    return std::minmax(*anchor_, *head_);
}

bool TerminalView::has_selection() const {
    return range().has_value();
}

// The cells of one row that are selected, without the end cell; {0, 0} means none. With 80
// columns, a selection from row 5, column 10 to row 7, column 3 gives 10-80, 0-80 and 0-3.
std::pair<int, int> TerminalView::selected_cells(int abs_row) const {
    const auto r = range();
    if (!r || abs_row < r->first.row || abs_row > r->second.row) return {0, 0};
    const int from = abs_row == r->first.row ? r->first.col : 0;
    const int to = abs_row == r->second.row ? r->second.col : columns_;
    return to > from ? std::make_pair(from, to) : std::make_pair(0, 0);
}

QString TerminalView::selected_text() const {
    const auto r = range();
    if (!r) return {};
    QStringList lines;
    for (int row = r->first.row; row <= r->second.row; ++row) {
        QString text = emulator_->row_text(row);
        // Cells, not characters: a wide character takes two.
        const auto cs = clusters_of(text);
        qsizetype from = 0;
        qsizetype to = text.size();
        if (row == r->second.row) to = index_to_cell(cs, text.size(), r->second.col);
        if (row == r->first.row) from = index_from_cell(cs, text.size(), r->first.col);
        // A row selected beyond the end of its text adds an empty line, which keeps blank lines
        // between others in the copy.
        lines << trim_right(from < to ? text.mid(from, to - from) : QString());
    }
    return lines.join(QChar(u'\n'));
}

void TerminalView::select_all() {
    anchor_ = CellPos{0, 0};
    // The end column is exclusive, so columns_ takes in the last cell.
    head_ = CellPos{emulator_->total_rows() - 1, columns_};
    update();
}

void TerminalView::clear_selection() {
    if (!anchor_ && !head_) return;
    anchor_.reset();
    head_.reset();
    update();
}

void TerminalView::copy_selection() {
    const QString text = selected_text();
    // An empty selection leaves the clipboard's content alone.
    if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void TerminalView::copy_to_primary() {
    QClipboard* cb = QApplication::clipboard();
    // The separate selection clipboard exists on some platforms, such as X11; elsewhere nothing is
    // copied.
    if (!cb->supportsSelection()) return;
    const QString text = selected_text();
    if (!text.isEmpty()) cb->setText(text, QClipboard::Selection);
}

TerminalView::CellPos TerminalView::cell_at(const QPointF& pos) const {
    // The column may be columns_, one past the last, because a selection stops before its end: a
    // drag beyond the right edge has to take in the last cell. The row stays on the grid.
    const int col = std::clamp(floor_div(pos.x() - PAD_X, cell_w_), 0, columns_);
    const int vrow = std::clamp(floor_div(pos.y() - PAD_Y, cell_h_), 0, rows_ - 1);
    return {top_abs_row() + vrow, col};
}

void TerminalView::select_word(const QPointF& pos) {
    const CellPos cell = cell_at(pos);
    const QString text = emulator_->row_text(cell.row);
    const auto cs = clusters_of(text);
    auto hit = std::find_if(cs.begin(), cs.end(), [&](const Cluster& c) {
        return cell.col >= c.col && cell.col < c.col + std::max(c.width, 1);
    });
    // A double click beyond the row's text hits no cluster and clears the selection.
    if (hit == cs.end()) {
        clear_selection();
        return;
    }
    auto word = [&](const Cluster& c) {
        // A cluster of more than one UTF-16 unit, such as a letter with a combining mark, does not
        // count as part of a word.
        return c.end - c.start == 1 && is_word_char(text[c.start].unicode());
    };
    auto first = hit;
    auto last = hit;
    // In "ls /usr/bin" a click on "usr" grows to columns 3 to 11, the end not included. On a
    // character that is not part of a word, that character alone is selected.
    if (word(*hit)) {
        while (first != cs.begin() && word(*(first - 1)))
            --first;
        while (last + 1 != cs.end() && word(*(last + 1)))
            ++last;
    }
    anchor_ = CellPos{cell.row, first->col};
    head_ = CellPos{cell.row, last->col + std::max(last->width, 1)};
    update();
    copy_to_primary();
}

// Runs on the timer while the pointer is held above or below the grid, since no mouse events
// arrive when it rests there. A direction of 1 scrolls back into the history.
void TerminalView::drag_scroll_step() {
    if (drag_dir_ == 0 || !head_) return;
    const int before = offset_;
    scroll_by(drag_dir_);
    if (offset_ == before) return;
    // The selection grows to the row that has just come into view: the top one when scrolling
    // back, the bottom one otherwise. At the end of the history nothing moved, and the step has
    // already returned.
    const int vrow = drag_dir_ > 0 ? 0 : rows_ - 1;
    head_ = CellPos{std::max(0, top_abs_row() + vrow), head_->col};
    update();
}

// ---- pasting and the context menu ---------------------------------------------------------

void TerminalView::paste_text(const QString& text) {
    if (text.isEmpty() || read_only_) return;
    const QByteArray bytes = paste_bytes(text, emulator_->bracketed_paste());
    // Back to the live screen first, so the user sees where the text arrives.
    if (offset_ > 0) scroll_to(0);
    send(bytes);
}

void TerminalView::paste() {
    paste_text(QApplication::clipboard()->text());
}

void TerminalView::populate_context_menu(QMenu& menu) {
    QAction* copy = menu.addAction(i18n::tr("terminal.copy"), this, &TerminalView::copy_selection);
    copy->setEnabled(has_selection());
    QAction* paste = menu.addAction(i18n::tr("terminal.paste"), this, &TerminalView::paste);
    paste->setEnabled(!read_only_);
    menu.addSeparator();
    menu.addAction(i18n::tr("terminal.select_all"), this, &TerminalView::select_all);
    menu.addAction(i18n::tr("terminal.clear"), this, &TerminalView::clear_screen);
}

// ---- keys ---------------------------------------------------------------------------------

bool TerminalView::event(QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride && !read_only_) {
        auto* ke = static_cast<QKeyEvent*>(event);
        // Masks out flags such as the keypad's, then compares exactly, so Ctrl+Shift+K remains an
        // ordinary shortcut. Accepting the override makes Qt deliver the key as a key press
        // instead of running the shortcut.
        const auto mods = ke->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier |
                                             Qt::AltModifier | Qt::MetaModifier);
        // The shell's Ctrl+K (kill to the end of the line) wins over the palette.
        if (ke->key() == Qt::Key_K && mods == Qt::ControlModifier) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

bool TerminalView::focusNextPrevChild(bool /*next*/) {
    return false;  // Tab and Backtab belong to the program
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    const auto mods = event->modifiers();
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const int key = event->key();
    // The view's own shortcuts are tested before the translation to bytes. Copying needs Shift
    // because plain Ctrl+C belongs to the program, which receives it as byte 3.
    if (ctrl && shift && key == Qt::Key_C) return copy_selection();
    if ((ctrl && shift && key == Qt::Key_V) || (shift && !ctrl && key == Qt::Key_Insert))
        return paste();
    if (ctrl && shift && key == Qt::Key_A) return select_all();
    // One row less than a page, so a line of the old page stays visible for orientation.
    if (shift && !ctrl && key == Qt::Key_PageUp) return scroll_by(rows_ - 1);
    if (shift && !ctrl && key == Qt::Key_PageDown) return scroll_by(-(rows_ - 1));
    if (ctrl && (key == Qt::Key_Plus || key == Qt::Key_Equal)) return zoom(1);
    if (ctrl && key == Qt::Key_Minus) return zoom(-1);

    const auto bytes = key_to_bytes(*event, emulator_->application_cursor_keys());
    if (!bytes) {
        QWidget::keyPressEvent(event);
        return;
    }
    // Accepted before the read-only test, so a read-only view swallows the key instead of passing
    // it to its parent.
    event->accept();
    if (read_only_) return;
    if (offset_ > 0) scroll_to(0);
    send(*bytes);
}

// ---- mouse --------------------------------------------------------------------------------

bool TerminalView::report_mouse(int code, Qt::KeyboardModifiers modifiers, int action,
                                const QPointF& pos) {
    const QString tracking = emulator_->mouse_tracking();
    // A read-only view keeps the mouse for selection: it has nobody to tell.
    if (tracking.isEmpty() || read_only_ || (modifiers & Qt::ShiftModifier)) return false;
    const auto kind = static_cast<MouseAction>(action);
    if (kind == MouseAction::move && tracking == QLatin1String("click")) return false;
    const int col = std::max(0, floor_div(pos.x() - PAD_X, cell_w_));
    // Positions left of the grid count as column 0, but those right of the last column are not
    // reported at all.
    if (col >= columns_) return false;
    const int row = std::clamp(floor_div(pos.y() - PAD_Y, cell_h_), 0, rows_ - 1);
    send(mouse_report(code, modifiers, kind, col, row, emulator_->mouse_sgr()));
    return true;
}

namespace {
int button_code(Qt::MouseButton b) {
    switch (b) {
        case Qt::LeftButton:
            return 0;
        case Qt::MiddleButton:
            return 1;
        case Qt::RightButton:
            return 2;
        default:
            return 3;
    }
}
}  // namespace

void TerminalView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    if (report_mouse(button_code(event->button()), event->modifiers(),
                     static_cast<int>(MouseAction::press), event->position()))
        return;
    if (event->button() == Qt::MiddleButton) {
        QClipboard* cb = QApplication::clipboard();
        if (cb->supportsSelection()) paste_text(cb->text(QClipboard::Selection));
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    const CellPos cell = cell_at(event->position());
    // A click with Shift moves the end of an existing selection and keeps its start. Other clicks
    // put both ends on one cell, which drops the old selection until the mouse moves.
    if ((event->modifiers() & Qt::ShiftModifier) && anchor_) {
        head_ = cell;
    } else {
        anchor_ = cell;
        head_ = cell;
    }
    dragging_ = true;
    update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        const qreal y = event->position().y();
        // Above the grid scrolls back, below it scrolls forward, and inside it the timer stops.
        // The timer is started just once, as a restart on each move would put off its next step.
        drag_dir_ = y < PAD_Y ? 1 : (y > height() - PAD_Y ? -1 : 0);
        if (drag_dir_ != 0 && !drag_timer_.isActive()) drag_timer_.start();
        if (drag_dir_ == 0) drag_timer_.stop();
        head_ = cell_at(event->position());
        update();
        return;
    }
    const int code = (event->buttons() & Qt::LeftButton) ? 32 : 35;
    report_mouse(code, event->modifiers(), static_cast<int>(MouseAction::move), event->position());
}

void TerminalView::mouseReleaseEvent(QMouseEvent* event) {
    // The release that ends a drag is not reported, because the view kept the press that began it
    // and the program would see a release without a press.
    if (!dragging_ && report_mouse(button_code(event->button()), event->modifiers(),
                                   static_cast<int>(MouseAction::release), event->position()))
        return;
    if (event->button() != Qt::LeftButton) return;
    dragging_ = false;
    drag_dir_ = 0;
    drag_timer_.stop();
    copy_to_primary();
}

void TerminalView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) select_word(event->position());
}

void TerminalView::wheelEvent(QWheelEvent* event) {
    const int dy = event->angleDelta().y();
    if (dy == 0) {
        event->ignore();
        return;
    }
    event->accept();
    const bool away = dy > 0;
    // Zooming comes before the report, so Ctrl with the wheel works in programs that use the mouse
    // too.
    if (event->modifiers() & Qt::ControlModifier) return zoom(away ? 1 : -1);
    if (report_mouse(away ? 64 : 65, event->modifiers(), static_cast<int>(MouseAction::wheel),
                     event->position()))
        return;
    // On the alternate screen a turn of the wheel becomes three cursor keys, in the form the
    // program has asked for, so pagers and editors scroll their own content.
    if (emulator_->alt_screen()) {
        const QByteArray one =
            QByteArray(emulator_->application_cursor_keys() ? "\x1bO" : "\x1b[") +
            (away ? 'A' : 'B');
        send(one.repeated(3));
        return;
    }
    scroll_by(away ? 3 : -3);
}

}  // namespace tv
