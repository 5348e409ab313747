#pragma once

// Real containers of the test servers' Docker engine, made through the test
// sshd by the login in the docker group, and removed again by the test.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <memory>

#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {

// A container's init that ends on SIGTERM, so a stop takes a moment, not 10 s.
inline const char* const TICKER =
    "trap 'exit 0' TERM; i=0; while true; do i=$((i+1)); echo out $i; echo err $i >&2; "
    "sleep 0.2; done";

class DockerContainers {
  public:
    DockerContainers()
        : session_(session_for("TV_DOCKER_USER")),
          prefix_("tvk-" + QUuid::createUuid().toString(QUuid::Id128).left(8) + "-") {}
    ~DockerContainers() {
        if (names_.isEmpty()) return;
        QString line = "docker rm -f";
        for (const QString& n : names_)
            line += ' ' + quote(n);
        session_->exec_command(line, 60);
    }
    DockerContainers(const DockerContainers&) = delete;
    DockerContainers& operator=(const DockerContainers&) = delete;

    SSHSession& session() { return *session_; }
    const QString& prefix() const { return prefix_; }

    // Runs a container of the test image in the background; its full id.
    QString run(const QString& name, const QString& script = TICKER) {
        const QString full = prefix_ + name;
        names_ << full;
        const ExecResult r = session_->exec_command(
            "docker run -d --network none --name " + quote(full) + ' ' +
                quote(QString::fromStdString(server_env("TV_DOCKER_IMAGE"))) + " sh -c " +
                quote(script),
            60);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return r.out.trimmed();
    }
    // A container that has run and exited.
    QString exited(const QString& name) {
        const QString id = run(name, "echo done");
        docker("wait " + quote(prefix_ + name));
        return id;
    }
    ExecResult docker(const QString& args) { return session_->exec_command("docker " + args, 60); }
    // The container's state as docker inspect tells it, or empty when it is gone.
    QString state(const QString& name) {
        const ExecResult r =
            docker("inspect --format '{{.State.Status}}' " + quote(prefix_ + name));
        return r.status == 0 ? r.out.trimmed() : QString();
    }
    // Waits until the container has written `needle` to its log.
    bool wait_log(const QString& name, const QString& needle, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            const ExecResult r = docker("logs " + quote(prefix_ + name) + " 2>&1");
            if (r.out.contains(needle)) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        }
        return false;
    }

  private:
    std::shared_ptr<SSHSession> session_;
    QString prefix_;
    QStringList names_;
};

}  // namespace tv::test
