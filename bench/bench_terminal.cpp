// Throughput of the terminal screen model on a 200x50 screen with its
// scrollback, and the memory a long burst leaves behind. With TV_HAVE_VTERM the
// same streams also go through libvterm's screen layer for a ratio.
//
// Before timing, each stream (and the recorded sessions, and a mixed stream of
// everything the parser knows) is fed in slices and a byte at a time; the
// screens, scrollback and cursor must come out the same each way and hash as
// they did before the feed had fast paths. --no_check skips this.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/terminal/terminal_emulator.h"

#ifdef TV_HAVE_VTERM
#include <vterm.h>
#endif

namespace {

constexpr int COLS = 200;
constexpr int LINES = 50;
constexpr std::size_t SLICE = 4096;  // what the terminal section feeds per call
constexpr std::size_t STREAM = 8u << 20;

// Log-like lines of 40 to 160 printable characters, each ended by CR LF.
const std::string& plain_stream() {
    static const std::string s = [] {
        std::mt19937 rng(7);
        std::string out;
        out.reserve(STREAM + 256);
        const char* words[] = {"server", "GET",     "/api/v1/items", "200",  "OK",
                               "ms",     "user=42", "cache",         "miss", "2026-12-15T10:00:00Z",
                               "[info]", "->"};
        while (out.size() < STREAM) {
            std::size_t len = 40 + rng() % 121, start = out.size();
            while (out.size() - start < len) {
                out += words[rng() % 12];
                out += ' ';
            }
            out.resize(start + len);
            out += "\r\n";
        }
        return out;
    }();
    return s;
}

// A colour change every 8 characters: 256-colour, 16-colour and bold mixed.
const std::string& sgr_stream() {
    static const std::string s = [] {
        std::mt19937 rng(11);
        std::string out;
        out.reserve(STREAM + 256);
        int col = 0;
        while (out.size() < STREAM) {
            switch (rng() % 3) {
                case 0:
                    out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m";
                    break;
                case 1:
                    out += "\x1b[" + std::to_string(31 + rng() % 7) + "m";
                    break;
                default:
                    out += "\x1b[1;4" + std::to_string(rng() % 8) + "m";
                    break;
            }
            for (int i = 0; i < 8; ++i)
                out += static_cast<char>('a' + rng() % 26);
            col += 8;
            if (col >= 120) {
                out += "\x1b[0m\r\n";
                col = 0;
            }
        }
        return out;
    }();
    return s;
}

// Escapes, controls, UTF-8 (wide, combining, broken), scroll regions, the
// alternate screen and titles mixed with text: the paths besides plain runs.
const std::string& mixed_stream() {
    static const std::string s = [] {
        std::mt19937 rng(23);
        const char* pieces[] = {
            "plain words ",
            "\r\n",
            "\n",
            "\t",
            "\b\b",
            "\x1b[0m",
            "\x1b[1;31;44m",
            "\x1b[38;2;10;200;30m",
            "\x1b[48:2::1:2:3m",
            "\x1b[38;5;196m",
            "\x1b[4:0m",
            "\x1b[7;9m",
            "\x1b[K",
            "\x1b[1K",
            "\x1b[2J",
            "\x1b[J",
            "\x1b[5X",
            "\x1b[3@",
            "\x1b[2P",
            "\x1b[2L",
            "\x1b[M",
            "\x1b[3S",
            "\x1b[T",
            "\x1b[5;20r",
            "\x1b[r",
            "\x1b[H",
            "\x1b[10;40H",
            "\x1b[3A",
            "\x1b[2B",
            "\x1b[7C",
            "\x1b[4D",
            "\x1b[50G",
            "\x1b[12d",
            "\x1b[5b",
            "\x1b[4h",
            "\x1b[4l",
            "\x1b[?7l",
            "\x1b[?7h",
            "\x1b[?6h",
            "\x1b[?6l",
            "\x1b[?25l",
            "\x1b[?25h",
            "\x1b[?1049h",
            "\x1b[?1049l",
            "\x1b[?47h",
            "\x1b[?47l",
            "\0337",
            "\0338",
            "\x1bM",
            "\033D",
            "\033E",
            "\x1bH",
            "\x1b[g",
            "\x1b[3g",
            "\x1b(0lqqk\x1b(B",
            "\x1b]0;title\x07",
            "\x1b]2;t\x1b\\",
            "\x1bPdcs\x1b\\",
            "\x1b[?1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;"
            "24;25;26;27;28;29;30;31;32;33;34x",
            "\x1b[99999999;1H",
            "\x1b[1;2\x18",
            "\x1b[1\x1b[m",
            "\x1b[>c",
            "\x1b[1 q",
            "\xd0\x9f\xd1\x80\xd0\xb8",
            "\xe4\xb8\xad\xe6\x96\x87",
            "e\xcc\x81\xcc\x82",
            "\xf0\x9f\x98\x80",
            "\xe4\xb8",
            "\xff",
            "\xc2\x85",
            "\x7f",
            "\x1b#8",
            "\x1b[20;20H\xe4\xb8\xad\x1b[20;21Hx",
            "\x1b[1;199H\xe4\xb8\xadz",
        };
        std::string out;
        while (out.size() < (1u << 20)) {
            out += pieces[rng() % std::size(pieces)];
            for (unsigned i = rng() % 30; i > 0; --i)
                out += static_cast<char>(0x21 + rng() % 94);
        }
        return out;
    }();
    return s;
}

void feed_all(tv::TerminalEmulator& t, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); i += SLICE)
        t.feed(s.data() + i, std::min(SLICE, s.size() - i));
}

void run_ours(benchmark::State& state, const std::string& s) {
    tv::TerminalEmulator t(COLS, LINES);
    for (auto _ : state)
        feed_all(t, s);
    benchmark::DoNotOptimize(t.history_len());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Ours_PlainAscii(benchmark::State& state) {
    run_ours(state, plain_stream());
}
void BM_Ours_SgrHeavy(benchmark::State& state) {
    run_ours(state, sgr_stream());
}
BENCHMARK(BM_Ours_PlainAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_SgrHeavy)->Unit(benchmark::kMillisecond);

#ifdef TV_HAVE_VTERM
// libvterm's screen with a scrollback that keeps copies of pushed rows, as a
// terminal must, bounded like ours.
struct VtermRig {
    VTerm* vt;
    VTermScreen* screen;
    std::vector<std::vector<VTermScreenCell>> ring;
    std::size_t next = 0;

    static int push(int cols, const VTermScreenCell* cells, void* user) {
        auto* rig = static_cast<VtermRig*>(user);
        if (rig->ring.size() < static_cast<std::size_t>(tv::DEFAULT_SCROLLBACK))
            rig->ring.emplace_back();
        auto& row = rig->ring[rig->next];
        rig->next = (rig->next + 1) % static_cast<std::size_t>(tv::DEFAULT_SCROLLBACK);
        row.assign(cells, cells + cols);
        return 1;
    }

    explicit VtermRig(bool keep_scrollback) {
        vt = vterm_new(LINES, COLS);
        vterm_set_utf8(vt, 1);
        screen = vterm_obtain_screen(vt);
        static VTermScreenCallbacks callbacks{};
        callbacks.sb_pushline = &VtermRig::push;
        if (keep_scrollback) vterm_screen_set_callbacks(screen, &callbacks, this);
        vterm_screen_reset(screen, 1);
    }
    ~VtermRig() { vterm_free(vt); }
};

void run_vterm(benchmark::State& state, const std::string& s, bool keep_scrollback = true) {
    VtermRig rig(keep_scrollback);
    for (auto _ : state) {
        for (std::size_t i = 0; i < s.size(); i += SLICE) {
            vterm_input_write(rig.vt, s.data() + i, std::min(SLICE, s.size() - i));
            vterm_screen_flush_damage(rig.screen);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void BM_Vterm_PlainAscii(benchmark::State& state) {
    run_vterm(state, plain_stream());
}
void BM_Vterm_SgrHeavy(benchmark::State& state) {
    run_vterm(state, sgr_stream());
}
// For scale: libvterm dropping scrolled-off rows, which no terminal here may do.
void BM_VtermNoScrollback_PlainAscii(benchmark::State& state) {
    run_vterm(state, plain_stream(), false);
}
BENCHMARK(BM_Vterm_PlainAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vterm_SgrHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtermNoScrollback_PlainAscii)->Unit(benchmark::kMillisecond);
#endif

// A megabyte of "x" and REP 65535 on 200x60: each repeat scrolls some 327
// lines through the screen into the scrollback.
void BM_Ours_RepeatFlood1MiB(benchmark::State& state) {
    std::string flood;
    while (flood.size() < (1u << 20))
        flood += "x\x1b[65535b";
    for (auto _ : state) {
        tv::TerminalEmulator t(COLS, 60);
        feed_all(t, flood);
        benchmark::DoNotOptimize(t.history_len());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flood.size()));
}
BENCHMARK(BM_Ours_RepeatFlood1MiB)->Unit(benchmark::kMillisecond);

// Heap bytes in use, malloc's own count (Qt's strings included).
long long heap_in_use() {
    return static_cast<long long>(mallinfo2().uordblks);
}

// 100 MiB of "seq" output: the model's memory must level off at the scrollback.
void BM_Ours_SeqBurst100MiB(benchmark::State& state) {
    std::string chunk;
    chunk.reserve(2u << 20);
    for (auto _ : state) {
        const long long base = heap_in_use();
        long long at_bound = -1, peak = 0;
        {
            tv::TerminalEmulator t(COLS, LINES);
            std::size_t fed = 0;
            std::uint64_t n = 1;
            while (fed < (100u << 20)) {
                chunk.clear();
                while (chunk.size() < (1u << 20)) {
                    chunk += std::to_string(n++);
                    chunk += "\r\n";
                }
                feed_all(t, chunk);
                fed += chunk.size();
                const long long now = heap_in_use() - base;
                peak = std::max(peak, now);
                if (at_bound < 0 && t.history_len() == t.scrollback()) at_bound = now;
            }
            state.counters["history_rows"] = t.history_len();
            state.counters["model_KiB_at_bound"] = static_cast<double>(at_bound) / 1024;
            state.counters["model_KiB_peak"] = static_cast<double>(peak) / 1024;
            state.counters["model_KiB_end"] = static_cast<double>(heap_in_use() - base) / 1024;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (100 << 20));
}
BENCHMARK(BM_Ours_SeqBurst100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

// --- the check that a faster feed leaves the same model ---

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<const unsigned char*>(p)[i];
            h *= 1099511628211ull;
        }
    }
    void num(long long v) { bytes(&v, sizeof v); }
    void text(const QString& s) {
        num(s.size());
        bytes(s.constData(), static_cast<std::size_t>(s.size()) * sizeof(QChar));
    }
};

// Rows [from, to) as runs with their looks, the cursor and the modes the view
// reads.
void hash_model(Fnv& f, const tv::TerminalEmulator& t, int from, int to) {
    f.num(t.history_len());
    for (int i = from; i < to; ++i) {
        const tv::RunRow runs = t.row(i);
        f.num(static_cast<long long>(runs.size()));
        for (const tv::Run& r : runs) {
            f.num(r.col);
            f.text(r.text);
            f.text(r.attrs.fg);
            f.text(r.attrs.bg);
            f.num(r.attrs.bold | r.attrs.italics << 1 | r.attrs.underscore << 2 |
                  r.attrs.strikethrough << 3 | r.attrs.reverse << 4);
        }
    }
    const auto [x, y] = t.cursor();
    f.num(x);
    f.num(y);
    f.num(t.cursor_visible() | t.alt_screen() << 1 | t.application_cursor_keys() << 2 |
          t.bracketed_paste() << 3);
    f.text(t.title());
}

// The screen every SNAPSHOT bytes (most of what a stream writes is overwritten
// later), then every row of scrollback and screen at the end.
constexpr std::size_t SNAPSHOT = 16384;

uint64_t fed_hash(const std::string& s, int columns, int lines, std::size_t slice) {
    tv::TerminalEmulator t(columns, lines);
    Fnv f;
    for (std::size_t part = 0; part < s.size(); part += SNAPSHOT) {
        const std::size_t part_end = std::min(s.size(), part + SNAPSHOT);
        for (std::size_t at = part; at < part_end; at += slice)
            t.feed(s.data() + at, std::min(slice, part_end - at));
        hash_model(f, t, t.history_len(), t.total_rows());
    }
    hash_model(f, t, 0, t.total_rows());
    return f.h;
}

// The hashes the model gave for these inputs before its feed had fast paths
// (fed a byte at a time there too); little-endian machines.
const std::map<std::string, uint64_t>& reference_hashes() {
    static const std::map<std::string, uint64_t> hashes = {
        {"plain", 0xe435ff88c0a2b897ull}, {"sgr", 0xc650a4e059f3d07cull},
        {"mixed", 0x825b4371d8169dcdull}, {"mixed-80x24", 0x3e9c5a4b74be2cb4ull},
        {"vi", 0xeb305e3d259fe70full},    {"less", 0xd3091645576f0f83ull},
        {"top", 0x4cace4be8e4a877bull},   {"ls", 0x2324229e20143f7dull},
    };
    return hashes;
}

// Slices as the section feeds, odd-sized slices, then one byte at a time; all
// three must give the reference hash.
bool check_stream(const char* name, const std::string& s, int columns, int lines) {
    uint64_t hashes[3];
    const std::size_t slices[3] = {SLICE, 1021, 1};
    for (int i = 0; i < 3; ++i)
        hashes[i] = fed_hash(s, columns, lines, slices[i]);
    const bool same = hashes[0] == hashes[1] && hashes[0] == hashes[2];
    const bool reference = reference_hashes().at(name) == hashes[0];
    std::printf("check %-12s %016llx %s, %s\n", name, static_cast<unsigned long long>(hashes[0]),
                same ? "same fed byte by byte" : "DIFFERS fed byte by byte",
                reference ? "same as the reference" : "DIFFERS from the reference");
    return same && reference;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool check_screens() {
    bool ok = check_stream("plain", plain_stream(), COLS, LINES);
    ok = check_stream("sgr", sgr_stream(), COLS, LINES) && ok;
    ok = check_stream("mixed", mixed_stream(), COLS, LINES) && ok;
    ok = check_stream("mixed-80x24", mixed_stream(), 80, 24) && ok;
    for (const char* name : {"vi", "less", "top", "ls"}) {
        const std::string bytes =
            read_file(std::string(TV_TERMINAL_FIXTURES) + "/" + name + ".bin");
        if (bytes.empty()) {
            std::printf("check %s: fixture missing\n", name);
            ok = false;
            continue;
        }
        ok = check_stream(name, bytes, 80, 24) && ok;
    }
    return ok;
}

}  // namespace

// Prints ours/libvterm for each stream after the usual table.
int main(int argc, char** argv) {
    bool check = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no_check") == 0) {
            check = false;
            std::copy(argv + i + 1, argv + argc, argv + i);
            --argc;
            break;
        }
    }
    if (check && !check_screens()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    struct Ratio : benchmark::ConsoleReporter {
        std::map<std::string, double> rate;
        void ReportRuns(const std::vector<Run>& runs) override {
            ConsoleReporter::ReportRuns(runs);
            for (const auto& r : runs) {
                auto it = r.counters.find("bytes_per_second");
                if (it != r.counters.end()) rate[r.benchmark_name()] = it->second;
            }
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
#ifdef TV_HAVE_VTERM
    for (const char* name : {"PlainAscii", "SgrHeavy"}) {
        double ours = reporter.rate["BM_Ours_" + std::string(name)];
        double theirs = reporter.rate["BM_Vterm_" + std::string(name)];
        if (ours > 0 && theirs > 0)
            std::printf("%s: ours %.1f MB/s, libvterm %.1f MB/s, ratio ours/libvterm %.2f\n", name,
                        ours / 1e6, theirs / 1e6, ours / theirs);
    }
#endif
    benchmark::Shutdown();
    return 0;
}
