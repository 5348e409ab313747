// SSH layer figures against a loopback sshd: SFTP download and upload of one
// file (bytes checked), the median round trip of exec_command("true"), and the
// echo latency of a shell key while a download runs on the same session.
//
//   ssh_bench HOST PORT USER KEY REMOTE_FILE LOCAL_DIR [up|down|echo]
//
// With "up" or "down" only that transfer runs (for a profiler); with "echo"
// only the key echo, 200 presses over downloads one after the other.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/health/metrics_collector.h"
#include "core/ssh/sftp_bulk.h"
#include "core/ssh/ssh_session.h"

using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Key echo while a download runs on the same session, sorted; `repeat` starts
// a new download whenever one ends, so that every press meets one.
std::vector<double> echo_during_download(tv::SSHSession& session, const std::string& remote,
                                         const std::string& dir, int presses, bool repeat) {
    auto shell = session.open_shell("xterm", 80, 24);
    shell->set_timeout(10);
    std::string seen;
    shell->send_all("stty -echo; PS1=; echo ready\n");
    while (seen.find("ready") == std::string::npos)
        seen += shell->recv(4096);
    std::atomic<bool> stop{false};
    std::thread download([&] {
        do {
            tv::sftp::get_file(session.sftp(), remote, dir + "/ours-down2.bin");
        } while (repeat && !stop);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> echo;
    for (int i = 0; i < presses; ++i) {
        const std::string mark = "k" + std::to_string(i);
        const auto t0 = Clock::now();
        shell->send_all("echo " + mark + "\n");
        seen.clear();
        while (seen.find(mark + "\r\n") == std::string::npos)
            seen += shell->recv(4096);
        echo.push_back(secs(t0, Clock::now()) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    download.join();
    std::sort(echo.begin(), echo.end());
    return echo;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEY REMOTE_FILE LOCAL_DIR [up|down|echo]\n",
                     argv[0]);
        return 2;
    }
    tv::ConnectParams p;
    p.host = argv[1];
    p.port = std::atoi(argv[2]);
    p.username = argv[3];
    p.key_path = argv[4];
    const std::string remote = argv[5];
    const std::string dir = argv[6];
    const std::string only = argc == 8 ? argv[7] : "";
    tv::ssh::ConnectOptions o;
    o.host = p.host;
    o.port = p.port;
    o.username = p.username;
    o.key_path = p.key_path;
    o.missing_key_policy = [](const std::string&, const tv::ssh::PublicKey&) {};
    auto session = std::make_shared<tv::SSHSession>(tv::ssh::Client::connect(o), p);
    auto& sftp = session->sftp();

    const std::string down = dir + "/ours-down.bin";
    if (only == "echo") {
        const auto echo = echo_during_download(*session, remote, dir, 200, true);
        std::printf(
            "shell echo during downloads: median %.2f ms, p90 %.2f ms, p99 %.2f ms, "
            "max %.2f ms\n",
            echo[100], echo[180], echo[198], echo.back());
        return 0;
    }
    if (only == "up") {
        const auto t0 = Clock::now();
        const uint64_t bytes = tv::sftp::put_file(sftp, down, remote + ".ours-up");
        std::printf("ours upload: %.1f MB/s\n", bytes / 1048576.0 / secs(t0, Clock::now()));
        return 0;
    }
    auto t0 = Clock::now();
    const uint64_t bytes = tv::sftp::get_file(sftp, remote, down);
    auto t1 = Clock::now();
    const double down_mb = bytes / 1048576.0 / secs(t0, t1);
    std::printf("ours download: %.1f MB/s (%llu bytes)\n", down_mb,
                static_cast<unsigned long long>(bytes));
    if (only == "down") return 0;

    t0 = Clock::now();
    tv::sftp::put_file(sftp, down, remote + ".ours-up");
    t1 = Clock::now();
    std::printf("ours upload: %.1f MB/s\n", bytes / 1048576.0 / secs(t0, t1));

    std::vector<double> rtt;
    for (int i = 0; i < 100; ++i) {
        t0 = Clock::now();
        session->exec_command("true");
        rtt.push_back(secs(t0, Clock::now()) * 1000);
    }
    std::sort(rtt.begin(), rtt.end());
    std::printf("exec_command(\"true\") median round trip: %.2f ms\n", rtt[50]);

    // One metrics poll: one exec channel; the first waits 0.4 s for its second
    // CPU reading, the later ones ask only the sources chosen.
    tv::metrics::MetricsCollector collector;
    t0 = Clock::now();
    collector.collect(*session);
    const double first_poll = secs(t0, Clock::now()) * 1000;
    std::vector<double> polls;
    for (int i = 0; i < 9; ++i) {
        t0 = Clock::now();
        collector.collect(*session);
        polls.push_back(secs(t0, Clock::now()) * 1000);
    }
    std::sort(polls.begin(), polls.end());
    std::printf("metrics poll: first %.1f ms, later median %.1f ms\n", first_poll, polls[4]);

    const auto echo = echo_during_download(*session, remote, dir, 20, false);
    std::printf("shell echo during a download: median %.2f ms, max %.2f ms\n",
                echo[echo.size() / 2], echo.back());
    std::printf("SPEED down=%.1f\n", down_mb);
    return 0;
}
