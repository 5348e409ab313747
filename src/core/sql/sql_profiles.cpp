/*
 * Keeps one JSON object in the settings with a member per server id, and changes it by reading the
 * whole object, editing one member and writing it all back. Passwords are handled apart from it,
 * in the keystore, under a name derived from the same id. Deleting a server goes through profile,
 * password and history in that order.
 */
#include "core/sql/sql_profiles.h"

#include "core/app_settings.h"
#include "core/keystore.h"
#include "core/sql/sql_history.h"

namespace tv::sql::profiles {

QString password_entry(const QString& server_id) {
    return "sql-password:" + server_id;
}

std::optional<SQLParams> load(const QString& server_id) {
    const auto all = app_settings::get(SETTINGS_KEY, nullptr);
    if (!all.is_object()) return std::nullopt;
    const auto it = all.find(server_id.toStdString());
    if (it == all.end() || !it->is_object()) return std::nullopt;
    return SQLParams::from_profile(*it);
}

void save(const QString& server_id, const SQLParams& params) {
    auto all = app_settings::get(SETTINGS_KEY, nullptr);
    // Covers the null default of a first save as well as a stored value of the wrong kind.
    if (!all.is_object()) all = app_settings::Json::object();
    all[server_id.toStdString()] = params.profile();
    app_settings::set_value(SETTINGS_KEY, all);
}

void forget(const QString& server_id) {
    auto all = app_settings::get(SETTINGS_KEY, nullptr);
    // erase returns how many members went, so the settings are written only when the id was
    // present.
    if (all.is_object() && all.erase(server_id.toStdString()) > 0) {
        app_settings::set_value(SETTINGS_KEY, all);
    }
    forget_password(server_id);
}

bool password_available() {
    return keystore::available();
}

QString load_password(const QString& server_id) {
    // An unavailable store and an absent entry both give an empty string.
    if (!keystore::available()) return {};
    return keystore::get_secret(password_entry(server_id)).value_or(QString());
}

bool save_password(const QString& server_id, const QString& password) {
    if (password.isEmpty()) {
        forget_password(server_id);
        return true;
    }
    return keystore::set_secret(password_entry(server_id), password);
}

void forget_password(const QString& server_id) {
    if (keystore::available()) keystore::delete_secret(password_entry(server_id));
}

}  // namespace tv::sql::profiles

namespace tv::sql {

void forget_server(const QString& server_id) {
    profiles::forget(server_id);
    // get_history may throw while opening its database; the profile and password have been dealt
    // with by then.
    try {
        get_history().clear(server_id.toStdString());
    } catch (const std::exception&) {
    }
}

}  // namespace tv::sql
