/*
 * Carries out the file manager's work on a server over SFTP, with shell commands for recursive
 * jobs, and holds the file replacement used on both sides. A replacement prefers to write a
 * temporary file beside the original and rename it over, and falls back to writing in place where
 * a rename would lose something or is refused. Errors are sorted by is_server_status: an answer
 * from the server may lead to a fallback, while a broken connection is thrown on. The SSHSession
 * overloads near the end pass the session's SFTP client to the functions above them.
 */
#include "core/files/sftp_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/local_fd.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"
#include "core/visible_chars.h"

namespace tv::files {

using sftp::SFTPError;

// The base class copies detail before the member takes it by move, so what() and path hold the
// same text.
FilesError::FilesError(Kind k, std::string detail, uint64_t n)
    : std::runtime_error(detail), kind(k), path(std::move(detail)), size(n) {}

bool is_server_status(const SFTPError& error) {
    // The server itself answers FX_BAD_MESSAGE for a name too long or an
    // invalid argument: that is its word about the path, not a broken link.
    return error.code != sftp::FX_CONNECTION_LOST && error.code != sftp::FX_NO_CONNECTION &&
           !error.unreadable;
}

// An absolute part replaces the base, and an empty base adds no slash, so a relative name stays
// relative.
std::string join(const std::string& base, const std::string& part) {
    if (!part.empty() && part.front() == '/') return part;
    if (base.empty() || base.back() == '/') return base + part;
    return base + "/" + part;
}

// "/a/b/" gives "/a", and "/a//b" gives "/a" too, thanks to the second trim. A bare name such as
// "f" gives "/", not the working folder, so callers that may hold one look for a slash first.
std::string parent_of(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto cut = p.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    p.resize(cut);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// "/a/b//" gives "b", "///" gives "/", and an empty path stays empty.
std::string last_component(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (p.empty()) return path.empty() ? path : "/";
    const auto cut = p.rfind('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Guards names that get joined to a folder: "..", or a name with a slash, would lead out of it.
// With local set, a backslash is refused as well.
bool is_plain_name(const std::string& name, bool local) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
    return !local || name.find('\\') == std::string::npos;
}

// Builds the ten characters that ls shows: 0100644 gives "-rw-r--r--" and 041777 gives
// "drwxrwxrwt".
QString format_mode(uint32_t mode) {
    QString out(10, u'-');
    switch (mode & S_IFMT) {
        case S_IFDIR:
            out[0] = u'd';
            break;
        case S_IFLNK:
            out[0] = u'l';
            break;
        case S_IFCHR:
            out[0] = u'c';
            break;
        case S_IFBLK:
            out[0] = u'b';
            break;
        case S_IFIFO:
            out[0] = u'p';
            break;
        case S_IFSOCK:
            out[0] = u's';
            break;
        default:
            break;
    }
    struct Group {
        int shift;
        uint32_t special;
        char16_t with_x, without_x;
    };
    constexpr Group groups[] = {
        {6, 04000, u's', u'S'}, {3, 02000, u's', u'S'}, {0, 01000, u't', u'T'}};
    int at = 1;
    for (const auto& g : groups) {
        const uint32_t bits = (mode >> g.shift) & 7;
        if (bits & 4) out[at] = u'r';
        if (bits & 2) out[at + 1] = u'w';
        const bool x = bits & 1;
        // A special bit shares the place of x, and its case tells whether x is set: 04755 gives
        // "rwsr-xr-x", 02644 gives "rw-r-Sr--".
        if (mode & g.special) {
            out[at + 2] = x ? g.with_x : g.without_x;
        } else if (x) {
            out[at + 2] = u'x';
        }
        at += 3;
    }
    return out;
}

QString octal_digits(uint32_t mode) {
    // No leading zero: 0755 gives "755" and 0044 gives "44".
    return QString::number(mode, 8);
}

// Folders come first, then lower-cased names. Each name is lowered once, not at every comparison,
// and names equal but for case keep the order they came in.
void sort_entries(std::vector<RemoteEntry>& entries) {
    std::vector<std::pair<QString, size_t>> keys;
    keys.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        keys.emplace_back(entries[i].name.toLower(), i);
    // The comparison reads is_dir through the index, so the entries must stay where they are until
    // the sort is done; only then are they moved out.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
        if (da != db) return da;
        return a.first < b.first;
    });
    std::vector<RemoteEntry> sorted;
    sorted.reserve(entries.size());
    for (const auto& k : keys)
        sorted.push_back(std::move(entries[k.second]));
    entries = std::move(sorted);
}

// Attributes the server left out become 0. For a link, is_dir is false here, since the mode is the
// link's own; list_dir corrects it from the target.
RemoteEntry entry_from_attr(const std::string& raw_name, const sftp::Attributes& a) {
    RemoteEntry e;
    e.raw_name = raw_name;
    e.name = QString::fromUtf8(raw_name);
    e.size = a.size.value_or(0);
    e.mode = a.permissions.value_or(0);
    e.mtime = a.mtime.value_or(0);
    e.uid = a.uid.value_or(0);
    e.gid = a.gid.value_or(0);
    e.is_link = S_ISLNK(e.mode);
    e.is_dir = S_ISDIR(e.mode);
    return e;
}

// Lists the folder, then asks for the targets of its links in a single stat_many call. Sorting has
// to wait for the answers, because a link to a folder is placed among the folders.
std::vector<RemoteEntry> list_dir(sftp::SftpClient& client, const std::string& path) {
    std::vector<RemoteEntry> entries;
    std::vector<std::string> link_paths;
    std::vector<size_t> link_at;
    for (const auto& d : client.listdir_attr(path)) {
        // An empty name would make a delete act on the folder itself.
        if (!is_plain_name(d.name)) continue;
        entries.push_back(entry_from_attr(d.name, d.attrs));
        if (entries.back().is_link) {
            link_paths.push_back(join(path, d.name));
            // An index, since a pointer into entries would dangle when the vector grows.
            link_at.push_back(entries.size() - 1);
        }
    }
    const auto targets = client.stat_many(link_paths);
    for (size_t i = 0; i < targets.size(); ++i) {
        RemoteEntry& e = entries[link_at[i]];
        // Answers are matched to link_paths by position. One without attributes marks its link as
        // broken.
        if (targets[i].attrs) {
            e.is_dir = S_ISDIR(targets[i].attrs->permissions.value_or(0));
        } else {
            e.link_broken = true;
        }
    }
    sort_entries(entries);
    return entries;
}

RemoteEntry stat(sftp::SftpClient& client, const std::string& path) {
    RemoteEntry e = entry_from_attr(last_component(path), client.stat(path));
    // The attributes are those of the file behind a link, so the entry is not shown as a link.
    e.is_link = false;
    return e;
}

// Whatever status the server answers counts as false, not only "no such file"; a broken connection
// throws, so it is not mistaken for a missing file.
bool exists(sftp::SftpClient& client, const std::string& path) {
    try {
        client.stat(path);
        return true;
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        return false;
    }
}

// A missing file gives a null QString instead of an error. Anything over MAX_EDITABLE_SIZE is
// refused, first by the reported size and then by what was really read.
QString read_text(sftp::SftpClient& client, const std::string& path) {
    sftp::Attributes a;
    try {
        a = client.stat(path);
    } catch (const SFTPError& e) {
        if (e.code == sftp::FX_NO_SUCH_FILE) return QString();
        throw;
    }
    // A FIFO would block the single-threaded server and every call after it;
    // a device such as /dev/zero reads for ever.
    if (!S_ISREG(a.permissions.value_or(S_IFREG))) {
        // A server that sends no mode gets the benefit of the doubt: the file is taken as regular.
        throw FilesError(FilesError::Kind::not_regular, path);
    }
    const uint64_t size = a.size.value_or(0);
    if (size > MAX_EDITABLE_SIZE) throw FilesError(FilesError::Kind::too_large, path, size);
    auto file = client.open(path, "r");
    // The size may have been wrong or grown: read one byte past the limit at most.
    const std::string data = file->read_at(0, MAX_EDITABLE_SIZE + 1);
    file->close();
    if (data.size() > MAX_EDITABLE_SIZE) {
        throw FilesError(FilesError::Kind::too_large, path, std::max<uint64_t>(size, data.size()));
    }
    return QString::fromUtf8(data);
}

namespace {

// Room kept free beyond the growth itself: blocks are allocated in whole
// units, and metadata takes some too.
uint64_t slack(uint64_t bytes) {
    // For 64 MiB this is 64 KiB + 1 MiB, or 1114112 bytes.
    return 64 * 1024 + bytes / 64;
}

// The temporary file lies in the target's own folder, so the rename stays inside one file system.
// A bare name gets a bare temporary name, because parent_of would place it in "/".
std::string temp_name_for(const std::string& path) {
    const std::string dir = path.find('/') == std::string::npos ? std::string() : parent_of(path);
    const std::string name = ".tervana-" + std::to_string(::getpid()) + "-" +
                             std::to_string(QRandomGenerator::global()->generate64()) + ".tmp";
    return dir.empty() ? name : join(dir, name);
}

// Failures are swallowed: callers are in the middle of handling another error, and that is the one
// to report.
void drop_temp(sftp::SftpClient& client, const std::string& temp) noexcept {
    // Cleanup runs even when the work was cancelled.
    sftp::CancelScope calm(nullptr);
    try {
        client.remove(temp);
    } catch (...) {
    }
}

// The link count from the folder listing's long name ("-rw-r--r--  2 ..."):
// SFTP version 3 has no other way to it. 1 when unknown.
uint64_t remote_links(sftp::SftpClient& client, const std::string& path) {
    const std::string name = last_component(path);
    std::vector<sftp::DirEntry> entries;
    try {
        // The parent folder is listed, as the long name comes only with a listing; a bare name is
        // looked up in ".".
        entries = client.listdir_attr(path.find('/') == std::string::npos ? "." : parent_of(path));
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        return 1;
    }
    for (const auto& d : entries) {
        if (d.name != name) continue;
        // Runs of spaces are skipped, so in "-rw-r--r--  2 ..." field 1 is "2".
        const auto fields = QString::fromUtf8(d.longname).split(u' ', Qt::SkipEmptyParts);
        bool ok = false;
        const uint64_t n = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
        return ok && n > 0 ? n : 1;
    }
    return 1;
}

bool read_only_mode(uint32_t mode) {
    // True when nobody has a write bit: 0444 is read-only, 0644 and 0464 are not.
    return (mode & 0222) == 0;
}

// A failed write: "no space left" when the server says so, or when its free
// space is below what was asked for; otherwise the server's own words.
[[noreturn]] void rethrow_write_failure(sftp::SftpClient& client, const std::string& path,
                                        uint64_t needed) {
    // Must be called from inside a catch block, as the bare throw picks up the exception being
    // handled. Exceptions that are not an SFTPError pass through unchanged.
    try {
        throw;
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        const std::string text = e.what();
        bool full =
            text.find("No space") != std::string::npos || text.find("quota") != std::string::npos;
        if (!full) {
            // The free space is asked for even after a cancel. If the server cannot tell, the
            // original error stands.
            sftp::CancelScope calm(nullptr);
            try {
                const auto space =
                    client.statvfs(path.find('/') == std::string::npos ? "." : parent_of(path));
                full = space && space->available() < needed + slack(needed);
            } catch (const SFTPError&) {
            }
        }
        if (full) throw FilesError(FilesError::Kind::no_space, path, needed);
        throw;
    }
}

// Overwrites the file where it is, then cuts it to its new size, once the
// growth is known to fit.
void write_in_place(sftp::SftpClient& client, const std::string& path, uint64_t old_size,
                    uint64_t new_size, const std::function<void(sftp::File&)>& write) {
    // Only growth needs room: from 100 to 160 bytes it is 60, from 160 to 100 it is 0 and the
    // space test always passes.
    const uint64_t growth = new_size > old_size ? new_size - old_size : 0;
    const auto space = client.statvfs(path);
    if (space) {
        if (space->available() < growth + (growth ? slack(growth) : 0))
            throw FilesError(FilesError::Kind::no_space, path, new_size);
    } else if (growth > 0) {
        // The write changes the only copy, so growth that cannot be checked is refused before the
        // file is opened.
        throw FilesError(FilesError::Kind::space_unknown, path, new_size);
    }
    // "r+" opens without emptying the file, so the old content stays until it is written over.
    auto file = client.open(path, "r+");
    try {
        write(*file);
        file->close();
        // Shrinking from 160 to 100 bytes leaves 60 old bytes at the end, which are cut off here.
        if (new_size < old_size) client.truncate(path, new_size);
    } catch (...) {
        rethrow_write_failure(client, path, growth);
    }
}

}  // namespace

// Tries an exclusive create, then a temporary file with a rename, then writing in place. The
// writer may run twice, first into the temporary file and again in place when the rename is
// refused, so it must be able to start over. create_mode applies to new files only; an existing
// file keeps its own bits.
void replace_remote_file(sftp::SftpClient& client, const std::string& path, uint64_t new_size,
                         const std::function<void(sftp::File&)>& write, uint32_t create_mode) {
    // A name that does not exist yet (not even as a link) is created
    // exclusively and written directly: there is no original to keep, and a
    // failed write removes what it made. This saves the temporary file's
    // round trips on every new file of a large upload.
    std::unique_ptr<sftp::File> fresh;
    std::optional<SFTPError> refused;
    try {
        fresh = client.open(path, "x", create_mode);
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        // A refusal may just mean that the name is taken, so it is kept until the stat below tells
        // more.
        refused = e;
    }
    if (fresh) {
        try {
            write(*fresh);
            fresh->close();
        } catch (...) {
            {
                // Closing the handle must also work after a cancel, and it comes before the
                // removal.
                sftp::CancelScope calm(nullptr);
                fresh.reset();
            }
            // The partial file goes first, so the free space read next can be compared with the
            // whole new size.
            drop_temp(client, path);
            rethrow_write_failure(client, path, new_size);
        }
        return;
    }
    // What the name holds: the file itself (through a link).
    sftp::Attributes target;
    try {
        target = client.stat(path);
    } catch (const SFTPError& e) {
        if (e.code != sftp::FX_NO_SUCH_FILE || !refused) throw;
        bool named = true;
        try {
            // stat follows links and lstat does not, so a link to nothing fails the first and
            // passes the second.
            client.lstat(path);
        } catch (const SFTPError& l) {
            if (!is_server_status(l)) throw;
            named = false;
        }
        // No such name at all: the folder refused the new file, and its
        // reason (permission denied, say) is the one to tell.
        if (!named) throw *refused;
        throw;  // a link to nothing
    }
    // Without a mode from the server the file counts as regular and writable.
    const uint32_t mode = target.permissions.value_or(0100644);
    if (!S_ISREG(mode)) throw FilesError(FilesError::Kind::not_regular, path);
    // Checked here because a rename asks for write permission on the folder, not on the file, and
    // would replace a read-only file.
    if (read_only_mode(mode)) throw FilesError(FilesError::Kind::read_only, path);
    const uint64_t old_size = target.size.value_or(0);
    auto in_place = [&] { write_in_place(client, path, old_size, new_size, write); };

    // The steps below end in posix_rename, which can take over an existing name; without the
    // extension there is no such step.
    if (!client.has_extension("posix-rename@openssh.com")) return in_place();
    const sftp::Attributes old = client.lstat(path);
    // A rename would replace the link itself; writing through it keeps it.
    if (S_ISLNK(old.permissions.value_or(0))) return in_place();
    // A rename would split the file from its other names.
    if (remote_links(client, path) > 1) return in_place();

    const std::string temp = temp_name_for(path);
    // Created with 0600, so other users cannot read the content while it is being written.
    std::unique_ptr<sftp::File> file;
    try {
        // The old bits are put back after the write.
        file = client.open(temp, "x", 0600);
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        return in_place();  // a folder that refuses new names
    }
    // A new file belongs to the logged-in user, so the old owner and group are restored when they
    // differ. If the server did not report both, this step is skipped.
    if (old.uid && old.gid) {
        bool same = false;
        try {
            const auto mine = file->stat();
            // Ids missing from the answer compare as different, and so does a refused stat; chown
            // is then tried.
            same = mine.uid == old.uid && mine.gid == old.gid;
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
        }
        if (!same) {
            try {
                client.chown(temp, *old.uid, *old.gid);
            } catch (const SFTPError& e) {
                // The handle is closed before the file is removed, and the temporary file goes
                // whichever way this ends.
                file.reset();
                drop_temp(client, temp);
                if (!is_server_status(e)) throw;
                // Nothing is written yet: in place keeps the owner.
                return in_place();
            }
        }
    }
    // Up to the rename only the temporary file changes, so a failure here leaves the original
    // whole.
    try {
        write(*file);
        file->close();
        // After the write: the kernel clears setuid and setgid on a write.
        if (old.permissions) client.chmod(temp, permission_bits(*old.permissions));
    } catch (...) {
        {
            sftp::CancelScope calm(nullptr);
            file.reset();
        }
        drop_temp(client, temp);
        rethrow_write_failure(client, temp, new_size);
    }
    try {
        // Readers of the path see either the old file or the complete new one.
        client.posix_rename(temp, path);
    } catch (const SFTPError& e) {
        drop_temp(client, temp);
        if (!is_server_status(e)) throw;
        // A file mounted over its name (a container's /etc/hosts) cannot be
        // renamed over; the original is still whole here.
        return in_place();
    }
}

namespace {

// Reads errno, so it must be called right after the failed call, with nothing between that could
// change it.
[[noreturn]] void local_fail(const std::string& path) {
    if (errno == ENOSPC || errno == EDQUOT) throw FilesError(FilesError::Kind::no_space, path);
    throw std::runtime_error(path + ": " + std::strerror(errno));
}

// Runs `write`, turning a full disk into no_space whatever the writer threw.
void write_checked(int fd, const std::string& path, uint64_t needed,
                   const std::function<void(int)>& write) {
    try {
        write(fd);
    } catch (const FilesError&) {
        // Already in a form the screen can translate, so it is passed on as it is.
        throw;
    } catch (...) {
        struct statvfs fs {};
        // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of
        // 4096 are 4096000 bytes.
        if (::fstatvfs(fd, &fs) == 0 &&
            static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < needed + slack(needed)) {
            throw FilesError(FilesError::Kind::no_space, path, needed);
        }
        throw;
    }
}

void local_in_place(const std::string& path, uint64_t old_size, uint64_t new_size,
                    const std::function<void(int)>& write) {
    // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the caller's
    // stat. There is no O_TRUNC, so a failed space check leaves the content alone.
    LocalFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) local_fail(path);
    const uint64_t growth = new_size > old_size ? new_size - old_size : 0;
    struct statvfs fs {};
    if (::fstatvfs(fd.get(), &fs) == 0) {
        if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize <
            growth + (growth ? slack(growth) : 0))
            throw FilesError(FilesError::Kind::no_space, path, new_size);
    } else if (growth > 0) {
        throw FilesError(FilesError::Kind::space_unknown, path, new_size);
    }
    write_checked(fd.get(), path, growth, write);
    // Closed by hand because close can report a late write error; release keeps the guard from
    // closing it again.
    if (::close(fd.release()) != 0) local_fail(path);
}

}  // namespace

// The local counterpart of replace_remote_file, except that new files also go through a temporary
// one, so a failed write leaves no half file under the real name. Here too the writer may run
// twice and must be able to start over. `mode` is for new files only.
void replace_local_file(const std::string& path, uint64_t new_size, mode_t mode,
                        const std::function<void(int fd)>& write) {
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    if (existed) {
        if (!S_ISREG(old.st_mode)) throw FilesError(FilesError::Kind::not_regular, path);
        if (read_only_mode(old.st_mode)) throw FilesError(FilesError::Kind::read_only, path);
    }
    const uint64_t old_size = existed ? static_cast<uint64_t>(old.st_size) : 0;
    auto in_place = [&] { local_in_place(path, old_size, new_size, write); };
    struct stat link {};
    // A rename would cut the file off from its other hard links, or put a plain file where the
    // link was.
    if (existed &&
        (old.st_nlink > 1 || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))) {
        return in_place();
    }
    const std::string temp = temp_name_for(path);
    LocalFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        // The folder refuses new names, but an existing file may still be writable itself. A new
        // file has no such way out.
        if (existed && (errno == EACCES || errno == EPERM || errno == EROFS)) return in_place();
        local_fail(path);
    }
    try {
        write_checked(out.get(), path, new_size, write);
        // 07777 keeps setuid, setgid and sticky besides the rwx bits: 0104755 gives 04755. The
        // bits are set last, since both a write and a change of owner can clear setuid and setgid.
        const mode_t keep = existed ? (old.st_mode & 07777) : mode;
        if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(out.get(), old.st_uid, old.st_gid) != 0) {
            // Not ours to give away: the copy keeps our owner.
        }
        ::fchmod(out.get(), keep);
        // A failed close counts as a failed write: the temporary file is removed and the original
        // stays.
        if (::close(out.release()) != 0) local_fail(path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, which local_fail reads below.
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        // A bind-mounted file: the original is whole, write it in place.
        if (existed && (err == EBUSY || err == EXDEV || err == EPERM)) return in_place();
        local_fail(path);
    }
}

// Makes characters that would not show in a name visible. Control characters get their picture,
// other offsets reported by coded_offsets get stand_in, and the rest is copied.
QString visible_name(const QString& name) {
    const std::vector<qsizetype> coded = coded_offsets(name);
    QString out;
    out.reserve(name.size());
    // Moves along with i, which relies on the offsets being in ascending order.
    auto next = coded.begin();
    for (qsizetype i = 0; i < name.size(); ++i) {
        char32_t c = name[i].unicode();
        qsizetype width = 1;
        if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name[i], name[i + 1]);
            width = 2;
        }
        const bool by_code = next != coded.end() && *next == i;
        // Advanced even when a control picture is used below, otherwise the later offsets would no
        // longer match.
        if (by_code) ++next;
        if (c < 0x20) {
            // A line feed, 0x0A, becomes U+240A.
            out += QChar(char16_t(0x2400 + c));  // the control pictures block
        } else if (c == 0x7F) {
            out += QChar(0x2421);
        } else if (by_code) {
            out += stand_in(c);
        } else {
            out += QStringView(name).mid(i, width);
        }
        // Steps over the second half of a surrogate pair; the loop itself adds the other one.
        i += width - 1;
    }
    return out;
}

void write_text(sftp::SftpClient& client, const std::string& path, const QString& text) {
    // The size passed on is in UTF-8 bytes, not characters: "é" counts as 2. The writer always
    // starts at offset 0, so it can be run again.
    const QByteArray bytes = text.toUtf8();
    replace_remote_file(client, path, static_cast<uint64_t>(bytes.size()), [&](sftp::File& f) {
        f.write_at(0, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    });
}

// ---- over the session ----------------------------------------------------

std::vector<RemoteEntry> list_dir(SSHSession& session, const std::string& path) {
    return list_dir(session.sftp(), path);
}

// Asks SFTP for the absolute form of ".", the folder the session starts in, then the shell, and
// settles for "/" when pwd prints nothing.
std::string home(SSHSession& session) {
    try {
        return session.sftp().normalize(".");
    } catch (const std::exception&) {
    }
    const ExecResult r = session.exec_command(sh("pwd"));
    const QString out = r.out.trimmed();
    return out.isEmpty() ? std::string("/") : out.toStdString();
}

RemoteEntry stat(SSHSession& session, const std::string& path) {
    return stat(session.sftp(), path);
}

bool exists(SSHSession& session, const std::string& path) {
    return exists(session.sftp(), path);
}

void mkdir(SSHSession& session, const std::string& path) {
    session.sftp().mkdir(path, 0777);
}

void rename(SSHSession& session, const std::string& from, const std::string& to) {
    // The plain rename, not the posix_rename with which replace_remote_file takes over an existing
    // name.
    session.sftp().rename(from, to);
}

// "--" ends the options, so a path that starts with a dash is not read as one. Mode 0755 gives
// "chmod -R 755 -- " and the quoted path.
std::string chmod_command(const std::string& path, uint32_t mode) {
    std::string cmd = "chmod -R ";
    cmd.append(octal_digits(mode).toStdString()).append(" -- ").append(quote_bytes(path));
    return cmd;
}

// A single path goes over SFTP; a whole tree is left to one shell command, which saves a round
// trip for each entry.
void chmod(SSHSession& session, const std::string& path, uint32_t mode, bool recursive) {
    if (!recursive) return session.sftp().chmod(path, mode);
    const ExecResult r =
        session.exec_command(sh_bytes(QByteArray::fromStdString(chmod_command(path, mode))));
    if (r.status == 0) return;
    // The command's own message is preferred; without one, a FilesError gives the screen something
    // to translate.
    const QString err = r.err.trimmed();
    if (!err.isEmpty()) throw std::runtime_error(err.toStdString());
    throw FilesError(FilesError::Kind::command_failed,
                     "chmod -R " + octal_digits(mode).toStdString() + " failed");
}

// The paths are quoted one by one and follow "--", so spaces and leading dashes stay part of the
// names.
std::string remove_command(const std::vector<RemoveTarget>& targets) {
    std::string cmd = "rm -rf --";
    for (const auto& t : targets) {
        cmd.push_back(' ');
        cmd.append(quote_bytes(t.first));
    }
    return cmd;
}

namespace {

bool gone(const SFTPError& e) {
    return e.code == sftp::FX_NO_SUCH_FILE;
}

// Empties the folder depth first, since rmdir takes only empty folders. Entries that vanish
// meanwhile count as removed; the first other error ends the walk of this tree.
void remove_tree(sftp::SftpClient& client, const std::string& dir) {
    std::vector<sftp::DirEntry> children;
    try {
        children = client.listdir_attr(dir);
    } catch (const SFTPError& e) {
        if (gone(e)) return;
        throw;
    }
    for (const auto& c : children) {
        // Skips "." and "..": following them would loop or climb into the parent folder.
        if (!is_plain_name(c.name)) continue;
        const std::string p = join(dir, c.name);
        try {
            // The type comes from the listing, where a link shows as a link, so it is removed
            // itself and its target folder is not entered.
            if (S_ISDIR(c.attrs.permissions.value_or(0))) {
                remove_tree(client, p);
            } else {
                client.remove(p);
            }
        } catch (const SFTPError& e) {
            if (!gone(e)) throw;
        }
    }
    try {
        client.rmdir(dir);
    } catch (const SFTPError& e) {
        if (!gone(e)) throw;
    }
}

}  // namespace

void remove(SSHSession& session, const std::string& path, bool is_dir) {
    remove_many(session, {{path, is_dir}});
}

// One rm command does the work when it can. If it fails, the targets are gone through again over
// SFTP, which finishes what is left and finds out what really cannot be removed.
void remove_many(SSHSession& session, const std::vector<RemoveTarget>& targets) {
    if (targets.empty()) return;
    ExecResult r;
    try {
        r = session.exec_command(sh_bytes(QByteArray::fromStdString(remove_command(targets))));
    } catch (const std::exception&) {
        r.status = 1;  // a command that did not run counts as failed
    }
    if (r.status == 0) return;
    // The command may have removed part of it (or still run after a time-out):
    // what is already gone counts as removed.
    std::vector<std::string> failures;
    // One client serves the whole second pass.
    auto& client = session.sftp();
    for (const auto& [path, is_dir] : targets) {
        try {
            if (is_dir) {
                remove_tree(client, path);
            } else {
                try {
                    client.remove(path);
                } catch (const SFTPError& e) {
                    if (!gone(e)) throw;
                }
            }
        } catch (const SFTPError& e) {
            // A broken connection ends the pass, while a refusal by the server is noted and the
            // next target still gets its turn.
            if (!is_server_status(e)) throw;
            failures.push_back(path + ": " + e.what());
        }
    }
    // Everything is gone by now, so the failed command no longer matters.
    if (failures.empty()) return;
    // The text rm printed comes first; the errors collected over SFTP, one per line, are used when
    // it printed none or did not run.
    const QString err = r.err.trimmed();
    if (!err.isEmpty()) throw std::runtime_error(err.toStdString());
    std::string joined;
    for (const auto& f : failures)
        joined += (joined.empty() ? "" : "\n") + f;
    throw std::runtime_error(joined);
}

QString read_text(SSHSession& session, const std::string& path) {
    return read_text(session.sftp(), path);
}

void write_text(SSHSession& session, const std::string& path, const QString& text) {
    write_text(session.sftp(), path, text);
}

}  // namespace tv::files
