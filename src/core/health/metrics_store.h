#pragma once

// The metric history: detail rows for about a day, folded into hourly rows
// (average and maximum) kept for 35 days, in one SQLite file shared by every
// poller thread and the interface thread.

#include <QString>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/health/metrics.h"
#include "core/sqlite_db.h"

namespace tv::metrics_store {

inline constexpr int DETAIL_HOURS = 24;
inline constexpr int HOURLY_DAYS = 35;
inline constexpr long long HOUR = 3600;
inline constexpr long long DAY = 86400;
inline constexpr const char* RESOLUTION_DETAIL = "detail";
inline constexpr const char* RESOLUTION_HOUR = "hour";

struct Column {
    const char* name;
    std::optional<double> metrics::MetricSample::*field;
};
// Every statement and result uses this order.
const std::array<Column, 11>& COLUMNS();

// Any database failure; the text is SQLite's own.
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

QString db_path();

using Row = metrics::HistoryRow;

struct Series {
    std::string resolution;
    std::vector<double> t;
    std::map<std::string, std::vector<std::optional<double>>> values;
    std::map<std::string, std::vector<std::optional<double>>> peaks;  // hourly only

    size_t size() const { return t.size(); }
    std::vector<std::optional<double>> column(const std::string& name) const;
};

class MetricsStore {
  public:
    explicit MetricsStore(const QString& path = db_path());
    ~MetricsStore();
    MetricsStore(const MetricsStore&) = delete;
    MetricsStore& operator=(const MetricsStore&) = delete;

    void append(const std::string& server_id, const metrics::MetricSample& sample);
    void compact_if_due(double min_interval = 600.0);
    void compact(std::optional<double> now = std::nullopt);
    void purge_server(const std::string& server_id);
    void clear();

    std::optional<std::pair<double, Row>> latest(const std::string& server_id);
    std::map<std::string, std::pair<double, Row>> latest_all();
    static std::string resolution_for(double span_seconds);
    Series series(const std::string& server_id, double since,
                  std::optional<double> until = std::nullopt, const std::string& resolution = "");
    // "detail_rows", "hourly_rows" and "bytes".
    std::map<std::string, long long> stats();
    void close();

  private:
    void check_open() const;
    template <typename F>
    void transaction(F&& body);

    std::recursive_mutex mutex_;
    sqlite::Db db_;
    std::atomic<double> last_compaction_{0.0};
};

// The process-wide store, created on first use; a failed creation is retried
// by the next call.
MetricsStore& get_store();

}  // namespace tv::metrics_store
