#pragma once

// Loopback stand-ins for a bad network: a relay that can go silent like a
// link whose packets are lost, and a destination that accepts and never reads.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tv::test {

// Relays every connection to 127.0.0.1:target_port. After hold() no byte
// moves either way, while every socket stays open: the peers see nothing but
// silence, as over a dead link.
class TcpProxy {
  public:
    explicit TcpProxy(int target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    int port() const { return port_; }
    void hold() { held_ = true; }

  private:
    void run();

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> held_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Accepts connections on 127.0.0.1 with a small receive buffer and never
// reads from them.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<int> accepted_;
    std::thread thread_;
};

// Open descriptors of this process, from /proc/self/fd.
int open_descriptors();

}  // namespace tv::test
