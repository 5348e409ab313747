// Throughput of the terminal screen model on a 200x50 screen with its
// scrollback, and the memory a long burst leaves behind. With TV_HAVE_VTERM the
// same streams also go through libvterm's screen layer for a ratio.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

}  // namespace

// Prints ours/libvterm for each stream after the usual table.
int main(int argc, char** argv) {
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
