#pragma once

// Every server file operation. Each call blocks until the server answered;
// callers run them on worker threads, several at once over the session's one
// SFTP client. Paths are the server's bytes (UTF-8 for typed text).

#include <QString>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/files/path_bytes.h"
#include "core/files/remote_entry.h"
#include "core/ssh/sftp_client.h"

namespace tv {
class SSHSession;
}

namespace tv::files {

inline constexpr uint64_t MAX_EDITABLE_SIZE = 4 * 1024 * 1024;

// A refusal of our own; screens translate it by its kind.
class FilesError : public std::runtime_error {
  public:
    enum class Kind {
        too_large,      // read_text: `size` bytes
        not_regular,    // read_text of a folder, a FIFO, a device
        name_exists,    // rename onto an existing name: `path`
        outside,        // a download destination outside its folder: `path`
        into_itself,    // a folder copied into its own subfolder: `path`
        no_folder,      // no destination folder yet
        command_failed  // a shell command failed without words: `path` holds it
    };
    FilesError(Kind k, std::string detail, uint64_t n = 0);
    Kind kind;
    std::string path;
    uint64_t size = 0;
};

// False for failures of our side of the SFTP link (a lost channel, a closed
// client, a reply we could not parse): those must never read as "no such file".
bool is_server_status(const sftp::SFTPError& error);

std::string join(const std::string& base, const std::string& part);
std::string parent_of(const std::string& path);  // POSIX; "/" for "/" and "x"
std::string last_component(const std::string& path);
// A name a directory listing may hold: not empty, not "." or "..", no "/"
// or NUL (and, for local use, no "\\").
bool is_plain_name(const std::string& name, bool local = false);

QString format_mode(uint32_t mode);
inline uint32_t permission_bits(uint32_t mode) {
    return mode & 07777;
}
QString octal_digits(uint32_t mode);  // 755, 4755, 0
void sort_entries(std::vector<RemoteEntry>& entries);

RemoteEntry entry_from_attr(const std::string& raw_name, const sftp::Attributes& attrs);

// Over a client directly (also a test's injected server).
std::vector<RemoteEntry> list_dir(sftp::SftpClient& client, const std::string& path);
RemoteEntry stat(sftp::SftpClient& client, const std::string& path);
bool exists(sftp::SftpClient& client, const std::string& path);
QString read_text(sftp::SftpClient& client, const std::string& path);
void write_text(sftp::SftpClient& client, const std::string& path, const QString& text);

// Replaces a server file's contents with what `write` puts into the open
// file. A name that does not exist is created exclusively and removed again
// when the write fails. An existing file is replaced through a temporary
// file in the same folder renamed over the target,
// keeping an existing file's permission bits and owner; in place only where
// the server has no posix-rename, the target is a link, or the folder (or the
// owner) refuses the temporary file. A failed write never falls back.
void replace_remote_file(sftp::SftpClient& client, const std::string& path,
                         const std::function<void(sftp::File&)>& write);

// Over the session.
std::vector<RemoteEntry> list_dir(SSHSession& session, const std::string& path);
std::string home(SSHSession& session);
RemoteEntry stat(SSHSession& session, const std::string& path);
bool exists(SSHSession& session, const std::string& path);
void mkdir(SSHSession& session, const std::string& path);
void rename(SSHSession& session, const std::string& from, const std::string& to);
void chmod(SSHSession& session, const std::string& path, uint32_t mode, bool recursive = false);
using RemoveTarget = std::pair<std::string, bool>;  // path, is a real folder
void remove(SSHSession& session, const std::string& path, bool is_dir);
void remove_many(SSHSession& session, const std::vector<RemoveTarget>& targets);
QString read_text(SSHSession& session, const std::string& path);
void write_text(SSHSession& session, const std::string& path, const QString& text);

// The command lines (bytes, as names may not be UTF-8).
std::string chmod_command(const std::string& path, uint32_t mode);
std::string remove_command(const std::vector<RemoveTarget>& targets);

}  // namespace tv::files
