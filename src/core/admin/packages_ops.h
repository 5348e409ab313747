#pragma once

// The five package actions as the exact command of each manager: the script
// that is sent (ending in the exit marker) and the line a person would type;
// and the dry run that previews a removal.

#include <QString>
#include <QStringList>
#include <array>

#include "core/admin/packages_profile.h"

namespace tv::packages {

inline constexpr const char* INSTALL = "install";
inline constexpr const char* REMOVE = "remove";
inline constexpr const char* UPGRADE = "upgrade";
inline constexpr const char* UPGRADE_ALL = "upgrade_all";
inline constexpr const char* REFRESH = "refresh";
// Finishes what an interrupted dpkg left half done and installs again the
// packages named (those dpkg cannot finish); apt only.
inline constexpr const char* REPAIR = "repair";
inline constexpr std::array<const char*, 6> ACTIONS = {INSTALL,     REMOVE,  UPGRADE,
                                                       UPGRADE_ALL, REFRESH, REPAIR};

inline constexpr const char* EXIT_MARKER = "##TERVANA-EXIT:";

struct Options {
    bool purge = false;
    bool autoremove = false;
    // apt: dpkg refuses to remove a half-installed package, so the run
    // finishes dpkg's work and installs these (the half-installed ones among
    // the names) again before removing the names; empty: neither step.
    QStringList reinstall_first = {};
};

struct Plan {
    bool supported = false;
    QStringList removed;  // in the manager's order, the asked names included
    bool essential = false;
    QString error;

    QStringList protected_names() const;  // of removed, by is_protected
};

inline constexpr std::array<const char*, 35> PROTECTED_PACKAGES = {"apt",
                                                                   "dnf",
                                                                   "rpm",
                                                                   "ssh",
                                                                   "yum",
                                                                   "bash",
                                                                   "dnf5",
                                                                   "dpkg",
                                                                   "init",
                                                                   "musl",
                                                                   "sshd",
                                                                   "sudo",
                                                                   "glibc",
                                                                   "libc6",
                                                                   "pacman",
                                                                   "zypper",
                                                                   "busybox",
                                                                   "openssh",
                                                                   "python3",
                                                                   "systemd",
                                                                   "ifupdown",
                                                                   "coreutils",
                                                                   "e2fsprogs",
                                                                   "initscripts",
                                                                   "networkmanager",
                                                                   "apk-tools",
                                                                   "perl-base",
                                                                   "netplan.io",
                                                                   "util-linux",
                                                                   "grub2-common",
                                                                   "systemd-sysv",
                                                                   "openssh-server",
                                                                   "network-manager",
                                                                   "openssh-clients",
                                                                   "openssh-sftp-server"};
inline constexpr std::array<const char*, 6> PROTECTED_PREFIXES = {
    "linux-image", "linux-headers", "kernel", "linux-lts", "linux-firmware", "grub"};

// The part before the first ":" (an apt architecture), trimmed.
bool is_protected(const QString& name);

// A name a manager reads as a name, not as an option: not empty, no leading
// "-", no control character (a newline, a NUL).
bool valid_package_name(const QString& name);
// Whether the manager can finish an interrupted run (REPAIR).
bool supports_repair(const ServerProfile& profile);

inline constexpr double PLAN_TIMEOUT = 180.0;

// The operation's body alone: what describe_command shows after "sudo ".
// Throws std::invalid_argument for an action outside ACTIONS, a profile
// without a manager, REPAIR where the manager has none, or a name that is
// not valid_package_name.
QString operation_body(const ServerProfile& profile, const QString& action,
                       const QStringList& names, const Options& options = {});
// The script that is sent: the body, then the exit marker with its status.
QString build_operation_script(const ServerProfile& profile, const QString& action,
                               const QStringList& names, const Options& options = {});
// That script as a command (the PATH prefix, under sh); the operation worker
// puts it in the sudo form when the profile needs sudo.
QString build_operation(const ServerProfile& profile, const QString& action,
                        const QStringList& names, const Options& options = {});
QString describe_command(const ServerProfile& profile, const QString& action,
                         const QStringList& names, const Options& options = {});

// The dry run of a removal, standard error joined to standard output.
QString build_plan_script(const ServerProfile& profile, const QString& action,
                          const QStringList& names, const Options& options = {});
QString build_plan_command(const ServerProfile& profile, const QString& action,
                           const QStringList& names, const Options& options = {});
Plan parse_plan(const ServerProfile& profile, const QString& reply);
// As the login user; throws what exec_command throws.
Plan plan_for(SSHSession& session, const ServerProfile& profile, const QString& action,
              const QStringList& names, const Options& options = {});

}  // namespace tv::packages
