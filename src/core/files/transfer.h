#pragma once

// Copies between the desktop and the server in two stages: a plan (every
// file walked, sized and its destination tested) and a transfer worker that
// moves the planned items in order, small files several at once.

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/files/sftp_ops.h"

namespace tv {
class SSHSession;
namespace sftp {
class SftpClient;
}
}  // namespace tv

namespace tv::files {

enum class Direction { upload, download };

struct TransferItem {
    Direction direction = Direction::upload;
    QString local_path;
    QString remote_path;
    uint64_t size = 0;
    bool is_dir = false;
};

struct TransferPlan {
    Direction direction = Direction::upload;
    std::vector<TransferItem> items;
    uint64_t total_bytes = 0;
    QStringList conflicts;
    // The chosen folder of a download: nothing is written outside it.
    QString local_root;
    // What was left out on purpose (names a server must not send, a
    // destination leading outside the chosen folder), as paths.
    QStringList skipped;

    int file_count() const;
};

// The bounds of one plan; past them it fails (FilesError too_deep, too_many).
struct PlanLimits {
    int max_depth = 64;
    uint64_t max_entries = 1'000'000;
};

// Leave out what cannot be copied (broken links, FIFOs, sockets, devices,
// unreadable entries) without a word, and names a server must not send or
// destinations outside the folder in `skipped`; a folder reached again
// through a link is not entered a second time. The walks stop with
// sftp::Cancelled inside a CancelScope whose flag is set.
TransferPlan plan_upload(sftp::SftpClient& client, const QStringList& local_paths,
                         const QString& remote_folder, const PlanLimits& limits = {});
TransferPlan plan_download(sftp::SftpClient& client, const QStringList& remote_paths,
                           const QString& local_folder, const PlanLimits& limits = {});
TransferPlan plan_upload(SSHSession& session, const QStringList& local_paths,
                         const QString& remote_folder);
TransferPlan plan_download(SSHSession& session, const QStringList& remote_paths,
                           const QString& local_folder);

// True when `path` lies inside `folder` (or is it), both made absolute and
// cleaned, and, for what exists of it on disk, with links resolved.
bool lies_inside(const QString& folder, const QString& path);

class PlanWorker : public QThread {
    Q_OBJECT
  public:
    PlanWorker(std::shared_ptr<SSHSession> session, Direction direction, QStringList paths,
               QString destination, QObject* parent = nullptr);
    // Any thread: the walk stops within about a tick, even inside a request.
    void cancel() { cancel_ = true; }
    // After `failed`: our own refusal, for the screen to translate.
    std::optional<FilesError> refusal() const { return refusal_; }
    PlanLimits limits;

  signals:
    void ready(const tv::files::TransferPlan& plan);
    void failed(const QString& message);
    void cancelled();

  protected:
    void run() override;

  private:
    std::atomic<bool> cancel_{false};
    std::optional<FilesError> refusal_;
    std::shared_ptr<SSHSession> session_;
    Direction direction_;
    QStringList paths_;
    QString destination_;
};

class TransferWorker : public QThread {
    Q_OBJECT
  public:
    // Progress inside one file is reported at most this often; every file's
    // end is always reported.
    static constexpr int PROGRESS_INTERVAL_MS = 50;
    // Files up to this size move many at once, pipelined from one thread, as
    // their cost is round trips; larger ones move alone, each with its own
    // blocks in flight.
    static constexpr uint64_t SMALL_FILE = 1024 * 1024;
    // Small files the pipeline hands on (a name that exists, a changed file)
    // move this many at once, each on its own thread.
    static constexpr int FILES_IN_FLIGHT = 16;

    TransferWorker(std::shared_ptr<SSHSession> session, TransferPlan plan,
                   QObject* parent = nullptr);
    // Any thread, any number of times: the file moving stops within about a
    // second (its partial copy removed, the destination unchanged) and no
    // later item starts.
    void cancel() { cancel_ = true; }
    // A download reads at most this much past what the plan listed.
    static uint64_t read_bound(uint64_t listed) { return 2 * listed + (64ull << 20); }
    // After `failed`: our own refusal (no server words), for the screen to
    // translate; nothing for other failures.
    std::optional<FilesError> refusal() const { return refusal_; }

  signals:
    void progress(qint64 done, qint64 total, const QString& name, int index, int files);
    void finished_ok(int count);
    void failed(const QString& message);
    void cancelled();

  protected:
    void run() override;

  private:
    void upload_file(sftp::SftpClient& client, const TransferItem& item,
                     const std::function<void(uint64_t)>& report);
    void download_file(sftp::SftpClient& client, const TransferItem& item,
                       const std::function<void(uint64_t)>& report);

    std::shared_ptr<SSHSession> session_;
    TransferPlan plan_;
    std::atomic<bool> cancel_{false};
    std::optional<FilesError> refusal_;
};

}  // namespace tv::files

Q_DECLARE_METATYPE(tv::files::TransferPlan)
