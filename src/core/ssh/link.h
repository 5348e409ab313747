#pragma once

// The layer's own view of one SSH connection: the libssh session, its lock and
// the threads that wait on it. Private to core/ssh; public headers never
// include it.

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ssh/ssh_client.h"

namespace tv::ssh::detail {

using Clock = std::chrono::steady_clock;

// One self-pipe per thread that waits on a connection; a waiter polls the SSH
// socket together with its pipe, so anyone can interrupt its poll.
struct Waker {
    int r = -1;
    int w = -1;
    Waker() {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Waker() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake() const {
        const char c = 1;
        [[maybe_unused]] auto n = ::write(w, &c, 1);  // a full pipe is awake already
    }
    void drain() const {
        char buf[64];
        while (::read(r, buf, sizeof buf) > 0) {
        }
    }
};

inline Waker& my_waker() {
    thread_local Waker waker;
    return waker;
}

// The longest single poll: a safety net for the rare case where packets for a
// waiter were pumped without anyone noticing, and how soon a cancelled wait
// sees its flag.
inline constexpr auto MAX_POLL_SLICE = std::chrono::milliseconds(200);
inline constexpr size_t READ_CHUNK = 64 * 1024;

class Link {
  public:
    Link(ssh_session s, int socket_fd) : session(s), fd(socket_fd) {}
    ~Link() {
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    std::mutex mu;
    ssh_session session;
    int fd;
    bool closed = false;
    std::vector<const Waker*> waiters;

    void check_open() const {
        if (closed) throw SSHError("SSH session not active");
    }

    void notify_locked() {
        for (const Waker* w : waiters)
            w->wake();
    }

    bool socket_readable_now() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
    }

    // Runs one libssh call that may pump packets; when the socket had data,
    // other channels may have received some, so their waiters are woken.
    template <typename F>
    auto pumping(F&& op) {
        const bool had_data = socket_readable_now();
        auto result = op();
        if (had_data) notify_locked();
        return result;
    }

    // Waits, without the lock, for socket activity, a wake-up or `extra_fd`.
    // Returns false once the deadline has passed.
    bool wait_io(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, int extra_fd = -1,
                 bool* extra_ready = nullptr) {
        if (closed) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const Waker& me = my_waker();
        waiters.push_back(&me);
        short events = POLLIN;
        if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
        const auto slice = std::min<Clock::duration>(deadline - now, MAX_POLL_SLICE);
        const int ms =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
        pollfd fds[3] = {{fd, events, 0}, {me.r, POLLIN, 0}, {extra_fd, POLLIN, 0}};
        lk.unlock();
        ::poll(fds, extra_fd >= 0 ? 3 : 2, ms);
        me.drain();
        lk.lock();
        waiters.erase(std::find(waiters.begin(), waiters.end(), &me));
        if (extra_ready && extra_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            *extra_ready = true;
        }
        if (!closed && (fds[0].revents & POLLOUT)) ssh_blocking_flush(session, 0);
        return Clock::now() < deadline || (extra_ready && *extra_ready);
    }

    void close() {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        // Ends the TCP connection and wakes every poller; the descriptor itself
        // stays open until the last user is gone, so its number is not reused
        // under a thread that still polls it.
        ::shutdown(fd, SHUT_RDWR);
        notify_locked();
    }

    std::string error_text() const { return ssh_get_error(session); }
};

inline Clock::time_point deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    return timeout ? Clock::now() + *timeout : Clock::time_point::max();
}

inline std::optional<std::chrono::milliseconds> to_ms(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000.0 + 0.5));
}

struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The full description of a key libssh holds (host_key_table.cpp).
PublicKey describe(ssh_key key);

}  // namespace tv::ssh::detail
