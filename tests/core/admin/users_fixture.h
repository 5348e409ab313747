#pragma once

// Throw-away accounts of the users tests: their names, and password logins
// to the test sshd (which lets tvt_ accounts in), the proof that a password
// was set.

#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QThread>
#include <memory>

#include "core/admin/admin_script.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"

namespace tv::test {

inline QString random_account(const char* suffix = "") {
    return QString("tvt_%1%2")
        .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QChar('0'))
        .arg(suffix);
}

// A session of `user` by password; throws what the connect throws.
inline std::shared_ptr<SSHSession> password_session(const QString& user, const QString& password) {
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = std::stoi(server_env("TV_SSH_PORT"));
    p.username = user.toStdString();
    p.password = password.toStdString();
    ssh::ConnectOptions o;
    o.host = p.host;
    o.port = p.port;
    o.username = p.username;
    o.password = p.password;
    o.missing_key_policy = [](const std::string&, const ssh::PublicKey&) {};
    return std::make_shared<SSHSession>(ssh::Client::connect(o), p);
}

// The server is this machine: waits (bounded) until the login's own processes
// have gone, since userdel refuses an account that still runs one.
inline void wait_processes_gone(const QString& user) {
    for (int i = 0; i < 100; ++i) {
        QProcess pgrep;
        pgrep.start("pgrep", {"-u", user});
        if (!pgrep.waitForFinished(5000) || pgrep.exitCode() != 0) return;
        QThread::msleep(100);
    }
}

// Removes a throw-away account, its home and its group. On a loaded machine
// the sshd of a login just closed can still run as the account, and userdel
// refuses it then: what is left of it is ended first, and the account must be
// gone afterwards, or every run would leave one behind.
inline void remove_account(SSHSession& root, const QString& name) {
    wait_processes_gone(name);
    const QString q = quote(name);
    const ExecResult r = root.exec_command(
        admin::script_command("pkill -KILL -u " + q + " 2>/dev/null; for i in $(seq 100); do " +
                              "pgrep -u " + q + " >/dev/null || break; sleep 0.1; done; " +
                              "userdel -r " + q + " 2>&1; rm -rf " + quote("/home/" + name) +
                              "; id -u " + q + " >/dev/null 2>&1 && echo ACCOUNT-KEPT; true"),
        60);
    EXPECT_FALSE(r.out.contains("ACCOUNT-KEPT"))
        << name.toStdString() << " left: " << r.out.toStdString();
}

inline bool can_log_in(const QString& user, const QString& password) {
    bool in = false;
    try {
        in = password_session(user, password)->exec_command("id -un", 15).out.trimmed() == user;
    } catch (const std::exception&) {
        in = false;
    }
    wait_processes_gone(user);
    return in;
}

}  // namespace tv::test
