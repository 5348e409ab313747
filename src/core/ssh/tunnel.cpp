/*
 * A serving thread accepts local connections and gives each its own thread, which opens a channel
 * to the destination and pumps bytes both ways until either side ends. The forwards sit in a list
 * under mutex_, through which stop() and the forward threads agree on who may touch a socket or
 * channel. Finished threads mark themselves done and the serving loop joins them; stop() joins the
 * rest. A stopped tunnel cannot be started again, because stopping_ is never cleared.
 */
#include "core/ssh/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ssh/ssh_session.h"

namespace tv {
namespace {

constexpr size_t BLOCK = 4096;

// send() may take only part of the data: of 4096 bytes it might accept 3000, and the next turn
// offers the remaining 1096. MSG_NOSIGNAL turns a closed peer into a false result instead of a
// SIGPIPE that would end the process.
bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

LocalTunnel::LocalTunnel(const SSHSession& session, std::string remote_host, int remote_port)
    : transport_(session.transport()),
      remote_host_(std::move(remote_host)),
      remote_port_(remote_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw ssh::SocketError(errno, std::strerror(errno));
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The order matters: bind() picks the port for sin_port 0, and getsockname() then writes it
    // back into addr.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first, since close() may overwrite errno. The destructor does not run when a
        // constructor throws, so the listener is closed here.
        const int err = errno;
        ::close(listen_fd_);
        throw ssh::SocketError(err, std::strerror(err));
    }
    local_port_ = ntohs(addr.sin_port);
}

LocalTunnel::~LocalTunnel() {
    stop();
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

std::string LocalTunnel::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

void LocalTunnel::set_error(const std::string& text) {
    std::lock_guard lock(mutex_);
    last_error_ = text;
}

void LocalTunnel::start() {
    if (started_ || stopping_) return;
    started_ = true;
    server_ = std::thread([this] { serve(); });
}

void LocalTunnel::stop() {
    // Set before the byte is written, so the serving loop finds it true when poll() wakes.
    stopping_ = true;
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    // Joined before the list is emptied: no forward can be added after that.
    if (server_.joinable()) server_.join();
    std::list<Forward> forwards;
    {
        std::lock_guard lock(mutex_);
        // Wake each forward: its socket and its channel end, so its pump ends
        // even while it waits for a window that a silent destination never opens.
        for (auto& f : forwards_) {
            if (f.fd >= 0) ::shutdown(f.fd, SHUT_RDWR);
            if (f.channel) f.channel->close();
        }
        // Splicing moves the list nodes without relocating them, so the references held by running
        // threads stay valid. The joins come after the lock is released, because each forward
        // needs it to finish.
        forwards.splice(forwards.end(), forwards_);
    }
    for (auto& f : forwards) {
        if (f.thread.joinable()) f.thread.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
}

void LocalTunnel::reap_finished() {
    std::list<Forward> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = forwards_.begin(); it != forwards_.end();) {
            auto next = std::next(it);
            // done is the thread's last step, so joining it below hardly waits.
            if (it->done) finished.splice(finished.end(), forwards_, it);
            it = next;
        }
    }
    for (auto& f : finished)
        f.thread.join();
}

void LocalTunnel::serve() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The half-second limit lets finished threads be joined even when no new connection
        // arrives.
        if (::poll(fds, 2, 500) < 0 && errno != EINTR) break;
        reap_finished();
        if (stopping_) break;
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        // Held until the thread is stored in its entry, so the entry is complete before the new
        // thread can take the lock.
        std::lock_guard lock(mutex_);
        Forward& f = forwards_.emplace_back();
        f.fd = fd;
        f.thread = std::thread([this, &f, h = std::string(host), p = ntohs(peer.sin_port)] {
            handle(f, h, p);
            f.done = true;
        });
    }
}

void LocalTunnel::handle(Forward& forward, std::string peer_host, int peer_port) {
    const int fd = forward.fd;
    // The descriptor is closed under the lock, so stop() never shuts down a
    // number that the system has given to someone else meanwhile.
    auto finish = [&] {
        std::lock_guard lock(mutex_);
        forward.channel = nullptr;
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        forward.fd = -1;
    };
    std::unique_ptr<ssh::Channel> channel;
    try {
        if (!transport_) throw ssh::SSHError("SSH session not active");
        // Straight to the transport: no command slot and no retry.
        channel = transport_->open_direct_tcpip(remote_host_, remote_port_, peer_host, peer_port,
                                                std::nullopt, &stopping_);
    } catch (const std::exception& e) {
        if (!stopping_) set_error(e.what());
    }
    if (!channel) {
        // Covers a channel that came back null without an exception; a message already recorded is
        // kept.
        if (!stopping_ && last_error().empty()) {
            set_error("SSH server refused the direct-tcpip channel");
        }
        finish();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        forward.channel = channel.get();
        if (stopping_) channel->close();  // stop() has been through the list already
    }
    try {
        char buf[BLOCK];
        while (!stopping_) {
            const auto [channel_ready, socket_ready] = channel->wait_readable(fd, 1.0);
            if (socket_ready) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                channel->send_all(std::string_view(buf, static_cast<size_t>(n)));
            }
            if (channel_ready) {
                const auto data = channel->try_recv(BLOCK);
                // An empty string ends the forward; no value only means there is nothing to pass
                // on this turn.
                if (data && data->empty()) break;
                if (data && !write_all(fd, *data)) break;
            }
        }
    } catch (const std::exception&) {
        // An error ends this connection only.
    }
    {
        // The pointer is cleared before the channel is destroyed, so stop() cannot close a channel
        // that is gone.
        std::lock_guard lock(mutex_);
        forward.channel = nullptr;
    }
    try {
        channel->close();
    } catch (const std::exception&) {
    }
    channel.reset();
    finish();
}

}  // namespace tv
