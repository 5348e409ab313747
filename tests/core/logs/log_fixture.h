#pragma once

// Shared by the log tests: files and journal entries made on this machine
// (the test sshd's server), and a stream run to its end.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "core/ssh/remote_stream.h"

namespace tv::test {

// Runs a local sh script as the test's own user (root in CI), bounded.
inline int local_sh(const QString& script, QString* out = nullptr) {
    QProcess p;
    p.start("sh", {"-c", script});
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished(2000);
        return -1;
    }
    if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

inline QString unique_tag() {
    return QStringLiteral("tvl%1").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                       QLatin1Char('0'));
}

inline bool journal_running() {
    return QFileInfo::exists("/run/systemd/journal/socket") &&
           local_sh("pgrep -x systemd-journal >/dev/null") == 0;
}

// Writes one journal entry with a priority (err, warning, info...).
inline bool journal_write(const QString& priority, const QString& text) {
    return local_sh(QStringLiteral("printf '%s\\n' %1 | systemd-cat -t tervana-test -p %2")
                        .arg(quote(text), priority)) == 0;
}

// A file made for one test with its mode and owner, removed afterwards; an
// existing file is left as it was and never removed.
class ScopedFile {
  public:
    ScopedFile(const QString& path, const QByteArray& content, const QString& mode = "0644",
               const QString& owner = "root:root")
        : path_(path) {
        if (QFileInfo::exists(path)) return;
        const QString dir = QFileInfo(path).path();
        if (!QFileInfo::exists(dir)) {
            made_dir_ = dir;
            local_sh("mkdir -p " + quote(dir));
        }
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(content);
        f.close();
        made_ = true;
        local_sh(QStringLiteral("chmod %1 %2 && chown %3 %2").arg(mode, quote(path), owner));
    }
    ~ScopedFile() {
        if (made_) QFile::remove(path_);
        if (!made_dir_.isEmpty()) local_sh("rmdir " + quote(made_dir_));
    }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    bool made() const { return made_; }
    const QString& path() const { return path_; }
    void append(const QByteArray& text) const {
        QFile f(path_);
        if (f.open(QIODevice::Append)) f.write(text);
    }

  private:
    QString path_;
    QString made_dir_;
    bool made_ = false;
};

struct StreamRecord {
    QStringList lines;
    std::optional<QString> failed;
    bool finished = false;
};

// Starts the worker and spins until it ends (or `until` holds, then stops
// it), within `timeout_ms`. `tick` runs on every pass, for appends.
inline StreamRecord run_stream(RemoteStreamWorker& worker,
                               const std::function<bool(const StreamRecord&)>& until = {},
                               const std::function<void(const StreamRecord&)>& tick = {},
                               int timeout_ms = 20000) {
    StreamRecord r;
    QObject context;
    QObject::connect(&worker, &RemoteStreamWorker::lines_ready, &context,
                     [&](const QStringList& l) { r.lines << l; });
    QObject::connect(&worker, &RemoteStreamWorker::failed, &context,
                     [&](const QString& e) { r.failed = e; });
    QObject::connect(&worker, &RemoteStreamWorker::finished_stream, &context,
                     [&] { r.finished = true; });
    worker.start();
    QElapsedTimer t;
    t.start();
    bool stopped = false;
    while (!worker.isFinished() && t.elapsed() < timeout_ms) {
        if (tick) tick(r);
        if (until && !stopped && until(r)) {
            worker.stop();
            stopped = true;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (!worker.isFinished()) worker.stop();
    EXPECT_TRUE(worker.wait(5000));
    QCoreApplication::processEvents();
    return r;
}

// Whether a process whose command line holds `needle` runs, waiting up to
// `ms` for it to be gone.
inline bool process_gone(const QString& needle, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QProcess p;
        p.start("pgrep", {"-f", needle});
        p.waitForFinished(5000);
        if (p.exitCode() != 0) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return false;
}

}  // namespace tv::test
