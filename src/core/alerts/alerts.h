#pragma once

// Threshold alert rules: the rule record, the per-server engine with hold
// times and hysteresis, and the "alerts" key of "settings.json". Nothing here
// is translated; callers turn metric ids, numbers and kinds into text.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/health/metrics.h"
#include "core/json_file.h"

namespace tv::alerts {

using Json = json_file::Json;

inline constexpr const char* METRIC_DISK_FREE = "disk_free";
inline constexpr const char* ABOVE = ">";
inline constexpr const char* BELOW = "<";
inline constexpr const char* FIRED = "fired";
inline constexpr const char* RESOLVED = "resolved";

struct MetricInfo {
    const char* id;
    const char* unit;
    double resolve_margin;
};

// The metrics a rule may watch, in the order the dialog lists them.
inline constexpr std::array<MetricInfo, 7> ALERT_METRICS = {{
    {"cpu", "%", 5.0},
    {"mem", "%", 3.0},
    {"swap", "%", 5.0},
    {METRIC_DISK_FREE, "%", 1.0},
    {"disk", "%", 1.0},
    {"load", "", 0.3},
    {"temp", "°C", 3.0},
}};

bool is_alert_metric(const std::string& metric);
// "" for an unknown metric.
std::string metric_unit(const std::string& metric);
// 0 for an unknown metric.
double resolve_margin(const std::string& metric);

struct Rule {
    std::string metric = "cpu";
    std::string comparison = ABOVE;
    double threshold = 90.0;
    double duration = 120.0;  // hold time, seconds
    bool enabled = true;

    // metric|comparison|threshold|duration; `enabled` is not part of it.
    std::string key() const;
    bool triggered_by(double value) const;
    bool cleared_by(double value) const;
    Json to_dict() const;
    static std::optional<Rule> from_dict(const Json& stored);

    bool operator==(const Rule&) const = default;
};

struct AlertEvent {
    std::string kind;  // FIRED or RESOLVED
    std::string server_id;
    Rule rule;
    double value = 0.0;
    double ts = 0.0;
    double held_seconds = 0.0;
};

std::vector<Rule> default_rules();

// The number a rule on `metric` compares for this sample; nothing when the
// probe failed, the field is empty or there is no core count.
std::optional<double> value_of(const metrics::MetricSample& sample, const std::string& metric);

class AlertEngine {
  public:
    explicit AlertEngine(std::string server_id,
                         std::optional<std::vector<Rule>> rules = std::nullopt);

    // Keeps the states of rules whose identity is still present.
    void set_rules(std::vector<Rule> rules);
    std::vector<AlertEvent> evaluate(const metrics::MetricSample& sample);

    const std::string& server_id() const { return server_id_; }
    const std::vector<Rule>& rules() const { return rules_; }
    // Whether the identity has fired and not resolved; for tests.
    bool firing(const std::string& rule_key) const;

  private:
    struct State {
        std::optional<double> since;
        bool firing = false;
    };

    std::string server_id_;
    std::vector<Rule> rules_;
    std::map<std::string, State> states_;
};

// The "alerts" setting. Every call reads "settings.json" anew; writers return
// false when the file could not be written.
Json load_config();
bool notifications_enabled();
bool set_notifications_enabled(bool on);
std::string global_webhook();
bool set_global_webhook(const std::string& address);
std::vector<Rule> rules_for(const std::string& server_id);
bool server_alerts_enabled(const std::string& server_id);
// The server's own address only; "" when it has none.
std::string server_webhook(const std::string& server_id);
// The server's own address, else the shared one.
std::string webhook_for(const std::string& server_id);
bool save_server(const std::string& server_id, const std::vector<Rule>& rules,
                 const std::string& webhook = "", bool enabled = true);
// True when nothing had to be written or the write succeeded.
bool forget_server(const std::string& server_id);

// Python's truth value of a stored value: false, null, 0, "", [] and {} are off.
bool truthy(const Json& value);
// Python's str() of a stored address; "" for a value that means no address.
std::string address_text(const Json& value);
// Python's float() of a stored value, booleans included.
std::optional<double> to_float(const Json& value);

}  // namespace tv::alerts
