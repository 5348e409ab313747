#pragma once

// Forwards a port on 127.0.0.1, chosen by the system, to a host and port as the
// server sees them, over direct-tcpip channels of a session.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/ssh/ssh_client.h"

namespace tv {

class SSHSession;

class LocalTunnel {
  public:
    // Binds and listens at once; throws ssh::SocketError when it cannot.
    LocalTunnel(const SSHSession& session, std::string remote_host, int remote_port);
    ~LocalTunnel();
    LocalTunnel(const LocalTunnel&) = delete;
    LocalTunnel& operator=(const LocalTunnel&) = delete;

    int local_port() const { return local_port_; }
    std::string last_error() const;

    // Starts the serving thread once; later calls do nothing.
    void start();
    // Ends the serving loop and every forwarded connection, joins their
    // threads and closes the listener; returns within about a second even
    // when a destination never reads or the link is dead.
    void stop();

  private:
    // fd and channel are guarded by mutex_: stop() ends both from its thread.
    struct Forward {
        int fd = -1;
        ssh::Channel* channel = nullptr;  // owned by the forward's thread
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void serve();
    void handle(Forward& forward, std::string peer_host, int peer_port);
    void set_error(const std::string& text);
    void reap_finished();

    std::optional<ssh::Transport> transport_;
    std::string remote_host_;
    int remote_port_;
    int listen_fd_ = -1;
    int local_port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread server_;
    bool started_ = false;

    mutable std::mutex mutex_;
    std::string last_error_;
    std::list<Forward> forwards_;
};

}  // namespace tv
