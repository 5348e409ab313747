#pragma once

// JSON text in the exact layout of the application's files: two-space indent,
// ": " between key and value, key order kept, Python-style numbers, and
// non-ASCII either escaped or kept as UTF-8. Files are replaced atomically.

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tv::json_file {

using Json = nlohmann::ordered_json;

struct Style {
    bool ensure_ascii = true;
    int indent = 2;  // negative: everything on one line
};

// Throws std::invalid_argument on text that is not valid UTF-8.
std::string dump(const Json& value, const Style& style = {});

// JSON text read the way Python's json module reads it: NaN, Infinity and
// -Infinity are numbers, control characters inside strings are not allowed.
// Nothing when the text is not valid UTF-8 or not JSON. A leading UTF-8 byte
// order mark is skipped.
std::optional<Json> parse(std::string_view text);

// One member of an object, or `fallback` when it is absent or of another type.
QString text_of(const Json& object, const char* key, const QString& fallback = {});
bool bool_of(const Json& object, const char* key, bool fallback);
double number_of(const Json& object, const char* key, double fallback);

// Reads a whole file with parse(); nothing when it is missing or unreadable.
std::optional<Json> read(const QString& path);

struct WriteOptions {
    // The file's mode from the moment it exists. Without one, an existing file
    // keeps its mode and a new one gets the default mode of new files.
    std::optional<mode_t> mode;
};

// Writes to a temporary file beside the target, flushes it and renames it over
// the target, so a crash never leaves a half-written file. An existing target
// that is not writable (its owner's write bit cleared, or not writable for this
// process) is not replaced. False on failure, in which case the target is
// untouched.
bool atomic_write(const QString& path, const QByteArray& data, const WriteOptions& options = {});

inline constexpr const char* SET_ASIDE_INFIX = ".broken-";

// Renames a file that could not be read to "<path>.broken-<UTC time>", so that
// the next write keeps it; the new name, or nothing when the rename failed.
std::optional<QString> set_aside(const QString& path);

// dump() followed by atomic_write(). Throws like dump() before touching the file.
bool write(const QString& path, const Json& value, const Style& style = {},
           const WriteOptions& options = {});

}  // namespace tv::json_file
