#pragma once

// The network and disk summaries: one fixed, read-only command line each,
// handed to the login shell unchanged, its raw output shown as it came.

#include <QString>

namespace tv {
class SSHSession;
}

namespace tv::system_info {

// Interfaces first (brief form where `ip` has it), then listening sockets.
inline constexpr const char* NETWORK_COMMAND =
    "(ip -brief addr 2>/dev/null || ip addr) ; echo '---' ; "
    "(ss -tulpn 2>/dev/null || netstat -tulpn 2>/dev/null)";
// Mounted file systems, then block devices (left out when lsblk is missing).
inline constexpr const char* DISKS_COMMAND = "df -h ; echo '---' ; lsblk 2>/dev/null";

// Standard output, or standard error when the command printed nothing else;
// the exit status is not looked at. Transport failures reach the caller.
QString network_info(SSHSession& session);
QString disks_info(SSHSession& session);

}  // namespace tv::system_info
