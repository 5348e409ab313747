#pragma once

// The four levels of a log line, the one vocabulary of every log view.

namespace tv::log_levels {

inline constexpr const char* LEVEL_ERROR = "error";
inline constexpr const char* LEVEL_WARNING = "warning";
inline constexpr const char* LEVEL_NOTE = "note";
inline constexpr const char* LEVEL_META = "meta";

}  // namespace tv::log_levels
