#pragma once

// Shared read-modify-write access to "settings.json". No cache: every read goes
// to the file and every write rewrites it whole, so each caller sees the others.

#include <optional>

#include "core/json_file.h"

namespace tv::app_settings {

using Json = json_file::Json;

// The whole settings object; empty for a missing, unreadable, broken or
// non-object file. Never throws.
Json load();

// The value under `key`, or `fallback` when the key is absent. A key stored
// with null gives null.
Json get(const std::string& key, const Json& fallback = nullptr);

// Stores one top-level key, keeping the order of the others. False when the
// file could not be written (the change is then lost and the old file stays).
// Throws before touching the file when the value cannot be written as JSON.
bool set_value(const std::string& key, const Json& value);

// A number within [minimum, maximum]: numbers, booleans and numeric texts
// convert; anything else gives `fallback` unchanged. NaN gives the maximum.
double get_float(const std::string& key, double fallback, double minimum, double maximum);

}  // namespace tv::app_settings
