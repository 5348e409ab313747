#pragma once

// An SFTP (version 3) client on one channel, shared by many threads: each
// request carries its own id, one waiting thread at a time reads replies and
// hands each to the thread that asked. Whole files move through the bulk
// loops of sftp_bulk.h.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ssh/ssh_client.h"

namespace tv::sftp {

enum Status : uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_NO_CONNECTION = 6,
    FX_CONNECTION_LOST = 7,
    FX_OP_UNSUPPORTED = 8,
};

// A failed request; the text is the server's own.
class SFTPError : public std::runtime_error {
  public:
    SFTPError(uint32_t status, const std::string& text) : std::runtime_error(text), code(status) {}
    // A reply we could not read: our side's fault, whatever the server meant.
    static SFTPError malformed(const std::string& text) {
        SFTPError e(FX_BAD_MESSAGE, text);
        e.unreadable = true;
        return e;
    }
    uint32_t code;
    // Set for malformed(); a server's own FX_BAD_MESSAGE status (a name
    // too long, an invalid argument) leaves it false.
    bool unreadable = false;
};

struct Attributes {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    std::optional<uint32_t> permissions;  // with the file-type bits
    std::optional<uint32_t> atime;
    std::optional<uint32_t> mtime;
};

// Of the file system holding a path (statvfs@openssh.com).
struct FsSpace {
    uint64_t block_size = 0;        // f_frsize
    uint64_t available_blocks = 0;  // for unprivileged users
    bool read_only = false;
    uint64_t available() const { return block_size * available_blocks; }
};

struct DirEntry {
    std::string name;
    std::string longname;
    Attributes attrs;
};

class Cancelled : public std::runtime_error {
  public:
    Cancelled() : std::runtime_error("transfer cancelled") {}
};

// A request the server left unanswered past the client's time-out; the
// client is unusable afterwards (the server may be stuck on it).
class RequestTimeout : public SFTPError {
  public:
    explicit RequestTimeout(const std::string& text) : SFTPError(FX_CONNECTION_LOST, text) {}
};

// A bound of ours was reached: more than `limit` folder entries in one
// listing, or more than `limit` bytes read from one file.
class LimitExceeded : public std::runtime_error {
  public:
    LimitExceeded(const std::string& text, uint64_t n) : std::runtime_error(text), limit(n) {}
    uint64_t limit;
};

// While a scope lives, every wait of this thread for a reply ends with
// Cancelled soon after `*flag` turns true (within about TICK). Scopes nest;
// a null flag makes the waits of cleanup code uncancellable again.
class CancelScope {
  public:
    explicit CancelScope(const std::atomic<bool>* flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    static bool requested();

  private:
    const std::atomic<bool>* saved_;
};

class SftpClient;

class File {
  public:
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `size` bytes from the current position; empty at the end.
    std::string read(size_t size);
    std::string read_at(uint64_t offset, size_t size);
    void write(std::string_view data);
    void write_at(uint64_t offset, std::string_view data);
    void seek(uint64_t offset);
    uint64_t tell() const { return pos_; }
    Attributes stat();
    void close();

  private:
    friend class SftpClient;
    friend class BulkTransfer;
    File(SftpClient& client, std::string handle) : client_(client), handle_(std::move(handle)) {}
    SftpClient& client_;
    std::string handle_;
    uint64_t pos_ = 0;
    bool closed_ = false;
};

class SftpClient {
  public:
    static constexpr uint32_t BLOCK = 64 * 1024;
    static constexpr size_t READDIR_IN_FLIGHT = 8;
    // Room for every block in flight, so that the window never holds them back.
    static constexpr uint32_t RECEIVE_WINDOW = 4 * 1024 * 1024;
    // How often a waiting thread looks at its cancel flag and its time-out.
    static constexpr std::chrono::milliseconds TICK{200};
    // A request fails when the server sent nothing at all for this long
    // while it was pending.
    static constexpr double DEFAULT_REQUEST_TIMEOUT = 60.0;

    // Starts the "sftp" subsystem on the channel and negotiates version 3;
    // `handshake_timeout` bounds each wait of that start, and the channel has
    // no time-out afterwards.
    // `start_subsystem` false: the channel already runs an SFTP server (an
    // exec'd sftp-server, as tests start one).
    explicit SftpClient(std::unique_ptr<ssh::Channel> channel,
                        std::optional<double> handshake_timeout = std::nullopt,
                        bool start_subsystem = true);
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    bool has_extension(const std::string& name) const { return extensions_.count(name) > 0; }
    // Nothing: requests wait as long as the channel lives.
    void set_request_timeout(std::optional<double> seconds);
    // True once the channel is unusable (closed, lost, timed out).
    bool broken() const;

    // Links not followed; LimitExceeded past `max_entries` names.
    std::vector<DirEntry> listdir_attr(const std::string& path, uint64_t max_entries = UINT64_MAX);
    std::vector<std::string> listdir(const std::string& path);
    Attributes stat(const std::string& path);   // follows links
    Attributes lstat(const std::string& path);  // the link itself
    // One stat per path, all sent before the first answer is read, so many
    // paths cost about one round trip. Each result holds the attributes or
    // the server's status.
    struct StatResult {
        std::optional<Attributes> attrs;
        uint32_t code = FX_OK;
        std::string text;
    };
    std::vector<StatResult> stat_many(const std::vector<std::string>& paths);
    std::string normalize(const std::string& path);
    std::string readlink(const std::string& path);
    void mkdir(const std::string& path, uint32_t mode = 0777);
    void rmdir(const std::string& path);
    void remove(const std::string& path);
    // Plain rename: fails over an existing target.
    void rename(const std::string& from, const std::string& to);
    // Replaces the target (posix-rename@openssh.com).
    void posix_rename(const std::string& from, const std::string& to);
    void chmod(const std::string& path, uint32_t mode);
    void chown(const std::string& path, uint32_t uid, uint32_t gid);
    void truncate(const std::string& path, uint64_t size);
    // Nothing when the server does not offer or refuses statvfs@openssh.com.
    std::optional<FsSpace> statvfs(const std::string& path);

    // "r" reads; "w" creates or truncates; "a" appends; "x" creates, failing
    // when the file exists.
    std::unique_ptr<File> open(const std::string& path, const std::string& mode = "r",
                               uint32_t create_mode = 0666);

    void close();

    // ---- Requests sent now, answered later ---------------------------------
    // For one thread keeping many small requests in flight: a Batch frames
    // requests and sends them in one channel write; each take waits for the
    // answer to one id a Batch gave, and throws the server's failure status
    // as SFTPError.
    class Batch;
    std::string take_handle(uint32_t id);
    void take_ok(uint32_t id);
    Attributes take_attrs(uint32_t id);
    // The bytes read; nothing at the end of the file.
    std::optional<std::string> take_data(uint32_t id);
    // True when the answer is in, so that a take returns without waiting.
    bool arrived(uint32_t id) const;
    // An answer nobody will take.
    void forget(uint32_t id) noexcept { discard_reply(id); }
    // After a take ended by a cancel: keeps that answer for a later take
    // (cleanup); false when it came in meanwhile and was dropped.
    bool reclaim(uint32_t id);

  private:
    friend class File;
    // The bulk loops (sftp_bulk.cpp) frame their own reads and writes.
    friend class BulkTransfer;
    struct Reply {
        uint8_t type = 0;
        std::string body;  // after the id
    };

    // The next request's id; throws once the channel is broken.
    uint32_t new_request_id();
    uint32_t send_request(uint8_t type, const std::string& payload);
    // Sends a packet framed whole (length, type, room for the id, then the
    // payload), filling in its length and a new id.
    uint32_t send_framed(std::string& frame);
    Reply wait_reply(uint32_t id);
    Reply request(uint8_t type, const std::string& payload) {
        return wait_reply(send_request(type, payload));
    }
    void discard_reply(uint32_t id) noexcept;
    void setstat(const std::string& path, const Attributes& a);
    void give_up(std::unique_lock<std::mutex>& lk, const std::string& why);
    void expect_ok(const Reply& r);
    std::string expect_handle(const Reply& r);
    Attributes expect_attrs(const Reply& r);
    void read_one_packet(std::optional<std::chrono::milliseconds> wait);
    void send_packet(const std::string& packet);

    std::unique_ptr<ssh::Channel> channel_;
    std::map<std::string, std::string> extensions_;
    std::atomic<uint32_t> next_id_{1};
    std::mutex send_mutex_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, Reply> replies_;
    std::set<uint32_t> abandoned_;  // answers nobody waits for any more
    std::optional<std::chrono::milliseconds> request_timeout_;
    std::chrono::steady_clock::time_point last_arrival_;
    bool reader_active_ = false;
    std::string broken_;  // why the channel is unusable, once it is
    std::string inbuf_;   // touched only by the active reader
    size_t inpos_ = 0;    // where the next reply starts in inbuf_
};

// Requests framed one after another and sent together by flush(); what is
// not flushed is never sent.
class SftpClient::Batch {
  public:
    explicit Batch(SftpClient& client) : client_(client) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Each returns the request's id. Modes as for SftpClient::open.
    uint32_t open(const std::string& path, const std::string& mode, uint32_t create_mode = 0666);
    uint32_t close(const std::string& handle);
    uint32_t read(const std::string& handle, uint64_t offset, uint32_t length);
    uint32_t write(const std::string& handle, uint64_t offset, std::string_view data);
    uint32_t stat(const std::string& path);
    uint32_t mkdir(const std::string& path, uint32_t mode = 0777);
    uint32_t remove(const std::string& path);
    bool empty() const { return out_.empty(); }
    void flush();

  private:
    uint32_t add(uint8_t type, std::string_view payload);
    SftpClient& client_;
    std::string out_;
};

}  // namespace tv::sftp
