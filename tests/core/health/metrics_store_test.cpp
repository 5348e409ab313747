#include "core/health/metrics_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <thread>

#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace tv::metrics_store;
using metrics::MetricSample;

// 2026-12-14 12:30:00 UTC, on an hour boundary plus 30 minutes.
constexpr double T = 1797251400.0;

MetricSample at(double ts, std::optional<double> cpu, std::optional<double> mem = std::nullopt) {
    MetricSample s;
    s.ts = ts;
    s.cpu_percent = cpu;
    s.mem_percent = mem;
    return s;
}

class Store : public ::testing::Test {
  protected:
    TempAppDir tmp;
    std::unique_ptr<MetricsStore> store = std::make_unique<MetricsStore>(tmp.root() + "/m.db");
    // The first append of a run compacts at the real time; do that on the empty
    // store, so the fixed times below are folded only when a test says so.
    void SetUp() override { store->compact_if_due(0.0); }
    void put(const std::string& id, const MetricSample& s) { store->append(id, s); }
};

TEST_F(Store, TimesAreWholeSecondsAndTheLaterSampleWins) {
    put("a", at(T + 0.9, 10, 20));
    put("a", at(T + 0.2, 30));  // same whole second: replaces
    const auto latest = store->latest("a");
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->first, T);
    EXPECT_EQ(latest->second.at("cpu"), 30.0);
    EXPECT_EQ(latest->second.at("mem"), std::nullopt);  // empty stays NULL
    EXPECT_EQ(store->stats()["detail_rows"], 1);
    EXPECT_EQ(store->latest("nobody"), std::nullopt);
}

TEST_F(Store, CompactionFoldsWholeHoursAndKeepsFiveWeeks) {
    const double h0 = T - DAY - 1800;  // the cutoff: 12:00 of the day before
    const double a = h0 - 7200, b = h0 - 3600;
    put("a", at(a + 5, 10));
    put("a", at(b + 10, 20, 50));
    put("a", at(b + 20, 40));
    put("a", at(h0 + 1790, 70));  // 12:29:50 of the day before: not folded yet
    put("b", at(a, 5));
    store->compact(T);
    const auto stats = store->stats();
    EXPECT_EQ(stats.at("detail_rows"), 1);
    EXPECT_EQ(stats.at("hourly_rows"), 3);

    const Series h = store->series("a", T - 3 * DAY, T, RESOLUTION_HOUR);
    ASSERT_EQ(h.size(), 3u);  // two stored hours and the detail-built 12:00 hour
    EXPECT_EQ(h.t, (std::vector<double>{a, b, h0}));
    EXPECT_DOUBLE_EQ(*h.column("cpu")[1], 30.0);  // average of 20 and 40
    EXPECT_DOUBLE_EQ(*h.peaks.at("cpu")[1], 40.0);
    EXPECT_DOUBLE_EQ(*h.column("mem")[1], 50.0);  // NULLs ignored
    EXPECT_EQ(h.column("mem")[0], std::nullopt);  // NULL in every row stays NULL
    EXPECT_DOUBLE_EQ(*h.column("cpu")[2], 70.0);

    // Hourly rows go once their start is more than 35 days before, unaligned.
    put("c", at(T - 36 * DAY, 1));
    store->compact(T);
    EXPECT_TRUE(store->series("c", T - 40 * DAY, T, RESOLUTION_HOUR).t.empty());
}

TEST_F(Store, SeriesChoosesItsResolutionAndDetailHoursWin) {
    EXPECT_EQ(MetricsStore::resolution_for(86400), RESOLUTION_DETAIL);
    EXPECT_EQ(MetricsStore::resolution_for(86401), RESOLUTION_HOUR);
    // A stored hour and detail rows of the same hour (the clock went back).
    put("a", at(T - 3 * DAY, 99));
    store->compact(T);
    put("a", at(T - 3 * DAY + 5, 11));
    put("a", at(T - 10, 12));
    const Series week = store->series("a", T - 7 * DAY, T);
    EXPECT_EQ(week.resolution, RESOLUTION_HOUR);
    ASSERT_EQ(week.size(), 2u);
    EXPECT_DOUBLE_EQ(*week.column("cpu")[0], 11.0);
    const Series day = store->series("a", T - DAY, T);
    EXPECT_EQ(day.resolution, RESOLUTION_DETAIL);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_TRUE(day.peaks.empty());
    EXPECT_TRUE(day.column("no_such_column").empty());
}

TEST_F(Store, LatestAllPurgeAndClear) {
    put("a", at(T - 100, 1));
    put("a", at(T - 50, 2));
    put("b", at(T - 3 * DAY, 3));
    store->compact(T);  // b's only row is folded away
    auto all = store->latest_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all["a"].first, T - 50);
    EXPECT_EQ(all["a"].second.at("cpu"), 2.0);

    store->purge_server("b");
    EXPECT_EQ(store->stats().at("hourly_rows"), 0);
    const long long bytes = store->stats().at("bytes");
    store->clear();
    const auto after = store->stats();
    EXPECT_EQ(after.at("detail_rows"), 0);
    EXPECT_EQ(after.at("hourly_rows"), 0);
    EXPECT_EQ(after.at("bytes"), bytes);
}

TEST_F(Store, PollersAndReadersShareOneStore) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i)
                store->append("s" + std::to_string(w), at(T + i, i));
        });
    }
    for (int i = 0; i < 50; ++i)
        store->series("s0", T - 100, T + 100);
    for (auto& t : writers)
        t.join();
    EXPECT_EQ(store->stats().at("detail_rows"), 200);
}

TEST_F(Store, ALockedDatabaseFailsAfterTheBusyWait) {
    // Another process holds the file: a second connection with an open write.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(tmp.root() + "/m.db").constData(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    QElapsedTimer t;
    t.start();
    EXPECT_THROW(store->append("a", at(T, 1)), StoreError);
    EXPECT_GE(t.elapsed(), 4500);
    EXPECT_LT(t.elapsed(), 50000);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    put("a", at(T, 1));  // free again
    EXPECT_EQ(store->stats().at("detail_rows"), 1);
}

TEST(StoreFile, DefaultFileAndAnUnwritableFolder) {
    TempAppDir tmp;
    write_file(tmp.root() + "/tervana", "a file where the folder should be");
    EXPECT_ANY_THROW(get_store());
    EXPECT_ANY_THROW(get_store());  // tried again, fails again
    QFile::remove(tmp.root() + "/tervana");
    MetricsStore& store = get_store();
    EXPECT_EQ(&store, &get_store());
    EXPECT_TRUE(QFile::exists(tmp.app_dir() + "/metrics.db"));
}

}  // namespace
}  // namespace tv::test
