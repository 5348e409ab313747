#pragma once

// The first stage of a copy between the desktop and the server: a plan, made
// by walking every tree given, with links resolved and loops left out, each
// file sized and its destination tested. transfer_workers.h moves it.

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <cstdint>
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

}  // namespace tv::files

Q_DECLARE_METATYPE(tv::files::TransferPlan)
