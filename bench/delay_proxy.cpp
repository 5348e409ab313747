// A TCP proxy on 127.0.0.1 that delays every byte by half the given round-trip
// time in each direction: latency for benchmarks where no netem qdisc exists.
//
//   delay_proxy TARGET_PORT RTT_MS     prints its own port, then serves until killed

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

struct Chunk {
    // The moment the chunk may leave, fixed when it was read.
    Clock::time_point due;
    std::string data;  // empty: the far side closed
};

// Carries one direction: this thread reads and stamps chunks, and `sender` lets each go when it is
// due. With a single thread, every read would wait out the delay of the chunk before it, and the
// proxy would limit throughput as well as add latency.
void pump(int from, int to, std::chrono::milliseconds delay) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    std::thread sender([&] {
        while (true) {
            std::unique_lock lk(m);
            cv.wait(lk, [&] { return !queue.empty(); });
            Chunk c = std::move(queue.front());
            queue.pop_front();
            // Unlocked before sleeping, so the reader can queue more chunks meanwhile.
            lk.unlock();
            // An absolute time keeps the spacing: with a 25 ms delay, chunks read at 0 and 1 ms
            // leave at 25 and 26 ms, not 25 and 50.
            std::this_thread::sleep_until(c.due);
            // The end mark waits its turn behind the data, and only the writing side is shut, so
            // the other direction can still finish.
            if (c.data.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            size_t off = 0;
            // `send` may take only part of the chunk.
            while (off < c.data.size()) {
                const ssize_t n =
                    ::send(to, c.data.data() + off, c.data.size() - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        }
    });
    char buf[65536];
    while (true) {
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        std::lock_guard lk(m);
        queue.push_back(
            {Clock::now() + delay, n > 0 ? std::string(buf, static_cast<size_t>(n)) : ""});
        cv.notify_one();
        // The end mark is already queued, so `sender` comes to its end and the join returns.
        if (n <= 0) break;
    }
    sender.join();
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    // Without this, small writes could be held back to be merged, adding latency beyond the one
    // asked for.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET_PORT RTT_MS\n", argv[0]);
        return 2;
    }
    const int target = std::atoi(argv[1]);
    // Whole milliseconds: an RTT of 25 gives 12 each way.
    const auto one_way = std::chrono::milliseconds(std::atoi(argv[2]) / 2);
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the system picks a free one, read back after the bind.
    socklen_t len = sizeof a;
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0) {
        std::perror("listen");
        return 1;
    }
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    // A piped stdout is buffered, and a script waiting for the port would otherwise not see it.
    std::fflush(stdout);
    while (true) {
        const int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c, target, one_way] {
            const int s = connect_to(target);
            if (s < 0) {
                ::close(c);
                return;
            }
            // `up` borrows the sockets by reference, so it is joined before they are closed.
            std::thread up([&] { pump(c, s, one_way); });
            pump(s, c, one_way);
            up.join();
            ::close(s);
            ::close(c);
        }).detach();
    }
}
