// Transfer plans and workers against the loopback sshd, a hostile server and
// real local failures.

#include "core/files/transfer_workers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/files/local_paths.h"
#include "core/ssh/ssh_session.h"
#include "files_fixture.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace tv::files;

QStringList describe(const TransferPlan& plan) {
    QStringList out;
    for (const auto& i : plan.items)
        out << QString(i.is_dir ? "dir " : "file ") +
                   (i.direction == Direction::upload ? i.remote_path : i.local_path);
    return out;
}

void sh(const QString& script) {
    ASSERT_EQ(std::system(script.toUtf8().constData()), 0) << script.toStdString();
}

struct Outcome {
    QString how;  // ok, failed, cancelled
    int count = -1;
    QString message;
};

// The worker's thread writes the outcome. The lock hands it over in a way
// ThreadSanitizer sees, which it cannot through QThread::wait (Qt is not
// instrumented).
Outcome run_worker(TransferWorker& worker) {
    Outcome o;
    std::mutex mu;
    QObject::connect(&worker, &TransferWorker::finished_ok, [&](int n) {
        std::lock_guard l(mu);
        o.how = "ok", o.count = n;
    });
    QObject::connect(&worker, &TransferWorker::failed, [&](const QString& m) {
        std::lock_guard l(mu);
        o.how = "failed", o.message = m;
    });
    QObject::connect(&worker, &TransferWorker::cancelled, [&] {
        std::lock_guard l(mu);
        o.how = "cancelled";
    });
    worker.start();
    EXPECT_TRUE(worker.wait(60000));
    std::lock_guard l(mu);
    return o;
}

// Local writes beyond `bytes` fail (EFBIG) until the guard ends.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit l = saved_;
        l.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(Plans, ExampleTreeOrderLoopsAndSpecialFiles) {
    ServerTree t;
    QTemporaryDir local;
    const QString site = local.path() + "/site";
    sh("mkdir -p '" + site + "/A' && touch '" + site + "/b.txt' '" + site + "/a.txt' '" + site +
       "/A/x' && ln -s .. '" + site + "/A/up' && mkfifo '" + site + "/A/pipe' && ln -s gone '" +
       site + "/broken'");
    const auto up = plan_upload(*t.session, {site}, "/srv");
    EXPECT_EQ(describe(up).join("|"),
              "dir /srv/site|dir /srv/site/A|file /srv/site/A/x|file /srv/site/a.txt|file "
              "/srv/site/b.txt");
    EXPECT_TRUE(up.conflicts.isEmpty());
    EXPECT_EQ(up.file_count(), 3);

    // The server side: a link loop, a FIFO and a 5 GiB sparse file.
    t.root_sh(
        "mkdir -p tree/sub && ln -s .. tree/sub/up && mkfifo tree/pipe && truncate -s 5G "
        "tree/big && touch tree/sub/s");
    const QString dest = local.path() + "/down";
    QDir().mkpath(dest + "/tree");
    write_file(dest + "/tree/big", "x");
    const auto down = plan_download(*t.session, {QString::fromStdString(t.path("tree"))}, dest);
    EXPECT_EQ(describe(down).join("|"), "dir " + dest + "/tree|file " + dest + "/tree/big|dir " +
                                            dest + "/tree/sub|file " + dest + "/tree/sub/s");
    EXPECT_EQ(down.total_bytes, 5ull << 30);
    EXPECT_EQ(down.conflicts, QStringList{dest + "/tree/big"});
}

TEST(Transfers, UploadKeepsModeAndOwnerAndAFullDiskLeavesTheOriginal) {
    ServerTree t;
    QTemporaryDir local;
    write_file(local.path() + "/kept", QByteArray(200 * 1024, 'n'));
    t.root_sh("printf old > kept && chmod 2640 kept");
    const QByteArray original = read_file(QString::fromStdString(t.path("kept")));

    // A server that cannot write past 64 KiB, with posix-rename: the
    // temporary file fails, the original stays.
    auto plan = plan_upload(*t.session, {local.path() + "/kept"}, QString::fromStdString(t.dir));
    ASSERT_EQ(plan.conflicts.size(), 1);
    {
        auto session = ServerTree().session;  // a second connection for the faulty server
        session->_install_sftp(exec_sftp(*session, fault_server_command()));
        TransferWorker w(session, plan);
        EXPECT_EQ(run_worker(w).how, "failed");
        // A new name is written directly, and a failed write takes it away.
        write_file(local.path() + "/new", QByteArray(200 * 1024, 'w'));
        TransferWorker fresh(
            session, plan_upload(*session, {local.path() + "/new"}, QString::fromStdString(t.dir)));
        EXPECT_EQ(run_worker(fresh).how, "failed");
    }
    EXPECT_EQ(read_file(QString::fromStdString(t.path("kept"))), original);
    EXPECT_EQ(scan(QString::fromStdString(t.dir)), "/kept");

    TransferWorker w(t.session, plan);
    const Outcome o = run_worker(w);
    EXPECT_EQ(o.how, "ok") << o.message.toStdString();
    EXPECT_EQ(read_file(QString::fromStdString(t.path("kept"))).size(), 200 * 1024);
    struct stat st {};
    ::stat(t.path("kept").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 02640u);
    EXPECT_EQ(scan(QString::fromStdString(t.dir)), "/kept");
}

TEST(Transfers, HostileNamesStayInsideTheChosenFolder) {
    ServerTree t;
    QTemporaryDir root;
    const QString chosen = root.path() + "/chosen";
    QDir().mkpath(chosen);
    const std::string before = scan(root.path());
    t.session->_install_sftp(exec_sftp(*t.session, hostile_server_command()));
    const auto plan = plan_download(*t.session, {"/d"}, chosen);
    TransferWorker w(t.session, plan);
    const Outcome o = run_worker(w);
    EXPECT_EQ(o.how, "ok") << o.message.toStdString();
    EXPECT_EQ(scan(root.path()), "/chosen\n/chosen/d\n/chosen/d/good.txt");
    EXPECT_EQ(read_file(chosen + "/d/good.txt"), "evil");
    EXPECT_NE(before, scan(root.path()));
    EXPECT_FALSE(lies_inside(chosen, chosen + "/../x"));
    EXPECT_FALSE(lies_inside(chosen, "/abs"));
    // What was left out is named.
    EXPECT_EQ(plan.skipped.size(), 6);
    EXPECT_TRUE(plan.skipped.contains("/d/../x"));
    EXPECT_TRUE(plan.skipped.contains("/d/back\\slash"));

    // A destination link leading outside: named too.
    const QString outside = root.path() + "/outside";
    QDir().mkpath(outside);
    QDir(chosen + "/d").removeRecursively();
    ASSERT_TRUE(QFile::link(outside, chosen + "/d"));
    const auto led_out = plan_download(*t.session, {"/d"}, chosen);
    EXPECT_EQ(led_out.file_count(), 0);
    EXPECT_EQ(led_out.skipped, QStringList{"/d"});
}

TEST(Transfers, DownloadFailingMidFileLeavesTheExistingFile) {
    ServerTree t;
    t.root_sh("head -c 300000 /dev/urandom > big");
    QTemporaryDir local;
    const QByteArray original("the good copy");
    write_file(local.path() + "/big", original);
    const auto plan =
        plan_download(*t.session, {QString::fromStdString(t.path("big"))}, local.path());
    Outcome o;
    {
        FileSizeLimit limit(64 * 1024);
        TransferWorker w(t.session, plan);
        o = run_worker(w);
    }
    EXPECT_EQ(o.how, "failed");
    EXPECT_EQ(read_file(local.path() + "/big"), original);
    EXPECT_EQ(scan(local.path()), "/big");

    TransferWorker again(t.session, plan);
    EXPECT_EQ(run_worker(again).how, "ok");
    EXPECT_EQ(read_file(local.path() + "/big"), read_file(QString::fromStdString(t.path("big"))));
}

// Many small files move several at once: every byte arrives both ways, the
// progress never runs backwards and ends at the plan's totals, and a folder
// of more names than one directory read holds is listed whole.
TEST(Transfers, ManySmallFilesBothWays) {
    ServerTree t;
    QTemporaryDir local;
    const QString src = local.path() + "/src";
    QDir().mkpath(src + "/deep/er");
    for (int i = 0; i < 1200; ++i)
        write_file(src + "/f" + QString::number(i), QByteArray::number(i).repeated(i % 7 + 1));
    write_file(src + "/deep/er/last", QByteArray(300 * 1024, 'z'));
    write_file(src + "/deep/empty", "");
    const auto up = plan_upload(*t.session, {src}, QString::fromStdString(t.dir));
    ASSERT_EQ(up.file_count(), 1202);
    EXPECT_TRUE(up.conflicts.isEmpty());
    for (const Direction way : {Direction::upload, Direction::download}) {
        SCOPED_TRACE(way == Direction::upload ? "upload" : "download");
        const QString into = local.path() + "/back";
        QDir().mkpath(into);
        const auto plan =
            way == Direction::upload
                ? up
                : plan_download(*t.session, {QString::fromStdString(t.path("src"))}, into);
        ASSERT_EQ(plan.file_count(), 1202);
        TransferWorker w(t.session, plan);
        std::mutex mu;
        qint64 last_done = 0;
        int last_index = 0;
        bool backwards = false;
        QObject::connect(
            &w, &TransferWorker::progress, &w,
            [&](qint64 done, qint64, const QString&, int index, int) {
                std::lock_guard l(mu);
                // Reports of several lanes may cross, but never by much.
                if (index < last_index - TransferWorker::FILES_IN_FLIGHT) backwards = true;
                last_done = std::max(last_done, done);
                last_index = std::max(last_index, index);
            },
            Qt::DirectConnection);
        const Outcome o = run_worker(w);
        ASSERT_EQ(o.how, "ok") << o.message.toStdString();
        EXPECT_EQ(o.count, 1202);
        EXPECT_FALSE(backwards);
        EXPECT_EQ(last_done, static_cast<qint64>(plan.total_bytes));
        EXPECT_EQ(last_index, 1202);
    }
    const QString there = QString::fromStdString(t.path("src"));
    EXPECT_EQ(scan(there), scan(src));
    EXPECT_EQ(scan(local.path() + "/back/src"), scan(src));
    for (const QString name : {"/f0", "/f1199", "/deep/er/last", "/deep/empty"}) {
        EXPECT_EQ(read_file(there + name), read_file(src + name)) << name.toStdString();
        EXPECT_EQ(read_file(local.path() + "/back/src" + name), read_file(src + name));
    }
    EXPECT_EQ(list_dir(*t.session, t.path("src")).size(), 1201u);  // 1,200 files and deep

    // A full disk in the middle of the batch: it fails and leaves no
    // temporary file, whatever else was in flight.
    write_file(src + "/f600", QByteArray(100 * 1024, 'b'));
    auto session = ServerTree().session;
    session->_install_sftp(exec_sftp(*session, fault_server_command()));
    const auto again = plan_upload(*session, {src}, QString::fromStdString(t.dir));
    EXPECT_EQ(again.conflicts.size(), 1202);  // every file is there now, deep ones too
    TransferWorker w(session, again);
    EXPECT_EQ(run_worker(w).how, "failed");
    EXPECT_EQ(scan(there), scan(src));
    EXPECT_NE(read_file(there + "/f600").size(), 100 * 1024);
}

// A cancel stops the file that is moving (its partial copy removed) and
// everything after it, the last file too.
TEST(Transfers, CancelStopsInsideTheFileAndLeavesNoPart) {
    ServerTree t;
    QTemporaryDir local;
    const QString big = local.path() + "/a-big";
    sh("head -c 48000000 /dev/zero > '" + big + "'");
    write_file(local.path() + "/b", "b");
    write_file(local.path() + "/c", "c");
    const QStringList three{big, local.path() + "/b", local.path() + "/c"};
    struct Case {
        QStringList paths;
        int cancel_at_index;
        const char* how;
        const char* left;
    };
    const Case cases[] = {
        {three, 0, "cancelled", ""},
        {{local.path() + "/b", local.path() + "/c", big}, 2, "cancelled", "/b\n/c"},
    };
    for (const auto& c : cases) {
        std::system(("rm -rf '" + t.dir + "'/*").c_str());
        const auto plan = plan_upload(*t.session, c.paths, QString::fromStdString(t.dir));
        TransferWorker w(t.session, plan);
        bool asked = false;
        QObject::connect(
            &w, &TransferWorker::progress, &w,
            [&](qint64, qint64, const QString& name, int index, int) {
                // Inside the big file: its own end has a higher index.
                if (name == "a-big" && index == c.cancel_at_index) {
                    asked = true;
                    w.cancel();
                }
            },
            Qt::DirectConnection);
        const Outcome o = run_worker(w);
        EXPECT_TRUE(asked);
        EXPECT_EQ(o.how, c.how);
        EXPECT_EQ(scan(QString::fromStdString(t.dir)), c.left);
    }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

using namespace tv::files;
using Clock = std::chrono::steady_clock;

// A server listing a file as 5 bytes and sending data for ever: Cancel ends
// it inside the file, and without Cancel the read stops at its bound with our
// own refusal; no partial file is left either way.
TEST(Transfers, EndlessFileIsCancelledInsideItAndBoundedWithout) {
    ServerTree t;
    QTemporaryDir local;
    t.session->_install_sftp(exec_sftp(*t.session, hostile_server_command("endless")));
    const auto plan = plan_download(*t.session, {"/endless"}, local.path());
    ASSERT_EQ(plan.file_count(), 1);
    ASSERT_EQ(plan.total_bytes, 5u);
    {
        TransferWorker w(t.session, plan);
        Clock::time_point asked{};
        QObject::connect(
            &w, &TransferWorker::progress, &w,
            [&](qint64 done, qint64, const QString&, int, int) {
                if (done > 4 * 1024 * 1024 && asked == Clock::time_point{}) {
                    asked = Clock::now();
                    w.cancel();
                }
            },
            Qt::DirectConnection);
        const Outcome o = run_worker(w);
        EXPECT_EQ(o.how, "cancelled") << o.message.toStdString();
        ASSERT_NE(asked, Clock::time_point{});
        EXPECT_LT(seconds_since(asked), 10.0);
    }
    EXPECT_EQ(scan(local.path()), "");

    TransferWorker w(t.session, plan);
    const Outcome o = run_worker(w);
    EXPECT_EQ(o.how, "failed");
    ASSERT_TRUE(w.refusal());
    EXPECT_EQ(w.refusal()->kind, FilesError::Kind::grew);
    EXPECT_EQ(w.refusal()->size, TransferWorker::read_bound(5));
    EXPECT_EQ(scan(local.path()), "");
}

struct PlanOutcome {
    QString how;  // ready, failed, cancelled
    std::optional<FilesError> refusal;
    TransferPlan plan;
    double seconds = 0;
};

// As run_worker: the lock hands the outcome over.
PlanOutcome run_plan(PlanWorker& worker, const std::function<void()>& meanwhile = {}) {
    PlanOutcome o;
    std::mutex mu;
    QObject::connect(&worker, &PlanWorker::ready, [&](const TransferPlan& p) {
        std::lock_guard l(mu);
        o.how = "ready";
        o.plan = p;
    });
    QObject::connect(&worker, &PlanWorker::failed, [&](const QString&) {
        std::lock_guard l(mu);
        o.how = "failed";
        o.refusal = worker.refusal();
    });
    QObject::connect(&worker, &PlanWorker::cancelled, [&] {
        std::lock_guard l(mu);
        o.how = "cancelled";
    });
    const auto start = Clock::now();
    worker.start();
    if (meanwhile) meanwhile();
    EXPECT_TRUE(worker.wait(60000));
    std::lock_guard l(mu);
    o.seconds = seconds_since(start);
    return o;
}

// Planning a download ends on every hostile server: endless depth, a READDIR
// that never ends or is never answered, each with our own reason; Cancel and
// a closed session end it too.
TEST(Plans, EveryWalkEndsWithAReason) {
    using K = FilesError::Kind;
    struct Case {
        const char* mode;
        const char* act;  // what the test does while the walk runs
        const char* how;
        std::optional<K> kind;
    };
    const Case cases[] = {
        {"deep", "", "failed", K::too_deep},
        {"wide", "", "failed", K::too_many},
        {"silent", "", "failed", K::timed_out},
        {"silent", "cancel", "cancelled", std::nullopt},
        {"wide", "cancel", "cancelled", std::nullopt},
        {"silent", "close", "failed", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.act);
        ServerTree t;
        QTemporaryDir local;
        auto client = exec_sftp(*t.session, hostile_server_command(c.mode));
        client->set_request_timeout(std::string(c.act).empty() ? 1.0 : 600.0);
        t.session->_install_sftp(std::move(client));
        PlanWorker w(t.session, Direction::download, {"/d"}, local.path());
        if (std::string(c.act).empty()) w.limits.max_entries = 50'000;
        Clock::time_point acted{};
        const PlanOutcome o = run_plan(w, [&] {
            if (std::string(c.act).empty()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            acted = Clock::now();
            if (std::string(c.act) == "cancel") w.cancel();
            if (std::string(c.act) == "close") t.session->close();
        });
        EXPECT_EQ(o.how, c.how);
        if (c.kind) {
            ASSERT_TRUE(o.refusal);
            EXPECT_EQ(o.refusal->kind, *c.kind);
        }
        if (acted != Clock::time_point{}) {
            EXPECT_LT(seconds_since(acted), 10.0);
        }
        EXPECT_LT(o.seconds, 60.0);
    }
}

// Link loops on a server whose REALPATH only tidies the text: each folder is
// planned once, however the links lead back.
TEST(Plans, LinkLoopsEndWhereRealpathOnlyTidies) {
    ServerTree t;
    t.root_sh(
        "mkdir -p top/inner && touch top/f top/inner/g && ln -s . top/self && ln -s .. "
        "top/inner/up && ln -s self top/again");
    QTemporaryDir local;
    t.session->_install_sftp(exec_sftp(*t.session, hostile_server_command("lexical")));
    PlanWorker w(t.session, Direction::download, {QString::fromStdString(t.path("top"))},
                 local.path());
    const PlanOutcome o = run_plan(w);
    ASSERT_EQ(o.how, "ready");
    const QString d = local.path();
    EXPECT_EQ(describe(o.plan).join("|"), "dir " + d + "/top|file " + d + "/top/f|dir " + d +
                                              "/top/inner|file " + d + "/top/inner/g");
}

}  // namespace
}  // namespace tv::test

// The pipeline of small files: what it must leave as the full path would.
namespace tv::test {
namespace {

using namespace tv::files;

// Every file below `copy` holds exactly the bytes of its namesake below
// `source` (none partial), no temporary file is left, and the names found.
struct Copied {
    int files = 0;
    QStringList wrong;
};

Copied compare(const QString& source, const QString& copy) {
    Copied c;
    QDirIterator it(copy, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString rel = path.mid(copy.size());
        ++c.files;
        if (it.fileName().startsWith(".tervana-") || read_file(source + rel) != read_file(path))
            c.wrong << rel;
    }
    return c;
}

// `count` files of a few KB each, every one its own bytes, in two folders;
// another `salt` gives other bytes under the same names.
void make_tree(const QString& root, int count, int salt = 0) {
    for (int i = 0; i < count; ++i) {
        const QString dir = root + (i % 2 ? "/odd" : "/even");
        QDir().mkpath(dir);
        write_file(dir + "/f" + QString::number(i),
                   QByteArray::number(i * 7919 + salt).repeated(200 + i % 300));
    }
}

// What changed between the plan and the transfer, on the side read from:
// the file goes the full way and ends as it ends there.
TEST(Pipeline, WhatChangedSinceThePlanEndsAsTheFullPathEndsIt) {
    using K = FilesError::Kind;
    struct Case {
        const char* change;  // run in the folder read from, on f1
        const char* how;
        std::optional<K> refusal;
    };
    const Case cases[] = {
        {"head -c 70000 /dev/urandom > f1", "ok", {}},    // grew: more than listed
        {"head -c 2000000 /dev/urandom > f1", "ok", {}},  // grew past a small file
        {"printf 10 > f1", "ok", {}},                     // shrank
        {"rm f1", "failed", {}},
        {"rm f1 && mkfifo f1", "failed", K::not_regular},
    };
    for (const Direction way : {Direction::upload, Direction::download}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(way == Direction::upload ? "upload " : "download ") +
                         c.change);
            ServerTree t;
            QTemporaryDir local;
            const QString mine = local.path() + "/tree";
            const QString theirs = QString::fromStdString(t.path("tree"));
            const QString from = way == Direction::upload ? mine : theirs;
            make_tree(from, 40);
            write_file(from + "/f1", "listed");
            t.root_sh("true");
            const auto plan = way == Direction::upload
                                  ? plan_upload(*t.session, {mine}, QString::fromStdString(t.dir))
                                  : plan_download(*t.session, {theirs}, local.path());
            ASSERT_EQ(plan.file_count(), 41);
            sh("cd '" + from + "' && " + c.change);
            t.root_sh("true");
            TransferWorker w(t.session, plan);
            const Outcome o = run_worker(w);
            EXPECT_EQ(o.how, c.how) << o.message.toStdString();
            if (c.refusal) {
                ASSERT_TRUE(w.refusal());
                EXPECT_EQ(w.refusal()->kind, *c.refusal);
            }
            const QString to = way == Direction::upload ? theirs : mine;
            const Copied copied = compare(from, to);
            EXPECT_EQ(copied.wrong, QStringList());
            if (o.how == "ok") {
                EXPECT_EQ(copied.files, 41);
            }
        }
    }
}

// A server may answer in any order; the full path's cases (a name that
// exists, a large file) run beside the pipeline.
TEST(Pipeline, AnswersInAnyOrderBothWays) {
    ServerTree t;
    QTemporaryDir local;
    const QString src = local.path() + "/tree";
    make_tree(src, 300);
    write_file(src + "/even/large", QByteArray(3 * 1024 * 1024, 'L'));
    const QString there = QString::fromStdString(t.path("tree"));
    make_tree(there + "-old", 10, 1);
    sh("mkdir -p '" + there + "' && cp -r '" + there + "-old/even' '" + there + "/'");
    t.root_sh("true");
    auto session = ServerTree().session;
    session->_install_sftp(exec_sftp(*session, hostile_server_command("shuffle")));

    const auto up = plan_upload(*session, {src}, QString::fromStdString(t.dir));
    EXPECT_EQ(up.conflicts.size(), 5);
    TransferWorker w(session, up);
    const Outcome o = run_worker(w);
    ASSERT_EQ(o.how, "ok") << o.message.toStdString();
    EXPECT_EQ(o.count, 301);
    EXPECT_EQ(compare(src, there).files, 301);
    EXPECT_EQ(compare(src, there).wrong, QStringList());

    const QString into = local.path() + "/back";
    make_tree(into + "/tree", 10, 1);
    TransferWorker back(session, plan_download(*session, {there}, into));
    const Outcome b = run_worker(back);
    ASSERT_EQ(b.how, "ok") << b.message.toStdString();
    EXPECT_EQ(compare(src, into + "/tree").files, 301);
    EXPECT_EQ(compare(src, into + "/tree").wrong, QStringList());
}

// The channel gone part-way, a cancel part-way, and new names whose writes
// fail: each is reported as it is, never as done, and no file is left
// partial on the side written to, what was there before included.
TEST(Pipeline, FailuresPartWayLeaveWholeFilesOnly) {
    struct Case {
        const char* name;
        const char* server;  // hostile_sftp.py's mode, or "" for the test sshd
        bool cancel;
        int large;  // files of 100 KB, which the fault server cannot write
        const char* how;
    };
    const Case cases[] = {
        {"cut", "cut 500", false, 0, "failed"},
        {"cancel", "", true, 0, "cancelled"},
        {"full", "fault", false, 3, "failed"},
    };
    for (const Direction way : {Direction::upload, Direction::download}) {
        for (const auto& c : cases) {
            if (c.large && way == Direction::download) continue;
            SCOPED_TRACE(std::string(way == Direction::upload ? "upload " : "download ") + c.name);
            ServerTree t;
            QTemporaryDir local;
            const QString mine = local.path() + "/tree";
            const QString theirs = QString::fromStdString(t.path("tree"));
            const QString from = way == Direction::upload ? mine : theirs;
            const QString to = way == Direction::upload ? theirs : mine;
            make_tree(from, 1500);
            for (int i = 0; i < c.large; ++i)
                write_file(from + "/odd/large" + QString::number(i), QByteArray(100 * 1024, 'x'));
            // Some names there already, with other bytes.
            make_tree(to + "-old", 40, 1);
            sh("mkdir -p '" + to + "' && cp -r '" + to + "-old/odd' '" + to + "/'");
            t.root_sh("true");
            const auto plan = way == Direction::upload
                                  ? plan_upload(*t.session, {mine}, QString::fromStdString(t.dir))
                                  : plan_download(*t.session, {theirs}, local.path());
            ASSERT_EQ(plan.file_count(), 1500 + c.large);
            auto session = t.session;
            if (std::string(c.server) == "fault") {
                session = ServerTree().session;
                session->_install_sftp(exec_sftp(*session, fault_server_command()));
            } else if (*c.server) {
                session = ServerTree().session;
                session->_install_sftp(exec_sftp(*session, hostile_server_command(c.server)));
            }
            TransferWorker w(session, plan);
            QObject::connect(
                &w, &TransferWorker::progress, &w,
                [&](qint64, qint64, const QString&, int index, int) {
                    if (c.cancel && index == 400) w.cancel();
                },
                Qt::DirectConnection);
            const Outcome o = run_worker(w);
            EXPECT_EQ(o.how, c.how) << o.message.toStdString();
            // Each file is the new one whole, or else the old one untouched
            // (the cut channel may leave a new name empty: nothing could
            // remove it).
            const Copied copied = compare(from, to);
            QStringList wrong;
            for (const QString& rel : copied.wrong) {
                const QByteArray now = read_file(to + rel);
                const bool old = read_file(to + "-old" + rel) == now && !now.isEmpty();
                const bool cut_empty = std::string(c.name) == "cut" && now.isEmpty();
                if (!old && !cut_empty) wrong << rel;
            }
            EXPECT_EQ(wrong, QStringList());
            EXPECT_LT(copied.files, 1500 + c.large);
            for (int i = 0; i < c.large; ++i)
                EXPECT_FALSE(QFileInfo::exists(to + "/odd/large" + QString::number(i)));
        }
    }
}

}  // namespace
}  // namespace tv::test
