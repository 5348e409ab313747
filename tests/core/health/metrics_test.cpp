/*
 * Hand-built samples go through the health grading and the snapshot builders, and fixed numbers
 * through the uptime and byte formatters. Grading and snapshots meet in the level: a snapshot made
 * from a live sample or from a stored row carries the level its own values give. The formatters
 * turn optional numbers into text. The words of the uptime text follow the current language, which
 * is shared by the whole process, so that test sets it first and drops it at the end.
 */
#include "core/health/metrics.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <cmath>

#include "core/i18n.h"
#include "support/test_env.h"
#include "ui/widgets/core_texts.h"

namespace tv::test {
namespace {

using namespace tv::metrics;

// Starts from an empty sample, so a metric the callback does not set has no value and cannot
// influence the level under test.
MetricSample sample_with(std::function<void(MetricSample&)> set) {
    MetricSample s;
    set(s);
    return s;
}

TEST(Health, LevelsFromSamples) {
    struct Case {
        MetricSample sample;
        const char* level;
    };
    // The worst single metric decides: CPU at 10 does not hide swap at 50. Bounds are inclusive,
    // so 92.0 CPU is critical while 91.9 only warns. Load counts relative to cores: 3.0 on 2 cores
    // is 1.5 per core and warns, 4.0 is 2.0 per core and is critical. Without a positive core
    // count even a load of 40 says nothing, and the level stays unknown.
    const Case cases[] = {
        {sample_with([](auto& s) { s.disk_percent = 90; }), HEALTH_WARN},
        {sample_with([](auto& s) { s.cpu_percent = 92.0; }), HEALTH_CRIT},
        {sample_with([](auto& s) { s.cpu_percent = 91.9; }), HEALTH_WARN},
        {sample_with([](auto& s) {
             s.cpu_percent = 10;
             s.swap_percent = 50;
         }),
         HEALTH_WARN},
        {sample_with([](auto& s) {
             s.mem_percent = 95;
             s.disk_percent = 10;
         }),
         HEALTH_CRIT},
        {sample_with([](auto& s) { s.cpu_percent = 1; }), HEALTH_OK},
        {MetricSample{}, HEALTH_UNKNOWN},
        {sample_with([](auto& s) {
             s.load1 = 3.0;
             s.cpu_cores = 2;
         }),
         HEALTH_WARN},
        {sample_with([](auto& s) {
             s.load1 = 4.0;
             s.cpu_cores = 2;
         }),
         HEALTH_CRIT},
        {sample_with([](auto& s) { s.load1 = 40.0; }), HEALTH_UNKNOWN},
        {sample_with([](auto& s) {
             s.load1 = 40.0;
             s.cpu_cores = 0;
         }),
         HEALTH_UNKNOWN},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(health_level(cases[i].sample), cases[i].level) << i;
    }
    EXPECT_EQ(health_level(std::nullopt), HEALTH_UNKNOWN);
    EXPECT_EQ(_worse(HEALTH_WARN, HEALTH_WARN), HEALTH_WARN);
    // Unknown ranks below OK, so a metric that was not measured never masks one that was.
    EXPECT_EQ(_worse(HEALTH_UNKNOWN, HEALTH_OK), HEALTH_OK);
}

TEST(Health, SnapshotsFromSamplesAndStoredRows) {
    const MetricSample live = sample_with([](auto& s) {
        s.ts = 100;
        s.cpu_percent = 10;
        // CPU at 10 is harmless, so the critical level below can come only from a load of 50 on
        // one core.
        s.load1 = 50;
        s.cpu_cores = 1;
        s.uptime_seconds = 7;
    });
    const auto a = HealthSnapshot::from_sample(live);
    EXPECT_EQ(a.level, HEALTH_CRIT);
    EXPECT_TRUE(a.live);
    EXPECT_EQ(a.ts, 100);
    EXPECT_EQ(a.uptime_seconds, 7);

    const auto b = HealthSnapshot::from_history(100, {{"cpu", 10.0}, {"load1", 50.0}});
    EXPECT_EQ(b.level, HEALTH_OK);  // no core count, so no load term
    EXPECT_FALSE(b.live);
    EXPECT_EQ(b.load1, 50.0);

    const auto empty = HealthSnapshot::from_history(5, {});
    EXPECT_EQ(empty.level, HEALTH_UNKNOWN);
    EXPECT_FALSE(empty.cpu_percent || empty.mem_percent || empty.disk_percent || empty.load1 ||
                 empty.uptime_seconds);

    HealthSnapshot future;
    // A time ahead of the clock gives age 0 instead of about -1000.
    future.ts = QDateTime::currentSecsSinceEpoch() + 1000.0;
    EXPECT_EQ(future.age_seconds(), 0.0);
}

TEST(Formatters, UptimeAndBytes) {
    i18n::set_language("en");
    // Two units at most, the rest cut off: 1000000 s is 11 days and 49600 s, which is 13 h with
    // the minutes dropped. Negative and empty input give empty text.
    const std::pair<std::optional<double>, const char*> uptimes[] = {
        {59, "0 m"},        {60, "1 m"},        {3600, "1 h 0 m"},      {86399, "23 h 59 m"},
        {86400, "1 d 0 h"}, {90061, "1 d 1 h"}, {1000000, "11 d 13 h"}, {-1, ""},
        {std::nullopt, ""},
    };
    for (const auto& [v, text] : uptimes)
        EXPECT_EQ(texts::format_uptime(v), QString::fromUtf8(text));

    // Unit and decimals are chosen before rounding. 1048166.4 is 1023.6 KB, so it stays in KB and
    // prints 1024; 102359.04 is 99.96 KB, below 100, so it keeps its decimal and prints 100.0.
    // Halves round to even (2.5 gives 2), and PB is the largest unit.
    const std::tuple<std::optional<double>, bool, const char*> bytes[] = {
        {0, false, "0 B"},
        {1023, false, "1023 B"},
        {1024, false, "1.0 KB"},
        {1536, false, "1.5 KB"},
        {102400, false, "100 KB"},
        {1048576, false, "1.0 MB"},
        {2048, true, "2.0 KB/s"},
        {2.5, false, "2 B"},
        {1048166.4, false, "1024 KB"},
        {std::pow(1024.0, 6), false, "1024 PB"},
        {-5, false, "-5 B"},
        {102359.04, false, "100.0 KB"},
        {std::nullopt, false, "—"},
        {std::nullopt, true, "—"},
    };
    for (const auto& [v, rate, text] : bytes) {
        EXPECT_EQ(format_bytes(v, rate), QString::fromUtf8(text)) << (v ? *v : -1.0);
    }
    i18n::set_language("uk");
    EXPECT_EQ(texts::format_uptime(90061), QString::fromUtf8("1 д 1 год"));
    i18n::_forget_language();
}

}  // namespace
}  // namespace tv::test
