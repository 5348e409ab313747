/*
 * Turns file operations into SFTP version 3 requests on one SSH channel and matches the answers to
 * them by request id. A call builds a payload, gets an id, sends the frame under `send_mutex_` and
 * then waits; whichever waiting thread finds no active reader reads the channel and files replies
 * in `replies_` under `mu_`. The first fatal error is kept in `broken_` and ends later sends and
 * waits. The single calls, the File methods and the Batch at the end share this path, and differ
 * in how many requests they send before the first wait.
 */
#include "core/ssh/sftp_client.h"

#include <algorithm>
#include <deque>

#include "core/ssh/sftp_wire.h"

namespace tv::sftp {

using namespace wire;

namespace {

// Upper bound for the length field of a reply, 263168 bytes. It is checked before the packet is
// buffered, so a garbled length cannot make the reader collect gigabytes.
constexpr size_t MAX_PACKET = 256 * 1024 + 1024;

// One pointer per thread, so a scope cancels the waits of its own thread only. The flag must
// outlive the scope, because it is read through this pointer.
thread_local const std::atomic<bool>* current_cancel = nullptr;

// An OPEN's payload; the modes are SftpClient::open's.
std::string open_payload(const std::string& path, const std::string& mode, uint32_t create_mode) {
    // Only "w", "a" and "x" carry OPEN_CREAT; "r" and "r+" expect a file that exists.
    static const std::map<std::string, uint32_t> flags_of{
        {"r", OPEN_READ},
        {"w", OPEN_WRITE | OPEN_CREAT | OPEN_TRUNC},
        {"a", OPEN_WRITE | OPEN_CREAT | OPEN_APPEND},
        {"x", OPEN_WRITE | OPEN_CREAT | OPEN_EXCL},
        {"r+", OPEN_READ | OPEN_WRITE}};
    const auto it = flags_of.find(mode);
    // Thrown before anything is sent, and as invalid_argument, so handlers of SFTPError do not see
    // it.
    if (it == flags_of.end()) throw std::invalid_argument("unknown open mode " + mode);
    std::string p = payload_of(path);
    put_u32(p, it->second);
    Attributes a;
    // For modes that cannot create a file the attributes stay empty and `create_mode` is ignored.
    if (it->second & OPEN_CREAT) a.permissions = create_mode;
    put_attrs(p, a);
    return p;
}

}  // namespace

// Remembers the outer scope's flag so that the destructor can put it back; nested scopes must
// therefore end in reverse order, on the thread that made them.
CancelScope::CancelScope(const std::atomic<bool>* flag) : saved_(current_cancel) {
    current_cancel = flag;
}

CancelScope::~CancelScope() {
    current_cancel = saved_;
}

// A null flag counts as not cancelled, which is how an inner scope shields cleanup from an outer
// cancel.
bool CancelScope::requested() {
    return current_cancel && current_cancel->load();
}

// ---- Client -----------------------------------------------------------------

SftpClient::SftpClient(std::unique_ptr<ssh::Channel> channel,
                       std::optional<double> handshake_timeout, bool start_subsystem)
    : channel_(std::move(channel)) {
    // Set before the first exchange, so the subsystem request and the VERSION read are both
    // bounded by it.
    if (handshake_timeout) channel_->set_timeout(handshake_timeout);
    if (start_subsystem) channel_->request_subsystem("sftp");
    std::string init;
    put_u8(init, FXP_INIT);
    put_u32(init, 3);
    send_packet(init);
    // The VERSION reply carries no id: read it directly, before anyone else.
    read_one_packet(std::nullopt);
    std::lock_guard lock(mu_);
    // read_one_packet files the id-less VERSION under 0. `next_id_` starts at 1, so the first
    // requests do not meet that key.
    auto it = replies_.find(0);
    if (it == replies_.end() || it->second.type != FXP_VERSION) {
        throw SFTPError::malformed("the server did not answer with an SFTP version");
    }
    Reader r{it->second.body};
    if (r.u32() != 3) throw SFTPError(FX_OP_UNSUPPORTED, "the server speaks another SFTP version");
    // The rest of the body is name and value pairs up to its end; has_extension looks them up
    // later.
    while (r.pos < r.s.size()) {
        const std::string name = r.str();
        extensions_[name] = r.str();
    }
    replies_.erase(it);
    if (handshake_timeout) channel_->set_timeout(std::nullopt);
    // Set last, since the handshake does not go through wait_reply, the place that applies this
    // limit. 60.0 s becomes 60000 ms.
    request_timeout_ =
        std::chrono::milliseconds(static_cast<int64_t>(DEFAULT_REQUEST_TIMEOUT * 1000));
}

// Takes the lock because wait_reply reads the value under it; waits already running see the change
// at their next pass. 1.5 becomes 1500 ms, and parts below a millisecond are cut off.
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

// Can be called again: an earlier failure reason is kept, so later errors still name the first
// cause. The reason is set before the channel closes, so that woken threads report it and not the
// closed channel.
void SftpClient::close() {
    {
        std::lock_guard lock(mu_);
        if (broken_.empty()) broken_ = "SFTP client is closed";
        cv_.notify_all();
    }
    if (channel_) channel_->close();
}

// For packets without an id, which here is INIT; the others go through send_framed or a Batch. The
// length in front does not count its own 4 bytes.
void SftpClient::send_packet(const std::string& packet) {
    std::string framed;
    framed.reserve(packet.size() + 4);
    put_u32(framed, static_cast<uint32_t>(packet.size()));
    framed += packet;
    std::lock_guard lock(send_mutex_);
    channel_->send_all(framed);
}

// Refuses to hand out an id once the client is broken, so no request goes out whose answer nobody
// could read. The counter is atomic and needs no lock.
uint32_t SftpClient::new_request_id() {
    {
        std::lock_guard lock(mu_);
        if (!broken_.empty()) throw SFTPError(FX_CONNECTION_LOST, broken_);
    }
    return next_id_++;
}

// The first 9 bytes of `frame` are 4 of length, 1 of type and 4 of id, and the caller must have
// left room for them. A payload of 100 bytes gives a frame of 109 and a length field of 105. The
// new head is as long as the old one, so the payload stays where it is.
uint32_t SftpClient::send_framed(std::string& frame) {
    const uint32_t id = new_request_id();
    std::string head;
    put_u32(head, static_cast<uint32_t>(frame.size() - 4));
    put_u8(head, static_cast<uint8_t>(frame[4]));
    put_u32(head, id);
    frame.replace(0, head.size(), head);
    // Held for the whole packet, since bytes of two threads mixed on the channel would ruin the
    // framing. Ids may go out in another order than they were given, which is fine as replies are
    // matched by id.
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
    // Makes at least `n` unread bytes available from `inpos_` on, and does not touch the channel
    // when they are already there. It may move the data to the front, so positions must be taken
    // from `inpos_` again after each call.
    auto fill = [&](size_t n) {
        while (inbuf_.size() - inpos_ < n) {
            inbuf_.erase(0, inpos_);
            inpos_ = 0;
            if (!channel_->recv_bulk(inbuf_, RECEIVE_WINDOW, wait)) {
                throw SFTPError(FX_CONNECTION_LOST, "SFTP channel closed");
            }
        }
    };
    // `inpos_` moves only once the whole packet is in. A time-out between the length and the body
    // thus leaves the length in place, and the next reader parses it again.
    fill(4);
    Reader len{inbuf_, inpos_};
    const uint32_t size = len.u32();
    if (size == 0 || size > MAX_PACKET) throw SFTPError::malformed("malformed SFTP packet");
    fill(4 + static_cast<size_t>(size));
    Reply reply;
    reply.type = static_cast<uint8_t>(inbuf_[inpos_ + 4]);
    uint32_t id = 0;
    // Where the body starts, counted from the length field: after 4 + 1 bytes for VERSION, after 4
    // more of id for the rest. With a size of 20 and an id, the body is 4 + 20 - 9 = 15 bytes.
    size_t body_at = 5;
    if (reply.type != FXP_VERSION) {
        Reader r{inbuf_, inpos_ + 5};
        id = r.u32();
        body_at = 9;
    }
    reply.body = inbuf_.substr(inpos_ + body_at, 4 + size - body_at);
    inpos_ += 4 + size;
    std::lock_guard lock(mu_);
    // Any whole reply counts, also one for another thread or one nobody wants, because the
    // time-out measures the server's silence and not the age of a request.
    last_arrival_ = std::chrono::steady_clock::now();
    // An abandoned id is used up by its one answer, which is dropped here; otherwise the reply
    // waits in the map for its owner.
    if (abandoned_.erase(id) == 0) replies_[id] = std::move(reply);
}

// Called with `lk` held and returns with it held, but lets go while closing, so other threads can
// wake and see `broken_` meanwhile.
void SftpClient::give_up(std::unique_lock<std::mutex>& lk, const std::string& why) {
    if (broken_.empty()) broken_ = why;
    cv_.notify_all();
    lk.unlock();
    channel_->close();  // the server may be stuck: this client is done
    lk.lock();
}

// Each pass checks in a fixed order: the reply, the broken state, the cancel flag, the time-out,
// and only then reads or sleeps. An answer already in is therefore returned even after a cancel or
// a lost channel. Taking it removes it, so an id can be waited for only once.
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
            // The request is already with the server, so its late answer must be marked for
            // dropping; reclaim undoes this mark.
            abandoned_.insert(id);
            throw Cancelled();
        }
        // Counts from the later of this wait's start and the last reply. With a limit of 60 s, a
        // wait begun at 0 s that sees another thread's reply at 50 s fails only after 110 s.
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
        // Someone else is reading. The sleep is bounded by TICK because a cancel flag turning true
        // notifies nobody.
        if (reader_active_) {
            cv_.wait_for(lk, TICK);
            continue;
        }
        // Claimed under the lock, so there is one reader at a time and `inbuf_` needs no lock of
        // its own. The lock is released for the read, or threads could neither take replies nor
        // get ids while the channel is quiet.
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
        // A read failure ends the client for all threads, as the position in the stream can no
        // longer be relied on. The reader itself throws on its next pass, unless its reply is
        // there.
        if (!failure.empty() && broken_.empty()) broken_ = failure;
        // Wakes owners of a new reply, and also lets another waiter take over reading if this
        // thread is about to leave.
        cv_.notify_all();
    }
}

void SftpClient::discard_reply(uint32_t id) noexcept {
    // Replies of requests given up on must not pile up in the reply map.
    std::lock_guard lk(mu_);
    // If the answer is already in, it is erased; if not, the id is marked so that read_one_packet
    // drops it on arrival.
    if (replies_.erase(id) == 0) abandoned_.insert(id);
}

// Throws for every status but FX_OK, FX_EOF included, so callers for whom the end is normal must
// test for it first. An empty or absent text becomes, for code 4, "SFTP error 4".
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
    // Throws the server's error if this is a failure status. A status of FX_OK gets past it, but
    // brings no handle, hence the malformed error below.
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

std::vector<DirEntry> SftpClient::listdir_attr(const std::string& path, uint64_t max_entries) {
    const std::string handle = expect_handle(request(FXP_OPENDIR, payload_of(path)));
    std::vector<DirEntry> entries;
    std::exception_ptr failure;
    // Several READDIRs in flight on the one handle: a single-threaded server
    // answers them in order (then with EOF), so a large folder no longer
    // costs one round trip per hundred names.
    std::deque<uint32_t> pending;
    bool at_end = false;
    try {
        while (true) {
            // Tops the window up after each answer until the first EOF; from then on only the
            // requests already sent are drained.
            while (!at_end && pending.size() < READDIR_IN_FLIGHT)
                pending.push_back(send_request(FXP_READDIR, payload_of(handle)));
            if (pending.empty()) break;
            const Reply r = wait_reply(pending.front());
            pending.pop_front();
            if (r.type == FXP_STATUS) {
                Reader rd{r.body};
                if (rd.u32() == FX_EOF) {
                    at_end = true;
                    continue;
                }
                // FX_OK passes here but is no list of names, so the type check below rejects it.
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
        // Kept instead of thrown on, so that the handle is still closed on the server. The
        // unanswered ids are dropped first, as nobody will wait for them.
        failure = std::current_exception();
        for (const uint32_t id : pending)
            discard_reply(id);
    }
    try {
        expect_ok(request(FXP_CLOSE, payload_of(handle)));
    } catch (...) {
        // An error of the close counts only when the listing itself went well; otherwise it would
        // hide the first cause.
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
    return expect_attrs(request(FXP_STAT, payload_of(path)));
}

Attributes SftpClient::lstat(const std::string& path) {
    return expect_attrs(request(FXP_LSTAT, payload_of(path)));
}

// Result `i` belongs to path `i`. A server's refusal stays in its own slot, while a lost
// connection or a cancel fails the whole call.
std::vector<SftpClient::StatResult> SftpClient::stat_many(const std::vector<std::string>& paths) {
    std::vector<StatResult> out(paths.size());
    std::vector<uint32_t> ids;
    ids.reserve(paths.size());
    std::exception_ptr failure;
    for (const auto& path : paths) {
        try {
            ids.push_back(send_request(FXP_STAT, payload_of(path)));
        } catch (...) {
            failure = std::current_exception();
            break;
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        // After a failure the remaining ids are not waited for, only discarded, so their answers
        // do not stay in `replies_`.
        if (failure) {
            discard_reply(ids[i]);
            continue;
        }
        try {
            out[i].attrs = expect_attrs(wait_reply(ids[i]));
        } catch (const SFTPError& e) {
            // Covers RequestTimeout too, which carries this code; no further path could be
            // answered.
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
// The reply starts with a count of names; only the first is used, and a count of 0 is an error.
std::string first_name(const std::string& body) {
    Reader rd{body};
    if (rd.u32() < 1) throw SFTPError::malformed("empty SFTP name reply");
    return rd.str();
}
}  // namespace

std::string SftpClient::normalize(const std::string& path) {
    const Reply r = request(FXP_REALPATH, payload_of(path));
    if (r.type != FXP_NAME) {
        expect_ok(r);
        throw SFTPError::malformed("unexpected SFTP reply");
    }
    return first_name(r.body);
}

std::string SftpClient::readlink(const std::string& path) {
    const Reply r = request(FXP_READLINK, payload_of(path));
    if (r.type != FXP_NAME) {
        expect_ok(r);
        throw SFTPError::malformed("unexpected SFTP reply");
    }
    return first_name(r.body);
}

void SftpClient::mkdir(const std::string& path, uint32_t mode) {
    std::string p = payload_of(path);
    Attributes a;
    a.permissions = mode;
    put_attrs(p, a);
    expect_ok(request(FXP_MKDIR, p));
}

void SftpClient::rmdir(const std::string& path) {
    expect_ok(request(FXP_RMDIR, payload_of(path)));
}

void SftpClient::remove(const std::string& path) {
    expect_ok(request(FXP_REMOVE, payload_of(path)));
}

void SftpClient::rename(const std::string& from, const std::string& to) {
    std::string p = payload_of(from);
    put_str(p, to);
    expect_ok(request(FXP_RENAME, p));
}

void SftpClient::posix_rename(const std::string& from, const std::string& to) {
    // Checked against the list from the handshake, so an unsupported call costs no round trip.
    if (!has_extension("posix-rename@openssh.com")) {
        throw SFTPError(FX_OP_UNSUPPORTED, "the server has no posix-rename extension");
    }
    std::string p;
    put_str(p, "posix-rename@openssh.com");
    put_str(p, from);
    put_str(p, to);
    expect_ok(request(FXP_EXTENDED, p));
}

// chmod, chown and truncate each fill in just the fields they change and send them through here.
void SftpClient::setstat(const std::string& path, const Attributes& a) {
    std::string p = payload_of(path);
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
            // A refusal means "unknown" to the caller, but a dead connection must not pass for
            // one.
            if (e.code == FX_CONNECTION_LOST) throw;
        }
        return std::nullopt;
    }
    Reader rd{r.body};
    // Reading is what moves the position, so skipped fields must still be read in their order: the
    // block size is the 2nd value, the available blocks the 5th, the flags the 10th.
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
    const std::string handle =
        expect_handle(request(FXP_OPEN, open_payload(path, mode, create_mode)));
    // The File keeps a reference to this client, which must outlive it. Its constructor is
    // private, so std::make_unique cannot be used.
    return std::unique_ptr<File>(new File(*this, handle));
}

// ---- File ---------------------------------------------------------------------

File::~File() {
    // An exception leaving a destructor would end the program, so a failed close is silent here;
    // call close() first to learn of it.
    try {
        close();
    } catch (const std::exception&) {
    }
}

void File::close() {
    if (closed_) return;
    // Set before the request, so that a close that failed is not sent again by the destructor.
    closed_ = true;
    client_.expect_ok(client_.request(FXP_CLOSE, payload_of(handle_)));
}

// One block per round trip: 150000 bytes are asked for as 65536, 65536 and 18928. A short answer
// just leads to another request from where it stopped; EOF or empty data ends the loop, so the
// result may be shorter than `size`.
std::string File::read_at(uint64_t offset, size_t size) {
    std::string out;
    while (out.size() < size) {
        const auto want =
            static_cast<uint32_t>(std::min<size_t>(size - out.size(), SftpClient::BLOCK));
        std::string p = payload_of(handle_);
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

// `pos_` moves by what arrived, not by what was asked. It has no lock, so threads sharing a File
// should use read_at.
std::string File::read(size_t size) {
    std::string data = read_at(pos_, size);
    pos_ += data.size();
    return data;
}

// Sends all blocks before waiting for the first answer. Every answer is then collected even after
// an error, and the first error is thrown; other blocks may have been written by then.
void File::write_at(uint64_t offset, std::string_view data) {
    std::vector<uint32_t> ids;
    for (size_t off = 0; off < data.size(); off += SftpClient::BLOCK) {
        std::string p = payload_of(handle_);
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
    // Not reached when write_at throws, so the position stays at the start of the failed write.
    pos_ += data.size();
}

void File::seek(uint64_t offset) {
    pos_ = offset;
}

Attributes File::stat() {
    return client_.expect_attrs(client_.request(FXP_FSTAT, payload_of(handle_)));
}

}  // namespace tv::sftp

// ---- Requests sent now, answered later -----------------------------------------

namespace tv::sftp {

// The id is valid at once, but nothing is sent yet: waiting for it before flush() would wait for
// an answer that cannot come. The length counts type and id, so a payload of 20 gives 25.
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
    // Emptied before sending, so a failed send is not repeated by the next flush.
    std::string out = std::move(out_);
    out_.clear();
    std::lock_guard lock(client_.send_mutex_);
    client_.channel_->send_all(out);
}

uint32_t SftpClient::Batch::open(const std::string& path, const std::string& mode,
                                 uint32_t create_mode) {
    return add(FXP_OPEN, open_payload(path, mode, create_mode));
}

uint32_t SftpClient::Batch::close(const std::string& handle) {
    return add(FXP_CLOSE, payload_of(handle));
}

uint32_t SftpClient::Batch::read(const std::string& handle, uint64_t offset, uint32_t length) {
    std::string p = payload_of(handle);
    put_u64(p, offset);
    put_u32(p, length);
    return add(FXP_READ, p);
}

uint32_t SftpClient::Batch::write(const std::string& handle, uint64_t offset,
                                  std::string_view data) {
    std::string p;
    // 16 is two string lengths of 4 bytes each and the 8-byte offset, so the data is appended
    // without growing the buffer.
    p.reserve(handle.size() + data.size() + 16);
    put_str(p, handle);
    put_u64(p, offset);
    put_str(p, data);
    return add(FXP_WRITE, p);
}

uint32_t SftpClient::Batch::stat(const std::string& path) {
    return add(FXP_STAT, payload_of(path));
}

uint32_t SftpClient::Batch::mkdir(const std::string& path, uint32_t mode) {
    std::string p = payload_of(path);
    Attributes a;
    a.permissions = mode;
    put_attrs(p, a);
    return add(FXP_MKDIR, p);
}

uint32_t SftpClient::Batch::remove(const std::string& path) {
    return add(FXP_REMOVE, payload_of(path));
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

// End of file is told apart from a failure, which throws. The data may be shorter than the length
// asked for.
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
    // Without its mark the answer will be stored on arrival like any other. If neither set nor map
    // knows the id, the answer was already dropped.
    return abandoned_.erase(id) > 0 || replies_.count(id) > 0;
}

// Only looks in the map and reads nothing from the channel, so polling it makes no progress unless
// some thread is waiting for a reply.
bool SftpClient::arrived(uint32_t id) const {
    std::lock_guard lock(mu_);
    return replies_.count(id) > 0;
}

}  // namespace tv::sftp
