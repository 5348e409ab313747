// Costs of the monitoring section: one chart update with its paint, a history
// redraw of the monitoring page on a real metrics.db, and one alert evaluation.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

#include "core/alerts/alerts.h"
#include "core/health/metrics_store.h"
#include "ui/sections/metrics/metrics_screen.h"
#include "ui/widgets/metric_chart.h"

namespace {

using tv::metrics::MetricSample;

// Stands in for the current time throughout: the data ends here, and the screen gets it as its
// clock.
constexpr double NOW = 1'700'000'000;

// Only cpu_percent (10 to 50) and load1 (0.2 to 2.2) vary with i, as slow sine waves. The other
// readings are constant, so a sample depends on nothing but its arguments.
MetricSample sample(double ts, int i) {
    MetricSample s;
    s.ts = ts;
    s.cpu_percent = 30 + 20 * std::sin(i * 0.01);
    s.mem_percent = 55;
    s.swap_percent = 3;
    s.disk_percent = 61;
    s.load1 = 1.2 + std::sin(i * 0.02);
    s.load5 = 1.1;
    s.load15 = 1.0;
    s.cpu_cores = 4;
    s.net_rx_bps = 150000;
    s.net_tx_bps = 40000;
    s.temp_c = 54;
    return s;
}

// 5,760 points (a day at 15 s) on three lines, painted at 1200×300.
struct LoadDay {
    // Shares its index with each vector in values: entry i of a line belongs to t[i], so all of
    // them must grow together.
    std::vector<double> t;
    tv::chart::ValueMap values;
    LoadDay() {
        for (int i = 0; i < 5760; ++i) {
            t.push_back(NOW - 86400 + 15 * i);
            values["load1"].push_back(1.0 + std::sin(i * 0.01));
            // Every 500th point has no value, which puts 12 gaps into this line (i = 0, 500, up to
            // 5500), so the chart also has to deal with missing points.
            values["load5"].push_back(i % 500 == 0 ? std::nullopt : std::optional(1.0));
            values["load15"].push_back(0.8 + 0.1 * std::cos(i * 0.003));
        }
    }
};

// Returns a shown chart with its plot at 1200 by 300, the size of the image the benchmark renders
// into.
std::unique_ptr<tv::MetricChart> load_chart() {
    auto chart = std::make_unique<tv::MetricChart>(
        "Load",
        std::vector<tv::MetricChart::Line>{{"load1", "1m"}, {"load5", "5m"}, {"load15", "15m"}}, "",
        std::nullopt);
    chart->resize(1200, 380);
    chart->show();
    QApplication::processEvents();
    // Comes after the pending events have run, so that a resize handled during show cannot undo
    // this size.
    chart->plot()->resize(1200, 300);
    return chart;
}

void BM_ChartSetSeriesAndPaint(benchmark::State& state) {
    const auto chart = load_chart();
    const LoadDay day;
    QImage image(1200, 300, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Set again on each pass, so taking in the 5760 points is timed together with the drawing.
        chart->set_series(day.t, day.values);
        chart->plot()->render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_ChartSetSeriesAndPaint)->Unit(benchmark::kMillisecond);

// The same through the widget's own paint into its window, without render()'s setup.
void BM_ChartSetSeriesAndRepaint(benchmark::State& state) {
    const auto chart = load_chart();
    const LoadDay day;
    for (auto _ : state) {
        chart->set_series(day.t, day.values);
        // repaint() paints before it returns, whereas update() would only queue a paint that this
        // loop never gets to process.
        chart->plot()->repaint();
    }
}
BENCHMARK(BM_ChartSetSeriesAndRepaint)->Unit(benchmark::kMillisecond);

// The same paint over an empty plot: what axes, grid and labels cost alone.
void BM_ChartPaintEmpty(benchmark::State& state) {
    tv::MetricChart chart("Load", {{"load1", "1m"}}, "", std::nullopt);
    chart.resize(1200, 380);
    chart.show();
    QApplication::processEvents();
    chart.plot()->resize(1200, 300);
    // Two times a day apart with an empty value map leave the chart a time span but no points to
    // draw. It is set once, outside the timed loop.
    chart.set_series({NOW - 86400, NOW}, {});
    QImage image(1200, 300, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        chart.plot()->render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_ChartPaintEmpty)->Unit(benchmark::kMillisecond);

// A single line is filled down to 0: a day of busy CPU samples; and a month of hourly
// points with their peak band.
struct CpuSeries {
    std::vector<double> t;
    tv::chart::ValueMap values, peaks;
    // Makes n points that end one step before NOW. Without with_peaks the peaks map stays empty.
    CpuSeries(int n, double step, bool with_peaks) {
        for (int i = 0; i < n; ++i) {
            t.push_back(NOW - n * step + step * i);
            // The remainder term adds a repeatable jitter of 0 to 12 to the sine, so the line is
            // jagged without a random generator. For i = 1 it is 7919 % 13 = 2, giving about 30.2
            // + 2 = 32.2.
            values["cpu"].push_back(30 + 20 * std::sin(i * 0.01) + i * 7919 % 13);
            // Lies 10 to 16 above the value just pushed, so the peak never falls below its own
            // line. The dereference relies on that push, which always stores a value.
            if (with_peaks) peaks["cpu"].push_back(*values["cpu"].back() + 10 + i * 104729 % 7);
        }
    }
};

// Shared body of the two CPU benchmarks. The series is built by the caller before the loop, so
// only handing it over and drawing it are timed.
void cpu_bench(benchmark::State& state, const CpuSeries& series) {
    tv::MetricChart chart("CPU", {{"cpu", "CPU"}});
    chart.resize(1200, 380);
    chart.show();
    QApplication::processEvents();
    chart.plot()->resize(1200, 300);
    QImage image(1200, 300, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        chart.set_series(series.t, series.values, series.peaks);
        chart.plot()->render(&image);
        benchmark::DoNotOptimize(image.bits());
    }
}

void BM_ChartFilledDay(benchmark::State& state) {
    cpu_bench(state, CpuSeries(5760, 15, false));
}
BENCHMARK(BM_ChartFilledDay)->Unit(benchmark::kMillisecond);

void BM_ChartBandMonth(benchmark::State& state) {
    // 35 * 24 = 840 points, one per hour, with peaks.
    cpu_bench(state, CpuSeries(35 * 24, 3600, true));
}
BENCHMARK(BM_ChartBandMonth)->Unit(benchmark::kMillisecond);

// Both stores live in one temporary folder, which is declared first so that it is removed only
// after they are destroyed.
struct Stores {
    QTemporaryDir dir;
    std::unique_ptr<tv::metrics_store::MetricsStore> month;  // 35 days, rolled up
    std::unique_ptr<tv::metrics_store::MetricsStore> day;    // 5,760 detail rows

    Stores() {
        month = std::make_unique<tv::metrics_store::MetricsStore>(dir.path() + "/month.db");
        for (int i = 0; i < 35 * 96; ++i)  // every 15 min for 35 days
            month->append("s1", sample(NOW - 35 * 86400.0 + 900 * i, i));
        // Runs after all 3360 rows (96 a day for 35 days) are in, so the month is read from a
        // compacted store.
        month->compact(NOW);
        day = std::make_unique<tv::metrics_store::MetricsStore>(dir.path() + "/day.db");
        for (int i = 0; i < 5760; ++i)
            day->append("s1", sample(NOW - 86400 + 15 * i, i));
    }
};

// The static is filled on the first call and then shared, so the slow appends happen once per
// process, even when the library calls a benchmark function again to settle its iteration count.
Stores& stores() {
    static Stores s;
    return s;
}

// Times reload() together with the database read behind it, since the reader queries the real
// store. The store is held by reference and must outlive the screen.
void reload_bench(benchmark::State& state, tv::metrics_store::MetricsStore& store,
                  const char* range) {
    tv::MetricsScreen screen;
    screen.resize(1400, 900);
    screen.set_server_id("s1");
    // The stored rows end at NOW, so under the real time the chosen range could miss them.
    screen.set_clock([] { return NOW; });
    screen.set_history_reader([&store](const std::string& id, double since, double until) {
        return store.series(id, since, until);
    });
    // Set after the clock and the reader, so whatever the change triggers already finds both in
    // place.
    screen.set_range(range);
    for (auto _ : state)
        screen.reload();
}

void BM_ScreenReloadMonth(benchmark::State& state) {
    reload_bench(state, *stores().month, "month");
}
BENCHMARK(BM_ScreenReloadMonth)->Unit(benchmark::kMillisecond);

void BM_ScreenReloadDay(benchmark::State& state) {
    reload_bench(state, *stores().day, "day");
}
BENCHMARK(BM_ScreenReloadDay)->Unit(benchmark::kMillisecond);

// One sample against five enabled rules.
void BM_AlertEvaluate(benchmark::State& state) {
    auto rules = tv::alerts::default_rules();
    // Switches on each default rule, so none is passed over for being disabled.
    for (auto& r : rules)
        r.enabled = true;
    tv::alerts::AlertEngine engine("s1", rules);
    MetricSample s = sample(NOW, 0);
    for (auto _ : state) {
        // Moves time on by 15 per pass while the readings stay the same. The engine is kept
        // between passes, so any state it holds carries over.
        s.ts += 15;
        benchmark::DoNotOptimize(engine.evaluate(s));
    }
}
BENCHMARK(BM_AlertEvaluate)->Unit(benchmark::kMicrosecond);

}  // namespace
