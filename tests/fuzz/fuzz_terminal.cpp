// Random bytes into the terminal model: no crash, no hang, bounded scrollback,
// and answers to the server only in the three fixed query forms.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <regex>
#include <string>

#include "core/terminal/terminal_emulator.h"

namespace {

constexpr int SCROLLBACK = 300;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool is_allowed_answer(const QByteArray& b) {
    static const std::regex allowed("\x1b\\[(0n|[0-9]+;[0-9]+R|\\?6c)");
    return std::regex_match(b.toStdString(), allowed);
}

void check_model(tv::TerminalEmulator& t) {
    check(t.history_len() <= SCROLLBACK);
    check(t.total_rows() == t.history_len() + t.lines());
    auto [x, y] = t.cursor();
    check(x >= 0 && x <= t.columns() && y >= 0 && y < t.lines());
    for (int i = 0; i < t.total_rows(); ++i) {
        int end = -1;
        for (const tv::Run& r : t.row(i)) {
            check(r.col > end);  // left to right, never overlapping
            check(!r.text.isEmpty());
            end = r.col;
        }
    }
    check(t.screen_text().count('\n') == t.total_rows() - 1);
    t.char_at(y, x);
    t.take_title();
    t.take_bell();
}

}  // namespace

// The first three bytes pick the screen size and how the rest is cut into feeds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int columns = 2 + data[0] % 130;
    const int lines = 1 + data[1] % 50;
    const std::size_t step = 1 + data[2] % 64;
    data += 3;
    size -= 3;

    tv::TerminalEmulator t(columns, lines, SCROLLBACK,
                           [](const QByteArray& answer) { check(is_allowed_answer(answer)); });
    const char* bytes = reinterpret_cast<const char*>(data);
    for (std::size_t i = 0; i < size; i += step) {
        t.feed(bytes + i, std::min(step, size - i));
        if (i == step * 8) t.resize(lines + 3, columns / 2 + 1);  // also resize mid-stream
    }
    check_model(t);
    t.reset();
    check(t.history_len() == 0 && !t.alt_screen());
    return 0;
}
