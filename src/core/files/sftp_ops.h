#pragma once

// Every server file operation. Each call blocks until the server answered;
// callers run them on worker threads, several at once over the session's one
// SFTP client. Paths are the server's bytes (UTF-8 for typed text).

#include <sys/types.h>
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
        too_large,       // read_text: `size` bytes
        not_regular,     // read_text of a folder, a FIFO, a device
        name_exists,     // rename onto an existing name: `path`
        outside,         // a download destination outside its folder: `path`
        into_itself,     // a folder copied into its own subfolder: `path`
        no_folder,       // no destination folder yet
        command_failed,  // a shell command failed without words: `path` holds it
        read_only,       // replacing a file nobody may write: `path`
        no_space,        // the new contents do not fit: `path`, `size` bytes
        space_unknown,   // only an in-place write is possible and its room is unknown
        grew,            // a download read past `size` bytes of `path`
        too_deep,        // a plan went `size` folders deep
        too_many,        // a plan met more than `size` entries
        timed_out,       // the server left a request unanswered
        bad_name         // a typed name holds "/" or NUL, or is "." or ".."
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

// Replaces a server file's contents with the `new_size` bytes `write` puts
// into the open file (from offset 0; it may be called twice). A name that
// does not exist is created exclusively and removed again when the write
// fails. An existing file is never cut before its new contents are known to
// fit:
// - a file nobody may write is refused (read_only), as an in-place write is;
// - normally a temporary file in the same folder is renamed over it, keeping
//   its permission bits and owner;
// - in place (overwritten, then cut to size) where the target is a link, has
//   other hard links, the server has no posix-rename, the folder or the owner
//   refuses the temporary file, or the rename fails (a mount point). In place
//   needs the free space the server reports (statvfs@openssh.com) to hold the
//   growth; without that report only contents no longer than the old ones go
//   in place (else space_unknown);
// - a write failing for want of room is reported as no_space.
// A new file is created with `create_mode` (before the server's umask).
void replace_remote_file(sftp::SftpClient& client, const std::string& path, uint64_t new_size,
                         const std::function<void(sftp::File&)>& write,
                         uint32_t create_mode = 0666);

// The same rules on this machine's disk: `write` fills the descriptor from
// offset 0 and leaves it at its new length (it may be called twice); `mode`
// is a new file's mode.
void replace_local_file(const std::string& path, uint64_t new_size, mode_t mode,
                        const std::function<void(int fd)>& write);

// What a screen shows of a name from a server or a model: control characters
// as visible symbols (a newline as U+240A), so one name never looks like two;
// what `coded_offsets` finds (invisibles, look-alikes of "/", "." and "\",
// marks over them, the marks of a decomposed twin) by code ("<U+2215>"), so a
// name never reads as a path or a name it is not.
QString visible_name(const QString& name);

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
