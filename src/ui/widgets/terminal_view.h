#pragma once

// The painted terminal: the cell grid of its own emulator, scrollback, the
// selection and clipboard, the cursor, zoom and a pinned grid. Keys, pastes,
// mouse reports and the emulator's answers leave through data_ready; bytes
// from the program come in through feed. It knows nothing of SSH.

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QRawFont>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/terminal/terminal_emulator.h"
#include "ui/widgets/terminal_cell_cache.h"

class QMenu;
class QRegion;

namespace tv {

class TerminalView : public QWidget {
    Q_OBJECT
  public:
    static constexpr int PAD_X = 8;
    static constexpr int PAD_Y = 6;
    static constexpr int MIN_FONT = 8;
    static constexpr int MAX_FONT = 32;
    // A pinned grid comes from files: keep it within reason.
    static constexpr int MAX_FIXED_COLUMNS = 1024;
    static constexpr int MAX_FIXED_ROWS = 1024;
    static constexpr int BLINK_MS = 530;
    static constexpr int DRAG_SCROLL_MS = 50;
    static constexpr int REPAINT_MS = 16;

    explicit TerminalView(int font_size = 14, QWidget* parent = nullptr);
    ~TerminalView() override;

    TerminalEmulator& emulator() const { return *emulator_; }

    void feed(const QByteArray& bytes);
    void set_read_only(bool read_only);
    bool read_only() const { return read_only_; }
    void set_font_size(int pixels);
    int font_size() const { return font_size_; }
    void zoom(int delta) { set_font_size(font_size_ + delta); }

    void copy_selection();
    void paste();
    void paste_text(const QString& text);
    void select_all();
    void clear_selection();
    bool has_selection() const;
    QString selected_text() const;
    void clear_screen();

    int max_scroll() const { return emulator_->history_len(); }
    int scroll_offset() const { return offset_; }
    void scroll_by(int rows) { scroll_to(offset_ + rows); }
    void scroll_to(int offset);

    void set_fixed_grid(int columns, int rows);
    std::pair<int, int> grid_size() const { return {columns_, rows_}; }

    int cell_width() const { return cell_w_; }
    int cell_height() const { return cell_h_; }
    // The pixels of one cell of the view's grid.
    QRect cell_rect(int column, int view_row) const;

    // The four entries of the context menu, added to `menu`.
    void populate_context_menu(QMenu& menu);
    // Paint events so far (the coalescing is checked against it).
    int paint_count() const { return paint_count_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  signals:
    void data_ready(const QByteArray& bytes);
    void size_changed(int columns, int rows);
    void scroll_changed(int offset, int maximum);
    void title_changed(const QString& title);

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool focusNextPrevChild(bool next) override;

  private:
    // The paint checks (terminal_paint_check.h) compare with the reference way.
    friend struct TerminalPaintCheck;

    struct CellPos {
        int row = 0;  // absolute row index
        int col = 0;
        auto operator<=>(const CellPos&) const = default;
    };
    struct Face {
        QFont font;
        QRawFont raw;
        // By code point: glyph index + 1 in the low bits (0 not looked up) and
        // whether its ink stays inside its cell in the top ones; only as long
        // as the highest code point looked up needs.
        std::vector<quint32> bmp;
        QHash<char32_t, quint32> astral;
    };
    enum class Role { fg, bg };
    // A Face slot: the glyph bits, then whether the glyph's ink was measured
    // on the current target, then which neighbouring cells that ink reaches.
    static constexpr quint32 GLYPH_BITS = 0x000fffff;
    static constexpr int INK_SHIFT = 20;
    static constexpr int SPILL_SHIFT = 22;
    enum Ink : quint32 { ink_unknown = 0, ink_probing = 1, ink_measured = 2, ink_far = 3 };
    // Neighbours by bit: above left, above, above right, left, right, below
    // left, below, below right.
    static constexpr quint32 SPILL_LEFT = 1u << 3;
    static constexpr quint32 SPILL_RIGHT = 1u << 4;
    static constexpr quint32 SPILL_DOWN_LEFT = 1u << 5;
    static constexpr quint32 SPILL_DOWN = 1u << 6;
    static constexpr quint32 SPILL_DOWN_RIGHT = 1u << 7;
    // One cell of a row painted by copies: what it shows.
    struct Cell {
        quint32 glyph = 0;  // 0 for a blank
        quint32 face = 0;
        quint32 lines = 0;  // 1 underline, 2 strike-through
        QRgb fg = 0;
        QRgb bg = 0;
        bool own_bg = false;  // a run's or the selection's, painted over the row above's ink
        int piece = -1;       // run and selection part it is drawn with, as the toolkit would
        quint32 spill = 0;    // neighbours its glyph's ink reaches
    };
    enum class RowKind { none, blank, cells, glyphs };
    struct PaintRow {
        RunRow runs;
        RowKind kind = RowKind::none;
        bool spills_down = false;
        std::vector<Cell> cells;  // of a cells row, as cells_of_row made them
    };
    // The image under the painter, when cells can be read back from it.
    struct Target {
        QImage* image = nullptr;
        QPoint offset;  // widget to image pixels
        int context = 0;
    };

    void send(const QByteArray& bytes);
    void build_faces(int pixels);
    void layout_grid();
    void fit_font();
    QColor resolve(const QString& name, Role role, bool bold);
    // The same colours without a lookup by name for true colours.
    QRgb colour(const QString& name, Role role, bool bold);
    quint32& glyph_slot(Face& face, char32_t cp);
    // Glyph index of a code point, 0 when the face lacks it.
    quint32 glyph(Face& face, char32_t cp);
    std::optional<Target> paint_target(QPainter& p) const;
    void use_target(const Target& target);
    void probe_glyphs(QPainter& p, const Target& target, const QRegion& region);
    static CellCache::Key key_of(const Cell& cell);
    // The code point at `i` of a row text, moving `i` past it.
    static char32_t next_code_point(const QString& text, qsizetype& i) {
        char32_t cp = text[i].unicode();
        if (QChar::isHighSurrogate(cp) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            cp = QChar::surrogateToUcs4(static_cast<char16_t>(cp), text[i + 1].unicode());
            ++i;
        }
        ++i;
        return cp;
    }
    bool cells_of_row(const RunRow& runs, int abs_row, int y);
    void paint_cells(QPainter& p, const Target& target, const QRegion& region, int y);
    void draw_direct(QPainter& p, int y);
    void keep_cells(const Target& target, const QRegion& region, int y);
    void paint_row(QPainter& p, int view_row, int abs_row, const RunRow& runs);
    QColor pick(const QString& name, Role role, bool bold) {
        return reference_painting_ ? resolve(name, role, bold)
                                   : QColor::fromRgba(colour(name, role, bold));
    }
    void paint_fallback(QPainter& p, const Run& run, const Face& face, int c0, int c1,
                        qreal baseline);
    void paint_cursor(QPainter& p);
    std::optional<std::pair<CellPos, CellPos>> range() const;
    std::pair<int, int> selected_cells(int abs_row) const;  // [from, to) in cells
    CellPos cell_at(const QPointF& pos) const;
    int top_abs_row() const { return emulator_->history_len() - offset_; }
    std::optional<std::pair<int, int>> cursor_cell() const;  // column, view row
    void copy_to_primary();
    void select_word(const QPointF& pos);
    void drag_scroll_step();
    void blink();
    // Offers a mouse event as a report; true when it went to the program.
    bool report_mouse(int code, Qt::KeyboardModifiers modifiers, int /*MouseAction*/ action,
                      const QPointF& pos);

    std::unique_ptr<TerminalEmulator> emulator_;
    int columns_ = 80;
    int rows_ = 24;
    std::optional<std::pair<int, int>> pinned_;
    int offset_ = 0;
    bool read_only_ = false;
    std::optional<CellPos> anchor_;
    std::optional<CellPos> head_;
    bool dragging_ = false;
    int drag_dir_ = 0;

    int font_size_ = 14;
    std::array<Face, 4> faces_;  // regular, bold, italic, bold italic
    int cell_w_ = 1;
    int cell_h_ = 1;
    qreal ascent_ = 0;
    QHash<QString, QColor> colours_;
    std::array<std::vector<std::pair<QString, QRgb>>, 3> named_;  // fg, bold fg, bg

    // Painting by cell copies; the reference way paints every glyph.
    bool reference_painting_ = false;
    CellCache cells_;
    static constexpr int CACHE_REST_PAINTS = 30;
    int cache_rest_ = 0;  // paints left without the cache
    int cell_hits_ = 0;   // in the paint so far
    int cell_inserts_ = 0;
    int cells_context_ = -1;
    std::vector<Cell> row_cells_;
    std::vector<std::pair<std::size_t, char32_t>> probes_;  // face, code point
    QImage strip_;                                          // one row of cells
    std::vector<PaintRow> paint_rows_;                      // of the paint under way
    std::vector<int> direct_;         // columns of the row drawn by the toolkit
    std::vector<int> misses_;         // of those, looks to keep
    std::vector<uint8_t> ink_above_;  // by column: ink of the row above reaches it
    std::vector<uint8_t> ink_below_;
    QRgb term_fg_ = 0;
    QRgb term_bg_ = 0;
    QRgb selection_fg_ = 0;
    QRgb selection_bg_ = 0;

    bool blink_on_ = true;
    QTimer blink_timer_;
    QTimer drag_timer_;
    QTimer repaint_timer_;
    bool feed_pending_ = false;  // fed while the repaint window was open
    int paint_count_ = 0;

    // Scratch for one glyph run, kept between paints.
    std::vector<quint32> glyph_scratch_;
    std::vector<QPointF> pos_scratch_;
    std::vector<int> piece_cols_;
};

}  // namespace tv
