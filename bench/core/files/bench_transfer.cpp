// Server folders and transfers at size, against the test sshd:
//   - a 10,000-entry folder listed;
//   - 1,000 links resolved through a proxy that adds round-trip latency;
//   - 10,000 files of 4 KB uploaded and downloaded (plan and transfer), and
//     OpenSSH's `sftp -r` of the same tree on the same server.
//
//   bench_transfer [DELAY_PROXY_PORT RTT_MS]     (after sourcing the test servers' env)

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
#include "core/files/transfer.h"
#include "support/test_session.h"

using namespace tv;
using namespace tv::files;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) {
        std::fprintf(stderr, "%s is not set: source the test servers' env first\n", name);
        std::exit(2);
    }
    return v;
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

double ms_since(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs a worker to its end on this thread's event loop; false when it failed.
bool run(TransferWorker& worker) {
    bool ok = false;
    QObject::connect(&worker, &TransferWorker::finished_ok, [&](int) { ok = true; });
    QObject::connect(&worker, &TransferWorker::failed,
                     [](const QString& m) { std::fprintf(stderr, "%s\n", qPrintable(m)); });
    worker.start();
    worker.wait();
    return ok;
}

// `sftp -b` with the test key; the milliseconds the whole run took.
double openssh(const std::string& batch, const std::string& cwd) {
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
    const std::string user = env("TV_USER_NOPASSWD");
    const std::string home = env("TV_TEST_DIR") + "/home/" + user;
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
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        listed = list_dir(*session, base + "/wide").size();
        times.push_back(ms_since(t));
    }
    std::printf("list_dir of %zu entries: median %.1f ms (target 300 ms)\n", listed, median(times));

    // 1,000 links, each resolved, through added latency.
    if (argc >= 3) {
        sh("mkdir -p '" + base + "/links' && cd '" + base +
           "/links' && for i in $(seq 1000); do ln -s ../wide l$i; done && chown -R -h " + user +
           ": '" + base + "'");
        auto slow = test::session_at(std::atoi(argv[1]), "TV_USER_NOPASSWD");
        QElapsedTimer t;
        t.start();
        const auto entries = list_dir(*slow, base + "/links");
        const size_t dirs = static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_dir; }));
        std::printf("list_dir of 1000 links to a folder at %s ms RTT: %.0f ms (%zu folders)\n",
                    argv[2], ms_since(t), dirs);
    }

    // 10,000 files of 4 KB in 100 folders.
    QDir().mkpath(src);
    const QByteArray block(4096, 'q');
    for (int d = 0; d < 100; ++d) {
        const QString dir = src + "/d" + QString::number(d);
        QDir().mkpath(dir);
        for (int f = 0; f < 100; ++f) {
            QFile file(dir + "/f" + QString::number(f));
            if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size()) return 1;
        }
    }
    sh("mkdir -p '" + base + "/ours' '" + base + "/openssh' && chown -R " + user + ": '" + base +
       "'");
    const double connect_ms = openssh("pwd\\n", local.path().toStdString());

    QElapsedTimer t;
    t.start();
    auto up = plan_upload(*session, {src}, QString::fromStdString(base + "/ours"));
    const double up_plan = ms_since(t);
    TransferWorker up_worker(session, up);
    if (!run(up_worker)) return 1;
    const double ours_up = ms_since(t);
    const double their_up =
        openssh("cd " + base + "/openssh\\nput -r tree\\n", local.path().toStdString());

    const QString down_ours = local.path() + "/down-ours";
    const QString down_theirs = local.path() + "/down-openssh";
    QDir().mkpath(down_ours);
    QDir().mkpath(down_theirs);
    t.restart();
    auto down = plan_download(*session, {QString::fromStdString(base + "/ours/tree")}, down_ours);
    const double down_plan = ms_since(t);
    TransferWorker down_worker(session, down);
    if (!run(down_worker)) return 1;
    const double ours_down = ms_since(t);
    const double their_down =
        openssh("get -r " + base + "/openssh/tree\\n", down_theirs.toStdString());
    sh("diff -r '" + src.toStdString() + "' '" + base + "/ours/tree' && diff -r '" +
       src.toStdString() + "' '" + down_ours.toStdString() + "/tree' && diff -r '" +
       src.toStdString() + "' '" + down_theirs.toStdString() + "/tree'");

    std::printf(
        "10,000 x 4 KB upload: ours %.0f ms (plan %.0f), sftp -r %.0f ms "
        "(of it %.0f ms connecting)\n",
        ours_up, up_plan, their_up, connect_ms);
    std::printf("10,000 x 4 KB download: ours %.0f ms (plan %.0f), sftp -r %.0f ms\n", ours_down,
                down_plan, their_down);
    std::printf(
        "ratio sftp -r / ours (>= 1.0 is as fast or faster), connecting left out of "
        "sftp: upload %.2f, download %.2f\n",
        (their_up - connect_ms) / ours_up, (their_down - connect_ms) / ours_down);
    sh("rm -rf '" + base + "'");
    return 0;
}
