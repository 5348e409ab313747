/*
 * Measured values are rated against fixed bounds, and the worst rating becomes the health level.
 * Live samples and stored rows both go through health_from_values, so the same bounds hold for
 * both; a snapshot then carries the level with the values to show. The last functions turn uptimes
 * and byte counts into parts or text.
 */
#include "core/health/metrics.h"

#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "core/pyformat.h"
#include "core/sizes.h"

namespace tv::metrics {
namespace {

// Unknown, like any other text, ranks below ok, so a single known value is enough to replace it.
int order_of(const std::string& level) {
    if (level == HEALTH_OK) return 0;
    if (level == HEALTH_WARN) return 1;
    if (level == HEALTH_CRIT) return 2;
    return -1;
}

// A missing column and a column stored without a value give the same empty result.
std::optional<double> column(const HistoryRow& row, const char* name) {
    auto it = row.find(name);
    return it == row.end() ? std::nullopt : it->second;
}

}  // namespace

// Built on the first call and shared afterwards. The load bounds are per core: 1.0 means a load
// equal to the number of cores.
const std::map<std::string, Bounds>& THRESHOLDS() {
    static const std::map<std::string, Bounds> bounds = {
        {METRIC_CPU, {75.0, 92.0}},  {METRIC_MEM, {85.0, 95.0}}, {METRIC_DISK, {85.0, 95.0}},
        {METRIC_SWAP, {50.0, 85.0}}, {METRIC_LOAD, {1.0, 2.0}},
    };
    return bounds;
}

std::string _level_for(std::optional<double> value, double warn, double crit) {
    if (!value) return HEALTH_UNKNOWN;
    // The critical bound goes first, as a value above it is normally above the warning bound too.
    if (*value >= crit) return HEALTH_CRIT;
    if (*value >= warn) return HEALTH_WARN;
    return HEALTH_OK;
}

std::string _worse(const std::string& a, const std::string& b) {
    return order_of(b) > order_of(a) ? b : a;
}

// Empty values rate as unknown and can't lower the result: cpu 80 and mem 96 with the rest empty
// go from warn to crit, and all empty stays unknown.
std::string health_from_values(std::optional<double> cpu, std::optional<double> mem,
                               std::optional<double> disk, std::optional<double> swap,
                               std::optional<double> load_per_core) {
    const auto& t = THRESHOLDS();
    std::string level = HEALTH_UNKNOWN;
    const std::pair<const char*, std::optional<double>> values[] = {{METRIC_CPU, cpu},
                                                                    {METRIC_MEM, mem},
                                                                    {METRIC_DISK, disk},
                                                                    {METRIC_SWAP, swap},
                                                                    {METRIC_LOAD, load_per_core}};
    for (const auto& [id, value] : values) {
        const Bounds& b = t.at(id);
        level = _worse(level, _level_for(value, b.warn, b.crit));
    }
    return level;
}

std::string health_level(const std::optional<MetricSample>& sample) {
    if (!sample) return HEALTH_UNKNOWN;
    std::optional<double> load_per_core;
    // Without a usable core count the load is left out of the rating. A load of 6 on 4 cores gives
    // 1.5, which is a warning.
    if (sample->load1 && sample->cpu_cores && *sample->cpu_cores != 0) {
        load_per_core = *sample->load1 / std::max(1, *sample->cpu_cores);
    }
    return health_from_values(sample->cpu_percent, sample->mem_percent, sample->disk_percent,
                              sample->swap_percent, load_per_core);
}

HealthSnapshot HealthSnapshot::from_sample(const MetricSample& s) {
    HealthSnapshot h;
    // The level also counts swap, which the snapshot doesn't carry, so it can be worse than the
    // copied values suggest.
    h.level = health_level(s);
    h.ts = s.ts;
    h.live = true;
    h.cpu_percent = s.cpu_percent;
    h.mem_percent = s.mem_percent;
    h.disk_percent = s.disk_percent;
    h.load1 = s.load1;
    h.uptime_seconds = s.uptime_seconds;
    return h;
}

HealthSnapshot HealthSnapshot::from_history(double ts, const HistoryRow& row) {
    HealthSnapshot h;
    h.level = health_from_values(column(row, "cpu"), column(row, "mem"), column(row, "disk"),
                                 column(row, "swap"));
    h.ts = ts;
    h.live = false;
    h.cpu_percent = column(row, "cpu");
    h.mem_percent = column(row, "mem");
    h.disk_percent = column(row, "disk");
    // Carried for display only; it has no part in the level above.
    h.load1 = column(row, "load1");
    h.uptime_seconds = column(row, "uptime");
    return h;
}

double HealthSnapshot::age_seconds() const {
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // A timestamp ahead of the clock, as after the clock was set back, gives age 0 rather than a
    // negative one.
    return std::max(0.0, now - ts);
}

std::optional<UptimeParts> uptime_parts(std::optional<double> seconds) {
    // NaN passes the comparison with 0, so it needs its own test before the cast to an integer.
    if (!seconds || *seconds < 0 || std::isnan(*seconds)) return std::nullopt;
    const auto total = static_cast<long long>(*seconds);
    // Each remainder feeds the next smaller unit, and left-over seconds are dropped: 93784 gives 1
    // day, 2 hours and 3 minutes.
    return UptimeParts{total / 86400, total % 86400 / 3600, total % 3600 / 60};
}

QString format_bytes(std::optional<double> value, bool per_second) {
    // Returns before the rate suffix is added, so a missing rate is a bare dash, while a real 0 is
    // still formatted as a size.
    if (!value) return QStringLiteral("—");
    const sizes::Parts parts = sizes::general(*value);
    QString text = QString::fromStdString(sizes::number(parts)) + ' ' +
                   QString::fromLatin1(sizes::english_unit(parts.unit));
    if (per_second) text += QStringLiteral("/s");
    return text;
}

}  // namespace tv::metrics
