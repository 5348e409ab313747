// Costs of the metric path: parsing one probe reply, and the history store's
// range reads, compaction and statistics on real SQLite files.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QDir>
#include <QTemporaryDir>

#include "core/health/metrics_collector.h"
#include "core/health/metrics_store.h"

namespace {

using namespace tv::metrics;
using tv::metrics_store::MetricsStore;

// Builds the aggregate "cpu" line of /proc/stat with just the first (user) and fourth (idle)
// counters set, so the ten fields add up to total. stat_line(1000, 2000) gives 1000 busy and 1000
// idle ticks.
QString stat_line(int idle, int total) {
    return QString("cpu  %1 0 0 %2 0 0 0 0 0 0").arg(total - idle).arg(idle);
}

// A first-poll reply of about 30 KB, most of it 300 network interfaces.
QString big_reply(int poll) {
    QString net =
        "Inter-|   Receive                            |  Transmit\n"
        " face |bytes packets errs drop fifo frame compressed multicast|bytes\n";
    for (int i = 0; i < 300; ++i) {
        // The fourth argument fills both %4 places, so packet counts match in both directions. The
        // hex name stays 12 digits wide and differs for each i. From one poll to the next an
        // interface gains 4096 bytes received and 1024 sent.
        net += QString("  veth%1: %2 %4 0 0 0 0 0 0 %3 %4 0 0 0 0 0 0\n")
                   .arg(0x5a0000000000LL + i, 12, 16)
                   .arg(812345678901LL + i * 7 + poll * 4096)
                   .arg(912345678901LL + i * 3 + poll * 1024)
                   .arg(123456789012345LL + i);
    }
    // Within one reply the two cpu lines differ by 100 ticks in total and 40 idle, that is 60 %
    // busy, whatever the poll number. Between polls 0 and 1 each line moves by 2 ticks, 1 of them
    // idle.
    return "##CORES\n8\n##STAT\n" + stat_line(1000 + poll, 2000 + 2 * poll) + "\n##STAT2\n" +
           stat_line(1040 + poll, 2100 + 2 * poll) +
           "\n##MEMINFO\nMemTotal: 16000000 kB\nMemAvailable: 8000000 kB\nSwapTotal: 4000000 "
           "kB\nSwapFree: 3000000 kB\n##DISK\nFilesystem 1024-blocks Used Available Capacity "
           "Mounted on\n/dev/vda 1000000 250000 750000 25% /\n##LOAD\n0.14 0.09 0.03 1/213 "
           "4242\n##UPTIME\n273900.55 1000.00\n##UPTIMETEXT\nup 3 days\n##NET\n" +
           net + "##THERMAL\n45000\n";
}

void BM_ParseReply300Interfaces(benchmark::State& state) {
    const QString first = big_reply(0);
    const QString second = big_reply(1);
    state.SetLabel(std::to_string(second.toUtf8().size()) + " bytes");
    MetricsCollector c;
    // The untimed first parse gives the collector an earlier reading, so the loop measures a poll
    // that follows another one. The clock then moves on 15 per pass, while the reply text stays
    // the same.
    c.parse(first, 100.0);
    double now = 115.0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c.parse(second, now += 15));
}
BENCHMARK(BM_ParseReply300Interfaces)->Unit(benchmark::kMicrosecond);

// Fills a store directly in one transaction per server (appending one by one
// would take minutes for these sizes).
struct FilledStore {
    // Declared before the store, so it is destroyed after it: the database is closed before its
    // folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<MetricsStore> store;
    // Writes rows for the half-open span from end - span_seconds up to end. With 86400 and a step
    // of 5 that is 17280 rows per server, the last one at end - 5.
    FilledStore(int servers, double span_seconds, double step, double end) {
        store = std::make_unique<MetricsStore>(dir.path() + "/m.db");
        store->compact_if_due(0.0);  // the first append would compact: do it on the empty store
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(dir.path() + "/m.db").constData(), &db);
        // One BEGIN covers the loops over all servers, so the whole fill is a single commit.
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO samples (server_id, ts, cpu, mem, disk, load1, "
                           "net_rx, uptime) VALUES (?, ?, ?, ?, 40, 0.5, ?, ?)",
                           -1, &st, nullptr);
        for (int s = 0; s < servers; ++s) {
            const std::string id = "server" + std::to_string(s);
            for (double t = end - span_seconds; t < end; t += step) {
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(st, 2, static_cast<long long>(t));
                // A sawtooth from 0 up to just under 97, which keeps cpu below 97, mem below 48.5
                // and net_rx below 97000.
                const double v = std::fmod(t, 97.0);
                sqlite3_bind_double(st, 3, v);
                sqlite3_bind_double(st, 4, v / 2);
                sqlite3_bind_double(st, 5, v * 1000);
                sqlite3_bind_double(st, 6, t);
                sqlite3_step(st);
                // A stepped statement must be reset before new values can be bound to it for the
                // next row.
                sqlite3_reset(st);
            }
        }
        // Finalized before the close, because sqlite3_close refuses a connection that still has
        // open statements.
        sqlite3_finalize(st);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
};

// A fixed end time gives each run the same rows and query ranges, whatever the wall clock says.
constexpr double END = 1797251400.0;

void BM_SeriesDetailDay(benchmark::State& state) {
    FilledStore f(1, 86400, 5, END);
    for (auto _ : state) {
        auto s = f.store->series("server0", END - 86400, END);
        // 86400 / 5 = 17280, so this also checks that a day's range returns each detail row,
        // neither thinned nor rolled up.
        if (s.size() != 17280) state.SkipWithError("wrong row count");
    }
}
BENCHMARK(BM_SeriesDetailDay)->Unit(benchmark::kMillisecond);

void BM_SeriesHourly35Days(benchmark::State& state) {
    FilledStore f(1, 35 * 86400.0, 300, END);
    // Runs once and untimed over 35 * 288 = 10080 rows, so the loop reads a store that has already
    // been compacted.
    f.store->compact(END);
    for (auto _ : state) {
        auto s = f.store->series("server0", END - 35 * 86400.0, END);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SeriesHourly35Days)->Unit(benchmark::kMillisecond);

void BM_Compact20Servers25Hours(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Compaction changes the store, so each pass needs a new one: 20 servers with 18000 rows
        // each, 360000 in all, filled while the timer is paused.
        FilledStore f(20, 25 * 3600.0, 5, END);
        state.ResumeTiming();
        f.store->compact(END);
    }
}
// Paused time does not count towards the library's minimum run time, so a fixed count keeps the
// number of slow fills small.
BENCHMARK(BM_Compact20Servers25Hours)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Stats500kRows(benchmark::State& state) {
    FilledStore f(20, 25000 * 5.0, 5, END);
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store->stats());
}
BENCHMARK(BM_Stats500kRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
