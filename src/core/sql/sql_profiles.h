#pragma once

// Per-server database profiles in "settings.json" ("sql_profiles") and the
// remembered database passwords in the credential store. Interface thread only.

#include <QString>
#include <optional>

#include "core/sql/sql_client.h"

namespace tv::sql::profiles {

inline constexpr const char* SETTINGS_KEY = "sql_profiles";

// The credential-store entry of a server's database password.
QString password_entry(const QString& server_id);

std::optional<SQLParams> load(const QString& server_id);
void save(const QString& server_id, const SQLParams& params);
// Removes the profile and the remembered password.
void forget(const QString& server_id);

bool password_available();
QString load_password(const QString& server_id);
// An empty password removes the entry and counts as stored.
bool save_password(const QString& server_id, const QString& password);
void forget_password(const QString& server_id);

}  // namespace tv::sql::profiles

namespace tv::sql {

// Everything the SQL console keeps for a saved server that is being deleted:
// its profile, its remembered password and its query history. Failures are
// ignored, as the server is going away either way.
void forget_server(const QString& server_id);

}  // namespace tv::sql
