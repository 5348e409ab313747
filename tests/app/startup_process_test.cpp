// The program itself, started as a process on the offscreen platform.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <optional>

#include "core/instance_lock.h"

#include "support/test_env.h"

namespace tv::test {
namespace {

struct RunResult {
    int exit_code = -1;
    QByteArray err;
};

RunResult run_program(const QString& config_home, const QString& box_file, bool exit_after_paint,
                      const QString& platform = "offscreen") {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config_home);
    env.insert("QT_QPA_PLATFORM", platform);
    env.insert("TERVANA_STARTUP_BOX_FILE", box_file);
    // No credential store: the vault key stays a file the test can see.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("XDG_RUNTIME_DIR", config_home + "/no-runtime");
    if (exit_after_paint) env.insert("TERVANA_EXIT_AFTER_FIRST_PAINT", "1");
    p.setProcessEnvironment(env);
    p.start(TERVANA_BINARY, {});
    RunResult r;
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished(2000);
        ADD_FAILURE() << "the program did not end";
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.err = p.readAllStandardError();
    return r;
}

TEST(StartupProcess, UnopenableVaultEndsWithCodeOneLogAndBox) {
    QTemporaryDir dir;
    const QString app_dir = dir.path() + "/tervana";
    ASSERT_TRUE(QDir().mkpath(app_dir));
    write_file(app_dir + "/vault.key", "not-a-vault-key");
    const QString box = dir.path() + "/box.txt";

    const RunResult r = run_program(dir.path(), box, false);
    EXPECT_EQ(r.exit_code, 1);
    const QByteArray log = read_file(app_dir + "/startup-error.log");
    EXPECT_TRUE(log.startsWith("tv::InvalidKey: ")) << log.toStdString();
    EXPECT_TRUE(r.err.contains(log.trimmed())) << r.err.toStdString();
    EXPECT_EQ(read_file(box), log.trimmed() + "\n\n" + (app_dir + "/startup-error.log").toUtf8());
}

// Qt ends the process itself when no window platform loads; the report is
// written first, and the run ends with the same code as any start-up failure.
TEST(StartupProcess, ApplicationThatCannotBeMadeLeavesTheLog) {
    QTemporaryDir dir;
    const QString app_dir = dir.path() + "/tervana";
    const RunResult r =
        run_program(dir.path(), dir.path() + "/box.txt", false, "no-such-window-platform");
    EXPECT_EQ(r.exit_code, 1) << r.err.toStdString();
    const QByteArray log = read_file(app_dir + "/startup-error.log");
    EXPECT_TRUE(log.startsWith("Qt fatal error: ")) << log.toStdString();
    EXPECT_TRUE(log.contains("platform plugin")) << log.toStdString();
    EXPECT_TRUE(r.err.contains(log.trimmed())) << r.err.toStdString();
}

TEST(StartupProcess, FirstStartMakesTheVaultKeyAndPaints) {
    QTemporaryDir dir;
    const RunResult r = run_program(dir.path(), dir.path() + "/box.txt", true);
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(read_file(dir.path() + "/tervana/vault.key").size(), 44);
    EXPECT_FALSE(QFile::exists(dir.path() + "/box.txt"));
}

// When the folder's lock cannot be decided the start says so and ends before
// the vault is opened: nothing is written that another run may be using.
TEST(StartupProcess, AnUndecidedFolderLockEndsBeforeTheVault) {
    for (const bool lock_is_folder : {true, false}) {
        SCOPED_TRACE(lock_is_folder ? "the lock is a folder" : "its holder does not answer");
        QTemporaryDir dir;
        const QString app_dir = dir.path() + "/tervana";
        ASSERT_TRUE(QDir().mkpath(app_dir));
        std::optional<InstanceLock> holder;
        if (lock_is_folder) {
            ASSERT_TRUE(QDir(app_dir).mkdir(InstanceLock::FILE_NAME));
        } else {
            holder.emplace(app_dir);  // held here, with nobody listening
            ASSERT_EQ(holder->acquire(), InstanceLock::State::held);
        }
        const QString box = dir.path() + "/box.txt";
        const RunResult r = run_program(dir.path(), box, true);
        EXPECT_EQ(r.exit_code, 1) << r.err.toStdString();
        EXPECT_TRUE(read_file(box).contains("The vault was not opened."))
            << read_file(box).toStdString();
        EXPECT_FALSE(QFile::exists(app_dir + "/vault.key"));
    }
}

}  // namespace
}  // namespace tv::test
