// A full repaint of a dense 240x70 terminal into an image with the raster
// engine: one colour change every 8 columns out of 16 colours, and a true
// colour foreground and background on every cell.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "ui/widgets/terminal_view.h"

namespace {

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

void repaint(benchmark::State& state, const QByteArray& screen) {
    tv::TerminalView view(14);
    const QSize size(COLUMNS * view.cell_width() + 2 * tv::TerminalView::PAD_X,
                     ROWS * view.cell_height() + 2 * tv::TerminalView::PAD_Y);
    view.resize(size);
    view.show();  // lays the grid out at 14 px
    QApplication::processEvents();
    if (view.grid_size() != std::make_pair(COLUMNS, ROWS)) {
        state.SkipWithError("grid not laid out");
        return;
    }
    view.feed(screen);
    QImage image(size, QImage::Format_RGB32);
    for (auto _ : state) {
        view.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["cell_w"] = view.cell_width();
    state.counters["cell_h"] = view.cell_height();
}

void BM_FullRepaint16Colours(benchmark::State& state) {
    repaint(state, sixteen_colours());
}
BENCHMARK(BM_FullRepaint16Colours)->Unit(benchmark::kMillisecond);

void BM_FullRepaintTrueColour(benchmark::State& state) {
    repaint(state, true_colour());
}
BENCHMARK(BM_FullRepaintTrueColour)->Unit(benchmark::kMillisecond);

}  // namespace
