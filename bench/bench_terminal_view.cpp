// A full repaint of a dense 240x70 terminal into an image with the raster
// engine: one colour change every 8 columns out of 16 colours, and a true
// colour foreground and background on every cell.
//
// First, the view paints a set of screens (these two, attributes,
// selection, wide and combining characters, the cursor in each state and a
// blink of its cell) both ways, by cell copies and the reference way that
// draws every glyph, and the run stops if a single pixel differs.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBackingStore>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ui/widgets/terminal_paint_check.h"
#include "ui/widgets/terminal_view.h"

namespace {

using tv::TerminalPaintCheck;
using tv::TerminalView;

constexpr int COLUMNS = 240;
constexpr int ROWS = 70;

QByteArray sixteen_colours() {
    QByteArray out;
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLUMNS; c += 8) {
            const int colour = (r + c / 8) % 16;
            out += "\x1b[" + QByteArray::number(colour < 8 ? 30 + colour : 82 + colour) + "m";
            out += "abcdefgh";
        }
        out += r + 1 < ROWS ? "\x1b[0m\r\n" : "\x1b[0m";
    }
    return out;
}

QByteArray true_colour() {
    QByteArray out;
    for (int r = 0; r < ROWS; ++r) {
        for (int c = 0; c < COLUMNS; ++c) {
            const int v = (r * COLUMNS + c) * 7;
            out += "\x1b[38;2;" + QByteArray::number(v % 256) + ";" +
                   QByteArray::number((v / 3) % 256) + ";" + QByteArray::number((v / 5) % 256) +
                   "m\x1b[48;2;" + QByteArray::number((v / 7) % 256) + ";" +
                   QByteArray::number((v / 11) % 256) + ";" + QByteArray::number((v / 13) % 256) +
                   "m" + char('a' + c % 26);
        }
        out += r + 1 < ROWS ? "\x1b[0m\r\n" : "\x1b[0m";
    }
    return out;
}

// Every look a program asks for, on printable ASCII and some box and block
// characters, then rows with wide and combining characters between plain ones.
QByteArray attributes() {
    const QByteArray looks[] = {"0",
                                "1",
                                "3",
                                "1;3",
                                "4",
                                "9",
                                "7",
                                "1;7",
                                "4;9",
                                "1;4;7;3",
                                "31",
                                "1;32",
                                "44",
                                "1;45",
                                "7;36",
                                "93;100",
                                "38;5;208",
                                "48;5;22;4",
                                "2;37",
                                "3;9",
                                "1;3;4",
                                "7;4;41",
                                "38;2;1;2;3;48;2;250;240;230"};
    QByteArray ascii;
    for (char c = ' '; c <= '~'; ++c)
        ascii += c;
    QByteArray out;
    int i = 0;
    for (const QByteArray& look : looks) {
        out += "\x1b[" + look + "m" + ascii.mid(i % 20) +
               "  \xe2\x94\x80\xe2\x94\x82\xe2\x96\x88"
               "\xe2\x96\x80 \xc3\xa9\xc3\x9f\xc3\x86 end\x1b[0m\r\n";
        ++i;
    }
    out +=
        "\xc3\x87 \xc5\xa3 \xc7\xab \xe2\x8c\xa1 \xe2\x8e\xae \xe2\x95\x91 \xc4\xb5 \xc8\xb7 "
        "\xe1\xb5\xa9 \xe2\x82\x8d \xe2\x8e\xb3 \xe2\x8e\xbd \xe2\x94\xbc \xe2\x96\x84 "
        "\xe2\x96\x81 y g j p q \x1b[3mg j y p \x1b[1m_ g \x1b[0m\r\n";
    out += "plain row before wide ones\r\n";
    out += "\x1b[41m\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\x1b[0m wide \xf0\x9f\x98\x80 emoji\r\n";
    out += "after a wide row: \x1b[4mlined\x1b[0m text\r\n";
    out += "combining: e\xcc\x81 a\xcc\x88 \x1b[1mbold o\xcc\x83\x1b[0m";
    out += " marks below: " + QByteArray("x\xcc\xb3\xcc\xb3\xcc\xb3\xcc\xa6\xcc\xa6").repeated(8) +
           "\r\n";
    out +=
        "tall: " +
        QString::fromUtf8(
            "\u2a0c \u2a0b \u2a1b \u2a1c \u2140 \u23b2 \u23b3 \ufdfd \u0f0c \u0e4f \u2e3b \ua9c1")
            .toUtf8() +
        "\r\n";
    out += "under the marks a row with text: abcdefghijklmnopqrstuvwxyz0123456789\r\n";
    out += "\x1b[7m   reversed blanks   \x1b[0m and \x1b[4m   lined blanks   \x1b[0m\r\n";
    out += "last row: \x1b[1;31mbright\x1b[0m \x1b[3;33mitalic\x1b[0m";
    return out;
}

QImage render(TerminalView& view, QImage::Format format, const QRegion& region = {},
              QImage* onto = nullptr) {
    QImage image = onto ? *onto : QImage(view.size(), format);
    if (!onto) image.fill(Qt::magenta);
    view.render(&image, QPoint(), region.isEmpty() ? QRegion(view.rect()) : region);
    return image;
}

QImage backing_store(TerminalView& view, const QRegion& region = {}) {
    if (region.isEmpty()) {
        view.repaint();
    } else {
        view.repaint(region);
    }
    auto* image = static_cast<QImage*>(view.backingStore()->paintDevice());
    return image->copy(view.rect());
}

// The first differing pixel, or an empty text.
QString difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return QStringLiteral("sizes differ");
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    for (int r = 0; r < x.height(); ++r) {
        const auto* px = reinterpret_cast<const QRgb*>(x.constScanLine(r));
        const auto* py = reinterpret_cast<const QRgb*>(y.constScanLine(r));
        const auto [ix, iy] = std::mismatch(px, px + x.width(), py);
        if (ix == px + x.width()) continue;
        return QStringLiteral("pixel %1,%2: %3 instead of %4")
            .arg(ix - px)
            .arg(r)
            .arg(*ix, 8, 16)
            .arg(*iy, 8, 16);
    }
    return {};
}

// Paints `paint` three times by copies (glyphs measured, looks read back,
// looks copied) and once the reference way; stops the run on a difference.
void expect_same(TerminalView& view, const char* what, const std::function<QImage()>& paint) {
    TerminalPaintCheck::reference(view, true);
    const QImage reference = paint();
    TerminalPaintCheck::reference(view, false);
    for (int pass = 1; pass <= 3; ++pass) {
        const QString diff = difference(paint(), reference);
        if (diff.isEmpty()) continue;
        std::fprintf(stderr, "paint check failed: %s, pass %d: %s\n", what, pass, qPrintable(diff));
        std::exit(EXIT_FAILURE);
    }
}

void check_painting() {
    struct Screen {
        const char* name;
        QByteArray bytes;
        std::vector<int> fonts;  // other sizes move the baseline within the cell
    };
    const Screen screens[] = {{"16 colours", sixteen_colours(), {14, 11}},
                              {"true colour", true_colour(), {14}},
                              {"attributes", attributes(), {14, 11, 19}}};
    for (const Screen& screen : screens) {
        for (const int font : screen.fonts) {
            TerminalView view(font);
            view.resize(COLUMNS * view.cell_width() + 2 * TerminalView::PAD_X,
                        ROWS * view.cell_height() + 2 * TerminalView::PAD_Y);
            view.show();
            QApplication::processEvents();
            view.feed(screen.bytes);
            view.feed("\x1b[3;5H");  // the cursor over a glyph
            const QByteArray name = QByteArray(screen.name) + " at " + QByteArray::number(font);
            // Into an image and into the window; the other targets once.
            auto check = [&](const char* state) {
                const QByteArray what = name + ", " + state;
                expect_same(view, what + ", image",
                            [&] { return render(view, QImage::Format_RGB32); });
                expect_same(view, what + ", window", [&] { return backing_store(view); });
            };
            check("unfocused");
            expect_same(view, name + ", premultiplied image",
                        [&] { return render(view, QImage::Format_ARGB32_Premultiplied); });
            expect_same(view, name + ", pixmap", [&] { return view.grab().toImage(); });
            TerminalPaintCheck::select(view, 2, 7, 9, 30);
            check("selection");
            view.clear_selection();
            view.activateWindow();
            view.setFocus();
            QApplication::processEvents();
            if (!view.hasFocus()) {
                std::fprintf(stderr, "paint check: the view took no focus\n");
                std::exit(EXIT_FAILURE);
            }
            check("focused");
            // The blink repaints the cursor's cell alone, on what was there.
            const auto [col, row] = view.emulator().cursor();
            const QRegion cell(view.cell_rect(col, row));
            for (int k = 0; k < 2; ++k) {
                const QImage image = render(view, QImage::Format_RGB32);
                const bool on = TerminalPaintCheck::blink_on(view);
                auto blink_image = [&] {
                    QImage copy = image;
                    return render(view, QImage::Format_RGB32, cell, &copy);
                };
                TerminalPaintCheck::blink(view);
                expect_same(view, name + (on ? ", blink off" : ", blink on"), blink_image);
                backing_store(view);
                expect_same(view, name + ", blink in the window",
                            [&] { return backing_store(view, cell); });
            }
            view.set_read_only(true);
            check("read-only");
        }
    }
}

[[gnu::noinline]] void render_once(TerminalView& view, QImage& image) {
    view.render(&image);
}

// `reference`: every glyph drawn, as before cell copies, for the ratio.
void repaint(benchmark::State& state, const QByteArray& screen, bool reference = false) {
    TerminalView view(14);
    const QSize size(COLUMNS * view.cell_width() + 2 * TerminalView::PAD_X,
                     ROWS * view.cell_height() + 2 * TerminalView::PAD_Y);
    view.resize(size);
    view.show();  // lays the grid out at 14 px
    QApplication::processEvents();
    if (view.grid_size() != std::make_pair(COLUMNS, ROWS)) {
        state.SkipWithError("grid not laid out");
        return;
    }
    view.feed(screen);
    TerminalPaintCheck::reference(view, reference);
    QImage image(size, QImage::Format_RGB32);
    view.render(&image);  // glyphs measured and looks kept, as after the first frames
    view.render(&image);
    for (auto _ : state) {
        render_once(view, image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["cell_w"] = view.cell_width();
    state.counters["cell_h"] = view.cell_height();
}

// First of the run: the timings below mean nothing if the pictures differ.
void BM_PaintMatchesReference(benchmark::State& state) {
    for (auto _ : state)
        check_painting();
}
BENCHMARK(BM_PaintMatchesReference)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullRepaint16Colours(benchmark::State& state) {
    repaint(state, sixteen_colours());
}
BENCHMARK(BM_FullRepaint16Colours)->Unit(benchmark::kMillisecond);

void BM_FullRepaintTrueColour(benchmark::State& state) {
    repaint(state, true_colour());
}
BENCHMARK(BM_FullRepaintTrueColour)->Unit(benchmark::kMillisecond);

void BM_FullRepaint16ColoursReference(benchmark::State& state) {
    repaint(state, sixteen_colours(), true);
}
BENCHMARK(BM_FullRepaint16ColoursReference)->Unit(benchmark::kMillisecond);

void BM_FullRepaintTrueColourReference(benchmark::State& state) {
    repaint(state, true_colour(), true);
}
BENCHMARK(BM_FullRepaintTrueColourReference)->Unit(benchmark::kMillisecond);

}  // namespace
