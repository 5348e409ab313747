#pragma once

// The one way an agent's change reaches a server: the ticked changes are
// written after a conflict check against the fetched bytes, each replaced
// file first copied into a backup folder of its own with a manifest; a
// rollback puts a backup back onto the server it was taken from.

#include <QString>
#include <string>
#include <vector>

#include "core/ai/ai_workspace.h"

namespace tv {
class SSHSession;
struct ConnectParams;
}  // namespace tv

namespace tv::ai {

inline constexpr const char* UP_OK = "ok";
inline constexpr const char* UP_CONFLICT = "conflict";
inline constexpr const char* UP_FAILED = "failed";
inline constexpr int NOTE_LIMIT = 200;

struct UploadOutcome {
    std::string rel;
    std::string remote;
    std::string status;
    std::string note{};  // for "failed": the error's first 200 characters
};

struct UploadReport {
    std::string backup_dir;  // empty when no folder remains
    std::vector<UploadOutcome> outcomes;

    int uploaded() const;
    std::vector<UploadOutcome> conflicts() const;
    std::vector<UploadOutcome> failures() const;
};

struct BackupInfo {
    std::string path;
    std::string host;
    int port = 0;        // 0: not recorded
    std::string user{};  // empty: not recorded
    long long created_at = 0;
    int count = 0;
};

// Blocking; local failures (the backup folder, a copy) leave it, after the
// manifest of what was written so far.
UploadReport upload(SSHSession& session, const Workspace& workspace,
                    const std::vector<Change>& changes);

// Replaces a server file through the one replace of the file operations:
// never cut before its new content is known to fit, "no space left" said as
// such. A file to be created gets `mode`. `touched` turns true once the
// target itself may have changed.
void write_remote(SSHSession& session, const std::string& path, const std::string& bytes,
                  uint32_t mode, bool create, bool* touched = nullptr);

// Newest name first; folders without a usable manifest are left out.
std::vector<BackupInfo> list_backups();
std::vector<BackupInfo> list_backups(const QString& backups_dir);

// Whether a backup was taken through this host, port and login; a backup
// that does not record them all is another server's.
bool same_server(const BackupInfo& backup, const ConnectParams& login);

// Blocking; throws when the manifest cannot be read or names another server
// (host, port and login) than the session's.
std::vector<UploadOutcome> rollback(SSHSession& session, const std::string& backup_dir);

// "backup folder of another server" and the like, thrown by rollback.
class RollbackRefused : public std::runtime_error {
  public:
    explicit RollbackRefused(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tv::ai
