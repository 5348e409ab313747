#include "core/ssh/sftp_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace tv::sftp {
namespace {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_READLINK = 19,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
    FXP_EXTENDED = 200,
    FXP_EXTENDED_REPLY = 201,
};

enum : uint32_t {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_ACMODTIME = 8,
    ATTR_EXTENDED = 0x80000000,
};

enum : uint32_t {
    OPEN_READ = 1,
    OPEN_WRITE = 2,
    OPEN_APPEND = 4,
    OPEN_CREAT = 8,
    OPEN_TRUNC = 0x10,
    OPEN_EXCL = 0x20,
};

constexpr size_t MAX_PACKET = 256 * 1024 + 1024;

void put_u8(std::string& out, uint8_t v) {
    out += static_cast<char>(v);
}
void put_u32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}
void put_u64(std::string& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
}
void put_str(std::string& out, std::string_view v) {
    put_u32(out, static_cast<uint32_t>(v.size()));
    out.append(v);
}

void put_attrs(std::string& out, const Attributes& a) {
    uint32_t flags = 0;
    if (a.size) flags |= ATTR_SIZE;
    if (a.uid && a.gid) flags |= ATTR_UIDGID;
    if (a.permissions) flags |= ATTR_PERMISSIONS;
    if (a.atime && a.mtime) flags |= ATTR_ACMODTIME;
    put_u32(out, flags);
    if (flags & ATTR_SIZE) put_u64(out, *a.size);
    if (flags & ATTR_UIDGID) {
        put_u32(out, *a.uid);
        put_u32(out, *a.gid);
    }
    if (flags & ATTR_PERMISSIONS) put_u32(out, *a.permissions);
    if (flags & ATTR_ACMODTIME) {
        put_u32(out, *a.atime);
        put_u32(out, *a.mtime);
    }
}

// Reads the wire format; any overrun is a malformed reply.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    void need(size_t n) const {
        if (pos + n > s.size()) throw SFTPError::malformed("malformed SFTP reply");
    }
    uint8_t u8() {
        need(1);
        return static_cast<uint8_t>(s[pos++]);
    }
    uint32_t u32() {
        need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(s[pos++]);
        return v;
    }
    uint64_t u64() {
        const uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    std::string str() { return std::string(view()); }
    // Valid while the text read lives.
    std::string_view view() {
        const uint32_t n = u32();
        need(n);
        const std::string_view v = std::string_view(s).substr(pos, n);
        pos += n;
        return v;
    }
    Attributes attrs() {
        Attributes a;
        const uint32_t flags = u32();
        if (flags & ATTR_SIZE) a.size = u64();
        if (flags & ATTR_UIDGID) {
            a.uid = u32();
            a.gid = u32();
        }
        if (flags & ATTR_PERMISSIONS) a.permissions = u32();
        if (flags & ATTR_ACMODTIME) {
            a.atime = u32();
            a.mtime = u32();
        }
        if (flags & ATTR_EXTENDED) {
            const uint32_t count = u32();
            for (uint32_t i = 0; i < count; ++i) {
                str();
                str();
            }
        }
        return a;
    }
};

std::string path_payload(const std::string& path) {
    std::string p;
    put_str(p, path);
    return p;
}

class LocalFd {
  public:
    explicit LocalFd(int fd) : fd_(fd) {}
    ~LocalFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_;
};

[[noreturn]] void throw_local(const std::string& what, const std::string& path) {
    throw SFTPError(FX_FAILURE, what + " " + path + ": " + std::strerror(errno));
}

// Up to `size` bytes, short only at the end of the file; -1 on an error.
ssize_t read_full(int fd, char* out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

thread_local const std::atomic<bool>* current_cancel = nullptr;

// How many reads a download keeps in flight. Every block that waits in a
// queue on the way (the server's buffers, the sockets, ours) is one that a
// shell's output on the same connection waits behind, so a key's echo is
// late by all of them. From each answer's round trip against the shortest
// seen, this estimates the blocks queued and keeps only a few there:
// a link with latency still gets all the reads it needs to stay busy, a fast
// link queues a few blocks, not a window full.
class ReadWindow {
  public:
    explicit ReadWindow(size_t most) : most_(most), size_(most) {}
    size_t size() const { return size_; }
    void answered(std::chrono::steady_clock::duration round_trip) {
        const double rtt = std::chrono::duration<double>(round_trip).count();
        if (rtt <= 0) return;
        shortest_ = std::min(shortest_, rtt);
        const double queued = static_cast<double>(size_) * (1.0 - shortest_ / rtt);
        // A quarter of the window may wait too: round trips that vary by a
        // third (a busy machine, a jittery link) do not shrink a window that
        // a link with latency needs, while a fast link, where every round
        // trip is mostly queue, still ends with a few blocks.
        const double allowed = std::max(MOST_QUEUED, static_cast<double>(size_) / 4);
        if (queued > allowed && size_ > FEWEST) {
            --size_;
        } else if (queued < allowed / 2 && size_ < most_) {
            ++size_;
        }
    }

  private:
    static constexpr size_t FEWEST = 4;
    static constexpr double MOST_QUEUED = 4.0;
    size_t most_;
    size_t size_;
    double shortest_ = 1e9;
};

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>* flag) : saved_(current_cancel) {
    current_cancel = flag;
}

CancelScope::~CancelScope() {
    current_cancel = saved_;
}

bool CancelScope::requested() {
    return current_cancel && current_cancel->load();
}

// ---- Client -----------------------------------------------------------------

SftpClient::SftpClient(std::unique_ptr<ssh::Channel> channel,
                       std::optional<double> handshake_timeout, bool start_subsystem)
    : channel_(std::move(channel)) {
    if (handshake_timeout) channel_->set_timeout(handshake_timeout);
    if (start_subsystem) channel_->request_subsystem("sftp");
    std::string init;
    put_u8(init, FXP_INIT);
    put_u32(init, 3);
    send_packet(init);
    // The VERSION reply carries no id: read it directly, before anyone else.
    read_one_packet(std::nullopt);
    std::lock_guard lock(mu_);
    auto it = replies_.find(0);
    if (it == replies_.end() || it->second.type != FXP_VERSION) {
        throw SFTPError::malformed("the server did not answer with an SFTP version");
    }
    Reader r{it->second.body};
    if (r.u32() != 3) throw SFTPError(FX_OP_UNSUPPORTED, "the server speaks another SFTP version");
    while (r.pos < r.s.size()) {
        const std::string name = r.str();
        extensions_[name] = r.str();
    }
    replies_.erase(it);
    if (handshake_timeout) channel_->set_timeout(std::nullopt);
    request_timeout_ =
        std::chrono::milliseconds(static_cast<int64_t>(DEFAULT_REQUEST_TIMEOUT * 1000));
}

void SftpClient::set_request_timeout(std::optional<double> seconds) {
    std::lock_guard lock(mu_);
    request_timeout_.reset();
    if (seconds)
        request_timeout_ = std::chrono::milliseconds(static_cast<int64_t>(*seconds * 1000));
}

bool SftpClient::broken() const {
    {
        std::lock_guard lock(mu_);
        if (!broken_.empty()) return true;
    }
    return channel_->closed();  // the server's end went (its process died)
}

SftpClient::~SftpClient() {
    close();
}

void SftpClient::close() {
    {
        std::lock_guard lock(mu_);
        if (broken_.empty()) broken_ = "SFTP client is closed";
        cv_.notify_all();
    }
    if (channel_) channel_->close();
}

void SftpClient::send_packet(const std::string& packet) {
    std::string framed;
    framed.reserve(packet.size() + 4);
    put_u32(framed, static_cast<uint32_t>(packet.size()));
    framed += packet;
    std::lock_guard lock(send_mutex_);
    channel_->send_all(framed);
}

uint32_t SftpClient::new_request_id() {
    {
        std::lock_guard lock(mu_);
        if (!broken_.empty()) throw SFTPError(FX_CONNECTION_LOST, broken_);
    }
    return next_id_++;
}

uint32_t SftpClient::send_framed(std::string& frame) {
    const uint32_t id = new_request_id();
    std::string head;
    put_u32(head, static_cast<uint32_t>(frame.size() - 4));
    put_u8(head, static_cast<uint8_t>(frame[4]));
    put_u32(head, id);
    frame.replace(0, head.size(), head);
    std::lock_guard lock(send_mutex_);
    channel_->send_all(frame);
    return id;
}

uint32_t SftpClient::send_request(uint8_t type, const std::string& payload) {
    // Framed in one buffer: the payload is copied once.
    std::string frame(9, '\0');
    frame[4] = static_cast<char>(type);
    frame.reserve(9 + payload.size());
    frame += payload;
    return send_framed(frame);
}

// Reads one whole reply into `replies_`; only the active reader calls it.
// A time-out of `wait` (ssh::TimeoutError) leaves what arrived in `inbuf_`,
// so the next reader goes on from there. Replies are taken from `inbuf_` at
// `inpos_`, and what is left is moved to the front only before more is read:
// a large read holding many replies is not moved once for each of them.
void SftpClient::read_one_packet(std::optional<std::chrono::milliseconds> wait) {
    auto fill = [&](size_t n) {
        while (inbuf_.size() - inpos_ < n) {
            inbuf_.erase(0, inpos_);
            inpos_ = 0;
            if (!channel_->recv_bulk(inbuf_, RECEIVE_WINDOW, wait)) {
                throw SFTPError(FX_CONNECTION_LOST, "SFTP channel closed");
            }
        }
    };
    fill(4);
    Reader len{inbuf_, inpos_};
    const uint32_t size = len.u32();
    if (size == 0 || size > MAX_PACKET) throw SFTPError::malformed("malformed SFTP packet");
    fill(4 + static_cast<size_t>(size));
    Reply reply;
    reply.type = static_cast<uint8_t>(inbuf_[inpos_ + 4]);
    uint32_t id = 0;
    size_t body_at = 5;
    if (reply.type != FXP_VERSION) {
        Reader r{inbuf_, inpos_ + 5};
        id = r.u32();
        body_at = 9;
    }
    reply.body = inbuf_.substr(inpos_ + body_at, 4 + size - body_at);
    inpos_ += 4 + size;
    std::lock_guard lock(mu_);
    last_arrival_ = std::chrono::steady_clock::now();
    if (abandoned_.erase(id) == 0) replies_[id] = std::move(reply);
}

void SftpClient::give_up(std::unique_lock<std::mutex>& lk, const std::string& why) {
    if (broken_.empty()) broken_ = why;
    cv_.notify_all();
    lk.unlock();
    channel_->close();  // the server may be stuck: this client is done
    lk.lock();
}

SftpClient::Reply SftpClient::wait_reply(uint32_t id) {
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::unique_lock lk(mu_);
    while (true) {
        auto it = replies_.find(id);
        if (it != replies_.end()) {
            Reply r = std::move(it->second);
            replies_.erase(it);
            return r;
        }
        if (!broken_.empty()) throw SFTPError(FX_CONNECTION_LOST, broken_);
        if (CancelScope::requested()) {
            abandoned_.insert(id);
            throw Cancelled();
        }
        if (request_timeout_ &&
            Clock::now() - std::max(started, last_arrival_) > *request_timeout_) {
            const std::string why =
                "the SFTP server did not answer within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(*request_timeout_).count()) +
                " s";
            give_up(lk, why);
            throw RequestTimeout(why);
        }
        if (reader_active_) {
            cv_.wait_for(lk, TICK);
            continue;
        }
        reader_active_ = true;
        lk.unlock();
        std::string failure;
        try {
            read_one_packet(TICK);
        } catch (const ssh::TimeoutError&) {
            // Nothing this tick: look at the cancel flag and the time-out.
        } catch (const std::exception& e) {
            failure = e.what();
        }
        lk.lock();
        reader_active_ = false;
        if (!failure.empty() && broken_.empty()) broken_ = failure;
        cv_.notify_all();
    }
}

void SftpClient::discard_reply(uint32_t id) noexcept {
    // Replies of requests given up on must not pile up in the reply map.
    std::lock_guard lk(mu_);
    if (replies_.erase(id) == 0) abandoned_.insert(id);
}

void SftpClient::expect_ok(const Reply& r) {
    if (r.type != FXP_STATUS) throw SFTPError::malformed("unexpected SFTP reply");
    Reader rd{r.body};
    const uint32_t code = rd.u32();
    if (code == FX_OK) return;
    const std::string text = rd.pos < r.body.size() ? rd.str() : std::string();
    throw SFTPError(code, text.empty() ? "SFTP error " + std::to_string(code) : text);
}

std::string SftpClient::expect_handle(const Reply& r) {
    if (r.type == FXP_HANDLE) {
        Reader rd{r.body};
        return rd.str();
    }
    expect_ok(r);
    throw SFTPError::malformed("unexpected SFTP reply");
}

Attributes SftpClient::expect_attrs(const Reply& r) {
    if (r.type == FXP_ATTRS) {
        Reader rd{r.body};
        return rd.attrs();
    }
    expect_ok(r);
    throw SFTPError::malformed("unexpected SFTP reply");
}

std::string SftpClient::close_handle_request(const std::string& handle) {
    std::string p;
    put_str(p, handle);
    return p;
}

std::vector<DirEntry> SftpClient::listdir_attr(const std::string& path, uint64_t max_entries) {
    const std::string handle = expect_handle(request(FXP_OPENDIR, path_payload(path)));
    std::vector<DirEntry> entries;
    std::exception_ptr failure;
    // Several READDIRs in flight on the one handle: a single-threaded server
    // answers them in order (then with EOF), so a large folder no longer
    // costs one round trip per hundred names.
    std::deque<uint32_t> pending;
    bool at_end = false;
    try {
        while (true) {
            while (!at_end && pending.size() < READDIR_IN_FLIGHT)
                pending.push_back(send_request(FXP_READDIR, close_handle_request(handle)));
            if (pending.empty()) break;
            const Reply r = wait_reply(pending.front());
            pending.pop_front();
            if (r.type == FXP_STATUS) {
                Reader rd{r.body};
                if (rd.u32() == FX_EOF) {
                    at_end = true;
                    continue;
                }
                expect_ok(r);
            }
            if (r.type != FXP_NAME) throw SFTPError::malformed("unexpected SFTP reply");
            Reader rd{r.body};
            const uint32_t count = rd.u32();
            for (uint32_t i = 0; i < count; ++i) {
                DirEntry e;
                e.name = rd.str();
                e.longname = rd.str();
                e.attrs = rd.attrs();
                if (e.name != "." && e.name != "..") entries.push_back(std::move(e));
            }
            // A READDIR that never ends would fill the memory.
            if (entries.size() > max_entries) {
                throw LimitExceeded(
                    "more than " + std::to_string(max_entries) + " entries in " + path,
                    max_entries);
            }
        }
    } catch (...) {
        failure = std::current_exception();
        for (const uint32_t id : pending)
            discard_reply(id);
    }
    try {
        expect_ok(request(FXP_CLOSE, close_handle_request(handle)));
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return entries;
}

std::vector<std::string> SftpClient::listdir(const std::string& path) {
    std::vector<std::string> names;
    for (auto& e : listdir_attr(path))
        names.push_back(std::move(e.name));
    return names;
}

Attributes SftpClient::stat(const std::string& path) {
    return expect_attrs(request(FXP_STAT, path_payload(path)));
}

Attributes SftpClient::lstat(const std::string& path) {
    return expect_attrs(request(FXP_LSTAT, path_payload(path)));
}

std::vector<SftpClient::StatResult> SftpClient::stat_many(const std::vector<std::string>& paths) {
    std::vector<StatResult> out(paths.size());
    std::vector<uint32_t> ids;
    ids.reserve(paths.size());
    std::exception_ptr failure;
    for (const auto& path : paths) {
        try {
            ids.push_back(send_request(FXP_STAT, path_payload(path)));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        if (failure) {
            discard_reply(ids[i]);
            continue;
        }
        try {
            out[i].attrs = expect_attrs(wait_reply(ids[i]));
        } catch (const SFTPError& e) {
            if (e.code == FX_CONNECTION_LOST) {
                failure = std::current_exception();
                continue;
            }
            out[i].code = e.code;
            out[i].text = e.what();
        } catch (...) {
            failure = std::current_exception();  // cancelled: the rest are dropped
        }
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

namespace {
std::string first_name(const std::string& body) {
    Reader rd{body};
    if (rd.u32() < 1) throw SFTPError::malformed("empty SFTP name reply");
    return rd.str();
}
}  // namespace

std::string SftpClient::normalize(const std::string& path) {
    const Reply r = request(FXP_REALPATH, path_payload(path));
    if (r.type != FXP_NAME) {
        expect_ok(r);
        throw SFTPError::malformed("unexpected SFTP reply");
    }
    return first_name(r.body);
}

std::string SftpClient::readlink(const std::string& path) {
    const Reply r = request(FXP_READLINK, path_payload(path));
    if (r.type != FXP_NAME) {
        expect_ok(r);
        throw SFTPError::malformed("unexpected SFTP reply");
    }
    return first_name(r.body);
}

void SftpClient::mkdir(const std::string& path, uint32_t mode) {
    std::string p = path_payload(path);
    Attributes a;
    a.permissions = mode;
    put_attrs(p, a);
    expect_ok(request(FXP_MKDIR, p));
}

void SftpClient::rmdir(const std::string& path) {
    expect_ok(request(FXP_RMDIR, path_payload(path)));
}

void SftpClient::remove(const std::string& path) {
    expect_ok(request(FXP_REMOVE, path_payload(path)));
}

void SftpClient::rename(const std::string& from, const std::string& to) {
    std::string p = path_payload(from);
    put_str(p, to);
    expect_ok(request(FXP_RENAME, p));
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
    if (!has_extension("posix-rename@openssh.com")) {
        throw SFTPError(FX_OP_UNSUPPORTED, "the server has no posix-rename extension");
    }
    std::string p;
    put_str(p, "posix-rename@openssh.com");
    put_str(p, from);
    put_str(p, to);
    expect_ok(request(FXP_EXTENDED, p));
}

void SftpClient::setstat(const std::string& path, const Attributes& a) {
    std::string p = path_payload(path);
    put_attrs(p, a);
    expect_ok(request(FXP_SETSTAT, p));
}

void SftpClient::chmod(const std::string& path, uint32_t mode) {
    Attributes a;
    a.permissions = mode;
    setstat(path, a);
}

void SftpClient::chown(const std::string& path, uint32_t uid, uint32_t gid) {
    Attributes a;
    a.uid = uid;
    a.gid = gid;
    setstat(path, a);
}

void SftpClient::truncate(const std::string& path, uint64_t size) {
    Attributes a;
    a.size = size;
    setstat(path, a);
}

std::optional<FsSpace> SftpClient::statvfs(const std::string& path) {
    if (!has_extension("statvfs@openssh.com")) return std::nullopt;
    std::string p;
    put_str(p, "statvfs@openssh.com");
    put_str(p, path);
    const Reply r = request(FXP_EXTENDED, p);
    if (r.type != FXP_EXTENDED_REPLY) {
        try {
            expect_ok(r);
        } catch (const SFTPError& e) {
            if (e.code == FX_CONNECTION_LOST) throw;
        }
        return std::nullopt;
    }
    Reader rd{r.body};
    rd.u64();  // f_bsize
    FsSpace out;
    out.block_size = rd.u64();
    rd.u64();  // f_blocks
    rd.u64();  // f_bfree
    out.available_blocks = rd.u64();
    for (int i = 0; i < 4; ++i)
        rd.u64();                         // f_files, f_ffree, f_favail, f_fsid
    out.read_only = (rd.u64() & 1) != 0;  // SSH2_FXE_STATVFS_ST_RDONLY
    return out;
}

std::unique_ptr<File> SftpClient::open(const std::string& path, const std::string& mode,
                                       uint32_t create_mode) {
    uint32_t flags = 0;
    if (mode == "r") {
        flags = OPEN_READ;
    } else if (mode == "w") {
        flags = OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC;
    } else if (mode == "a") {
        flags = OPEN_WRITE | OPEN_CREAT | OPEN_APPEND;
    } else if (mode == "x") {
        flags = OPEN_WRITE | OPEN_CREAT | OPEN_EXCL;
    } else if (mode == "r+") {
        flags = OPEN_READ | OPEN_WRITE;
    } else {
        throw std::invalid_argument("unknown open mode " + mode);
    }
    std::string p = path_payload(path);
    put_u32(p, flags);
    Attributes a;
    if (flags & OPEN_CREAT) a.permissions = create_mode;
    put_attrs(p, a);
    const std::string handle = expect_handle(request(FXP_OPEN, p));
    return std::unique_ptr<File>(new File(*this, handle));
}

uint64_t SftpClient::get(const std::string& remote, const std::string& local,
                         const Progress& progress) {
    auto file = open(remote, "r");
    LocalFd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) throw_local("cannot write", local);
    const uint64_t done = download(*file, out.get(), progress, local);
    if (::close(out.release()) != 0) throw_local("cannot write", local);
    file->close();
    return done;
}

uint64_t SftpClient::download(File& source, int local_fd, const Progress& progress,
                              const std::string& local_name, uint64_t max_bytes) {
    File* file = &source;
    const uint64_t total = file->stat().size.value_or(0);
    const int out = local_fd;
    const std::string& local = local_name;
    // Reads in flight, oldest first; a short answer asks again for the rest.
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint32_t id;
        uint64_t offset;
        uint32_t length;
        Clock::time_point sent;
    };
    std::deque<Pending> pending;
    ReadWindow window(IN_FLIGHT);
    uint64_t next_offset = 0;
    uint64_t done = 0;
    bool at_end = false;
    auto issue = [&](uint64_t offset, uint32_t length) {
        std::string p = close_handle_request(file->handle_);
        put_u64(p, offset);
        put_u32(p, length);
        pending.push_back({send_request(FXP_READ, p), offset, length, Clock::now()});
    };
    try {
        while (true) {
            // No reads past the size but one to see the end, so a small file
            // costs two reads rather than a whole window; a file that grew is
            // still read to its real end.
            while (!at_end && pending.size() < window.size() &&
                   (next_offset <= total || pending.empty())) {
                issue(next_offset, BLOCK);
                next_offset += BLOCK;
            }
            if (pending.empty()) break;
            const Pending q = pending.front();
            pending.pop_front();
            const Reply r = wait_reply(q.id);
            window.answered(Clock::now() - q.sent);
            if (r.type == FXP_STATUS) {
                Reader rd{r.body};
                if (rd.u32() != FX_EOF) expect_ok(r);
                at_end = true;  // reads beyond this one end here too
                continue;
            }
            if (r.type != FXP_DATA) throw SFTPError::malformed("unexpected SFTP reply");
            Reader rd{r.body};
            const std::string_view data = rd.view();
            if (data.empty()) {
                at_end = true;
                continue;
            }
            if (::pwrite(out, data.data(), data.size(), static_cast<off_t>(q.offset)) !=
                static_cast<ssize_t>(data.size())) {
                throw_local("cannot write", local);
            }
            done += data.size();
            if (done > max_bytes) {
                throw LimitExceeded(
                    "more than " + std::to_string(max_bytes) + " bytes from " + local, max_bytes);
            }
            if (data.size() < q.length) issue(q.offset + data.size(), q.length - data.size());
            if (progress && !progress(done, total)) throw Cancelled();
        }
    } catch (...) {
        for (const auto& q : pending)
            discard_reply(q.id);
        throw;
    }
    return done;
}

uint64_t SftpClient::put(const std::string& local, const std::string& remote,
                         const Progress& progress) {
    LocalFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_local("cannot read", local);
    auto file = open(remote, "w");
    const uint64_t done = upload(in.get(), *file, progress, local);
    file->close();
    return done;
}

uint64_t SftpClient::upload(int local_fd, File& target, const Progress& progress,
                            const std::string& local_name) {
    const int in = local_fd;
    const std::string& local = local_name;
    struct stat st {};
    ::fstat(in, &st);
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Each WRITE is framed in one buffer that the file is read straight into,
    // and sized so that it fills whole SSH packets: no block is copied on our
    // side and none leaves a small packet of its own for the server to handle.
    std::string frame(9, '\0');
    frame[4] = static_cast<char>(FXP_WRITE);
    put_str(frame, target.handle_);
    const size_t offset_at = frame.size();
    const size_t header = offset_at + 8 + 4;
    const size_t block = header < WRITE_FRAME / 2 ? WRITE_FRAME - header : BLOCK;
    std::deque<std::pair<uint32_t, size_t>> pending;  // id, bytes
    uint64_t offset = 0;
    uint64_t done = 0;
    bool eof = false;
    try {
        while (true) {
            while (!eof && pending.size() < WRITES_IN_FLIGHT) {
                frame.resize(header + block);
                const ssize_t n = read_full(in, frame.data() + header, block);
                if (n < 0) throw_local("cannot read", local);
                if (n == 0) {
                    eof = true;
                    break;
                }
                frame.resize(header + static_cast<size_t>(n));
                std::string fields;
                put_u64(fields, offset);
                put_u32(fields, static_cast<uint32_t>(n));
                frame.replace(offset_at, fields.size(), fields);
                pending.emplace_back(send_framed(frame), static_cast<size_t>(n));
                offset += static_cast<uint64_t>(n);
            }
            if (pending.empty()) break;
            // Only a full window of requests, or the end, waits for an answer.
            const auto q = pending.front();
            pending.pop_front();
            expect_ok(wait_reply(q.first));
            done += q.second;
            if (progress && !progress(done, total)) throw Cancelled();
        }
    } catch (...) {
        for (const auto& q : pending)
            discard_reply(q.first);
        throw;
    }
    return done;
}

// ---- File ---------------------------------------------------------------------

File::~File() {
    try {
        close();
    } catch (const std::exception&) {
    }
}

void File::close() {
    if (closed_) return;
    closed_ = true;
    client_.expect_ok(client_.request(FXP_CLOSE, client_.close_handle_request(handle_)));
}

std::string File::read_at(uint64_t offset, size_t size) {
    std::string out;
    while (out.size() < size) {
        const auto want =
            static_cast<uint32_t>(std::min<size_t>(size - out.size(), SftpClient::BLOCK));
        std::string p = client_.close_handle_request(handle_);
        put_u64(p, offset + out.size());
        put_u32(p, want);
        const auto r = client_.request(FXP_READ, p);
        if (r.type == FXP_STATUS) {
            Reader rd{r.body};
            if (rd.u32() == FX_EOF) break;
            client_.expect_ok(r);
        }
        if (r.type != FXP_DATA) throw SFTPError::malformed("unexpected SFTP reply");
        Reader rd{r.body};
        const std::string data = rd.str();
        if (data.empty()) break;
        out += data;
    }
    return out;
}

std::string File::read(size_t size) {
    std::string data = read_at(pos_, size);
    pos_ += data.size();
    return data;
}

void File::write_at(uint64_t offset, std::string_view data) {
    std::vector<uint32_t> ids;
    for (size_t off = 0; off < data.size(); off += SftpClient::BLOCK) {
        std::string p = client_.close_handle_request(handle_);
        put_u64(p, offset + off);
        put_str(p, data.substr(off, SftpClient::BLOCK));
        ids.push_back(client_.send_request(FXP_WRITE, p));
    }
    std::exception_ptr failure;
    for (uint32_t id : ids) {
        try {
            client_.expect_ok(client_.wait_reply(id));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void File::write(std::string_view data) {
    write_at(pos_, data);
    pos_ += data.size();
}

void File::seek(uint64_t offset) {
    pos_ = offset;
}

Attributes File::stat() {
    return client_.expect_attrs(client_.request(FXP_FSTAT, client_.close_handle_request(handle_)));
}

}  // namespace tv::sftp

// ---- Requests sent now, answered later -----------------------------------------

namespace tv::sftp {

uint32_t SftpClient::Batch::add(uint8_t type, std::string_view payload) {
    const uint32_t id = client_.new_request_id();
    put_u32(out_, static_cast<uint32_t>(payload.size() + 5));
    put_u8(out_, type);
    put_u32(out_, id);
    out_.append(payload);
    return id;
}

void SftpClient::Batch::flush() {
    if (out_.empty()) return;
    std::string out = std::move(out_);
    out_.clear();
    std::lock_guard lock(client_.send_mutex_);
    client_.channel_->send_all(out);
}

uint32_t SftpClient::Batch::open(const std::string& path, const std::string& mode,
                                 uint32_t create_mode) {
    static const std::map<std::string, uint32_t> flags_of{
        {"r", OPEN_READ},
        {"w", OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC},
        {"a", OPEN_WRITE | OPEN_CREAT | OPEN_APPEND},
        {"x", OPEN_WRITE | OPEN_CREAT | OPEN_EXCL},
        {"r+", OPEN_READ | OPEN_WRITE}};
    const auto it = flags_of.find(mode);
    if (it == flags_of.end()) throw std::invalid_argument("unknown open mode " + mode);
    std::string p = path_payload(path);
    put_u32(p, it->second);
    Attributes a;
    if (it->second & OPEN_CREAT) a.permissions = create_mode;
    put_attrs(p, a);
    return add(FXP_OPEN, p);
}

uint32_t SftpClient::Batch::close(const std::string& handle) {
    return add(FXP_CLOSE, path_payload(handle));
}

uint32_t SftpClient::Batch::read(const std::string& handle, uint64_t offset, uint32_t length) {
    std::string p = path_payload(handle);
    put_u64(p, offset);
    put_u32(p, length);
    return add(FXP_READ, p);
}

uint32_t SftpClient::Batch::write(const std::string& handle, uint64_t offset,
                                  std::string_view data) {
    std::string p;
    p.reserve(handle.size() + data.size() + 16);
    put_str(p, handle);
    put_u64(p, offset);
    put_str(p, data);
    return add(FXP_WRITE, p);
}

uint32_t SftpClient::Batch::stat(const std::string& path) {
    return add(FXP_STAT, path_payload(path));
}

uint32_t SftpClient::Batch::mkdir(const std::string& path, uint32_t mode) {
    std::string p = path_payload(path);
    Attributes a;
    a.permissions = mode;
    put_attrs(p, a);
    return add(FXP_MKDIR, p);
}

uint32_t SftpClient::Batch::remove(const std::string& path) {
    return add(FXP_REMOVE, path_payload(path));
}

std::string SftpClient::take_handle(uint32_t id) {
    return expect_handle(wait_reply(id));
}

void SftpClient::take_ok(uint32_t id) {
    expect_ok(wait_reply(id));
}

Attributes SftpClient::take_attrs(uint32_t id) {
    return expect_attrs(wait_reply(id));
}

std::optional<std::string> SftpClient::take_data(uint32_t id) {
    const Reply r = wait_reply(id);
    if (r.type == FXP_STATUS) {
        Reader rd{r.body};
        if (rd.u32() == FX_EOF) return std::nullopt;
        expect_ok(r);
    }
    if (r.type != FXP_DATA) throw SFTPError::malformed("unexpected SFTP reply");
    Reader rd{r.body};
    return rd.str();
}

bool SftpClient::reclaim(uint32_t id) {
    std::lock_guard lock(mu_);
    return abandoned_.erase(id) > 0 || replies_.count(id) > 0;
}

bool SftpClient::arrived(uint32_t id) const {
    std::lock_guard lock(mu_);
    return replies_.count(id) > 0;
}

}  // namespace tv::sftp
