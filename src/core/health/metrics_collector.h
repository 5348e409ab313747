#pragma once

// The metrics probe: one remote script per poll, its reply split into marked
// sections and read section by section into a MetricSample. A reader that
// cannot make sense of its text gives nothing; it never throws.

#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/health/metrics.h"

namespace tv {
class SSHSession;
}

namespace tv::metrics {

// Misses in a row after which a source still undecided is given up.
inline constexpr int _DEGRADE_AFTER = 3;
// Interfaces left out of the network totals, matched at the start of the name.
inline constexpr const char* _SKIP_IFACES = "^(lo|veth|docker|br-|virbr|vboxnet|tun|tap|wg|kube)";

inline constexpr const char* SOURCE_AUTO = "auto";
inline constexpr const char* SOURCE_NONE = "none";

struct CpuSnapshot {
    double idle = 0.0;
    double total = 0.0;
};

struct KbPair {
    double total = 0.0;
    double used = 0.0;
};

struct FreeReading {
    std::optional<KbPair> mem;
    std::optional<KbPair> swap;
};

struct DfReading {
    double total = 0.0;
    double used = 0.0;
    double available = 0.0;
    std::string mount;
};

struct LoadReading {
    double load1 = 0.0;
    double load5 = 0.0;
    double load15 = 0.0;
};

struct NetCounters {
    double rx = 0.0;
    double tx = 0.0;
};

// Byte counters per interface at one moment.
struct NetReading {
    double ts = 0.0;
    std::map<std::string, NetCounters> ifaces;
};

// Which tool answers each metric; swap follows memory.
struct Sources {
    std::string cpu = SOURCE_AUTO;     // proc, top
    std::string mem = SOURCE_AUTO;     // proc, free
    std::string uptime = SOURCE_AUTO;  // proc, cmd
    std::string temp = SOURCE_AUTO;    // thermal, sensors
    std::string net = SOURCE_AUTO;     // proc
};

// A finite decimal number (sign, point, exponent and blanks around allowed).
std::optional<double> _to_float(QStringView text);
std::map<std::string, QString> _split_sections(const QString& reply);

std::optional<CpuSnapshot> parse_proc_stat(const QString& text);
std::optional<double> parse_top_cpu(const QString& text);
std::map<std::string, double> parse_meminfo(const QString& text);
std::optional<KbPair> mem_from_meminfo(const std::map<std::string, double>& info);
std::optional<KbPair> swap_from_meminfo(const std::map<std::string, double>& info);
FreeReading parse_free(const QString& text);
std::optional<DfReading> parse_df(const QString& text);
std::optional<LoadReading> parse_loadavg(const QString& text);
std::optional<double> parse_proc_uptime(const QString& text);
std::string parse_uptime_text(const QString& text);
// Counters of the physical interfaces by name.
std::map<std::string, NetCounters> parse_net_ifaces(const QString& text);
// Their sum, or nothing when no interface was readable.
std::optional<NetCounters> parse_net_dev(const QString& text);
// Bytes per second summed over the interfaces present in both readings; one that
// vanished, appeared or whose counter went down (a reset) is left out. Nothing
// when no interface can be compared or the clock did not move on.
std::optional<NetCounters> net_rate(const NetReading& before, const NetReading& after);
std::optional<double> parse_thermal(const QString& text);
std::optional<double> parse_sensors(const QString& text);

// Keeps what one poll needs from the last: the core count, the chosen sources,
// the misses in a row and the previous CPU and network counters. Used by one
// poller thread only.
class MetricsCollector {
  public:
    explicit MetricsCollector(double timeout = 15.0);

    QString build_command() const;
    // Errors of the transport reach the caller and leave the state untouched.
    MetricSample collect(SSHSession& session);
    MetricSample collect(const std::shared_ptr<SSHSession>& session);
    // `now` defaults to the desktop clock in Unix seconds.
    MetricSample parse(const QString& reply, std::optional<double> now = std::nullopt);

    double timeout() const { return timeout_; }
    std::optional<int> cores() const { return cores_; }
    const Sources& sources() const { return sources_; }
    int misses(const std::string& metric) const;

  private:
    void read_cores(const QString& text, MetricSample& s);
    void read_cpu(const std::map<std::string, QString>& sec, MetricSample& s);
    void read_memory(const std::map<std::string, QString>& sec, MetricSample& s);
    void read_uptime(const std::map<std::string, QString>& sec, MetricSample& s);
    void read_network(const QString& text, double now, MetricSample& s);
    void read_temperature(const std::map<std::string, QString>& sec, MetricSample& s);
    void record(const char* metric, std::string& source, bool read, MetricSample& s);

    double timeout_;
    std::optional<int> cores_;
    Sources sources_;
    std::map<std::string, int> misses_;
    std::optional<CpuSnapshot> prev_cpu_;
    std::optional<NetReading> prev_net_;
};

}  // namespace tv::metrics
