/*
 * Each summary blocks its calling thread on one shared helper, which runs the fixed command
 * through the session under exec_command's default time limit.
 */
#include "core/ssh/system_info.h"

#include "core/ssh/ssh_session.h"

namespace tv::system_info {
namespace {

QString run_summary(SSHSession& session, const char* command) {
    const ExecResult r = session.exec_command(QString::fromLatin1(command));
    return r.out.isEmpty() ? r.err : r.out;
}

}  // namespace

QString network_info(SSHSession& session) {
    return run_summary(session, NETWORK_COMMAND);
}

QString disks_info(SSHSession& session) {
    return run_summary(session, DISKS_COMMAND);
}

}  // namespace tv::system_info
