// Server folders and transfers at size, against the test sshd:
//   - a 10,000-entry folder listed;
//   - 1,000 links resolved through a proxy that adds round-trip latency;
//   - 10,000 files of 4 KB uploaded and downloaded (plan and transfer), and
//     OpenSSH's `sftp -r` of the same tree on the same server.
//
//   bench_transfer [--rounds N] [--ours] [DELAY_PROXY_PORT RTT_MS]
//   (after sourcing the test servers' env; --ours leaves sftp -r out, for profiling)

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/files/sftp_ops.h"
#include "core/files/transfer_workers.h"
#include "support/test_session.h"

using namespace tv;
using namespace tv::files;

namespace {

// Hands back a copy of the variable's value, or ends the process with status 2 when it is unset,
// so callers need no null check.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) {
        std::fprintf(stderr, "%s is not set: source the test servers' env first\n", name);
        std::exit(2);
    }
    return v;
}

// A nonzero status ends the whole process with 1, so each later step can count on the files and
// folders this one made.
void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

// Dividing nanoseconds keeps the fraction: 2,500,000 ns gives 2.5, where whole milliseconds would
// give 2.
double ms_since(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Sorts its own copy, so the caller's samples keep their round order. With an even count it takes
// the upper middle: {4, 1, 3, 2} gives 3. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// "median [min-max]".
std::string spread(const std::vector<double>& v, int decimals = 0) {
    // The two iterators point into `v` and are dereferenced below, so an empty vector must not get
    // here.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.*f [%.*f-%.*f]", decimals, median(v), decimals, *lo, decimals,
                  *hi);
    return out;
}

// The SHA-256 of every file below `root`, by relative name, as one text.
std::string hashes(const std::string& root) {
    // `find` lists in directory order, which may differ between copies of one tree; sorting makes
    // equal trees give equal text. The `cd` keeps the root out of the names, and NUL separators
    // carry names with spaces whole.
    const std::string cmd =
        "cd '" + root + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // A nonzero exit drops what was read, so part of a list is not compared as if it were the
        // whole.
        if (::pclose(p) != 0) out.clear();
    }
    return out;
}

// Runs a worker to its end on this thread's event loop; false when it failed.
bool run(TransferWorker& worker) {
    // Set only by `finished_ok`; a worker that ends any other way leaves it false. The slot holds
    // a reference to it, so it has to live until `wait` returns.
    bool ok = false;
    // Both signals are connected before `start`, so even a worker that ends at once is heard.
    QObject::connect(&worker, &TransferWorker::finished_ok, [&](int) { ok = true; });
    QObject::connect(&worker, &TransferWorker::failed,
                     [](const QString& m) { std::fprintf(stderr, "%s\n", qPrintable(m)); });
    worker.start();
    worker.wait();
    return ok;
}

// `sftp -b` with the test key; the milliseconds the whole run took.
double openssh(const std::string& batch, const std::string& cwd) {
    // The shell's `printf` turns each backslash-n in `batch` into a line end, which is why callers
    // write "\\n". `-F /dev/null` keeps the user's own ssh settings out of the timing, and `-b -`
    // reads the commands from the pipe. In batch mode sftp stops with an error when a transfer
    // fails, and `sh` then ends the benchmark.
    const std::string cmd = "cd '" + cwd + "' && printf '" + batch +
                            "' | sftp -q -F /dev/null -o StrictHostKeyChecking=no -o "
                            "UserKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i '" +
                            env("TV_SSH_KEYS") + "/id_ed25519' -P " + env("TV_SSH_PORT") +
                            " -b - " + env("TV_USER_NOPASSWD") + "@127.0.0.1 >/dev/null";
    QElapsedTimer t;
    t.start();
    sh(cmd);
    return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int rounds = 3;
    bool ours_only = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // At least one round always runs, so the medians have a sample: "--rounds 0" gives 1.
        // Without a number after it, the option falls through to the plain arguments.
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--ours") {
            ours_only = true;
        } else {
            args.push_back(a);
        }
    }
    const std::string user = env("TV_USER_NOPASSWD");
    const std::string home = env("TV_TEST_DIR") + "/home/" + user;
    // The process id keeps runs that share one server home apart.
    const std::string base = home + "/bench-" + std::to_string(::getpid());
    auto session = test::session_for("TV_USER_NOPASSWD");
    QTemporaryDir local;
    const QString src = local.path() + "/tree";

    // 10,000 entries in one folder.
    sh("mkdir -p '" + base + "/wide' && cd '" + base +
       "/wide' && seq -f 'entry-%05g' 1 10000 | xargs touch && chown -R " + user + ": '" + base +
       "'");
    std::vector<double> times;
    size_t listed = 0;
    // Seven listings, so the median is the fourth fastest and one slow run cannot move it far.
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        listed = list_dir(*session, base + "/wide").size();
        times.push_back(ms_since(t));
    }
    std::printf("list_dir of %zu entries: median %.1f ms (target 300 ms)\n", listed, median(times));

    // 1,000 links, each resolved, through added latency.
    if (args.size() >= 2) {
        // `-h` changes the owner of the links themselves instead of following each one to the
        // folder behind it.
        sh("mkdir -p '" + base + "/links' && cd '" + base +
           "/links' && for i in $(seq 1000); do ln -s ../wide l$i; done && chown -R -h " + user +
           ": '" + base + "'");
        // Only the port is used to connect; the round-trip time in `args[1]` is just printed, so
        // it has to match what the proxy was started with.
        auto slow = test::session_at(std::atoi(args[0].c_str()), "TV_USER_NOPASSWD");
        QElapsedTimer t;
        t.start();
        const auto entries = list_dir(*slow, base + "/links");
        // Counts the links whose entry says folder. Each one points to `wide`, so 1000 here shows
        // that all were resolved.
        const size_t dirs = static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_dir; }));
        std::printf("list_dir of 1000 links to a folder at %s ms RTT: %.0f ms (%zu folders)\n",
                    args[1].c_str(), ms_since(t), dirs);
    }

    // 10,000 files of 4 KB in 100 folders, each file its own bytes.
    QDir().mkpath(src);
    for (int d = 0; d < 100; ++d) {
        const QString dir = src + "/d" + QString::number(d);
        QDir().mkpath(dir);
        for (int f = 0; f < 100; ++f) {
            // The file's number in the first eight bytes makes each one unique, so two swapped
            // files would change the hashes. For d = 3 and f = 7 the block is filled with 'k' (10
            // letters after 'a') and starts with 00000307.
            QByteArray block(4096, static_cast<char>('a' + (d + f) % 26));
            block.replace(0, 8, QByteArray::number(d * 100 + f).rightJustified(8, '0'));
            QFile file(dir + "/f" + QString::number(f));
            if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size()) return 1;
        }
    }
    // Taken once, before any transfer, as the reference for every copy in every round.
    const std::string want = hashes(src.toStdString());
    const std::string lpath = local.path().toStdString();
    // A session that only asks for the folder measures the connecting and login, which is
    // subtracted from each `sftp -r` time because our session is already open.
    const double connect_ms = openssh("pwd\\n", lpath);

    // Rounds side by side, each into fresh folders, so every file is new.
    std::vector<double> up_ours, up_theirs, down_ours, down_theirs, up_ratio, down_ratio;
    double up_plan = 0, down_plan = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string r = std::to_string(round);
        const std::string ours = base + "/ours" + r;
        const std::string theirs = base + "/openssh" + r;
        // The folders are made by this process on the server's own disk, so they are handed to the
        // login user, who must be able to write there.
        sh("mkdir -p '" + ours + "' '" + theirs + "' && chown -R " + user + ": '" + base + "'");
        QElapsedTimer t;
        t.start();
        auto up = plan_upload(*session, {src}, QString::fromStdString(ours));
        // A reading along the way: the timer runs on, so the upload figure below holds both plan
        // and transfer.
        up_plan = ms_since(t);
        TransferWorker up_worker(session, up);
        if (!run(up_worker)) return 1;
        up_ours.push_back(ms_since(t));
        if (!ours_only)
            up_theirs.push_back(openssh("cd " + theirs + "\\nput -r tree\\n", lpath) - connect_ms);

        const QString into_ours = local.path() + "/down-ours" + QString::number(round);
        const QString into_theirs = local.path() + "/down-openssh" + QString::number(round);
        QDir().mkpath(into_ours);
        QDir().mkpath(into_theirs);
        // Restarted here so that the `sftp -r` upload and the making of folders stay out of the
        // download time.
        t.restart();
        auto down = plan_download(*session, {QString::fromStdString(ours + "/tree")}, into_ours);
        down_plan = ms_since(t);
        TransferWorker down_worker(session, down);
        if (!run(down_worker)) return 1;
        down_ours.push_back(ms_since(t));
        if (!ours_only) {
            down_theirs.push_back(
                openssh("get -r " + theirs + "/tree\\n", into_theirs.toStdString()) - connect_ms);
            // Paired within a round, so a slow spell of the machine tends to hit both sides. 900
            // ms against 600 ms gives 1.5, meaning ours was faster.
            up_ratio.push_back(up_theirs.back() / up_ours.back());
            down_ratio.push_back(down_theirs.back() / down_ours.back());
        }
        // Every copy holds exactly the source's bytes.
        for (const std::string& copy : {ours + "/tree", into_ours.toStdString() + "/tree"}) {
            // Hashing comes after both timings of the round, so its disk reads are not part of
            // them.
            if (hashes(copy) != want) {
                std::fprintf(stderr, "%s differs from the source\n", copy.c_str());
                return 1;
            }
        }
        if (!ours_only && (hashes(theirs + "/tree") != want ||
                           hashes(into_theirs.toStdString() + "/tree") != want)) {
            std::fprintf(stderr, "the sftp -r copies differ from the source\n");
            return 1;
        }
        // Clearing each round keeps the disk use from growing with the number of rounds.
        sh("rm -rf '" + ours + "' '" + theirs + "' '" + into_ours.toStdString() + "' '" +
           into_theirs.toStdString() + "'");
    }

    std::printf("10,000 x 4 KB, %d rounds, medians [min-max], every copy's hashes checked:\n",
                rounds);
    std::printf("  upload: ours %s ms (last plan %.0f ms)\n", spread(up_ours).c_str(), up_plan);
    std::printf("  download: ours %s ms (last plan %.0f ms)\n", spread(down_ours).c_str(),
                down_plan);
    // With `--ours` these vectors stay empty, and `spread` cannot take an empty one.
    if (!ours_only) {
        std::printf("  sftp -r, %.0f ms of connecting left out: upload %s ms, download %s ms\n",
                    connect_ms, spread(up_theirs).c_str(), spread(down_theirs).c_str());
        std::printf(
            "ratio sftp -r / ours per round (>= 1.0 is as fast or faster): upload %s, "
            "download %s\n",
            spread(up_ratio, 2).c_str(), spread(down_ratio, 2).c_str());
    }
    sh("rm -rf '" + base + "'");
    return 0;
}
