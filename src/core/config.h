#pragma once

#include <QString>

namespace tv {

inline constexpr const char* APP_VERSION = "0.1.0";

namespace config {

inline constexpr const char* APP_NAME = "Tervana";

// Every lookup creates the application folder (mode 0700) first; a folder that
// cannot be created throws std::runtime_error.
QString app_dir();

QString settings_path();
QString connections_path();
QString snippets_path();
QString vault_key_path();

QString recordings_dir();
QString ai_backups_dir();
QString theme_cache_dir();

}  // namespace config
}  // namespace tv
