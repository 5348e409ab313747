/*
 * Brings paths to one comparable form, absolute and with links resolved, and answers whether one
 * lies under another. InsideFolder resolves its folder once at construction and each tested path
 * at the call, so both sides are compared in the same form. System calls get their bytes from
 * path_bytes, and realpath's answer comes back through path_text.
 */
#include "core/files/local_paths.h"

#include <sys/stat.h>

#include <QDir>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/files/path_bytes.h"
#include "core/files/sftp_ops.h"

namespace tv::files {

namespace {

// The path with its existing part's links resolved; the rest as written.
QString resolved(const QString& path) {
    QString head = absolute_clean(path);
    QString tail;
    while (!head.isEmpty()) {
        char buf[PATH_MAX];
        // realpath needs the whole path to exist, so missing ends move to the tail. With /a/l
        // linking to /b, /a/l/new/f fails twice, then /a/l gives /b and the result is /b/new/f.
        if (::realpath(path_bytes(head).c_str(), buf)) {
            const QString canon = path_text(buf);
            return tail.isEmpty() ? canon : QDir::cleanPath(canon + "/" + tail);
        }
        const int cut = head.lastIndexOf(u'/');
        if (cut <= 0) break;
        tail = tail.isEmpty() ? head.mid(cut + 1) : head.mid(cut + 1) + "/" + tail;
        head = head.left(cut);
    }
    return absolute_clean(path);
}

}  // namespace

QString absolute_clean(const QString& path) {
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::currentPath() + "/" + path);
}

QString parent_dir(const QString& path) {
    return path_text(parent_of(path_bytes(absolute_clean(path))));
}

bool local_exists(const QString& path) {
    struct stat st {};
    return ::stat(path_bytes(path).c_str(), &st) == 0;
}

bool make_dirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string up = parent_of(dir);
    // parent_of("/") is "/" again, which ends the climb.
    if (up != dir && !make_dirs(up)) return false;
    // EEXIST is accepted when another process made the folder in between.
    return ::mkdir(dir.c_str(), 0777) == 0 ||
           (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

InsideFolder::InsideFolder(const QString& folder)
    : root_(folder.isEmpty() ? folder : resolved(folder)) {}

bool InsideFolder::operator()(const QString& path) const {
    if (root_.isEmpty()) return false;
    const QString p = resolved(path);
    // The added slash keeps /a/bc out of /a/b; the root folder already ends in one.
    return p == root_ || p.startsWith(root_.endsWith(u'/') ? root_ : root_ + u'/');
}

bool lies_inside(const QString& folder, const QString& path) {
    return InsideFolder(folder)(path);
}

}  // namespace tv::files
