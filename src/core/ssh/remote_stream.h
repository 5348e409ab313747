#pragma once

// Building server commands, and following one long-running remote command
// line by line.

#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/ssh/ssh_client.h"

namespace tv {

class SSHSession;

// POSIX single quotes: every value put into a shell command passes through it.
QString quote(const QString& value);
// "sh -c" and the quoted script, so the script runs under sh whatever the
// login shell is.
QString sh(const QString& script);
QString sudo_wrap(const QString& command, bool sudo);
// True when sudo needs no password or the session holds one to give it.
bool sudo_possible(const SSHSession& session, bool passwordless);

class RemoteStreamWorker : public QThread {
    Q_OBJECT
  public:
    static constexpr double _FLUSH_INTERVAL = 0.15;
    static constexpr int _MAX_PENDING = 500;
    // How long the destructor waits for a stopped stream to end.
    static constexpr int STOP_WAIT_MS = 3000;

    RemoteStreamWorker(std::shared_ptr<SSHSession> session, QString command, bool sudo = false,
                       bool stderr_is_output = false, QObject* parent = nullptr);
    ~RemoteStreamWorker() override;

    // From the owner's thread: ends the stream without failed or finished_stream.
    void stop();

  signals:
    void lines_ready(const QStringList& lines);
    void failed(const QString& error);
    void finished_stream();

  protected:
    void run() override;
    // The one way lines leave the worker; runs on the worker thread.
    virtual void _emit_lines(const QStringList& lines);

    std::shared_ptr<SSHSession> session;
    QString command;
    bool sudo = false;
    bool stderr_is_output = false;
    std::atomic<bool> _stop{false};

  private:
    std::unique_ptr<ssh::Channel> _open();
    void close_channel();

    std::mutex channel_mutex_;
    ssh::Channel* channel_ = nullptr;  // owned by run(); closed by stop()
};

}  // namespace tv
