#pragma once

// The threads of a copy: the plan worker makes a plan (transfer_plan.h) off
// the window's thread; the transfer worker moves its items in order, a large
// file alone, small files many at once, pipelined from one thread (those the
// pipeline hands on move on lanes of their own), with one tally of bytes and
// files over all of them for the progress it reports.

#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/files/transfer_plan.h"

namespace tv::files {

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
