#pragma once

// Throw-away accounts of the users tests: their names, and password logins
// to the test sshd (which lets tvt_ accounts in), the proof that a password
// was set.

#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QThread>
#include <memory>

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
