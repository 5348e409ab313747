/*
 * Puts the PATH prefix before an administration script, wraps it for sh and runs it over the
 * session, directly or through sudo, with helpers to read the reply.
 */
#include "core/admin/admin_script.h"

#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"

namespace tv::admin {

QString script_text(const QString& script) {
    return QString::fromLatin1(PATH_PREFIX) + script;
}

QString script_command(const QString& script) {
    return sh(script_text(script));
}

ExecResult run_script(SSHSession& session, const QString& script, double timeout, bool sudo) {
    const QString command = script_command(script);
    return sudo ? session.exec_sudo(command, timeout) : session.exec_command(command, timeout);
}

QString reply_text(const ExecResult& result) {
    // Only entirely empty output falls back to standard error; a lone newline already counts as
    // output.
    return result.out.isEmpty() ? result.err : result.out;
}

QHash<QString, QStringList> sections(const QString& reply) {
    return split_marked(reply);
}

}  // namespace tv::admin
