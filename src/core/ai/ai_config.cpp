/*
 * Reads and writes the AI settings, with keys in the keystore and the rest in app_settings. Stored
 * values may have any JSON type, so getters check them and fall back to a default or an empty
 * result. Settings kept per provider are objects that are read, changed and written back whole; no
 * lock covers this, so writers must stay on one thread. Consents for the current run live in a set
 * in memory, guarded by its own mutex.
 */
#include "core/ai/ai_config.h"

#include <QDateTime>
#include <QString>
#include <cmath>
#include <mutex>
#include <set>

#include "core/ai/ai_provider.h"
#include "core/app_settings.h"
#include "core/keystore.h"
#include "core/pyformat.h"

namespace tv::ai::config {

namespace {

using Json = app_settings::Json;

std::mutex& consent_lock() {
    static std::mutex m;
    return m;
}
// Callers hold consent_lock() while they use the set.
std::set<std::string>& run_consents() {
    static std::set<std::string> s;
    return s;
}

std::string trim(const std::string& s) {
    return QString::fromStdString(s).trimmed().toStdString();
}

// A missing or wrongly typed value becomes an empty object, so callers can search the result
// without checking it.
Json object_of(const char* key) {
    Json v = app_settings::get(key, Json::object());
    return v.is_object() ? v : Json::object();
}

// The other entries are kept. If the stored value was not an object, it is replaced by one holding
// just this entry.
void set_entry(const char* key, const std::string& entry, const Json& value) {
    Json obj = object_of(key);
    obj[entry] = value;
    app_settings::set_value(key, obj);
}

long long now_seconds() {
    return QDateTime::currentSecsSinceEpoch();
}

// Numbers, booleans and numeric texts clamp and cut toward zero; the rest is the default.
int whole_setting(const char* key, int fallback, int minimum, int maximum) {
    const Json v = app_settings::get(key);
    std::optional<double> number;
    // Booleans count as 1 and 0 and are then clamped like numbers: true as the tool budget gives
    // 5, its minimum.
    if (v.is_boolean()) {
        number = v.get<bool>() ? 1.0 : 0.0;
    } else if (v.is_number()) {
        number = v.get<double>();
    } else if (v.is_string()) {
        number = pyformat::parse_float(v.get_ref<const std::string&>());
    }
    if (!number) return fallback;
    double x = *number;
    // NaN has to be caught before the clamp, which would let it through to a cast with no defined
    // result.
    if (std::isnan(x)) return fallback;
    // Clamped while still a double, because casting a value outside the range of int is undefined.
    // For the tool budget, 1e12 gives 200, 12.9 gives 12 and 3 gives 5.
    x = std::clamp(x, static_cast<double>(minimum), static_cast<double>(maximum));
    return static_cast<int>(std::trunc(x));
}

// Text is true when it is not empty, whatever it says: the text "0" is true, the number 0 false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // lists and objects
}

}  // namespace

std::string key_entry(const std::string& provider) {
    return "ai-key-" + provider;
}

bool keys_available() {
    return keystore::available();
}

// An unavailable store, a missing entry and a blank one all give an empty string; keys_available()
// tells the first case apart.
std::string get_key(const std::string& provider) {
    if (!keystore::available()) return {};
    const auto v = keystore::get_secret(QString::fromStdString(key_entry(provider)));
    return v ? v->trimmed().toStdString() : std::string();
}

// The key is trimmed first, so one pasted with a line break at its end is stored without it.
bool set_key(const std::string& provider, const std::string& value) {
    const std::string key = trim(value);
    const QString entry = QString::fromStdString(key_entry(provider));
    if (key.empty()) {
        keystore::delete_secret(entry);
        return true;
    }
    return keystore::set_secret(entry, QString::fromStdString(key));
}

bool has_key(const std::string& provider) {
    return !get_key(provider).empty();
}

// The fixed eight bullets hide the length of a longer key: "abcd1234" shows eight bullets and
// "1234". A key of up to four characters shows one bullet for each and no character of its own.
std::string mask(const std::string& key) {
    const QString k = QString::fromStdString(key);
    if (k.isEmpty()) return {};
    const QString bullet = QString(QChar(0x2022));
    if (k.size() <= 4) return bullet.repeated(k.size()).toStdString();
    return (bullet.repeated(8) + k.right(4)).toStdString();
}

std::string masked_key(const std::string& provider) {
    return mask(get_key(provider));
}

// A stored name that is_provider() does not accept counts as no choice, and the default is used.
std::string active_provider() {
    const Json v = app_settings::get(KEY_PROVIDER);
    if (v.is_string() && is_provider(v.get_ref<const std::string&>())) return v.get<std::string>();
    return DEFAULT_PROVIDER;
}

// An unknown provider is ignored without a sign to the caller; the earlier choice stays.
void set_active_provider(const std::string& provider) {
    if (!is_provider(provider)) return;
    app_settings::set_value(KEY_PROVIDER, provider);
}

std::string active_model(const std::string& provider) {
    const std::string p = provider.empty() ? active_provider() : provider;
    const Json models = object_of(KEY_MODELS);
    const auto it = models.find(p);
    if (it != models.end() && it->is_string()) {
        const std::string id = trim(it->get<std::string>());
        if (!id.empty()) return id;
    }
    return info(p).default_model;
}

// A blank model writes the current default's id into the settings, so a later change of that
// default does not reach this provider.
void set_active_model(const std::string& provider, const std::string& model) {
    const std::string id = trim(model);
    set_entry(KEY_MODELS, provider, id.empty() ? info(provider).default_model : id);
}

// The lock covers just the look at the set and is released before the settings are read.
bool consent_given(const std::string& provider) {
    {
        std::lock_guard lock(consent_lock());
        if (run_consents().count(provider)) return true;
    }
    const Json consents = object_of(KEY_CONSENT);
    const auto it = consents.find(provider);
    return it != consents.end() && truthy(*it);
}

void remember_consent(const std::string& provider, bool permanent) {
    if (permanent) {
        // The time serves as the consent mark: any number but zero is truthy for consent_given().
        set_entry(KEY_CONSENT, provider, now_seconds());
        return;
    }
    std::lock_guard lock(consent_lock());
    run_consents().insert(provider);
}

// Both places have to be cleared, or consent_given() would still find the other one. The settings
// are written only when there was an entry to remove.
void forget_consent(const std::string& provider) {
    {
        std::lock_guard lock(consent_lock());
        run_consents().erase(provider);
    }
    Json consents = object_of(KEY_CONSENT);
    if (consents.erase(provider) > 0) app_settings::set_value(KEY_CONSENT, consents);
}

// No value means that no record exists for this pair of provider and model. A record with a
// damaged field still counts, with that field at its default.
std::optional<ProbeRecord> agentic_probe(const std::string& provider, const std::string& model) {
    const Json probes = object_of(KEY_PROBE);
    const auto it = probes.find(provider + "/" + model);
    if (it == probes.end() || !it->is_object()) return std::nullopt;
    ProbeRecord r;
    // The type is tested first because value() with a bool default throws when the stored field
    // has another type.
    r.ok = it->value("ok", Json(false)).is_boolean() && it->value("ok", false);
    const Json at = it->value("at", Json(0));
    r.at = at.is_number() ? at.get<long long>() : 0;
    const Json note = it->value("note", Json(""));
    r.note = note.is_string() ? note.get<std::string>() : std::string();
    return r;
}

// A new result replaces the earlier one for the same pair. The note is cut as a QString, so the
// limit counts its units and not UTF-8 bytes.
void set_agentic_probe(const std::string& provider, const std::string& model, bool ok,
                       const std::string& note) {
    const QString cut = QString::fromStdString(note).left(PROBE_NOTE_LIMIT);
    Json record = Json::object();
    record["ok"] = ok;
    record["at"] = now_seconds();
    record["note"] = cut.toStdString();
    set_entry(KEY_PROBE, provider + "/" + model, record);
}

int tool_budget() {
    return whole_setting(KEY_TOOL_BUDGET, DEFAULT_TOOL_BUDGET, MIN_TOOL_BUDGET, MAX_TOOL_BUDGET);
}

// Clamped here and again on reading, since the stored value can also come from elsewhere: 500 is
// stored as 200.
void set_tool_budget(int value) {
    app_settings::set_value(KEY_TOOL_BUDGET, std::clamp(value, MIN_TOOL_BUDGET, MAX_TOOL_BUDGET));
}

int rate_limit() {
    return whole_setting(KEY_RATE_LIMIT, DEFAULT_RATE_LIMIT, MIN_RATE_LIMIT, MAX_RATE_LIMIT);
}

void set_rate_limit(int value) {
    app_settings::set_value(KEY_RATE_LIMIT, std::clamp(value, MIN_RATE_LIMIT, MAX_RATE_LIMIT));
}

bool commands_enabled() {
    return truthy(app_settings::get(KEY_COMMANDS));
}

void set_commands_enabled(bool on) {
    app_settings::set_value(KEY_COMMANDS, on);
}

// Permanent consents stay in the settings, so consent_given() can still be true afterwards.
void _forget_run_consents() {
    std::lock_guard lock(consent_lock());
    run_consents().clear();
}

}  // namespace tv::ai::config
