#pragma once

// What a server has installed, what a person installed and what has an
// update; the curated list of common applications; search by name. Read-only,
// as the login user.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <array>
#include <utility>
#include <vector>

#include "core/admin/packages_profile.h"

namespace tv::packages {

struct Package {
    QString name;
    QString version;
    QString summary;
    qint64 size = 0;  // bytes
    bool installed = false;
    bool manual = false;
    QString upgrade_to;
    bool broken = false;  // left half done by an interrupted run
    // Broken so that finishing the run cannot mend it: dpkg wants it
    // installed again (half-installed, or marked reinstreq).
    bool reinstall = false;
};

struct Inventory {
    std::vector<Package> installed;  // in the server's order; fully installed only
    std::vector<Package> broken;     // half-installed or unconfigured, in the same order
    QSet<QString> manual;
    QHash<QString, QString> upgradable;
    bool manual_known = false;
    // apt: dpkg was stopped inside a run and has not finished it; apt refuses
    // every operation until "dpkg --configure -a" has.
    bool interrupted = false;
    QHash<QString, Package> by_name;  // the later row of a repeated name wins

    const Package* broken_named(const QString& name) const;  // null: not broken
    QStringList broken_names() const;                        // in the order of `broken`
    QStringList to_reinstall() const;  // the broken ones dpkg wants installed again
};

struct CuratedName {
    const char* manager;  // "*": every manager not listed; nullptr ends the list
    const char* package;  // empty: not offered there
};

struct CuratedApp {
    const char* app_id;
    const char* name;
    const char* desc_key;
    std::array<CuratedName, 5> names;

    QString package_for(const QString& manager) const;
};

inline constexpr std::array<CuratedApp, 10> CURATED_APPS = {{
    {"nginx", "Nginx", "apps.curated_nginx", {{{"*", "nginx"}, {}}}},
    {"docker",
     "Docker",
     "apps.curated_docker",
     {{{"*", "docker"}, {"apt", "docker.io"}, {"apk", "docker"}, {"zypper", "docker"}, {}}}},
    {"git", "Git", "apps.curated_git", {{{"*", "git"}, {}}}},
    {"htop", "htop", "apps.curated_htop", {{{"*", "htop"}, {}}}},
    {"ufw",
     "UFW",
     "apps.curated_ufw",
     {{{"*", "ufw"}, {"dnf", ""}, {"yum", ""}, {"zypper", ""}, {}}}},
    {"fail2ban", "Fail2Ban", "apps.curated_fail2ban", {{{"*", "fail2ban"}, {}}}},
    {"mysql",
     "MariaDB / MySQL",
     "apps.curated_mysql",
     {{{"*", "mariadb"},
       {"apt", "mariadb-server"},
       {"dnf", "mariadb-server"},
       {"yum", "mariadb-server"},
       {"zypper", "mariadb"}}}},
    {"postgresql",
     "PostgreSQL",
     "apps.curated_postgresql",
     {{{"*", "postgresql"},
       {"apt", "postgresql"},
       {"dnf", "postgresql-server"},
       {"yum", "postgresql-server"},
       {}}}},
    {"certbot", "Certbot", "apps.curated_certbot", {{{"*", "certbot"}, {}}}},
    {"unzip", "unzip", "apps.curated_unzip", {{{"*", "unzip"}, {}}}},
}};

// In table order, without the entries not offered on that manager.
std::vector<std::pair<const CuratedApp*, QString>> curated_for(const QString& manager);

inline constexpr int _SEARCH_LIMIT = 80;
inline constexpr double INVENTORY_TIMEOUT = 120.0;
inline constexpr double STATES_TIMEOUT = 30.0;
inline constexpr double SEARCH_TIMEOUT = 180.0;

// "name-version-rN" of apk: {name, version}; a token that does not fit is
// all name.
std::pair<QString, QString> split_apk_token(const QString& token);

QString build_inventory_script(const ServerProfile& profile);  // without the PATH prefix
QString build_inventory_command(const ServerProfile& profile);
Inventory parse_inventory(const ServerProfile& profile, const QString& reply);
Inventory load_inventory(SSHSession& session, const ServerProfile& profile);

// The packages' states alone: what is installed at which version, what an
// interrupted run left half done, and whether dpkg was interrupted. The
// inventory's first sections, without its slower reads of manual installs
// and updates (seconds on apt), so that it can follow every operation.
QString build_states_script(const ServerProfile& profile);  // without the PATH prefix
QString build_states_command(const ServerProfile& profile);
// No manual installs (manual_known false) and no updates.
Inventory load_states(SSHSession& session, const ServerProfile& profile);
// Fresh states with what `known` (an earlier inventory) knew of manual
// installs and updates: an update is kept while the installed version is
// the one it was known for, and `asked` (the names an install asked for)
// count as installed by a person, as the managers record them.
Inventory merge_states(const Inventory& known, Inventory states, const QStringList& asked = {});

QString build_search_script(const ServerProfile& profile, const QString& query);
QString build_search_command(const ServerProfile& profile, const QString& query);
std::vector<Package> parse_search(const ServerProfile& profile, const QString& reply);
std::vector<Package> sort_results(std::vector<Package> rows, const QString& query);
std::vector<Package> search(SSHSession& session, const ServerProfile& profile,
                            const QString& query);

}  // namespace tv::packages
