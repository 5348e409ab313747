#include <libssh/libssh.h>

#include <algorithm>

#include "core/ssh/link.h"
#include "core/ssh/ssh_client.h"

namespace tv::ssh {

using detail::Clock;
using detail::deadline_after;
using detail::Link;
using detail::READ_CHUNK;
using detail::to_ms;

// ---- Channel ------------------------------------------------------------------

namespace {
ssh_channel as_channel(void* p) {
    return static_cast<ssh_channel>(p);
}
}  // namespace

Channel::Channel(std::shared_ptr<Link> conn, void* channel)
    : conn_(std::move(conn)), ch_(channel) {}

Channel::~Channel() {
    std::lock_guard lock(conn_->mu);
    ssh_channel ch = as_channel(ch_);
    if (!conn_->closed && !closed_locally_) ssh_channel_close(ch);
    ssh_channel_free(ch);
    conn_->notify_locked();
}

void Channel::set_timeout(std::optional<double> seconds) {
    std::lock_guard lock(conn_->mu);
    timeout_ = to_ms(seconds);
}

namespace {
// Repeats a libssh request until it is no longer "again".
template <typename F>
void run_request(Link& conn, std::unique_lock<std::mutex>& lk,
                 std::optional<std::chrono::milliseconds> timeout, const char* what, F&& request) {
    const auto deadline = deadline_after(timeout);
    while (true) {
        conn.check_open();
        const int rc = conn.pumping(request);
        if (rc == SSH_OK) return;
        if (rc == SSH_ERROR) throw SSHError(conn.error_text());
        if (!conn.wait_io(lk, deadline)) throw TimeoutError(std::string("timed out: ") + what);
    }
}
}  // namespace

void Channel::exec(const std::string& command) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "exec request",
                [&] { return ssh_channel_request_exec(as_channel(ch_), command.c_str()); });
}

void Channel::request_pty(const std::string& term, int width, int height) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "pty request", [&] {
        return ssh_channel_request_pty_size(as_channel(ch_), term.c_str(), width, height);
    });
}

void Channel::resize_pty(int width, int height) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "pty resize",
                [&] { return ssh_channel_change_pty_size(as_channel(ch_), width, height); });
}

void Channel::invoke_shell() {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "shell request",
                [&] { return ssh_channel_request_shell(as_channel(ch_)); });
}

void Channel::request_subsystem(const std::string& name) {
    std::unique_lock lk(conn_->mu);
    run_request(*conn_, lk, timeout_, "subsystem request",
                [&] { return ssh_channel_request_subsystem(as_channel(ch_), name.c_str()); });
}

// One read without waiting, with the lock held: nothing when no data is there
// yet, an empty text at the end of the stream.
std::optional<std::string> Channel::read_once(size_t max, bool is_stderr) {
    conn_->check_open();
    ssh_channel ch = as_channel(ch_);
    if (!ssh_channel_is_open(ch)) return std::string();  // closed here or by the server
    std::string buf(std::max<size_t>(max, 1), '\0');
    const int n = conn_->pumping([&] {
        return ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(buf.size()),
                                            is_stderr ? 1 : 0);
    });
    if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    if (n == SSH_EOF) return std::string();
    if (n == SSH_ERROR) {
        conn_->check_open();
        if (!ssh_channel_is_open(ch)) return std::string();
        throw SSHError(conn_->error_text());
    }
    return std::nullopt;
}

std::string Channel::read_stream(size_t max, bool is_stderr) {
    std::unique_lock lk(conn_->mu);
    const auto deadline = deadline_after(timeout_);
    while (true) {
        if (auto data = read_once(max, is_stderr)) return *data;
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for data");
    }
}

bool Channel::recv_bulk(std::string& out, uint32_t window,
                        std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(wait ? wait : timeout_);
    while (true) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        if (!ssh_channel_is_open(ch)) return false;
        const int ready = conn_->pumping([&] { return ssh_channel_poll(ch, 0); });
        if (ready == SSH_EOF) return false;
        if (ready == SSH_ERROR) {
            conn_->check_open();
            if (!ssh_channel_is_open(ch)) return false;
            throw SSHError(conn_->error_text());
        }
        if (ready > 0) {
            // Reading with a large count makes libssh widen the window to it,
            // with a WINDOW_ADJUST for every read. Asking for only what is
            // there sends none, so the large count is asked for once a
            // quarter of the window was taken: one adjust per quarter, not
            // one per packet, for the server to handle.
            const bool widen = bulk_taken_ >= window / 4 || bulk_size_ != window;
            const uint32_t count = widen ? window : std::min<uint32_t>(window, ready);
            if (bulk_size_ != window) {
                bulk_ = std::make_unique_for_overwrite<char[]>(window);
                bulk_size_ = window;
            }
            // It may pump packets of other channels too: a shell waiting for
            // its output must be woken at once, not at its next poll.
            const int n = conn_->pumping(
                [&] { return ssh_channel_read_timeout(ch, bulk_.get(), count, 0, 0); });
            if (n < 0) throw SSHError(conn_->error_text());
            bulk_taken_ = widen ? static_cast<uint32_t>(n) : bulk_taken_ + static_cast<uint32_t>(n);
            out.append(bulk_.get(), static_cast<size_t>(n));
            if (n > 0) return true;
        }
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for data");
    }
}

std::string Channel::recv(size_t max) {
    return read_stream(max, false);
}

std::optional<std::string> Channel::try_recv(size_t max, bool is_stderr) {
    std::lock_guard lock(conn_->mu);
    return read_once(max, is_stderr);
}

std::pair<bool, bool> Channel::wait_readable(int fd, std::optional<double> timeout) {
    const auto deadline = deadline_after(to_ms(timeout));
    std::unique_lock lk(conn_->mu);
    while (true) {
        if (conn_->closed) return {true, false};
        ssh_channel ch = as_channel(ch_);
        if (!ssh_channel_is_open(ch)) return {true, false};
        const int out = conn_->pumping([&] { return ssh_channel_poll(ch, 0); });
        if (out != 0 || ssh_channel_poll(ch, 1) > 0) return {true, false};
        bool fd_ready = false;
        const bool in_time = conn_->wait_io(lk, deadline, fd, &fd_ready);
        if (fd_ready) return {false, true};
        if (!in_time) return {false, false};
    }
}

void Channel::send_all(std::string_view data) {
    std::unique_lock lk(conn_->mu);
    // A full window that never opens again is a stalled link: always bounded.
    const auto window_wait = timeout_.value_or(to_ms(DEFAULT_TIMEOUT).value());
    auto deadline = Clock::now() + window_wait;
    size_t off = 0;
    while (off < data.size()) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        if (closed_locally_ || !ssh_channel_is_open(ch)) throw SSHError("channel is closed");
        const auto chunk = static_cast<uint32_t>(std::min<size_t>(data.size() - off, 32768));
        const int n =
            conn_->pumping([&] { return ssh_channel_write(ch, data.data() + off, chunk); });
        if (n == SSH_ERROR) throw SSHError(conn_->error_text());
        if (n > 0) {
            off += static_cast<size_t>(n);
            deadline = Clock::now() + window_wait;
            continue;
        }
        // No window left: wait for the server to grant more.
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out sending data");
    }
    if (ssh_get_poll_flags(conn_->session) & SSH_WRITE_PENDING) {
        ssh_blocking_flush(conn_->session, 0);
        conn_->notify_locked();  // pollers start watching for room to write
    }
}

void Channel::shutdown_write() {
    std::unique_lock lk(conn_->mu);
    conn_->check_open();
    ssh_channel ch = as_channel(ch_);
    if (ssh_channel_is_open(ch) && ssh_channel_send_eof(ch) == SSH_ERROR) {
        throw SSHError(conn_->error_text());
    }
}

Channel::Output Channel::drain() {
    Output out;
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    bool done[2] = {false, false};
    while (!done[0] || !done[1]) {
        bool progress = false;
        for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
            if (done[is_stderr]) continue;
            const auto data = read_once(READ_CHUNK, is_stderr == 1);
            if (!data) continue;
            if (data->empty()) {
                done[is_stderr] = true;
            } else {
                (is_stderr ? out.err : out.out) += *data;
                progress = true;
            }
        }
        if (progress) {
            deadline = deadline_after(timeout_);
        } else if (!done[0] || !done[1]) {
            if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for output");
        }
    }
    return out;
}

int Channel::exit_status() {
    std::unique_lock lk(conn_->mu);
    auto deadline = deadline_after(timeout_);
    while (true) {
        conn_->check_open();
        ssh_channel ch = as_channel(ch_);
        const int status = conn_->pumping([&] { return ssh_channel_get_exit_status(ch); });
        if (status != -1) return status;
        // Without a status the channel's end is the answer: -1.
        if (!ssh_channel_is_open(ch)) return -1;
        if (!conn_->wait_io(lk, deadline)) throw TimeoutError("timed out waiting for exit status");
    }
}

void Channel::close() {
    std::lock_guard lock(conn_->mu);
    // Also after the server closed its side: the server keeps the channel, and
    // with it a session slot, until our close reaches it.
    if (!conn_->closed && !closed_locally_) ssh_channel_close(as_channel(ch_));
    closed_locally_ = true;
    conn_->notify_locked();
}

bool Channel::closed() const {
    std::lock_guard lock(conn_->mu);
    return conn_->closed || !ssh_channel_is_open(as_channel(ch_));
}

}  // namespace tv::ssh
