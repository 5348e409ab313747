#pragma once

// One package operation on one server, streamed: clean log lines, a progress
// that never moves back, and the exit status. A stop ends the operation on
// the server too, not only the channel.

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/admin/packages_ops.h"
#include "core/admin/packages_profile.h"
#include "core/admin/packages_progress.h"
#include "core/ssh/remote_stream.h"

namespace tv::packages {

inline constexpr const char* ERR_NO_MANAGER = "no_manager";
inline constexpr const char* ERR_NO_ROOT = "no_root";
inline constexpr double STOP_TIMEOUT = 30.0;
// A longer line is cut to this before anything reads it.
inline constexpr qsizetype LINE_CAP = 64 * 1024;

// The operation script as it is sent: it refuses to start once a stop for
// `token` was asked, and carries the token in its command line so that the
// stop can find it.
QString stoppable_script(const QString& token, const QString& operation_script);
// Run as root: asks the run named by `token` to stop, freezes its process
// tree and kills it, and waits for its processes to end.
QString stop_script(const QString& token);

// The batch step of a run: raw lines in, the clean log and the last progress
// out; the exit marker line sets the status (-1 until one comes or when it
// holds no number).
class OperationBatcher {
  public:
    struct Batch {
        QStringList clean;
        std::optional<Progress> progress;
    };

    explicit OperationBatcher(const QString& manager) : parser_(manager) {}
    Batch take(const QStringList& raw);
    int exit_status() const { return exit_status_; }

  private:
    ProgressParser parser_;
    int exit_status_ = -1;
};

class PackageOperationWorker : public RemoteStreamWorker {
    Q_OBJECT
  public:
    PackageOperationWorker(std::shared_ptr<SSHSession> session, QString action, QStringList names,
                           std::optional<ServerProfile> profile = std::nullopt,
                           std::optional<Options> options = std::nullopt,
                           QObject* parent = nullptr);

  signals:
    void progress_changed(const tv::packages::Progress& progress);
    void operation_done(int status);

  protected:
    void run() override;
    void _emit_lines(const QStringList& lines) override;

  private:
    void end_on_server(const ServerProfile& profile);

    QString action_;
    QStringList names_;
    std::optional<ServerProfile> profile_;
    Options options_;
    QString token_;
    std::unique_ptr<OperationBatcher> batcher_;
    bool stream_finished_ = false;
};

}  // namespace tv::packages
