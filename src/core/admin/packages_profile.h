#pragma once

// Which package manager a server has, its distribution and its way to root:
// one probe per login, kept in one cache for the whole process.

#include <QString>
#include <array>
#include <memory>
#include <optional>

namespace tv {
class SSHSession;
}

namespace tv::packages {

struct ManagerInfo {
    const char* id;
    std::array<const char*, 2> lookup;  // the names looked for; nullptr ends
    const char* binary;                 // what drives it
    const char* label;                  // MANAGER_LABELS
};

// In detection order.
inline constexpr std::array<ManagerInfo, 6> MANAGERS = {{
    {"apt", {"apt-get", "apt"}, "apt-get", "APT (Debian, Ubuntu)"},
    {"dnf", {"dnf", nullptr}, "dnf", "DNF (Fedora, RHEL, Rocky, Alma)"},
    {"yum", {"yum", nullptr}, "yum", "YUM (CentOS 7, RHEL 7)"},
    {"pacman", {"pacman", nullptr}, "pacman", "Pacman (Arch, Manjaro)"},
    {"zypper", {"zypper", nullptr}, "zypper", "Zypper (openSUSE, SLES)"},
    {"apk", {"apk", nullptr}, "apk", "apk (Alpine)"},
}};

inline constexpr std::array<const char*, 6> MANAGER_ORDER = {"apt",    "dnf",    "yum",
                                                             "pacman", "zypper", "apk"};

// The label of a manager id; an unknown id is its own label.
QString manager_label(const QString& manager);

struct ServerProfile {
    QString manager;  // empty: none found
    QString binary;
    QString distro_id;
    QString distro_name;
    bool is_root = false;
    bool sudo_passwordless = false;
    bool has_sudo_binary = false;

    bool usable() const { return !manager.isEmpty(); }
    bool needs_sudo() const { return !is_root; }
    QString label() const { return manager.isEmpty() ? QString() : manager_label(manager); }
    // Read at each call: a sudo password typed later makes it true.
    bool can_modify(const SSHSession& session) const;
};

// One open server of a run on several servers; the session stays its tab's.
struct Target {
    QString server_id;
    QString label;
    std::shared_ptr<SSHSession> session;
};

inline constexpr double PROBE_TIMEOUT = 30.0;

QString build_probe_script();  // without the PATH prefix
QString build_probe_command();
ServerProfile parse_probe(const QString& reply);
// Runs as the login user and does not touch the cache; throws what
// exec_command throws.
ServerProfile probe(SSHSession& session);

// "user@host:port" of the session's connect parameters.
QString cache_key(const SSHSession& session);
// The cached profile, or a fresh probe stored in its place (always with
// `refresh`). The probe runs outside the cache's lock.
ServerProfile profile_for(SSHSession& session, bool refresh = false);
std::optional<ServerProfile> cached_profile(const SSHSession& session);

// Tests: puts a profile under a key as a probe would.
void _store_profile(const QString& key, const ServerProfile& profile);

}  // namespace tv::packages
