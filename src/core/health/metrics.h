#pragma once

// One measurement of a server, its health level, the byte text and the uptime
// parts that several pages share.

#include <QDateTime>
#include <QString>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace tv::metrics {

inline constexpr const char* METRIC_CPU = "cpu";
inline constexpr const char* METRIC_MEM = "mem";
inline constexpr const char* METRIC_SWAP = "swap";
inline constexpr const char* METRIC_DISK = "disk";
inline constexpr const char* METRIC_LOAD = "load";
inline constexpr const char* METRIC_NET = "net";
inline constexpr const char* METRIC_TEMP = "temp";
inline constexpr const char* METRIC_UPTIME = "uptime";

// Every value is optional: a value the probe could not read stays empty, never 0.
struct MetricSample {
    double ts = now_seconds();  // Unix seconds when the reply was parsed
    std::optional<double> cpu_percent;
    std::optional<int> cpu_cores;
    std::optional<double> mem_percent;
    std::optional<double> mem_total_kb;
    std::optional<double> mem_used_kb;
    std::optional<double> swap_percent;
    std::optional<double> swap_total_kb;
    std::optional<double> swap_used_kb;
    std::optional<double> disk_percent;
    std::optional<double> disk_total_kb;
    std::optional<double> disk_used_kb;
    std::string disk_mount = "/";
    std::optional<double> load1;
    std::optional<double> load5;
    std::optional<double> load15;
    std::optional<double> net_rx_bps;
    std::optional<double> net_tx_bps;
    std::optional<double> uptime_seconds;
    std::string uptime_text;
    std::optional<double> temp_c;
    std::set<std::string> unavailable;

    // True unless the probe failed to read the metric.
    bool has(const std::string& metric_id) const { return unavailable.count(metric_id) == 0; }

    static double now_seconds() {
        return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    }
};

inline constexpr const char* HEALTH_UNKNOWN = "unknown";
inline constexpr const char* HEALTH_OK = "ok";
inline constexpr const char* HEALTH_WARN = "warn";
inline constexpr const char* HEALTH_CRIT = "crit";

struct Bounds {
    double warn;
    double crit;
};
// Metric id to its bounds; a value at or above a bound has that bound's level.
const std::map<std::string, Bounds>& THRESHOLDS();

std::string _level_for(std::optional<double> value, double warn, double crit);
std::string _worse(const std::string& a, const std::string& b);
std::string health_from_values(std::optional<double> cpu = std::nullopt,
                               std::optional<double> mem = std::nullopt,
                               std::optional<double> disk = std::nullopt,
                               std::optional<double> swap = std::nullopt,
                               std::optional<double> load_per_core = std::nullopt);
std::string health_level(const std::optional<MetricSample>& sample);

// A stored history row: column name to value; a missing column reads as empty.
using HistoryRow = std::map<std::string, std::optional<double>>;

struct HealthSnapshot {
    std::string level = HEALTH_UNKNOWN;
    double ts = 0.0;
    bool live = false;
    std::optional<double> cpu_percent;
    std::optional<double> mem_percent;
    std::optional<double> disk_percent;
    std::optional<double> load1;
    std::optional<double> uptime_seconds;

    static HealthSnapshot from_sample(const MetricSample& sample);
    // No load term: a stored row carries no core count.
    static HealthSnapshot from_history(double ts, const HistoryRow& row);
    double age_seconds() const;
};

// Whole days, hours and minutes of an uptime; nothing for none. The screens
// put them into words.
struct UptimeParts {
    long long days = 0;
    long long hours = 0;
    long long minutes = 0;
};
std::optional<UptimeParts> uptime_parts(std::optional<double> seconds);
// "1.5 KB", "100 KB", "2.0 KB/s"; "—" for none. In English: the screens show
// sizes through texts::size_text (ui/widgets/core_texts.h), in the interface language.
QString format_bytes(std::optional<double> value, bool per_second = false);

}  // namespace tv::metrics
