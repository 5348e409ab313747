// Painting rows by copying cells. A cell's pixels depend only on its glyph,
// face, colours and lines, so once the paint engine has drawn a look it is
// read back from the image being painted and copied wherever it appears
// again. Copies come from the image the engine draws on, so they are the
// engine's own pixels. Cells that another glyph's ink reaches (antialiasing
// past the cell edge: A, W, _, box drawing) are drawn by the toolkit in the
// order it always used, so overlapping ink blends as before; rows the copies
// cannot reproduce at all (missing glyphs, wide or combining characters) are
// painted glyph by glyph.

#include <QBackingStore>
#include <QGlyphRun>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/terminal/vt_screen.h"
#include "theme/theme.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

// The six hexadecimal digits of a true colour, or nothing.
std::optional<QRgb> hex_colour(const QString& name) {
    if (name.size() != 6) return std::nullopt;
    quint32 v = 0;
    for (const QChar ch : name) {
        const char16_t u = ch.unicode();
        int d = -1;
        if (u >= '0' && u <= '9') d = u - '0';
        if (u >= 'a' && u <= 'f') d = u - 'a' + 10;
        if (u >= 'A' && u <= 'F') d = u - 'A' + 10;
        if (d < 0) return std::nullopt;
        v = v << 4 | static_cast<quint32>(d);
    }
    return 0xff000000u | v;
}

bool opaque(QRgb c) {
    return qAlpha(c) == 255;
}

// A whole cell within one rectangle of the region and within the image.
bool readable(const QRect& cell, const QRegion& region, const QImage& image, QPoint offset) {
    if (!image.rect().contains(cell.translated(offset))) return false;
    return std::any_of(region.begin(), region.end(),
                       [&](const QRect& r) { return r.contains(cell); });
}

}  // namespace

QRgb TerminalView::colour(const QString& name, Role role, bool bold) {
    if (reference_painting_) return resolve(name, role, bold).rgba();
    // True colours are parsed here: a table of them would grow with every
    // colour a program ever sends and cost a lookup per run.
    if (auto hex = hex_colour(name)) return *hex;
    // Names come from a few shared strings: the kept copy holds its data, so
    // the same data pointer is the same name, found without hashing.
    auto& known = named_[role == Role::bg ? 2 : (bold ? 1 : 0)];
    for (const auto& [kept, rgb] : known) {
        if (kept.constData() == name.constData()) return rgb;
    }
    for (const auto& [kept, rgb] : known) {
        if (kept == name) return rgb;
    }
    const QRgb c = resolve(name, role, bold).rgba();
    if (known.size() < 64) known.emplace_back(name, c);
    return c;
}

std::optional<TerminalView::Target> TerminalView::paint_target(QPainter& p) const {
    QPaintEngine* engine = p.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) return std::nullopt;
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxTranslate) return std::nullopt;
    if (t.dx() != std::round(t.dx()) || t.dy() != std::round(t.dy())) return std::nullopt;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image) return std::nullopt;
    auto* image = static_cast<QImage*>(device);
    const QImage::Format format = image->format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied)
        return std::nullopt;
    if (image->devicePixelRatio() != 1.0) return std::nullopt;
    // Glyphs may be rasterised differently for a widget than for an image, and
    // for the window than for an image the widget is rendered into.
    QBackingStore* store = backingStore();
    const bool window = store && store->paintDevice() == device;
    const int context =
        (window ? 1 << 16 : 0) | p.device()->devType() << 8 | static_cast<int>(format);
    return Target{image, QPoint(static_cast<int>(t.dx()), static_cast<int>(t.dy())), context};
}

void TerminalView::use_target(const Target& target) {
    term_fg_ = theme::color(theme::TERM_FG).rgba();
    term_bg_ = theme::color(theme::TERM_BG).rgba();
    selection_fg_ = theme::color(theme::TERM_SELECTION_FG).rgba();
    selection_bg_ = theme::color(theme::TERM_SELECTION_BG).rgba();
    // A screen of ever new looks (a colour per cell) fills the cache without
    // hits: copying cells in then only costs, so it rests for a while.
    if (cache_rest_ > 0) {
        --cache_rest_;
    } else if (cells_.full() && cell_hits_ < cell_inserts_) {
        cache_rest_ = CACHE_REST_PAINTS;
    }
    if (cells_.full()) cells_.clear();  // room for what this screen shows
    cell_hits_ = 0;
    cell_inserts_ = 0;
    if (target.context == cells_context_) return;
    cells_context_ = target.context;
    cells_.clear();
    probes_.clear();
    constexpr quint32 keep = GLYPH_BITS;
    for (Face& face : faces_) {
        for (quint32& slot : face.bmp)
            slot &= keep;
        for (quint32& slot : face.astral)
            slot &= keep;
    }
}

void TerminalView::probe_glyphs(QPainter& p, const Target& target, const QRegion& region) {
    if (probes_.empty()) return;
    // Each new glyph is drawn once, white on black, in the middle of a block
    // of five by five cells where this paint is about to lay its background
    // anyway. Ink in the eight cells around it is noted; ink further out and
    // the glyph's rows are painted glyph by glyph.
    constexpr int N = 5;
    const QSize block(N * cell_w_, N * cell_h_);
    std::optional<QRect> room;
    for (const QRect& r : region) {
        const QRect b(r.topLeft(), block);
        if (r.contains(b) && target.image->rect().contains(b.translated(target.offset))) {
            room = b;
            break;
        }
    }
    if (!room) return;
    p.save();
    p.setPen(QColor(Qt::white));
    const QPoint origin = room->topLeft() + target.offset;
    const QRgb black = 0xff000000u;
    for (const auto& [face_index, cp] : probes_) {
        Face& face = faces_[face_index];
        quint32& slot = glyph_slot(face, cp);
        const quint32 g = (slot & GLYPH_BITS) - 1;
        p.fillRect(*room, QColor(Qt::black));
        QGlyphRun run;
        run.setRawFont(face.raw);
        const QPointF at(0, 0);
        run.setRawData(&g, &at, 1);
        p.drawGlyphRun(QPointF(room->x() + 2 * cell_w_, room->y() + 2 * cell_h_ + ascent_), run);
        quint32 spill = 0;
        bool far = false;
        for (int y = 0; y < block.height(); ++y) {
            const auto* line =
                reinterpret_cast<const QRgb*>(target.image->constScanLine(origin.y() + y)) +
                origin.x();
            const int dy = y / cell_h_ - 2;
            for (int x = 0; x < block.width(); ++x) {
                if (line[x] == black) continue;
                const int dx = x / cell_w_ - 2;
                if (dx == 0 && dy == 0) continue;
                if (std::abs(dx) > 1 || std::abs(dy) > 1) {
                    far = true;
                    continue;
                }
                static constexpr int BIT[3][3] = {{0, 1, 2}, {3, -1, 4}, {5, 6, 7}};
                spill |= 1u << BIT[dy + 1][dx + 1];
            }
        }
        const quint32 ink = far ? ink_far : ink_measured;
        slot = (slot & GLYPH_BITS) | ink << INK_SHIFT | spill << SPILL_SHIFT;
    }
    probes_.clear();
    p.restore();
}

bool TerminalView::cells_of_row(const RunRow& runs, int abs_row, int y) {
    const auto [sel_from, sel_to] = selected_cells(abs_row);
    row_cells_.assign(static_cast<std::size_t>(columns_), Cell{0, 0, 0, term_fg_, term_bg_});
    for (int c = std::max(sel_from, 0); c < std::min(sel_to, columns_); ++c) {
        Cell& cell = row_cells_[static_cast<std::size_t>(c)];
        cell.bg = selection_bg_;
        cell.own_bg = true;
    }
    const int underline = static_cast<int>(y + ascent_) + 2 - y;
    bool known = true;  // every glyph's ink already measured
    int run_index = 0;
    for (const Run& run : runs) {
        const Attrs& a = run.attrs;
        const bool has_bg = a.reverse || a.bg != QLatin1String("default");
        const QRgb bg = !has_bg     ? 0
                        : a.reverse ? colour(a.fg, Role::fg, false)
                                    : colour(a.bg, Role::bg, false);
        const QRgb fg = a.reverse ? colour(a.bg, Role::bg, false) : colour(a.fg, Role::fg, a.bold);
        if (!opaque(fg) || (has_bg && !opaque(bg))) return false;
        if (a.underscore && (underline < 0 || underline >= cell_h_)) return false;
        const quint32 lines = (a.underscore ? 1u : 0u) | (a.strikethrough ? 2u : 0u);
        const auto face_index = static_cast<std::size_t>((a.bold ? 1 : 0) | (a.italics ? 2 : 0));
        Face& face = faces_[face_index];
        int col = run.col;
        for (qsizetype i = 0; i < run.text.size(); ++col) {
            const char32_t cp = next_code_point(run.text, i);
            if (cp >= 0x300 && vt::char_width(cp) != 1) return false;  // wide or combining
            if (col < 0 || col >= columns_) return false;
            Cell& cell = row_cells_[static_cast<std::size_t>(col)];
            const bool selected = col >= sel_from && col < sel_to;
            if (has_bg && !selected) {
                cell.bg = bg;
                cell.own_bg = true;
            }
            cell.fg = selected ? selection_fg_ : fg;
            cell.lines = lines;
            cell.face = static_cast<quint32>(face_index);
            cell.piece = run_index * 3 + (selected ? 1 : (col < sel_from ? 0 : 2));
            if (cp == U' ') continue;
            quint32& slot = glyph_slot(face, cp);
            const quint32 g = (slot & GLYPH_BITS) - 1;
            if (g == 0) return false;  // the toolkit finds a font for it
            const quint32 ink = slot >> INK_SHIFT & 3u;
            if (ink == ink_far) return false;
            if (ink != ink_measured) {
                if (ink == ink_unknown) {
                    probes_.emplace_back(face_index, cp);
                    slot |= ink_probing << INK_SHIFT;
                }
                known = false;
                continue;
            }
            cell.glyph = g;
            cell.spill = slot >> SPILL_SHIFT & 0xffu;
        }
        ++run_index;
    }
    return known;
}

namespace {

// A cell's rows into the row image. Cells are a few pixels wide, where a
// call to memmove per pixel row costs more than the copy: each width gets a
// copy of a size known here.
using CopyRows = void (*)(quint32* dst, qsizetype stride, const quint32* src, int w, int h);

template <int W>
void copy_rows(quint32* dst, qsizetype stride, const quint32* src, int /*w*/, int h) {
    for (int k = 0; k < h; ++k, dst += stride, src += W)
        std::memcpy(dst, src, W * sizeof(quint32));
}

void copy_rows_any(quint32* dst, qsizetype stride, const quint32* src, int w, int h) {
    for (int k = 0; k < h; ++k, dst += stride, src += w)
        std::memcpy(dst, src, static_cast<std::size_t>(w) * sizeof(quint32));
}

template <std::size_t... I>
constexpr std::array<CopyRows, sizeof...(I)> copies(std::index_sequence<I...>) {
    return {&copy_rows<static_cast<int>(I)>...};
}

CopyRows copy_for(int w) {
    static constexpr auto table = copies(std::make_index_sequence<33>());
    return w > 0 && w < static_cast<int>(table.size()) ? table[static_cast<std::size_t>(w)]
                                                       : &copy_rows_any;
}

}  // namespace

CellCache::Key TerminalView::key_of(const Cell& c) {
    return {uint64_t{1} << 63 | uint64_t{c.lines} << 34 | uint64_t{c.face} << 32 | c.glyph,
            uint64_t{c.fg} << 32 | c.bg};
}

void TerminalView::paint_cells(QPainter& p, const Target& target, const QRegion& region, int y) {
    const int strip_w = columns_ * cell_w_;
    if (strip_.width() != strip_w || strip_.height() != cell_h_ ||
        strip_.format() != target.image->format())
        strip_ = QImage(strip_w, cell_h_, target.image->format());
    const qsizetype stride = strip_.bytesPerLine() / 4;
    auto* pixels = reinterpret_cast<quint32*>(strip_.bits());
    const auto cell_at = [this](int c) -> const Cell& {
        return row_cells_[static_cast<std::size_t>(c)];
    };

    // Backgrounds and known looks into one row image. A cell that keeps ink
    // from the row above (a background the toolkit would not paint) is left
    // out of it; cells any ink but their own reaches are drawn afterwards.
    direct_.clear();
    misses_.clear();
    ink_below_.assign(static_cast<std::size_t>(columns_), 0);
    for (int c = 0; c < columns_; ++c)
        std::fill_n(pixels + c * cell_w_, cell_w_, cell_at(c).bg);
    for (int k = 1; k < cell_h_; ++k)
        std::copy_n(pixels, strip_w, pixels + k * stride);
    const bool use_cache = cache_rest_ == 0;
    const CopyRows copy = copy_for(cell_w_);
    int segment = -1;  // first column of the row image not drawn yet
    const auto flush = [&](int end) {
        if (segment < 0) return;
        p.drawImage(QPoint(PAD_X + segment * cell_w_, y), strip_,
                    QRect(segment * cell_w_, 0, (end - segment) * cell_w_, cell_h_));
        segment = -1;
    };
    for (int c = 0; c < columns_; ++c) {
        const Cell& cell = cell_at(c);
        if (cell.spill & (SPILL_DOWN_LEFT | SPILL_DOWN | SPILL_DOWN_RIGHT)) {
            if (c > 0 && (cell.spill & SPILL_DOWN_LEFT)) ink_below_[c - 1] = 1;
            if (cell.spill & SPILL_DOWN) ink_below_[c] = 1;
            if (c + 1 < columns_ && (cell.spill & SPILL_DOWN_RIGHT)) ink_below_[c + 1] = 1;
        }
        const bool kept = ink_above_[static_cast<std::size_t>(c)] && !cell.own_bg;
        const bool touched = (cell.spill & (SPILL_LEFT | SPILL_RIGHT)) != 0 ||
                             (c > 0 && (cell_at(c - 1).spill & SPILL_RIGHT)) ||
                             (c + 1 < columns_ && (cell_at(c + 1).spill & SPILL_LEFT));
        const bool drawn = cell.glyph != 0 || cell.lines != 0;
        if (kept) {
            flush(c);
            if (drawn) direct_.push_back(c);
            continue;
        }
        if (segment < 0) segment = c;
        if (!drawn) continue;
        if (use_cache && !touched && cell.spill == 0) {
            if (const quint32* src = cells_.find(key_of(cell))) {
                copy(pixels + c * cell_w_, stride, src, cell_w_, cell_h_);
                ++cell_hits_;
                continue;
            }
            misses_.push_back(c);
        }
        direct_.push_back(c);
    }
    flush(columns_);
    if (direct_.empty()) return;
    draw_direct(p, y);
    keep_cells(target, region, y);
}

void TerminalView::draw_direct(QPainter& p, int y) {
    // Piece by piece, as the runs were always drawn: its glyphs, then its
    // lines, so ink that overlaps blends in the same order.
    const QPointF origin(PAD_X, y + ascent_);
    const int underline = static_cast<int>(y + ascent_) + 2;
    QGlyphRun gr;
    std::optional<QRgb> pen_rgb;
    std::optional<quint32> face;
    for (std::size_t i = 0; i < direct_.size();) {
        const Cell& head = row_cells_[static_cast<std::size_t>(direct_[i])];
        std::size_t j = i;
        while (j < direct_.size() &&
               row_cells_[static_cast<std::size_t>(direct_[j])].piece == head.piece)
            ++j;
        glyph_scratch_.clear();
        pos_scratch_.clear();
        for (std::size_t k = i; k < j; ++k) {
            const int c = direct_[k];
            const Cell& cell = row_cells_[static_cast<std::size_t>(c)];
            if (cell.glyph == 0) continue;
            glyph_scratch_.push_back(cell.glyph);
            pos_scratch_.emplace_back(c * cell_w_, 0);
        }
        const QColor pen = QColor::fromRgba(head.fg);
        if (!glyph_scratch_.empty()) {
            if (pen_rgb != head.fg) p.setPen(pen);
            pen_rgb = head.fg;
            if (face != head.face) gr.setRawFont(faces_[head.face].raw);
            face = head.face;
            gr.setRawData(glyph_scratch_.data(), pos_scratch_.data(),
                          static_cast<int>(glyph_scratch_.size()));
            p.drawGlyphRun(origin, gr);
        }
        for (std::size_t k = i; k < j; ++k) {
            const int c = direct_[k];
            const Cell& cell = row_cells_[static_cast<std::size_t>(c)];
            const int x = PAD_X + c * cell_w_;
            if (cell.lines & 1) p.fillRect(x, underline, cell_w_, 1, pen);
        }
        for (std::size_t k = i; k < j; ++k) {
            const int c = direct_[k];
            const Cell& cell = row_cells_[static_cast<std::size_t>(c)];
            const int x = PAD_X + c * cell_w_;
            if (cell.lines & 2) p.fillRect(x, y + cell_h_ / 2, cell_w_, 1, pen);
        }
        i = j;
    }
}

void TerminalView::keep_cells(const Target& target, const QRegion& region, int y) {
    // Read the new looks back from the image while nothing else covers them.
    if (cells_.full()) return;
    for (const int c : misses_) {
        const QRect rect(PAD_X + c * cell_w_, y, cell_w_, cell_h_);
        if (!readable(rect, region, *target.image, target.offset)) continue;
        quint32* dst = cells_.insert(key_of(row_cells_[static_cast<std::size_t>(c)]));
        if (!dst) continue;
        ++cell_inserts_;
        const QPoint at = rect.topLeft() + target.offset;
        for (int k = 0; k < cell_h_; ++k) {
            const auto* line =
                reinterpret_cast<const quint32*>(target.image->constScanLine(at.y() + k));
            std::copy_n(line + at.x(), cell_w_, dst + k * cell_w_);
        }
    }
}

}  // namespace tv
