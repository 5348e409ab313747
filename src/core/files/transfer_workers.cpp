#include "core/files/transfer_workers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/files/local_paths.h"
#include "core/files/path_bytes.h"
#include "core/local_fd.h"
#include "core/ssh/sftp_bulk.h"
#include "core/ssh/ssh_session.h"

namespace tv::files {

using sftp::SFTPError;

namespace {

mode_t read_umask() {
    QFile f("/proc/self/status");
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.startsWith("Umask:"))
                return static_cast<mode_t>(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    return 022;
}

mode_t process_umask() {
    static const mode_t mask = read_umask();
    return mask;
}

[[noreturn]] void throw_errno(const std::string& what, const QString& path) {
    throw std::runtime_error(what + " " + path_bytes(path) + ": " + std::strerror(errno));
}

// A refusal of ours for the screen to translate, or nothing.
std::optional<FilesError> refusal_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const FilesError& f) {
        return f;
    } catch (const sftp::RequestTimeout& t) {
        return FilesError(FilesError::Kind::timed_out, t.what());
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

PlanWorker::PlanWorker(std::shared_ptr<SSHSession> session, Direction direction, QStringList paths,
                       QString destination, QObject* parent)
    : QThread(parent),
      session_(std::move(session)),
      direction_(direction),
      paths_(std::move(paths)),
      destination_(std::move(destination)) {
    qRegisterMetaType<tv::files::TransferPlan>();
}

void PlanWorker::run() {
    sftp::CancelScope scope(&cancel_);
    try {
        auto& client = session_->sftp();
        TransferPlan plan = direction_ == Direction::upload
                                ? plan_upload(client, paths_, destination_, limits)
                                : plan_download(client, paths_, destination_, limits);
        if (cancel_) {
            emit cancelled();
            return;
        }
        emit ready(plan);
    } catch (const sftp::Cancelled&) {
        emit cancelled();
    } catch (const std::exception& e) {
        refusal_ = refusal_of(std::current_exception());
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
    LocalFd in(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot read", item.local_path);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno("cannot read", item.local_path);
    if (!S_ISREG(st.st_mode)) throw FilesError(FilesError::Kind::not_regular, local);
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);
    replace_remote_file(client, path_bytes(item.remote_path), static_cast<uint64_t>(st.st_size),
                        [&](sftp::File& f) {
                            if (::lseek(in.get(), 0, SEEK_SET) != 0)
                                throw_errno("cannot read", item.local_path);
                            sftp::upload(
                                in.get(), f,
                                [&](uint64_t done, uint64_t) {
                                    report(done);
                                    return !cancel_;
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
    if (!lies_inside(plan_.local_root, dest)) throw FilesError(FilesError::Kind::outside, dest_b);

    const std::string remote = path_bytes(item.remote_path);
    const auto attrs = client.stat(remote);
    if (attrs.permissions && !S_ISREG(*attrs.permissions)) {
        throw FilesError(FilesError::Kind::not_regular, remote);
    }
    const uint64_t listed = std::max(item.size, attrs.size.value_or(0));
    const uint64_t bound = read_bound(listed);
    struct stat old {};
    const mode_t mode =
        ::stat(dest_b.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~process_umask());
    // Through a temporary file renamed over the destination where it can
    // (replace_local_file): a failed or cancelled copy never leaves a
    // truncated file where a good one was.
    replace_local_file(dest_b, listed, mode, [&](int fd) {
        auto file = client.open(remote, "r");
        uint64_t got = 0;
        try {
            got = sftp::download(
                *file, fd,
                [&](uint64_t done, uint64_t) {
                    report(done);
                    return !cancel_;
                },
                dest_b, bound);
        } catch (const sftp::LimitExceeded&) {
            throw FilesError(FilesError::Kind::grew, remote, bound);
        } catch (...) {
            sftp::CancelScope calm(nullptr);  // the handle is closed even then
            file.reset();
            throw;
        }
        file->close();
        if (::ftruncate(fd, static_cast<off_t>(got)) != 0) throw_errno("cannot write", dest);
    });
}

namespace {

// The worker's shared count of bytes and files, read and written by every
// lane; reports inside a file are thinned to one per interval over all lanes.
// A report is sent under the count's lock, so those of several lanes never
// arrive out of order.
class Tally {
  public:
    using Report = std::function<void(uint64_t done, int files)>;
    Tally(int lanes, int interval_ms)
        : partial_(static_cast<size_t>(lanes), 0), interval_(interval_ms) {
        since_.start();
    }
    // During a file: reported when the interval has passed.
    void moved(int lane, uint64_t bytes, const Report& report) {
        std::lock_guard l(mu_);
        partial_[static_cast<size_t>(lane)] = bytes;
        if (since_.elapsed() < interval_) return;
        since_.restart();
        report(sum(), done_files_);
    }
    // After a file: always reported.
    void finished(int lane, uint64_t size, const Report& report) {
        std::lock_guard l(mu_);
        partial_[static_cast<size_t>(lane)] = 0;
        done_bytes_ += size;
        report(sum(), ++done_files_);
    }
    int done_files() {
        std::lock_guard l(mu_);
        return done_files_;
    }

  private:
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

// Small files, many at once from this one thread. A file's next requests go
// out as soon as the answer before them is in, so with many files in flight a
// file costs its requests rather than its round trips (threads sharing one
// reader spent more on wake-ups than the server on the requests). Only the
// plain case runs here: a new name on the server, a regular file read whole
// at its listed size. Anything else (a name that exists, a refusal, a read
// shorter or longer than listed, a local failure) is cleaned up first and
// then handed to the full path, which decides and reports as it always has.
// A lost channel, a time-out and a cancel end the pipeline (abort cleans up).
class Pipeline {
  public:
    static constexpr int MAX_FILES = 64;
    // Well below the client's receive window, so answers never hold it up.
    static constexpr uint64_t MAX_BYTES = 2 * 1024 * 1024;

    struct Hooks {
        std::function<void(int slot, const TransferItem&, uint64_t done)> moved;
        std::function<void(int slot, const TransferItem&)> finished;
        std::function<void(const TransferItem&)> fallback;
    };

    Pipeline(sftp::SftpClient& client, const QString& local_root, Hooks hooks)
        : client_(client), batch_(client), inside_(local_root), hooks_(std::move(hooks)) {
        free_all_slots();
    }
    ~Pipeline() { abort(); }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // An upload's folder (made before anything after it starts) or a small file.
    void add(const TransferItem& item) {
        const uint64_t size = item.is_dir ? 0 : item.size;
        while (folders_ > 0 || free_slots_.empty() || (!jobs_.empty() && bytes_ + size > MAX_BYTES))
            pump();
        Job& job = jobs_.emplace_back();
        job.item = &item;
        job.slot = free_slots_.back();
        free_slots_.pop_back();
        bytes_ += size;
        start(job);
    }
    // Until every file is done or handed on.
    void drain() {
        while (!pending_.empty())
            pump();
    }
    // Waits, uncancellably, for the answers still out, closes what is open and
    // removes the new names of unfinished uploads.
    void abort() noexcept;

  private:
    enum class Ask { mkdir, stat, open, write, read, probe, close, remove };
    struct Job {
        const TransferItem* item = nullptr;
        int slot = 0;
        std::string data;    // the file's bytes
        std::string handle;  // once open
        uint64_t listed = 0;
        uint64_t moved = 0;
        int waiting = 0;        // requests without an answer
        bool created = false;   // an upload made the name
        bool closing = false;   // its CLOSE is out
        bool removing = false;  // its REMOVE is out
        bool irregular = false;
        bool upload() const { return item->direction == Direction::upload; }
    };
    struct Pending {
        uint32_t id;
        Job* job;
        Ask ask;
        uint64_t offset = 0;
        uint32_t length = 0;
    };

    void send(Job& job, Ask ask, uint32_t id, uint64_t offset = 0, uint32_t length = 0) {
        pending_.push_back({id, &job, ask, offset, length});
        ++job.waiting;
    }
    void free_all_slots() {
        free_slots_.clear();
        for (int s = MAX_FILES - 1; s >= 0; --s)
            free_slots_.push_back(s);
    }
    void start(Job& job);
    void pump();
    void answer(Job& job, const Pending& p);
    void settle(Job& job);
    void take_any(const Pending& p);
    void leave(Job& job);
    const TransferItem& release(Job& job);
    void write_local(Job& job);

    sftp::SftpClient& client_;
    sftp::SftpClient::Batch batch_;
    InsideFolder inside_;  // the chosen folder of a download
    Hooks hooks_;
    std::list<Job> jobs_;
    std::deque<Pending> pending_;
    std::vector<int> free_slots_;
    uint64_t bytes_ = 0;
    int folders_ = 0;  // made without an answer yet
};

// The whole of a regular local file of at most SMALL_FILE bytes, or nothing.
std::optional<std::string> read_small(const QString& path) {
    // Non-blocking open: a FIFO put in the file's place must not hang us.
    LocalFd in(::open(path_bytes(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > TransferWorker::SMALL_FILE)
        return std::nullopt;
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (true) {
        if (got == out.size()) out.resize(got + 64 * 1024);  // it grew: read on to its end
        const ssize_t n = ::read(in.get(), out.data() + got, out.size() - got);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > TransferWorker::SMALL_FILE) return std::nullopt;
    }
    out.resize(got);
    return out;
}

void Pipeline::start(Job& job) {
    const TransferItem& item = *job.item;
    if (item.is_dir) {
        ++folders_;
        send(job, Ask::mkdir, batch_.mkdir(path_bytes(item.remote_path), 0777));
        return;
    }
    if (job.upload()) {
        auto data = read_small(item.local_path);
        if (!data) return leave(job);
        job.data = std::move(*data);
        send(job, Ask::open, batch_.open(path_bytes(item.remote_path), "x", 0666));
        return;
    }
    // The full path refuses a destination outside the chosen folder.
    const QString dest = item.local_path;
    if (!inside_(dest) || !make_dirs(path_bytes(parent_dir(dest))) || !inside_(dest))
        return leave(job);
    send(job, Ask::stat, batch_.stat(path_bytes(item.remote_path)));
}

void Pipeline::pump() {
    if (sftp::CancelScope::requested()) throw sftp::Cancelled();
    const Pending p = pending_.front();
    if (!client_.arrived(p.id)) batch_.flush();
    Job& job = *p.job;
    try {
        pending_.pop_front();
        --job.waiting;
        answer(job, p);
    } catch (const sftp::Cancelled&) {
        // The answer still counts for the cleanup (a name an open made).
        if (client_.reclaim(p.id)) {
            pending_.push_front(p);
            ++job.waiting;
        }
        throw;
    } catch (const SFTPError& e) {
        if (!is_server_status(e)) throw;
        job.irregular = true;
    }
    if (job.waiting == 0) settle(job);
}

void Pipeline::answer(Job& job, const Pending& p) {
    const std::string remote = path_bytes(job.item->remote_path);
    switch (p.ask) {
        case Ask::mkdir:   // a folder usually exists already
        case Ask::remove:  // only tidies up after a file handed on
            try {
                client_.take_ok(p.id);
            } catch (const SFTPError& e) {
                if (!is_server_status(e)) throw;
            }
            return;
        case Ask::stat: {
            const auto attrs = client_.take_attrs(p.id);
            job.listed = std::max(job.item->size, attrs.size.value_or(0));
            if ((attrs.permissions && !S_ISREG(*attrs.permissions)) ||
                job.listed > TransferWorker::SMALL_FILE) {
                job.irregular = true;
                return;
            }
            send(job, Ask::open, batch_.open(remote, "r"));
            return;
        }
        case Ask::open:
            job.handle = client_.take_handle(p.id);
            if (job.upload()) {
                job.created = true;
                const std::string_view bytes = job.data;
                for (size_t off = 0; off < bytes.size(); off += sftp::SftpClient::BLOCK) {
                    const auto part = bytes.substr(off, sftp::SftpClient::BLOCK);
                    send(job, Ask::write, batch_.write(job.handle, off, part), off,
                         static_cast<uint32_t>(part.size()));
                }
            } else {
                // The listed bytes, then one read that must find the end.
                job.data.assign(static_cast<size_t>(job.listed), '\0');
                for (uint64_t off = 0; off < job.listed; off += sftp::SftpClient::BLOCK) {
                    const auto length = static_cast<uint32_t>(
                        std::min<uint64_t>(sftp::SftpClient::BLOCK, job.listed - off));
                    send(job, Ask::read, batch_.read(job.handle, off, length), off, length);
                }
                send(job, Ask::probe, batch_.read(job.handle, job.listed, sftp::SftpClient::BLOCK));
            }
            job.closing = true;
            send(job, Ask::close, batch_.close(job.handle));
            return;
        case Ask::write:
            client_.take_ok(p.id);
            job.moved += p.length;
            hooks_.moved(job.slot, *job.item, job.moved);
            return;
        case Ask::read: {
            const auto data = client_.take_data(p.id);
            if (!data || data->size() != p.length) {
                job.irregular = true;
                return;
            }
            std::memcpy(job.data.data() + p.offset, data->data(), data->size());
            job.moved += data->size();
            hooks_.moved(job.slot, *job.item, job.moved);
            return;
        }
        case Ask::probe: {
            const auto data = client_.take_data(p.id);
            if (data && !data->empty()) job.irregular = true;  // it grew
            return;
        }
        case Ask::close:
            client_.take_ok(p.id);
            return;
    }
}

// A job with no answer left to wait for.
void Pipeline::settle(Job& job) {
    if (job.item->is_dir) {
        --folders_;
        return leave(job);
    }
    if (job.irregular && job.created && !job.removing) {
        // Nothing of ours stays behind for the full path to meet.
        job.removing = true;
        send(job, Ask::remove, batch_.remove(path_bytes(job.item->remote_path)));
        return;
    }
    if (!job.irregular && !job.upload()) {
        try {
            write_local(job);
        } catch (...) {
            job.irregular = true;  // the full path meets it again and says why
        }
    }
    if (job.irregular) return leave(job);
    const int slot = job.slot;
    hooks_.finished(slot, release(job));
}

// Through a temporary file renamed over the destination, as the full path
// writes it.
void Pipeline::write_local(Job& job) {
    const QString dest = job.item->local_path;
    const std::string dest_b = path_bytes(dest);
    struct stat old {};
    const mode_t mode =
        ::stat(dest_b.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~process_umask());
    replace_local_file(dest_b, job.listed, mode, [&](int fd) {
        const auto n = static_cast<ssize_t>(job.data.size());
        if (::pwrite(fd, job.data.data(), job.data.size(), 0) != n ||
            ::ftruncate(fd, static_cast<off_t>(n)) != 0)
            throw_errno("cannot write", dest);
    });
}

const TransferItem& Pipeline::release(Job& job) {
    const TransferItem& item = *job.item;
    free_slots_.push_back(job.slot);
    bytes_ -= item.is_dir ? 0 : item.size;
    jobs_.remove_if([&](const Job& j) { return &j == &job; });
    return item;
}

// Out of the pipeline: a folder made, or a file for the full path.
void Pipeline::leave(Job& job) {
    const TransferItem& item = release(job);
    if (!item.is_dir) hooks_.fallback(item);
}

void Pipeline::take_any(const Pending& p) {
    Job& job = *p.job;
    switch (p.ask) {
        case Ask::open:
            job.handle = client_.take_handle(p.id);
            job.created = job.upload();
            return;
        case Ask::stat:
            client_.take_attrs(p.id);
            return;
        case Ask::read:
        case Ask::probe:
            client_.take_data(p.id);
            return;
        default:
            client_.take_ok(p.id);
    }
}

void Pipeline::abort() noexcept {
    sftp::CancelScope calm(nullptr);
    try {
        batch_.flush();
    } catch (...) {
    }
    for (const Pending& p : pending_) {
        try {
            take_any(p);
        } catch (...) {
        }
    }
    pending_.clear();
    for (Job& job : jobs_) {
        try {
            if (!job.handle.empty() && !job.closing) {
                const uint32_t id = batch_.close(job.handle);
                batch_.flush();
                client_.take_ok(id);
            }
        } catch (...) {
        }
        try {
            if (job.created && !job.removing) {
                const uint32_t id = batch_.remove(path_bytes(job.item->remote_path));
                batch_.flush();
                client_.take_ok(id);
            }
        } catch (...) {
        }
    }
    jobs_.clear();
    free_all_slots();
    bytes_ = 0;
    folders_ = 0;
}

}  // namespace

void TransferWorker::run() {
    const int files = plan_.file_count();
    const auto total = static_cast<qint64>(plan_.total_bytes);
    // Lane 0 is this thread (folders, large files and the pipeline of small
    // ones); lanes 1 to FILES_IN_FLIGHT take the small files the pipeline hands
    // on; the rest are the pipeline's slots.
    constexpr int pipe_lanes = FILES_IN_FLIGHT + 1;
    Tally tally(pipe_lanes + Pipeline::MAX_FILES, PROGRESS_INTERVAL_MS);
    std::mutex mu;
    std::condition_variable cv;
    std::deque<const TransferItem*> queue;
    int busy = 0;  // small files queued or moving
    bool closing = false;
    std::exception_ptr failure;
    std::vector<std::thread> lanes;

    auto move_file = [&](sftp::SftpClient& client, const TransferItem& item, int lane) {
        const QString name = path_display(path_text(last_component(path_bytes(item.local_path))));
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
    auto emitter = [&](const TransferItem& item) -> Tally::Report {
        const QString name = path_display(path_text(last_component(path_bytes(item.local_path))));
        return [this, name, total, files](uint64_t done, int index) {
            emit progress(static_cast<qint64>(done), total, name, index, files);
        };
    };
    auto note_failure = [&](std::exception_ptr e) {
        std::lock_guard l(mu);
        if (!failure) failure = e;
    };
    auto drain = [&] {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return busy == 0; });
    };
    auto stop_lanes = [&] {
        {
            std::lock_guard l(mu);
            closing = true;
        }
        cv.notify_all();
        for (auto& t : lanes)
            t.join();
        lanes.clear();
    };

    bool stopped_by_cancel = false;
    // A cancel reaches waits for the server too, not only the blocks moved.
    sftp::CancelScope scope(&cancel_);
    std::optional<Pipeline> pipe;
    try {
        auto& client = session_->sftp();
        Pipeline::Hooks hooks;
        hooks.moved = [&](int slot, const TransferItem& item, uint64_t bytes) {
            tally.moved(pipe_lanes + slot, bytes, emitter(item));
        };
        hooks.finished = [&](int slot, const TransferItem& item) {
            tally.finished(pipe_lanes + slot, item.size, emitter(item));
        };
        hooks.fallback = [&](const TransferItem& item) {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return busy < FILES_IN_FLIGHT || failure; });
            if (failure) return;  // reported as it is
            ++busy;
            queue.push_back(&item);
            cv.notify_all();
        };
        pipe.emplace(client, plan_.local_root, std::move(hooks));
        for (int lane = 1; lane <= FILES_IN_FLIGHT; ++lane) {
            lanes.emplace_back([&, lane, lane_client = &client] {
                sftp::CancelScope lane_scope(&cancel_);
                std::unique_lock l(mu);
                while (true) {
                    cv.wait(l, [&] { return closing || !queue.empty(); });
                    if (queue.empty()) return;
                    const TransferItem* item = queue.front();
                    queue.pop_front();
                    const bool skip = failure != nullptr || cancel_;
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
            if (item.is_dir) {
                if (item.direction == Direction::upload) {
                    pipe->add(item);
                } else {
                    if (!lies_inside(plan_.local_root, item.local_path)) {
                        throw FilesError(FilesError::Kind::outside, path_bytes(item.local_path));
                    }
                    if (!make_dirs(path_bytes(absolute_clean(item.local_path))))
                        throw_errno("cannot create folder", item.local_path);
                }
                continue;
            }
            if (item.size <= SMALL_FILE) {
                pipe->add(item);
                continue;
            }
            // A large file fills the link on its own, and moving it alone
            // keeps a cancel during it stopping before everything after it.
            pipe->drain();
            drain();
            {
                std::lock_guard l(mu);
                if (failure) break;
            }
            move_file(client, item, 0);
        }
        if (!stopped_by_cancel) pipe->drain();
    } catch (...) {
        note_failure(std::current_exception());
    }
    if (pipe) pipe->abort();
    drain();
    stop_lanes();
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const sftp::Cancelled&) {
            emit cancelled();
        } catch (const std::exception& e) {
            refusal_ = refusal_of(failure);
            emit failed(QString::fromStdString(e.what()));
        }
        return;
    }
    // A cancel after the last file's end comes too late: no item was left.
    if (stopped_by_cancel || (cancel_ && tally.done_files() < files)) {
        emit cancelled();
        return;
    }
    emit finished_ok(tally.done_files());
}

}  // namespace tv::files
