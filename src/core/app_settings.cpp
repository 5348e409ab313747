/*
 * Keeps named values in one JSON object on disk. load() parses the file afresh for each call and
 * returns an object in every case, so the getters and set_value can look up or assign a key
 * without checking the type. get_float adds conversion and range limiting on top of the same
 * lookup.
 */
#include "core/app_settings.h"

#include <QFile>
#include <cmath>

#include "core/config.h"
#include "core/pyformat.h"

namespace tv::app_settings {
namespace {

std::optional<double> to_float(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return pyformat::parse_float(v.get_ref<const std::string&>());
    return std::nullopt;
}

double clamp(double v, double minimum, double maximum) {
    // NaN compares false with both bounds, so without this test it would pass through unlimited.
    if (std::isnan(v)) return maximum;
    if (v < minimum) return minimum;
    if (v > maximum) return maximum;
    return v;
}

}  // namespace

Json load() {
    QString path;
    try {
        // Finding the path also creates the folder, which can throw; a read then falls back to an
        // empty object.
        path = config::settings_path();
    } catch (...) {
        return Json::object();
    }
    if (!QFile::exists(path)) return Json::object();
    auto parsed = json_file::read(path);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

Json get(const std::string& key, const Json& fallback) {
    const Json all = load();
    auto it = all.find(key);
    return it == all.end() ? fallback : *it;
}

bool set_value(const std::string& key, const Json& value) {
    Json all = load();
    all[key] = value;  // ordered_json replaces in place or appends
    // Serialise first: a value that cannot be written fails before the file is touched.
    const std::string text = json_file::dump(all, {.ensure_ascii = true, .indent = 2});
    QString path;
    try {
        path = config::settings_path();
    } catch (const std::exception&) {
        return false;
    }
    return json_file::atomic_write(path, QByteArray::fromStdString(text));
}

double get_float(const std::string& key, double fallback, double minimum, double maximum) {
    const Json all = load();
    auto it = all.find(key);
    if (it == all.end()) return clamp(fallback, minimum, maximum);
    // A stored true with the range 2 to 5 becomes 1.0 and is then raised to 2.
    const auto number = to_float(*it);
    if (!number) return fallback;
    return clamp(*number, minimum, maximum);
}

}  // namespace tv::app_settings
