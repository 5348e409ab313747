/*
 * Plays two kinds of bad peer on loopback, each served by its own background thread. The relay's
 * thread polls the listener, a wake pipe and both sockets of each connection, and copies bytes
 * across until it is held or stopped. The silent server's thread only accepts and keeps the
 * descriptors. Both destructors first make the thread leave its loop, then join it, and only then
 * close what it was using.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tv::test {
namespace {

// Binds to port 0, so the kernel chooses, and reports the choice through `port`. Throws when a
// socket cannot be set up.
int listen_loopback(int rcvbuf, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // Set before listen() because accepted sockets take their buffer size from the listener.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("listen");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves what is there from one socket to the other; false at the end.
bool pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    // send() may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = listen_loopback(0, port_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
    // Started last: run() uses the listener and the pipe at once.
    thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
    // The flag is set before the byte is written, so the woken loop sees it. Should the write
    // fail, the 100 ms poll time-out still brings the loop back to the flag.
    stopping_ = true;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpProxy::run() {
    std::vector<std::pair<int, int>> pairs;  // client side, server side
    while (!stopping_) {
        std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Read once per round, so that the poll list and the indexes used further down agree even
        // if hold() is called in between.
        const bool held = held_;
        if (!held) {
            for (const auto& [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), 100) < 0) continue;
        // Counted before accepting: a connection added in this round has no slot in `fds` and is
        // carried over untouched.
        const size_t polled = held ? 0 : pairs.size();
        if (fds[0].revents & POLLIN) {
            const int a = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (a >= 0) {
                const int b = connect_loopback(target_port_);
                if (b >= 0) {
                    pairs.emplace_back(a, b);
                } else {
                    ::close(a);
                }
            }
        }
        // While held, new connections are still accepted and paired, but nothing is read or
        // closed.
        if (held) continue;
        std::vector<std::pair<int, int>> alive;
        for (size_t i = 0; i < pairs.size(); ++i) {
            const auto [a, b] = pairs[i];
            if (i >= polled) {
                alive.emplace_back(a, b);
                continue;
            }
            bool ok = true;
            // Slots 0 and 1 are the listener and the pipe, so pair 1 has slots 4 and 5. Testing
            // for any event also catches a hang-up or error, which pass() reports as the end; both
            // sockets then close together.
            if (fds[2 + 2 * i].revents) ok = pass(a, b);
            if (ok && fds[3 + 2 * i].revents) ok = pass(b, a);
            if (ok) {
                alive.emplace_back(a, b);
            } else {
                ::close(a);
                ::close(b);
            }
        }
        pairs.swap(alive);
    }
    for (const auto& [a, b] : pairs) {
        ::close(a);
        ::close(b);
    }
}

SilentServer::SilentServer() {
    // The small buffer fills early, so a client's writes soon stall.
    listen_fd_ = listen_loopback(4096, port_);
    thread_ = std::thread([this] {
        while (true) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            std::lock_guard lock(mutex_);
            accepted_.push_back(c);
        }
    });
}

// On Linux shutdown() makes the blocked accept4() fail, which ends the thread; after the join
// nobody else touches `accepted_`, so it needs no lock.
SilentServer::~SilentServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    for (int fd : accepted_)
        ::close(fd);
}

int open_descriptors() {
    int count = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++count;
        }
        ::closedir(d);
        --count;  // the listing's own descriptor
    }
    return count;
}

}  // namespace tv::test
