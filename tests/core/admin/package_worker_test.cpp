// Package operations run for real through the loopback sshd against the local
// apt repository of the test servers: install, update, remove, the explained
// failures, and a stop that ends the operation on the server.

#include "core/admin/package_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <cstdio>
#include <memory>

#include "core/admin/packages_inventory.h"
#include "core/ssh/ssh_session.h"
#include "support/dpkg_host.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using packages::PackageOperationWorker;
using packages::Progress;
using packages::ServerProfile;

// What one run reported, in order.
struct Outcome {
    QStringList lines;
    std::vector<Progress> progress;
    QStringList failed;
    int finished = 0;
    std::vector<int> done;
    QStringList order;  // signal names as they came

    int endings() const { return int(failed.size()) + int(done.size()); }
};

class OpRun {
  public:
    explicit OpRun(std::unique_ptr<PackageOperationWorker> w) : worker(std::move(w)) {
        QObject::connect(worker.get(), &PackageOperationWorker::lines_ready, &context,
                         [this](const QStringList& l) {
                             out.lines << l;
                             out.order << "lines";
                         });
        QObject::connect(worker.get(), &PackageOperationWorker::progress_changed, &context,
                         [this](const Progress& p) {
                             out.progress.push_back(p);
                             out.order << "progress";
                         });
        QObject::connect(worker.get(), &PackageOperationWorker::failed, &context,
                         [this](const QString& e) {
                             out.failed << e;
                             out.order << "failed";
                         });
        QObject::connect(worker.get(), &PackageOperationWorker::finished_stream, &context, [this] {
            ++out.finished;
            out.order << "finished";
        });
        QObject::connect(worker.get(), &PackageOperationWorker::operation_done, &context,
                         [this](int s) {
                             out.done.push_back(s);
                             out.order << "done";
                         });
        worker->start();
    }

    // Until the thread ends and its queued signals are in.
    Outcome finish(int timeout_ms = 120000) {
        EXPECT_TRUE(spin_until([&] { return worker->isFinished(); }, timeout_ms));
        spin_until([] { return false; }, 100);
        return out;
    }

    std::unique_ptr<PackageOperationWorker> worker;
    QObject context;
    Outcome out;
};

std::unique_ptr<PackageOperationWorker> op(
    std::shared_ptr<SSHSession> s, const char* action, QStringList names,
    std::optional<ServerProfile> profile = std::nullopt,
    std::optional<packages::Options> options = std::nullopt) {
    return std::make_unique<PackageOperationWorker>(std::move(s), action, std::move(names),
                                                    std::move(profile), options);
}

// An fcntl write lock, the kind apt and dpkg take (flock(1) takes another
// kind, which apt does not see).
class DpkgLock {
  public:
    explicit DpkgLock(const char* path) : fd_(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLK, &fl) == 0;
    }
    ~DpkgLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    DpkgLock(const DpkgLock&) = delete;
    DpkgLock& operator=(const DpkgLock&) = delete;
    bool held() const { return held_; }

  private:
    int fd_;
    bool held_ = false;
};

bool lock_free(const char* path) {
    return DpkgLock(path).held();
}

// Processes whose command line matches, as NUL-separated words.
QStringList processes_matching(const std::function<bool(const QList<QByteArray>&)>& match) {
    QStringList found;
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        pid.toInt(&number);
        if (!number || pid.toInt() == getpid()) continue;
        QFile f("/proc/" + pid + "/cmdline");
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray raw = f.readAll();
        if (raw.isEmpty()) continue;
        const QList<QByteArray> words = raw.split('\0');
        if (match(words))
            found << pid + ": " + QString::fromUtf8(QByteArray(raw).replace('\0', ' '));
    }
    return found;
}

void expect_monotone(const std::vector<Progress>& progress) {
    int last = 0;
    for (const Progress& p : progress) {
        EXPECT_GE(p.percent, last) << "the bar moved back at " << p.phase.toStdString();
        last = p.percent;
    }
}

class PackageRuns : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED(geteuid() == 0, "the apt runs install on this machine: root only");
        dpkg_cleanup({"tv-a", "tv-b", "tv-slow"});
    }
    void TearDown() override {
        if (geteuid() == 0) dpkg_cleanup({"tv-a", "tv-b", "tv-slow"});
    }
};

TEST_F(PackageRuns, InstallUpdateRemove) {
    // NOPASSWD sudo: install the older version, with its dependency.
    auto nopw = session_for("TV_USER_NOPASSWD");
    OpRun install(op(nopw, "install", {"tv-a=1.0"}));
    const Outcome a = install.finish();
    ASSERT_EQ(a.done, std::vector<int>{0}) << a.lines.join('\n').toStdString();
    EXPECT_EQ(a.order.filter("done").size(), 1);
    EXPECT_EQ(a.order.back(), "done");
    EXPECT_EQ(a.order[a.order.size() - 2], "finished");
    EXPECT_TRUE(a.failed.isEmpty());
    EXPECT_EQ(installed_version("tv-a"), "1.0");
    EXPECT_EQ(installed_version("tv-b"), "1.0");
    EXPECT_FALSE(a.progress.empty());
    expect_monotone(a.progress);
    EXPECT_EQ(a.progress.back().phase, "install");
    EXPECT_GT(a.progress.back().percent, 45);
    EXPECT_TRUE(a.lines.filter("status:").isEmpty()) << "apt's status lines stay out of the log";
    EXPECT_TRUE(a.lines.filter("##TERVANA").isEmpty());
    EXPECT_FALSE(a.lines.filter("Setting up tv-a").isEmpty());

    // A password sudo, the login password given at sudo's prompt.
    auto sudo = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    OpRun update(op(sudo, "upgrade", {"tv-a"}));
    const Outcome u = update.finish();
    ASSERT_EQ(u.done, std::vector<int>{0}) << u.lines.join('\n').toStdString();
    EXPECT_EQ(installed_version("tv-a"), "1.1");
    expect_monotone(u.progress);
    EXPECT_TRUE(u.lines.filter("tervana-sudo").isEmpty()) << "sudo's prompt is not in the log";

    // Root by key, without sudo: the dry run shows what goes, then it goes.
    auto root = session_for("TV_USER_ROOT");
    const ServerProfile root_profile = packages::profile_for(*root, true);
    ASSERT_TRUE(root_profile.is_root);
    const auto plan = packages::plan_for(*root, root_profile, "remove", {"tv-b"});
    EXPECT_EQ(plan.removed, (QStringList{"tv-a", "tv-b"}));
    EXPECT_TRUE(plan.error.isEmpty()) << plan.error.toStdString();
    OpRun remove(op(root, "remove", {"tv-a"}, root_profile, packages::Options{false, true}));
    const Outcome r = remove.finish();
    ASSERT_EQ(r.done, std::vector<int>{0}) << r.lines.join('\n').toStdString();
    EXPECT_EQ(installed_version("tv-a"), "");
    EXPECT_EQ(installed_version("tv-b"), "") << "the dependency went with --auto-remove";
}

TEST_F(PackageRuns, FailuresAreExplained) {
    {  // A wrong sudo password: sudo refuses before the script runs.
        auto s = session_for("TV_USER_SUDO");
        s->set_sudo_password("certainly-wrong");
        OpRun run(op(s, "install", {"tv-b"}));
        const Outcome o = run.finish();
        ASSERT_EQ(o.done, std::vector<int>{-1}) << o.lines.join('\n').toStdString();
        EXPECT_EQ(packages::explain(o.lines.join('\n')).code, "permission")
            << o.lines.join('\n').toStdString();
        EXPECT_EQ(installed_version("tv-b"), "");
    }
    {  // Another manager holds the lock.
        DpkgLock held("/var/lib/dpkg/lock-frontend");
        ASSERT_TRUE(held.held());
        OpRun run(op(session_for("TV_USER_ROOT"), "install", {"tv-b"}));
        const Outcome o = run.finish();
        ASSERT_EQ(o.done.size(), 1u);
        EXPECT_NE(o.done[0], 0);
        const auto f = packages::explain(o.lines.join('\n'));
        EXPECT_EQ(f.code, "lock") << o.lines.join('\n').toStdString();
        EXPECT_TRUE(f.evidence.contains("lock")) << f.evidence.toStdString();
    }
    {  // An unknown name.
        OpRun run(op(session_for("TV_USER_NOPASSWD"), "install", {"tv-no-such-package"}));
        const Outcome o = run.finish();
        ASSERT_EQ(o.done, std::vector<int>{100});
        const auto f = packages::explain(o.lines.join('\n'));
        EXPECT_EQ(f.code, "not_found");
        EXPECT_EQ(f.evidence, "E: Unable to locate package tv-no-such-package");
    }
}

TEST_F(PackageRuns, RefusedBeforeAnyCommand) {
    struct Case {
        const char* what;
        std::shared_ptr<SSHSession> session;
        std::optional<ServerProfile> profile;
        const char* error;  // nullptr: any text
    };
    ServerProfile none;
    auto closed = session_for("TV_USER_NOPASSWD");
    closed->close();
    const std::vector<Case> cases = {
        // The csh user has a sudo command but no rule and, by key, no password.
        {"no way to root", session_for("TV_USER_CSH"), std::nullopt, "no_root"},
        {"no manager", session_for("TV_USER_NOPASSWD"), none, "no_manager"},
        {"the probe fails", closed, std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpRun run(op(c.session, "install", {"tv-b"}, c.profile));
        const Outcome o = run.finish(30000);
        ASSERT_EQ(o.failed.size(), 1);
        if (c.error) {
            EXPECT_EQ(o.failed[0], c.error);
        }
        EXPECT_FALSE(o.failed[0].isEmpty());
        EXPECT_EQ(o.endings(), 1);
        EXPECT_EQ(o.finished, 0);
        EXPECT_TRUE(o.lines.isEmpty());
    }
    EXPECT_EQ(installed_version("tv-b"), "");
}

// Through sudo without and with a password (Debian runs the command on a
// terminal of its own) and as root.
TEST_F(PackageRuns, StopEndsTheOperationOnTheServer) {
    struct Login {
        const char* user;
        const char* password;  // nullptr: by key
    };
    for (const Login& login :
         {Login{"TV_USER_NOPASSWD", nullptr}, Login{"TV_USER_SUDO", "TV_PASSWORD_SUDO"},
          Login{"TV_USER_ROOT", nullptr}}) {
        SCOPED_TRACE(login.user);
        OpRun run(
            op(session_for(login.user, "TV_SSH_PORT", login.password), "install", {"tv-slow"}));
        // Stopped inside the package's own install script: dpkg holds its lock.
        ASSERT_TRUE(spin_until(
            [&] { return !run.out.lines.filter("tv-slow: preparing").isEmpty(); }, 60000))
            << run.out.lines.join('\n').toStdString();
        ASSERT_FALSE(lock_free("/var/lib/dpkg/lock"));
        // The batch that brought that line may still be delivering its
        // progress; the script sleeps now, so nothing else comes before Stop.
        spin_until([] { return false; }, 300);
        const int seen = int(run.out.order.size());
        QElapsedTimer stopping;
        stopping.start();
        run.worker->stop();
        const Outcome o = run.finish(60000);
        // The page waits 3 s for a stopped worker: 10x that as the bound.
        EXPECT_LT(stopping.elapsed(), 30000);
        std::printf("stop to end of the worker (%s): %lld ms\n", login.user,
                    static_cast<long long>(stopping.elapsed()));
        EXPECT_EQ(o.endings(), 0) << "nothing ends a stopped run";
        EXPECT_EQ(o.finished, 0);
        for (int i = seen; i < o.order.size(); ++i)
            EXPECT_NE(o.order[i], "progress");

        // The run's script, apt-get and dpkg for the package, the package's
        // own install script (its sleep).
        const auto ours = [](const QList<QByteArray>& w) {
            const QByteArray first = w.first().split('/').last();
            const QByteArray joined = QByteArray(w.join(' '));
            if ((first == "apt-get" || first == "dpkg") && joined.contains("tv-slow")) return true;
            if (first == "sleep" && w.size() > 1 && w[1] == "91") return true;
            return first == "sh" && joined.contains("tervana-op-");
        };
        EXPECT_EQ(processes_matching(ours), QStringList{});
        EXPECT_TRUE(lock_free("/var/lib/dpkg/lock-frontend"));
        EXPECT_TRUE(lock_free("/var/lib/dpkg/lock"));
        EXPECT_NE(installed_version("tv-slow"), "1.0");
        dpkg_cleanup({"tv-slow"});
    }
}

// A stop inside the package's install script leaves it half-installed:
// finishing dpkg's run does not mend that, a removal is refused with dpkg's
// reason, and installing it again is what works. As root and through sudo.
TEST_F(PackageRuns, AHalfInstalledPackageNeedsInstallingAgain) {
    struct Login {
        const char* user;
        const char* password;  // nullptr: by key
    };
    for (const Login& login :
         {Login{"TV_USER_ROOT", nullptr}, Login{"TV_USER_SUDO", "TV_PASSWORD_SUDO"}}) {
        SCOPED_TRACE(login.user);
        auto s = session_for(login.user, "TV_SSH_PORT", login.password);
        const ServerProfile profile = packages::profile_for(*s, true);
        OpRun install(op(s, "install", {"tv-slow"}, profile));
        ASSERT_TRUE(spin_until(
            [&] { return !install.out.lines.filter("tv-slow: preparing").isEmpty(); }, 60000));
        spin_until([] { return false; }, 300);
        install.worker->stop();
        install.finish(60000);

        const auto inventory = packages::load_inventory(*s, profile);
        EXPECT_EQ(inventory.to_reinstall(), QStringList{"tv-slow"});
        // dpkg's own step alone: it ends well, and the package stays as it was.
        OpRun configure(op(s, "repair", {}, profile));
        const Outcome c = configure.finish();
        ASSERT_EQ(c.done, std::vector<int>{0}) << c.lines.join('\n').toStdString();
        EXPECT_EQ(packages::load_inventory(*s, profile).to_reinstall(), QStringList{"tv-slow"});

        OpRun remove(op(s, "remove", {"tv-slow"}, profile));
        const Outcome r = remove.finish();
        ASSERT_EQ(r.done.size(), 1u);
        EXPECT_NE(r.done[0], 0);
        const auto f = packages::explain(r.lines.join('\n'));
        EXPECT_EQ(f.code, "needs_reinstall") << r.lines.join('\n').toStdString();
        EXPECT_EQ(f.evidence,
                  "dpkg: error processing package tv-slow (--remove): package is in a very bad "
                  "inconsistent state; you should reinstall it before attempting a removal");
        dpkg_cleanup({"tv-slow"});
    }
}

// The process and its ancestors below the login's sshd, as pids.
QStringList chain_up_from(const QString& pid) {
    QStringList chain;
    QString p = pid;
    while (!p.isEmpty() && p != "1" && chain.size() < 20) {
        QFile f("/proc/" + p + "/stat");
        if (!f.open(QIODevice::ReadOnly)) break;
        const QByteArray stat = f.readAll();
        const QByteArray comm =
            stat.mid(stat.indexOf('(') + 1, stat.lastIndexOf(')') - stat.indexOf('(') - 1);
        if (comm.startsWith("sshd")) break;
        chain << p;
        p = QString::fromLatin1(stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1));
    }
    return chain;
}

// Alive and not a zombie.
bool running(const QString& pid) {
    QFile f("/proc/" + pid + "/stat");
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

// After a stop nothing of the run is left on the server: not the manager,
// nor the sudo above it or the login's shells, through NOPASSWD, password
// sudo and root. A stand-in manager that only sleeps keeps dpkg out of it.
TEST(PackageStop, NothingOfTheRunIsLeft) {
    const QString fake = QString::fromStdString(server_env("TV_TEST_DIR")) + "/fake-dnf";
    QFile script(fake);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The last argument is the name (after "--").
    script.write(
        "#!/bin/sh\nfor a; do n=$a; done\necho \"fake: preparing $n\"\nsleep \"$n\"\necho done\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadOther | QFile::ExeOther);
    struct Login {
        const char* user;
        const char* password;  // nullptr: by key
    };
    int n = 0;
    for (const Login& login :
         {Login{"TV_USER_NOPASSWD", nullptr}, Login{"TV_USER_SUDO", "TV_PASSWORD_SUDO"},
          Login{"TV_USER_ROOT", nullptr}}) {
        SCOPED_TRACE(login.user);
        auto session = session_for(login.user, "TV_SSH_PORT", login.password);
        ServerProfile profile;
        profile.manager = "dnf";
        profile.binary = fake;
        profile.is_root = session->params().username == "root";
        profile.sudo_passwordless = login.password == nullptr;
        profile.has_sudo_binary = true;
        const QString duration = QStringLiteral("3600.%1%2").arg(getpid()).arg(++n);
        OpRun run(op(session, "install", {duration}, profile));
        ASSERT_TRUE(
            spin_until([&] { return !run.out.lines.filter("fake: preparing").isEmpty(); }, 30000))
            << run.out.lines.join('\n').toStdString() << run.out.failed.join('\n').toStdString();
        // The line comes before the shell has started its sleep.
        QStringList sleeper;
        spin_until(
            [&] {
                sleeper = processes_matching([&](const QList<QByteArray>& w) {
                    return w.size() > 1 && w[0] == "sleep" && w[1] == duration.toUtf8();
                });
                return !sleeper.isEmpty();
            },
            10000);
        ASSERT_EQ(sleeper.size(), 1);
        const QStringList chain = chain_up_from(sleeper[0].section(':', 0, 0));
        std::printf("the run (%s): %s\n", login.user, chain.join(' ').toUtf8().constData());
        EXPECT_GE(chain.size(), 3);
        run.worker->stop();
        const Outcome o = run.finish(60000);
        EXPECT_EQ(o.endings(), 0);
        QStringList left = chain;
        spin_until(
            [&] {
                left.removeIf([](const QString& p) { return !running(p); });
                return left.isEmpty();
            },
            10000);
        EXPECT_EQ(left, QStringList{});
    }
    QFile::remove(fake);
}

// A stop that comes before the script runs: while sudo still checks the
// password, or before the channel is open. The run must not start later.
QStringList stop_flags() {
    return QDir("/run").entryList({"tervana-op-*.stop"}, QDir::Files);
}

TEST_F(PackageRuns, StopBeforeTheScriptRuns) {
    const QStringList flags_before = stop_flags();
    for (int delay_ms : {0, 30, 150}) {
        SCOPED_TRACE(delay_ms);
        auto s = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
        OpRun run(op(s, "install", {"tv-b"}, packages::profile_for(*s)));
        spin_until([] { return false; }, delay_ms);
        QElapsedTimer stopping;
        stopping.start();
        run.worker->stop();
        const Outcome o = run.finish(60000);
        // The page waits 3 s for a stopped worker: 10x that as the bound.
        EXPECT_LT(stopping.elapsed(), 30000);
        EXPECT_EQ(o.endings(), 0);
        // Longer than sudo's check of a password takes here.
        spin_until([] { return false; }, 1500);
        EXPECT_EQ(installed_version("tv-b"), "");
        EXPECT_TRUE(lock_free("/var/lib/dpkg/lock-frontend"));
    }
    // A run that never started leaves its flag; these are this test's.
    for (const QString& f : stop_flags()) {
        if (!flags_before.contains(f)) QFile::remove("/run/" + f);
    }
}

}  // namespace
}  // namespace tv::test
