#include "core/ssh/sftp_bulk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <utility>

#include "core/local_fd.h"
#include "core/ssh/sftp_wire.h"

namespace tv::sftp {

using namespace wire;

namespace {

// Reads a download keeps in flight at most; the client's receive window
// holds them all.
constexpr size_t READS_IN_FLIGHT = 32;
static_assert(READS_IN_FLIGHT * SftpClient::BLOCK <= SftpClient::RECEIVE_WINDOW);
// An upload's WRITE requests: each fills two SSH packets of 32 KiB, and
// enough are in flight that the server's channel window, not the wait for
// answers, bounds the speed over a link with latency.
constexpr size_t WRITE_FRAME = 64 * 1024;
constexpr size_t WRITES_IN_FLIGHT = 64;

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

// The loops, with the client's own framing and reply waits.
class BulkTransfer {
  public:
    static uint64_t download(File& source, int local_fd, const Progress& progress,
                             const std::string& local_name, uint64_t max_bytes);
    static uint64_t upload(int local_fd, File& target, const Progress& progress,
                           const std::string& local_name);
};

uint64_t BulkTransfer::download(File& source, int local_fd, const Progress& progress,
                                const std::string& local_name, uint64_t max_bytes) {
    SftpClient& client = source.client_;
    const uint64_t total = source.stat().size.value_or(0);
    // Reads in flight, oldest first; a short answer asks again for the rest.
    using Clock = std::chrono::steady_clock;
    struct Pending {
        uint32_t id;
        uint64_t offset;
        uint32_t length;
        Clock::time_point sent;
    };
    std::deque<Pending> pending;
    ReadWindow window(READS_IN_FLIGHT);
    uint64_t next_offset = 0;
    uint64_t done = 0;
    bool at_end = false;
    auto issue = [&](uint64_t offset, uint32_t length) {
        std::string p = payload_of(source.handle_);
        put_u64(p, offset);
        put_u32(p, length);
        pending.push_back({client.send_request(FXP_READ, p), offset, length, Clock::now()});
    };
    try {
        while (true) {
            // No reads past the size but one to see the end, so a small file
            // costs two reads rather than a whole window; a file that grew is
            // still read to its real end.
            while (!at_end && pending.size() < window.size() &&
                   (next_offset <= total || pending.empty())) {
                issue(next_offset, SftpClient::BLOCK);
                next_offset += SftpClient::BLOCK;
            }
            if (pending.empty()) break;
            const Pending q = pending.front();
            pending.pop_front();
            const SftpClient::Reply r = client.wait_reply(q.id);
            window.answered(Clock::now() - q.sent);
            if (r.type == FXP_STATUS) {
                Reader rd{r.body};
                if (rd.u32() != FX_EOF) client.expect_ok(r);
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
            if (::pwrite(local_fd, data.data(), data.size(), static_cast<off_t>(q.offset)) !=
                static_cast<ssize_t>(data.size())) {
                throw_local("cannot write", local_name);
            }
            done += data.size();
            if (done > max_bytes) {
                throw LimitExceeded(
                    "more than " + std::to_string(max_bytes) + " bytes from " + local_name,
                    max_bytes);
            }
            if (data.size() < q.length) issue(q.offset + data.size(), q.length - data.size());
            if (progress && !progress(done, total)) throw Cancelled();
        }
    } catch (...) {
        for (const auto& q : pending)
            client.discard_reply(q.id);
        throw;
    }
    return done;
}

uint64_t BulkTransfer::upload(int local_fd, File& target, const Progress& progress,
                              const std::string& local_name) {
    SftpClient& client = target.client_;
    struct stat st {};
    ::fstat(local_fd, &st);
    const uint64_t total = static_cast<uint64_t>(st.st_size);
    // Each WRITE is framed in one buffer that the file is read straight into,
    // and sized so that it fills whole SSH packets: no block is copied on our
    // side and none leaves a small packet of its own for the server to handle.
    std::string frame(9, '\0');
    frame[4] = static_cast<char>(FXP_WRITE);
    put_str(frame, target.handle_);
    const size_t offset_at = frame.size();
    const size_t header = offset_at + 8 + 4;
    const size_t block = header < WRITE_FRAME / 2 ? WRITE_FRAME - header : SftpClient::BLOCK;
    std::deque<std::pair<uint32_t, size_t>> pending;  // id, bytes
    uint64_t offset = 0;
    uint64_t done = 0;
    bool eof = false;
    try {
        while (true) {
            while (!eof && pending.size() < WRITES_IN_FLIGHT) {
                frame.resize(header + block);
                const ssize_t n = read_full(local_fd, frame.data() + header, block);
                if (n < 0) throw_local("cannot read", local_name);
                if (n == 0) {
                    eof = true;
                    break;
                }
                frame.resize(header + static_cast<size_t>(n));
                std::string fields;
                put_u64(fields, offset);
                put_u32(fields, static_cast<uint32_t>(n));
                frame.replace(offset_at, fields.size(), fields);
                pending.emplace_back(client.send_framed(frame), static_cast<size_t>(n));
                offset += static_cast<uint64_t>(n);
            }
            if (pending.empty()) break;
            // Only a full window of requests, or the end, waits for an answer.
            const auto q = pending.front();
            pending.pop_front();
            client.expect_ok(client.wait_reply(q.first));
            done += q.second;
            if (progress && !progress(done, total)) throw Cancelled();
        }
    } catch (...) {
        for (const auto& q : pending)
            client.discard_reply(q.first);
        throw;
    }
    return done;
}

uint64_t get_file(SftpClient& client, const std::string& remote, const std::string& local,
                  const Progress& progress) {
    auto file = client.open(remote, "r");
    LocalFd out(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() < 0) throw_local("cannot write", local);
    const uint64_t done = download(*file, out.get(), progress, local);
    if (::close(out.release()) != 0) throw_local("cannot write", local);
    file->close();
    return done;
}

uint64_t put_file(SftpClient& client, const std::string& local, const std::string& remote,
                  const Progress& progress) {
    LocalFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_local("cannot read", local);
    auto file = client.open(remote, "w");
    const uint64_t done = upload(in.get(), *file, progress, local);
    file->close();
    return done;
}

uint64_t download(File& source, int local_fd, const Progress& progress,
                  const std::string& local_name, uint64_t max_bytes) {
    return BulkTransfer::download(source, local_fd, progress, local_name, max_bytes);
}

uint64_t upload(int local_fd, File& target, const Progress& progress,
                const std::string& local_name) {
    return BulkTransfer::upload(local_fd, target, progress, local_name);
}

}  // namespace tv::sftp
