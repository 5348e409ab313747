/*
 * Decides when the metrics of a server raise or end an alert, and keeps the rules for it in the
 * "alerts" setting. Stored JSON is read leniently, so a missing or odd value falls back to a
 * default or drops one rule instead of failing the load. The engine takes samples in time order:
 * each enabled rule gets its number from the sample, compares it, and keeps a state under its key
 * that says since when the limit has been crossed and whether it has fired. Setters load the whole
 * setting, change one part and store it back.
 */
#include "core/alerts/alerts.h"

#include <algorithm>
#include <cmath>

#include "core/app_settings.h"
#include "core/pyformat.h"

namespace tv::alerts {

namespace {

// The pointer leads into the constant table, so it stays valid; null means the id is unknown, and
// each caller turns that into its own fallback.
const MetricInfo* info(const std::string& metric) {
    for (const auto& m : ALERT_METRICS) {
        if (metric == m.id) return &m;
    }
    return nullptr;
}

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    // Nothing but blanks gives "". Past this check a last non-blank must exist, so the length
    // below cannot underflow: " x " has first and last at 1, length 1.
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Returns a copy, since the config it is taken from dies here. A missing or malformed level gives
// an empty object, so callers can search the result without checking its type.
Json server_entry(const std::string& server_id) {
    const Json config = load_config();
    const auto servers = config.find("servers");
    if (servers == config.end() || !servers->is_object()) return Json::object();
    const auto entry = servers->find(server_id);
    if (entry == servers->end() || !entry->is_object()) return Json::object();
    return *entry;
}

// Replaces the whole "alerts" value, so a caller must pass the full config it loaded, not just the
// changed part.
bool store(const Json& config) {
    return app_settings::set_value("alerts", config);
}

}  // namespace

bool is_alert_metric(const std::string& metric) {
    return info(metric) != nullptr;
}

std::string metric_unit(const std::string& metric) {
    const auto* m = info(metric);
    return m ? m->unit : "";
}

double resolve_margin(const std::string& metric) {
    const auto* m = info(metric);
    return m ? m->resolve_margin : 0.0;
}

// Type first, then value: the string "false" is on because it is not empty, while 0.0 and {} are
// off.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

std::string address_text(const Json& value) {
    // Catches null, false, 0 and empty values before the switch, which is why a boolean can only
    // be true below.
    if (!truthy(value)) return {};
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return "True";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return value.dump();
        case Json::value_t::number_float:
            return pyformat::repr(value.get<double>());
        default:
            // A list or an object is no address anyone typed; its JSON text is
            // as good a text form as Python's and fails the scheme check alike.
            return json_file::dump(value, {.ensure_ascii = false, .indent = -1});
    }
}

std::optional<double> to_float(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean:
            return value.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            // Text that does not parse gives no value, the same result as null, a list or an
            // object.
            return pyformat::parse_float(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

// Identity under which the engine keeps a rule's state. Changing the threshold or hold time
// therefore makes a new rule with a fresh state, while switching `enabled` leaves the key alone.
std::string Rule::key() const {
    return metric + "|" + comparison + "|" + pyformat::repr(threshold) + "|" +
           pyformat::repr(duration);
}

bool Rule::triggered_by(double value) const {
    return comparison == ABOVE ? value > threshold : value < threshold;
}

// Stricter than the opposite of triggered_by, so a value hovering at the limit does not flap. With
// mem above 90 and a margin of 3 it clears at 87 or less; disk_free below 10 with a margin of 1
// clears at 11 or more.
bool Rule::cleared_by(double value) const {
    const double m = resolve_margin(metric);
    return comparison == ABOVE ? value <= threshold - m : value >= threshold + m;
}

Json Rule::to_dict() const {
    Json out = Json::object();
    out["metric"] = metric;
    out["comparison"] = comparison;
    out["threshold"] = threshold;
    out["duration"] = duration;
    out["enabled"] = enabled;
    return out;
}

// An unknown metric or an unreadable number rejects the rule. Missing fields keep the defaults of
// Rule, so an absent threshold is 90 whatever the metric.
std::optional<Rule> Rule::from_dict(const Json& stored) {
    if (!stored.is_object()) return std::nullopt;
    Rule rule;
    const auto metric = stored.find("metric");
    if (metric == stored.end() || !metric->is_string() ||
        !is_alert_metric(metric->get<std::string>())) {
        return std::nullopt;
    }
    rule.metric = metric->get<std::string>();
    const auto comparison = stored.find("comparison");
    // A missing comparison means above; anything stored other than ">" is taken as below.
    const bool above = comparison == stored.end() ||
                       (comparison->is_string() && comparison->get<std::string>() == ABOVE);
    rule.comparison = above ? ABOVE : BELOW;
    if (const auto it = stored.find("threshold"); it != stored.end()) {
        const auto v = to_float(*it);
        if (!v) return std::nullopt;
        rule.threshold = *v;
    }
    if (const auto it = stored.find("duration"); it != stored.end()) {
        const auto v = to_float(*it);
        if (!v) return std::nullopt;
        // Negative hold times become 0. The order of the arguments matters: with 0.0 first, a NaN
        // also ends up as 0.
        rule.duration = std::max(0.0, *v);
    }
    if (const auto it = stored.find("enabled"); it != stored.end()) rule.enabled = truthy(*it);
    return rule;
}

// Used when a server has no stored rule list. The load and temp rules are present but switched
// off.
std::vector<Rule> default_rules() {
    return {
        {"cpu", ABOVE, 90.0, 120.0, true},          {"mem", ABOVE, 90.0, 300.0, true},
        {METRIC_DISK_FREE, BELOW, 10.0, 0.0, true}, {"load", ABOVE, 2.0, 300.0, false},
        {"temp", ABOVE, 80.0, 180.0, false},
    };
}

std::optional<double> value_of(const metrics::MetricSample& sample, const std::string& metric) {
    if (!sample.has(metric)) return std::nullopt;
    if (metric == "cpu") return sample.cpu_percent;
    if (metric == "mem") return sample.mem_percent;
    if (metric == "swap") return sample.swap_percent;
    if (metric == "disk") return sample.disk_percent;
    if (metric == "temp") return sample.temp_c;
    if (metric == METRIC_DISK_FREE) {
        if (!sample.disk_percent) return std::nullopt;
        // Free space is derived from the used share: 93 % used gives 7, which triggers the default
        // rule below 10.
        return 100.0 - *sample.disk_percent;
    }
    if (metric == "load") {
        if (!sample.load1 || !sample.cpu_cores || *sample.cpu_cores == 0) return std::nullopt;
        // Load is compared per core, so one threshold suits machines of different size: a load of
        // 6 on 4 cores gives 1.5, under the default limit of 2.
        return *sample.load1 / std::max(1, *sample.cpu_cores);
    }
    return std::nullopt;
}

// No list at all means the default rules; an empty list is kept and means that nothing is watched.
AlertEngine::AlertEngine(std::string server_id, std::optional<std::vector<Rule>> rules)
    : server_id_(std::move(server_id)), rules_(rules ? std::move(*rules) : default_rules()) {}

void AlertEngine::set_rules(std::vector<Rule> rules) {
    rules_ = std::move(rules);
    // States of vanished rules go without a RESOLVED event, even if they were firing. The new
    // rules must be in place first, because the check runs against rules_.
    std::erase_if(states_, [this](const auto& entry) {
        return std::none_of(rules_.begin(), rules_.end(),
                            [&](const Rule& r) { return r.key() == entry.first; });
    });
}

bool AlertEngine::firing(const std::string& rule_key) const {
    const auto it = states_.find(rule_key);
    return it != states_.end() && it->second.firing;
}

// Returns only the changes this sample causes, so a rule that keeps firing is reported once. The
// time comes from the sample where it has one, which makes hold times follow the samples rather
// than the moment of the call.
std::vector<AlertEvent> AlertEngine::evaluate(const metrics::MetricSample& sample) {
    const double now = sample.ts != 0.0 ? sample.ts : metrics::MetricSample::now_seconds();
    std::vector<AlertEvent> events;
    for (const Rule& rule : rules_) {
        const std::string key = rule.key();
        if (!rule.enabled) {
            // Forgetting the state means a rule switched on again starts its hold time from zero;
            // no RESOLVED event is sent for it.
            states_.erase(key);
            continue;
        }
        const auto value = value_of(sample, rule.metric);
        State& state = states_[key];
        // A gap in the data leaves the state as it is: a running hold time goes on counting and a
        // firing alert stays open.
        if (!value) continue;
        if (rule.triggered_by(*value)) {
            if (!state.since) state.since = now;
            const double held = now - *state.since;
            // With a hold of 120 s, a limit crossed at t=1000 fires with the first sample at
            // t=1120 or later. A hold of 0 fires on the first crossing, as held is 0 then.
            if (!state.firing && held >= rule.duration) {
                state.firing = true;
                events.push_back({FIRED, server_id_, rule, *value, now, held});
            }
        } else if (state.firing && rule.cleared_by(*value)) {
            state.firing = false;
            state.since.reset();
            events.push_back({RESOLVED, server_id_, rule, *value, now, 0.0});
        } else {
            // Reached when a pending crossing ends early, so the next one must hold for the full
            // time again. A firing rule inside the margin also comes here and keeps firing, since
            // only cleared_by ends it.
            state.since.reset();
        }
    }
    return events;
}

Json load_config() {
    Json config = app_settings::get("alerts", Json::object());
    // Anything but an object is treated as empty, which the lookups and the setters rely on.
    return config.is_object() ? config : Json::object();
}

bool notifications_enabled() {
    const Json config = load_config();
    const auto it = config.find("notify");
    // On unless stored otherwise; a stored null counts as off, unlike a missing key.
    return it == config.end() || truthy(*it);
}

bool set_notifications_enabled(bool on) {
    Json config = load_config();
    config["notify"] = on;
    return store(config);
}

std::string global_webhook() {
    const Json config = load_config();
    const auto it = config.find("webhook_url");
    return it == config.end() ? std::string() : address_text(*it);
}

bool set_global_webhook(const std::string& address) {
    Json config = load_config();
    config["webhook_url"] = trimmed(address);
    return store(config);
}

std::vector<Rule> rules_for(const std::string& server_id) {
    const Json entry = server_entry(server_id);
    const auto stored = entry.find("rules");
    // Defaults apply only when no list is stored. A saved empty list, or one whose items are all
    // rejected, yields no rules.
    if (stored == entry.end() || !stored->is_array()) return default_rules();
    std::vector<Rule> rules;
    for (const Json& item : *stored) {
        if (auto rule = Rule::from_dict(item)) rules.push_back(std::move(*rule));
    }
    return rules;
}

bool server_alerts_enabled(const std::string& server_id) {
    const Json entry = server_entry(server_id);
    const auto it = entry.find("enabled");
    return it == entry.end() || truthy(*it);
}

std::string server_webhook(const std::string& server_id) {
    const Json entry = server_entry(server_id);
    const auto it = entry.find("webhook_url");
    return it == entry.end() ? std::string() : address_text(*it);
}

std::string webhook_for(const std::string& server_id) {
    std::string own = server_webhook(server_id);
    return own.empty() ? global_webhook() : own;
}

// Replaces the server's entry as a whole, so other keys in it are lost; the entries of other
// servers and the shared settings stay.
bool save_server(const std::string& server_id, const std::vector<Rule>& rules,
                 const std::string& webhook, bool enabled) {
    Json config = load_config();
    // A malformed "servers" value is replaced by an empty object, as indexing it by name would
    // throw.
    if (!config.contains("servers") || !config["servers"].is_object()) {
        config["servers"] = Json::object();
    }
    Json entry = Json::object();
    entry["rules"] = Json::array();
    for (const Rule& rule : rules)
        entry["rules"].push_back(rule.to_dict());
    entry["webhook_url"] = trimmed(webhook);
    entry["enabled"] = enabled;
    config["servers"][server_id] = std::move(entry);
    return store(config);
}

bool forget_server(const std::string& server_id) {
    Json config = load_config();
    const auto servers = config.find("servers");
    if (servers == config.end() || !servers->is_object() || !servers->contains(server_id)) {
        // Nothing is stored for this server, so the file is not rewritten.
        return true;
    }
    servers->erase(server_id);
    return store(config);
}

}  // namespace tv::alerts
