/*
 * Plans copies between the local disk and the server, then carries them out. The planning walks
 * turn the chosen paths into one flat list in which a folder comes before what it holds, so
 * working through it in order makes a folder before its files need it. TransferWorker::run goes
 * down that list on its own thread, making folders and moving large files itself and queueing
 * small ones for helper threads that share the session's SFTP client. Download destinations are
 * tested against the chosen folder in the walk and again before writing. The first failure on any
 * lane is kept and becomes a signal once the helpers are joined.
 */
#include "core/files/transfer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/files/sftp_ops.h"
#include "core/ssh/ssh_session.h"

namespace tv::files {

using sftp::SFTPError;

// Folders are items but not files, so this can be less than items.size(); run sends it as the file
// total of its progress.
int TransferPlan::file_count() const {
    return static_cast<int>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return !i.is_dir; }));
}

namespace {

// Device and inode together identify a folder whichever path led to it, which is how walk_local
// notices a link back to an open folder.
struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
};

// String work only: nothing here touches the disk, so escaped bytes stay.
QString absolute_clean(const QString& path) {
    return QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::currentPath() + "/" + path);
}

// Follows links, so a broken link counts as absent, as does a path whose stat fails for another
// reason.
bool local_exists(const QString& path) {
    struct stat st {};
    return ::stat(path_bytes(path).c_str(), &st) == 0;
}

// mkdir -p over bytes (of an absolute path); true when the folder is there.
bool make_dirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string up = parent_of(dir);
    // The recursion ends at the root, where parent_of returns its own argument.
    if (up != dir && !make_dirs(up)) return false;
    // EEXIST is fine when the name is now a folder: another lane may have made the same parent
    // between the stat and the mkdir.
    return ::mkdir(dir.c_str(), 0777) == 0 ||
           (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

// parent_of gives "/" for a bare name, so the path is made absolute first to get its real parent.
QString parent_dir(const QString& path) {
    return path_text(parent_of(path_bytes(absolute_clean(path))));
}

// Entry names of a local folder in code-point order (UTF-8 byte order).
std::optional<std::vector<std::string>> local_names(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    // An unreadable folder gives nullopt, an empty one an empty list.
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the plan repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty name; "/" alone stays "/".
std::string trimmed_last(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto cut = p.rfind('/');
    return cut == std::string::npos || p.size() == 1 ? p : p.substr(cut + 1);
}

// What the walk knows of a destination on the server.
enum class There { unknown, absent, other, folder };

// Attributes without permissions count as `other`: the name is taken, but nothing is looked up
// below it.
There there_from(const sftp::SftpClient::StatResult& r) {
    if (!r.attrs) return There::absent;
    return S_ISDIR(r.attrs->permissions.value_or(0)) ? There::folder : There::other;
}

// Adds `local` and everything copyable below it to the plan, depth first. `chain` holds only the
// folders open above the current one, so a link back to an ancestor ends the walk, while a folder
// reached twice side by side is planned twice. `there` is what the caller already learnt about
// `remote`; `unknown`, as for a chosen path, costs a request here.
void walk_local(sftp::SftpClient& client, const std::string& local, const std::string& remote,
                TransferPlan& plan, std::vector<DevIno>& chain, There there = There::unknown) {
    struct stat st {};
    // stat follows links: a broken link fails here and is left out.
    if (::stat(local.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const DevIno id{st.st_dev, st.st_ino};
        if (std::find(chain.begin(), chain.end(), id) != chain.end()) return;  // a link loop
        plan.items.push_back({Direction::upload, path_text(local), path_text(remote), 0, true});
        const auto names = local_names(local);
        if (!names) return;
        if (there == There::unknown) there = there_from(client.stat_many({remote}).front());
        // The conflict tests of a whole folder in one pipelined batch, and
        // none at all below a folder the server does not have.
        std::vector<std::string> targets;
        targets.reserve(names->size());
        for (const auto& n : *names)
            targets.push_back(join(remote, n));
        // Absent is the default, so below a name the server lacks, or one taken by something that
        // is no folder, no child becomes a conflict.
        std::vector<There> found(targets.size(), There::absent);
        if (there == There::folder) {
            const auto results = client.stat_many(targets);
            // Relies on the results coming in the order of `targets`, since found[i] is later used
            // with the i-th name.
            for (size_t i = 0; i < results.size(); ++i)
                found[i] = there_from(results[i]);
        }
        chain.push_back(id);
        for (size_t i = 0; i < names->size(); ++i)
            walk_local(client, local + "/" + (*names)[i], targets[i], plan, chain, found[i]);
        chain.pop_back();
        return;
    }
    if (!S_ISREG(st.st_mode)) return;  // FIFOs, sockets and devices would block or never end
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Anything at the destination counts as taken, a folder too.
    const bool taken = there == There::unknown ? exists(client, remote) : there != There::absent;
    // A conflict is only recorded; the file stays in the plan and in its total.
    if (taken) plan.conflicts << path_text(remote);
    plan.items.push_back({Direction::upload, path_text(local), path_text(remote), size, false});
    plan.total_bytes += size;
}

// `known`: the entry's attributes with links followed, when the folder's
// listing already gave them.
void walk_remote(sftp::SftpClient& client, const std::string& remote, const QString& local,
                 TransferPlan& plan, std::vector<std::string>& chain,
                 const sftp::Attributes* known = nullptr) {
    sftp::Attributes a;
    // The attributes decide between folder and file, so without `known` they cost a request of
    // their own.
    if (known) {
        a = *known;
    } else {
        try {
            a = client.stat(remote);
        } catch (const SFTPError& e) {
            // A status from the server means just this entry cannot be had, and it is left out. A
            // lost link has to end the whole plan, or it would look like an empty tree.
            if (!is_server_status(e)) throw;
            return;
        }
    }
    if (!lies_inside(plan.local_root, local)) return;
    // 0 stands for a server that sent no type; such an entry is planned as a file further down.
    const uint32_t mode = a.permissions.value_or(0);
    if (S_ISDIR(mode)) {
        // The loop test compares canonical paths here, where walk_local compares device and inode.
        // If the server refuses to resolve the path, the path as given is used.
        std::string real = remote;
        try {
            real = client.normalize(remote);
        } catch (const SFTPError& e) {
            if (!is_server_status(e)) throw;
        }
        if (std::find(chain.begin(), chain.end(), real) != chain.end()) return;  // a link loop
        plan.items.push_back({Direction::download, local, path_text(remote), 0, true});
        std::vector<sftp::DirEntry> children;
        try {
            children = client.listdir_attr(remote);
        } catch (const SFTPError& e) {
            // A folder the server will not list stays in the plan, without contents.
            if (!is_server_status(e)) throw;
            return;
        }
        // "../x", "/abs" or "" from a server would land outside the folder.
        std::erase_if(children, [](const auto& c) { return !is_plain_name(c.name, true); });
        // Sorted before the links are collected, because `links` and the loop below must see the
        // children in the same order.
        std::sort(children.begin(), children.end(),
                  [](const auto& x, const auto& y) { return x.name < y.name; });
        // The listing describes links themselves: their targets in one
        // pipelined batch; a broken link is left out.
        std::vector<std::string> links;
        for (const auto& c : children) {
            if (S_ISLNK(c.attrs.permissions.value_or(0))) links.push_back(join(remote, c.name));
        }
        const auto targets = client.stat_many(links);
        // Moves on for broken links too, so later links keep their own target. With a file a, a
        // broken link b and a good link c, `targets` holds b and c: b takes index 0 and is
        // skipped, c takes index 1.
        size_t next_link = 0;
        chain.push_back(real);
        for (const auto& c : children) {
            const std::string path = join(remote, c.name);
            const sftp::Attributes* attrs = &c.attrs;
            if (S_ISLNK(c.attrs.permissions.value_or(0))) {
                const auto& target = targets[next_link++].attrs;
                if (!target) continue;
                attrs = &*target;
            } else if (!c.attrs.permissions) {
                attrs = nullptr;  // no type in the listing: ask
            }
            walk_remote(client, path, local + "/" + path_text(c.name), plan, chain, attrs);
        }
        chain.pop_back();
        return;
    }
    // An entry of unknown type passes; download_file asks again and refuses it if the server then
    // names another type.
    if (mode != 0 && !S_ISREG(mode)) return;
    // A size the server did not send counts as 0, which also makes the file a small one for run.
    const uint64_t size = a.size.value_or(0);
    if (local_exists(local)) plan.conflicts << local;
    plan.items.push_back({Direction::download, local, path_text(remote), size, false});
    plan.total_bytes += size;
}

// The path with its existing part's links resolved; the rest as written.
QString resolved(const QString& path) {
    // realpath fails unless the whole path exists, so names move from `head` to `tail` until the
    // rest resolves. With /home/u/link pointing to /data and nothing below it yet,
    // /home/u/link/new/a moves "a" and "new" to the tail, turns the head into /data and gives
    // /data/new/a.
    QString head = absolute_clean(path);
    QString tail;
    while (!head.isEmpty()) {
        char buf[PATH_MAX];
        if (::realpath(path_bytes(head).c_str(), buf)) {
            const QString canon = path_text(buf);
            return tail.isEmpty() ? canon : QDir::cleanPath(canon + "/" + tail);
        }
        const int cut = head.lastIndexOf(u'/');
        // Only one name is left under the root and it does not resolve, so the cleaned path is
        // returned as it is.
        if (cut <= 0) break;
        tail = tail.isEmpty() ? head.mid(cut + 1) : head.mid(cut + 1) + "/" + tail;
        head = head.left(cut);
    }
    return absolute_clean(path);
}

// umask() can only tell the mask by setting it, which would disturb other threads creating files;
// /proc shows it without a change.
mode_t read_umask() {
    QFile f("/proc/self/status");
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            // The value is octal text, so "0022" must be read in base 8 to give 022.
            if (line.startsWith("Umask:"))
                return static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    return 022;
}

mode_t process_umask() {
    // Read once, and safely when several lanes arrive together, as C++ guards the initialisation
    // of a static local. Later changes of the mask are not seen.
    static const mode_t mask = read_umask();
    return mask;
}

// Call it straight after the failing call, before anything else can overwrite errno.
[[noreturn]] void throw_errno(const std::string& what, const QString& path) {
    throw std::runtime_error(what + " " + path_bytes(path) + ": " + std::strerror(errno));
}

// Owns one descriptor and closes it on every way out of a scope, exceptions included; a negative
// value is held but not closed.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so a caller can close the descriptor itself and check the result without a
    // second close here.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

bool lies_inside(const QString& folder, const QString& path) {
    // An empty folder would otherwise resolve to the current directory and let paths in it pass.
    if (folder.isEmpty()) return false;
    const QString root = resolved(folder);
    const QString p = resolved(path);
    // The added slash keeps /data/out2 from passing as inside /data/out; the root already ends in
    // one.
    return p == root || p.startsWith(root.endsWith(u'/') ? root : root + u'/');
}

// Each chosen path lands in `remote_folder` under its last name. The walk leaves `chain` empty
// again, so the chosen paths do not affect each other.
TransferPlan plan_upload(sftp::SftpClient& client, const QStringList& local_paths,
                         const QString& remote_folder) {
    TransferPlan plan;
    plan.direction = Direction::upload;
    std::vector<DevIno> chain;
    for (const QString& p : local_paths) {
        const std::string local = path_bytes(p);
        walk_local(client, local, join(path_bytes(remote_folder), trimmed_last(local)), plan,
                   chain);
    }
    return plan;
}

TransferPlan plan_download(sftp::SftpClient& client, const QStringList& remote_paths,
                           const QString& local_folder) {
    TransferPlan plan;
    plan.direction = Direction::download;
    // Must be set before the walk, which tests destinations against it; with an empty root every
    // one would be refused.
    plan.local_root = local_folder;
    std::vector<std::string> chain;
    for (const QString& p : remote_paths) {
        const std::string remote = path_bytes(p);
        const std::string name = trimmed_last(remote);
        // A chosen "/" or a path ending in ".." has no name to save it under.
        if (!is_plain_name(name, true)) continue;
        walk_remote(client, remote, local_folder + "/" + path_text(name), plan, chain);
    }
    return plan;
}

TransferPlan plan_upload(SSHSession& session, const QStringList& local_paths,
                         const QString& remote_folder) {
    return plan_upload(session.sftp(), local_paths, remote_folder);
}

TransferPlan plan_download(SSHSession& session, const QStringList& remote_paths,
                           const QString& local_folder) {
    return plan_download(session.sftp(), remote_paths, local_folder);
}

// ---- workers ---------------------------------------------------------------

PlanWorker::PlanWorker(std::shared_ptr<SSHSession> session, Direction direction, QStringList paths,
                       QString destination, QObject* parent)
    : QThread(parent),
      session_(std::move(session)),
      direction_(direction),
      paths_(std::move(paths)),
      destination_(std::move(destination)) {
    // `ready` may be delivered to another thread, and a queued connection can only carry types
    // registered with Qt.
    qRegisterMetaType<tv::files::TransferPlan>();
}

void PlanWorker::run() {
    // An exception leaving a thread's function would end the program, so it becomes a signal.
    try {
        auto& client = session_->sftp();
        TransferPlan plan = direction_ == Direction::upload
                                ? plan_upload(client, paths_, destination_)
                                : plan_download(client, paths_, destination_);
        emit ready(plan);
    } catch (const std::exception& e) {
        emit failed(QString::fromStdString(e.what()));
    }
}

TransferWorker::TransferWorker(std::shared_ptr<SSHSession> session, TransferPlan plan,
                               QObject* parent)
    : QThread(parent), session_(std::move(session)), plan_(std::move(plan)) {}

void TransferWorker::upload_file(sftp::SftpClient& client, const TransferItem& item,
                                 const std::function<void(uint64_t)>& report) {
    const std::string local = path_bytes(item.local_path);
    // Non-blocking open: a FIFO put in the file's place must not hang us.
    Fd in(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot read", item.local_path);
    struct stat st {};
    // Asks the open descriptor, not the path, so the file tested is the very one that is read.
    if (::fstat(in.get(), &st) != 0) throw_errno("cannot read", item.local_path);
    if (!S_ISREG(st.st_mode)) throw FilesError(FilesError::Kind::not_regular, local);
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    replace_remote_file(client, path_bytes(item.remote_path), [&](sftp::File& f) {
        // replace_remote_file may call this writer twice, and the second run has to start from the
        // first byte again.
        if (::lseek(in.get(), 0, SEEK_SET) != 0) throw_errno("cannot read", item.local_path);
        client.upload(
            in.get(), f,
            [&](uint64_t done, uint64_t) {
                report(done);
                return true;
            },
            local);
    });
}

void TransferWorker::download_file(sftp::SftpClient& client, const TransferItem& item,
                                   const std::function<void(uint64_t)>& report) {
    const QString dest = item.local_path;
    const std::string dest_b = path_bytes(dest);
    // Checked again right before writing: the plan is older than the disk.
    if (!lies_inside(plan_.local_root, dest)) throw FilesError(FilesError::Kind::outside, dest_b);
    const QString dir = parent_dir(dest);
    if (!make_dirs(path_bytes(dir))) throw_errno("cannot create folder", dir);
    // Tested again because make_dirs may have met folders or links that were not there a moment
    // ago.
    if (!lies_inside(plan_.local_root, dest)) throw FilesError(FilesError::Kind::outside, dest_b);

    const std::string remote = path_bytes(item.remote_path);
    // Looks at the type before opening, as the plan may be out of date or made without a type.
    const auto attrs = client.stat(remote);
    if (attrs.permissions && !S_ISREG(*attrs.permissions)) {
        throw FilesError(FilesError::Kind::not_regular, remote);
    }
    auto file = client.open(remote, "r");

    // Into a temporary file renamed over the destination: a failed or
    // cancelled copy never leaves a truncated file where a good one was.
    const QString temp = dir + "/.tervana-" + QString::number(::getpid()) + "-" +
                         QString::number(QRandomGenerator::global()->generate64()) + ".part";
    const std::string temp_b = path_bytes(temp);
    // O_EXCL refuses a name that already exists, even a link, and 0600 keeps the unfinished copy
    // private until its final mode is set.
    Fd out(::open(temp_b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // Thrown outside the try block, so a temporary name that was not created here is not unlinked
    // either.
    if (out.get() < 0) throw_errno("cannot write", temp);
    try {
        client.download(
            *file, out.get(),
            [&](uint64_t done, uint64_t) {
                report(done);
                return true;
            },
            temp_b);
        file->close();
        struct stat old {};
        // A regular file being replaced passes on its permission bits; otherwise the usual 0666
        // less the umask applies, 0644 with a mask of 022.
        const mode_t mode = ::stat(dest_b.c_str(), &old) == 0 && S_ISREG(old.st_mode)
                                ? (old.st_mode & 07777)
                                : (0666 & ~process_umask());
        ::fchmod(out.get(), mode);
        // close can report a write error held back until now, so it is checked while the old file
        // is still in place.
        if (::close(out.release()) != 0) throw_errno("cannot write", dest);
        // The temporary file lies in the destination's own folder, so the rename replaces the name
        // in one step instead of copying.
        if (::rename(temp_b.c_str(), dest_b.c_str()) != 0) throw_errno("cannot write", dest);
    } catch (...) {
        ::unlink(temp_b.c_str());
        // The descriptor may still be open here; POSIX lets the name go first, and `out` closes
        // the rest.
        throw;
    }
}

namespace {

// The worker's shared count of bytes and files, read and written by every
// lane; reports inside a file are thinned to one per interval over all lanes.
// A report is sent under the count's lock, so those of several lanes never
// arrive out of order.
class Tally {
  public:
    using Report = std::function<void(uint64_t done, int files)>;
    // Valid lane numbers run from 0 to lanes - 1, each with a slot of its own.
    Tally(int lanes, int interval_ms)
        : partial_(static_cast<size_t>(lanes), 0), interval_(interval_ms) {
        since_.start();
    }
    // During a file: reported when the interval has passed.
    void moved(int lane, uint64_t bytes, const Report& report) {
        std::lock_guard l(mu_);
        // `bytes` is the file's running total, not an increment, so it replaces the slot.
        partial_[static_cast<size_t>(lane)] = bytes;
        if (since_.elapsed() < interval_) return;
        since_.restart();
        report(sum(), done_files_);
    }
    // After a file: always reported.
    void finished(int lane, uint64_t size, const Report& report) {
        std::lock_guard l(mu_);
        // Clearing the slot and adding the size under one lock keeps the file from being counted
        // twice. With lanes at 300 and 500 the sum is 800; after finished(0, 300) it is 300 done
        // plus 500 partial, still 800.
        partial_[static_cast<size_t>(lane)] = 0;
        done_bytes_ += size;
        report(sum(), ++done_files_);
    }
    int done_files() {
        std::lock_guard l(mu_);
        return done_files_;
    }

  private:
    // The caller already holds mu_, which a thread cannot lock twice.
    uint64_t sum() const {
        uint64_t s = done_bytes_;
        for (uint64_t p : partial_)
            s += p;
        return s;
    }
    std::mutex mu_;
    std::vector<uint64_t> partial_;
    uint64_t done_bytes_ = 0;
    int done_files_ = 0;
    QElapsedTimer since_;
    int interval_;
};

}  // namespace

void TransferWorker::run() {
    const int files = plan_.file_count();
    const auto total = static_cast<qint64>(plan_.total_bytes);
    // Lane 0 is this thread (folders and large files); the others take small
    // files, several at once, since those cost round trips rather than bytes.
    Tally tally(FILES_IN_FLIGHT + 1, PROGRESS_INTERVAL_MS);
    // Guards `queue`, `busy`, `closing` and, while lanes run, `failure`. The byte counts have
    // their own lock in Tally.
    std::mutex mu;
    // Serves three different waits: lanes for work, the main loop for a free place, and `drain`
    // for the last file. Hence notify_all, as notify_one could wake the wrong one.
    std::condition_variable cv;
    // Points into plan_.items, which must not change while run is going.
    std::deque<const TransferItem*> queue;
    int busy = 0;  // small files queued or moving
    bool closing = false;
    std::exception_ptr failure;
    std::vector<std::thread> lanes;

    // Runs on whichever thread owns `lane`, so progress is emitted from several threads. A file
    // that throws never reaches tally.finished and is not counted as done.
    auto move_file = [&](sftp::SftpClient& client, const TransferItem& item, int lane) {
        const QString name = path_display(path_text(trimmed_last(path_bytes(item.local_path))));
        const Tally::Report emit_progress = [&](uint64_t done, int index) {
            emit progress(static_cast<qint64>(done), total, name, index, files);
        };
        auto report = [&](uint64_t bytes) { tally.moved(lane, bytes, emit_progress); };
        if (item.direction == Direction::upload) {
            upload_file(client, item, report);
        } else {
            download_file(client, item, report);
        }
        tally.finished(lane, item.size, emit_progress);
    };
    auto note_failure = [&](std::exception_ptr e) {
        std::lock_guard l(mu);
        // Later failures are dropped. A main loop waiting for a place learns of this one from the
        // notify_all that follows the lane's --busy.
        if (!failure) failure = e;
    };
    auto drain = [&] {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return busy == 0; });
    };
    auto stop_lanes = [&] {
        {
            std::lock_guard l(mu);
            // Set under the lock, so a lane about to sleep cannot miss it.
            closing = true;
        }
        cv.notify_all();
        // Destroying a thread that was not joined would end the program, so this has to run on
        // every path out of the try block below.
        for (auto& t : lanes)
            t.join();
        lanes.clear();
    };

    bool stopped_by_cancel = false;
    try {
        auto& client = session_->sftp();
        for (int lane = 1; lane <= FILES_IN_FLIGHT; ++lane) {
            // The number is copied because the loop changes it, and the client's address because
            // the reference `client` ends with the try block while lanes live until stop_lanes.
            lanes.emplace_back([&, lane, lane_client = &client] {
                std::unique_lock l(mu);
                while (true) {
                    cv.wait(l, [&] { return closing || !queue.empty(); });
                    // The wait ends with an empty queue only when closing, so whatever is still
                    // queued is taken first.
                    if (queue.empty()) return;
                    const TransferItem* item = queue.front();
                    queue.pop_front();
                    // After a failure, queued files are still taken off and counted down, just not
                    // moved; otherwise `drain` would wait forever.
                    const bool skip = failure != nullptr;
                    l.unlock();
                    if (!skip) {
                        try {
                            move_file(*lane_client, *item, lane);
                        } catch (...) {
                            note_failure(std::current_exception());
                        }
                    }
                    l.lock();
                    --busy;
                    cv.notify_all();
                }
            });
        }
        for (const auto& item : plan_.items) {
            {
                std::lock_guard l(mu);
                if (failure) break;
            }
            if (cancel_) {
                stopped_by_cancel = true;
                break;
            }
            // Folders are made right here rather than queued, so they are there before any later
            // file inside them is handed to a lane.
            if (item.is_dir) {
                if (item.direction == Direction::upload) {
                    try {
                        client.mkdir(path_bytes(item.remote_path), 0777);
                    } catch (const SFTPError& e) {
                        // Only a refusal by the server is passed over; a lost link goes on to the
                        // outer catch.
                        if (!is_server_status(e)) throw;  // it usually exists already
                    }
                } else {
                    // The disk may have changed since the plan was made, so the folder is tested
                    // again before it is created.
                    if (!lies_inside(plan_.local_root, item.local_path)) {
                        throw FilesError(FilesError::Kind::outside, path_bytes(item.local_path));
                    }
                    if (!make_dirs(path_bytes(absolute_clean(item.local_path))))
                        throw_errno("cannot create folder", item.local_path);
                }
                continue;
            }
            // A file of exactly 1 MiB still goes to the lanes; one byte more and it moves on this
            // thread.
            if (item.size <= SMALL_FILE) {
                std::unique_lock l(mu);
                // `busy` counts queued files as well as moving ones, so at most FILES_IN_FLIGHT
                // are handed out at a time. A failure ends the wait too.
                cv.wait(l, [&] { return busy < FILES_IN_FLIGHT || failure; });
                if (failure) break;
                ++busy;
                queue.push_back(&item);
                cv.notify_all();
                continue;
            }
            // A large file fills the link on its own, and moving it alone
            // keeps a cancel during it stopping before everything after it.
            drain();
            {
                std::lock_guard l(mu);
                // One of the small files just waited for may have failed.
                if (failure) break;
            }
            move_file(client, item, 0);
        }
    } catch (...) {
        note_failure(std::current_exception());
    }
    // Also needed after a break or an exception: the lanes use this function's locals and must be
    // done before it returns.
    drain();
    stop_lanes();
    // Read without the lock, as the lanes are joined by now. A failure takes precedence over a
    // cancel.
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const FilesError& e) {
            // Stored before the signal, so a receiver of `failed` can already ask for refusal().
            // This handler must come first, since FilesError is a std::exception too.
            refusal_ = e;
            emit failed(QString::fromStdString(e.what()));
        } catch (const std::exception& e) {
            emit failed(QString::fromStdString(e.what()));
        }
        return;
    }
    // A cancel during the last file comes too late: no item was left.
    if (stopped_by_cancel) {
        emit cancelled();
        return;
    }
    // Counts files only; a plan of nothing but folders finishes with 0.
    emit finished_ok(tally.done_files());
}

}  // namespace tv::files
