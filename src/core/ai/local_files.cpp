/*
 * Makes private folders and files on the local disk, reads files up to a bound and resolves the
 * links in a path. Writing a file first creates its missing parent folders, the topmost one first.
 * The writers throw LocalFsError with the text of errno, while the reader and the tests report
 * failure through their result.
 */
#include "core/ai/local_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/local_fd.h"

namespace tv::ai {

namespace {

[[noreturn]] void fail(const std::string& path) {
    throw LocalFsError(path + ": " + std::strerror(errno));
}

std::string parent(const std::string& path) {
    const auto cut = path.rfind('/');
    if (cut == std::string::npos || cut == 0) return "/";
    return path.substr(0, cut);
}

}  // namespace

// A folder that already exists keeps its mode. stat follows links, so a link to a folder is
// accepted as one.
void make_private_dir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            fail(path);
        }
        return;
    }
    if (path != "/") make_private_dir(parent(path));
    // EEXIST means the path appeared after the stat above, which is accepted.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail(path);
    ::chmod(path.c_str(), 0700);  // a failure to set it is ignored
}

void write_private_file(const std::string& path, const std::string& data) {
    make_private_dir(parent(path));
    // O_NOFOLLOW makes the open fail when the last component is a link. The mode given here
    // applies only to a new file, so fchmod sets it on an existing one.
    LocalFd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (out.get() < 0) fail(path);
    ::fchmod(out.get(), 0600);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(out.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path);
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only at close, so that result counts too.
    if (::close(out.release()) != 0) fail(path);
}

bool read_local_file(const std::string& path, unsigned long long limit, std::string& out) {
    LocalFd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.get() < 0) return false;
    out.clear();
    char buf[65536];
    // The extra byte tells the caller that the file is longer: with limit 10, a file of 50 bytes
    // gives 11.
    while (out.size() <= limit) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (out.size() > limit + 1) out.resize(limit + 1);
    return true;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string resolve_links(const std::string& base, const std::vector<std::string>& parts) {
    // The longest prefix that exists, resolved by the system; the rest appended.
    std::string existing = base;
    size_t used = 0;
    // lstat also finds a link whose target is missing, so realpath fails on it below instead of
    // the link passing as a name yet to be created. If a links to the folder /x and /x/b does not
    // exist, the parts a, b give /x/b.
    for (; used < parts.size(); ++used) {
        const std::string next = existing + "/" + parts[used];
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) break;
        existing = next;
    }
    char real[PATH_MAX];
    // A link that leads nowhere cannot be checked: nothing is inside then.
    if (!::realpath(existing.c_str(), real)) return {};
    std::string out(real);
    for (size_t i = used; i < parts.size(); ++i)
        out += "/" + parts[i];
    return out;
}

}  // namespace tv::ai
