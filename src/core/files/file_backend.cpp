/*
 * Gives local folders and a server's folders the same set of file operations. LocalBackend makes
 * system calls directly and turns errno into exceptions; RemoteBackend converts paths to bytes and
 * hands the work to the functions in tv::files, together with its session. Both refuse to rename
 * onto an existing name with the same FilesError, so a caller can handle that case alike for
 * either side. Paths are QString at this interface and bytes below it.
 */
#include "core/files/file_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/files/sftp_ops.h"

namespace tv::files {

namespace {

// Reads errno, so call it straight after the failed system call, before another call can overwrite
// the value.
[[noreturn]] void fail(const QString& path) {
    throw std::runtime_error(path_bytes(path) + ": " + std::strerror(errno));
}

// Post-order, so a mode without x on a folder cannot stop the walk early;
// links below the top are never followed or changed.
void chmod_below(const std::string& dir, mode_t mode) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    // The names are collected and the folder closed before descending, so a deep tree does not
    // hold one open handle per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string p = dir + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) chmod_below(p, mode);
        ::fchmodat(AT_FDCWD, p.c_str(), mode, 0);
    }
}

}  // namespace

QString LocalBackend::home() {
    return QDir::homePath();
}

// Only a folder that cannot be opened throws. An entry whose lstat fails, for instance because it
// was deleted meanwhile, is left out of the list.
std::vector<RemoteEntry> LocalBackend::list_dir(const QString& path) {
    const std::string dir = path_bytes(path);
    DIR* d = ::opendir(dir.c_str());
    if (!d) fail(path);
    std::vector<RemoteEntry> out;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = dir + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        RemoteEntry r;
        r.raw_name = n;
        r.name = QFile::decodeName(QByteArray::fromStdString(n));
        r.size = static_cast<uint64_t>(st.st_size);
        r.mode = st.st_mode;
        r.mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        r.is_link = S_ISLNK(st.st_mode);
        r.is_dir = S_ISDIR(st.st_mode);
        // Size, mode, times and owner stay those of the link itself; is_dir alone follows it, so a
        // link to a folder counts as a folder. If the target cannot be reached, the link is marked
        // broken and is_dir stays false.
        if (r.is_link) {
            struct stat target {};
            if (::stat(p.c_str(), &target) == 0) {
                r.is_dir = S_ISDIR(target.st_mode);
            } else {
                r.link_broken = true;
            }
        }
        out.push_back(std::move(r));
    }
    ::closedir(d);
    sort_entries(out);
    return out;
}

// "/" and "etc" give "/etc" without a doubled slash; "/home" and "a" give "/home/a".
QString LocalBackend::join(const QString& path, const QString& name) const {
    if (path.isEmpty()) return name;
    return path.endsWith(u'/') ? path + name : path + u'/' + name;
}

QString LocalBackend::parent(const QString& path) const {
    return path_text(parent_of(path_bytes(path)));
}

// Each crumb pairs a label with the path it leads to: "/a/b" gives the paths "/", "/a" and "/a/b".
// A relative path stays one crumb, since its parts have no known root.
Crumbs LocalBackend::split(const QString& path) const {
    Crumbs out;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    if (!path.startsWith(u'/')) return Crumbs{qMakePair(path, path)};
    out.append(qMakePair(QString("/"), QString("/")));
    QString built;
    for (const QString& p : parts) {
        built += "/" + p;
        out.append(qMakePair(path_display(p), built));
    }
    return out;
}

void LocalBackend::mkdir(const QString& path) {
    // The process's umask takes bits away from 0777, so a umask of 022 gives 0755.
    if (::mkdir(path_bytes(path).c_str(), 0777) != 0) fail(path);
}

// Stops at the first failure, and targets removed before it stay removed. A path that is already
// gone is not an error.
void LocalBackend::remove_many(const Targets& targets) {
    for (const auto& [path, is_dir] : targets) {
        std::error_code ec;
        const std::filesystem::path p(path_bytes(path));
        // remove_all removes a link itself, never what it points to.
        if (is_dir) {
            std::filesystem::remove_all(p, ec);
        } else {
            std::filesystem::remove(p, ec);
        }
        if (ec) throw std::runtime_error(path_bytes(path) + ": " + ec.message());
    }
}

void LocalBackend::rename(const QString& from, const QString& to) {
    const std::string a = path_bytes(from), b = path_bytes(to);
    // RENAME_NOREPLACE lets the kernel test the name and rename in one step, so a file that
    // appears in between cannot be overwritten.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (errno == EEXIST) throw FilesError(FilesError::Kind::name_exists, b);
    // EINVAL can mean that the file system does not know the flag, and ENOSYS that the kernel
    // lacks the call; both go on to the fallback. Other errors are final.
    if (errno != EINVAL && errno != ENOSYS) fail(from);
    // A file system without the flag: test, then rename.
    struct stat st {};
    // lstat also finds a link whose target is missing, so such a name counts as taken too.
    if (::lstat(b.c_str(), &st) == 0) throw FilesError(FilesError::Kind::name_exists, b);
    if (::rename(a.c_str(), b.c_str()) != 0) fail(from);
}

void LocalBackend::chmod(const QString& path, uint32_t mode, bool recursive) {
    const std::string p = path_bytes(path);
    // Drops the file type bits, so a full st_mode may be passed in: 0100644 becomes 0644. The
    // set-ID and sticky bits are kept.
    const auto m = static_cast<mode_t>(mode & 07777);
    struct stat st {};
    // The contents come before the folder itself, because a mode without x on it would block the
    // way to them. Failures below the top are not reported; only one on the path itself throws.
    if (recursive && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) chmod_below(p, m);
    if (::chmod(p.c_str(), m) != 0) fail(path);
}

// Follows links, so a link with a missing target gives false, although rename treats its name as
// taken.
bool LocalBackend::exists(const QString& path) {
    struct stat st {};
    return ::stat(path_bytes(path).c_str(), &st) == 0;
}

// ---- server ------------------------------------------------------------------

QString RemoteBackend::home() {
    return path_text(files::home(*session_));
}

std::vector<RemoteEntry> RemoteBackend::list_dir(const QString& path) {
    return files::list_dir(*session_, path_bytes(path));
}

QString RemoteBackend::join(const QString& path, const QString& name) const {
    return path_text(files::join(path_bytes(path), path_bytes(name)));
}

QString RemoteBackend::parent(const QString& path) const {
    return path_text(parent_of(path_bytes(path)));
}

// The path is taken as absolute: the root crumb comes first even without a leading slash, and
// empty parts from doubled slashes are skipped.
Crumbs RemoteBackend::split(const QString& path) const {
    Crumbs out{qMakePair(QString("/"), QString("/"))};
    QString built;
    for (const QString& p : path.split(u'/', Qt::SkipEmptyParts)) {
        built += "/" + p;
        out.append(qMakePair(path_display(p), built));
    }
    return out;
}

void RemoteBackend::mkdir(const QString& path) {
    files::mkdir(*session_, path_bytes(path));
}

// The whole batch goes down in one call, so how a failed target affects the rest is decided in
// files::remove_many.
void RemoteBackend::remove_many(const Targets& targets) {
    std::vector<RemoveTarget> t;
    for (const auto& [p, d] : targets)
        t.emplace_back(path_bytes(p), d);
    files::remove_many(*session_, t);
}

void RemoteBackend::rename(const QString& from, const QString& to) {
    // Servers differ on whether a rename replaces: test first.
    if (files::exists(*session_, path_bytes(to))) {
        throw FilesError(FilesError::Kind::name_exists, path_bytes(to));
    }
    files::rename(*session_, path_bytes(from), path_bytes(to));
}

void RemoteBackend::chmod(const QString& path, uint32_t mode, bool recursive) {
    files::chmod(*session_, path_bytes(path), mode, recursive);
}

bool RemoteBackend::exists(const QString& path) {
    return files::exists(*session_, path_bytes(path));
}

}  // namespace tv::files
