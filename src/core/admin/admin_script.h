#pragma once

// The one way every administration script reaches a server: under sh on any
// login shell, with the system folders on PATH, as the login user or through
// sudo with the session's password given at sudo's own prompt.

#include <QHash>
#include <QString>
#include <QStringList>

#include "core/ssh/ssh_session.h"

namespace tv::admin {

// A non-root exec channel gets no sbin folders on PATH (useradd, ufw and
// iptables live there); it has to be set inside the script, since the login
// shell may be csh or fish.
inline constexpr const char* PATH_PREFIX =
    "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\"; export PATH; ";

// The script with the PATH prefix, as sh runs it.
QString script_text(const QString& script);
// The command that sends it (sh in its Base64 form).
QString script_command(const QString& script);

// Runs the script as the login user, or through sudo (exec_sudo's password
// rule). Throws what the session throws.
ExecResult run_script(SSHSession& session, const QString& script, double timeout,
                      bool sudo = false);

// What the probes read: standard output, or standard error when it is empty.
QString reply_text(const ExecResult& result);

// A reply split at its "##TERVANA-NAME" marker lines.
QHash<QString, QStringList> sections(const QString& reply);

}  // namespace tv::admin
