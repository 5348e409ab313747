// A keyring daemon that stops answering must not freeze the caller: the call
// fails at its deadline and the store counts as unavailable from then on.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "core/keystore.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

class PrivateKeyring {
  public:
    PrivateKeyring() {
        const QString rt = dir_.path() + "/rt";
        QDir().mkpath(rt);
        QFile::setPermissions(
            rt, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QString bus = "unix:path=" + rt + "/bus";
        QProcess dbus;
        dbus.start("dbus-daemon", {"--session", "--fork", "--address=" + bus, "--print-pid=1"});
        if (!dbus.waitForFinished(5000) || dbus.exitCode() != 0) return;
        dbus_pid_ = dbus.readAllStandardOutput().trimmed().toLongLong();
        qputenv("DBUS_SESSION_BUS_ADDRESS", bus.toUtf8());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rt));
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path() + "/data"));

        keyring_.start("gnome-keyring-daemon",
                       {"--foreground", "--unlock", "--components=secrets"});
        if (!keyring_.waitForStarted(5000)) return;
        keyring_.write("frozen-test-password");
        keyring_.waitForBytesWritten(2000);
        keyring_.closeWriteChannel();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QProcess q;
            q.start("dbus-send",
                    {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
            q.waitForFinished(2000);
            diagnostics_ = q.readAllStandardError();
            if (q.readAllStandardOutput().contains("boolean true")) {
                ready_ = true;
                return;
            }
            QThread::msleep(50);
        }
        diagnostics_ += keyring_.readAllStandardError() + keyring_.readAllStandardOutput();
    }
    QByteArray diagnostics() const { return diagnostics_; }
    ~PrivateKeyring() {
        if (keyring_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(keyring_.processId()), SIGCONT);
            keyring_.kill();
            keyring_.waitForFinished(3000);
        }
        if (dbus_pid_ > 0) ::kill(static_cast<pid_t>(dbus_pid_), SIGTERM);
    }
    bool ready() const { return ready_; }
    void freeze() { ::kill(static_cast<pid_t>(keyring_.processId()), SIGSTOP); }

  private:
    QTemporaryDir dir_;
    QProcess keyring_;
    qint64 dbus_pid_ = 0;
    bool ready_ = false;
    QByteArray diagnostics_;
};

TEST(KeystoreFrozen, CallsEndAtTheirDeadline) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.ready()) << "could not start a private gnome-keyring: "
                                 << keyring.diagnostics().toStdString();
    ASSERT_TRUE(keystore::set_secret("frozen-entry", "before"));
    EXPECT_EQ(keystore::get_secret("frozen-entry"), "before");

    keyring.freeze();
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(keystore::get_secret("frozen-entry"), std::nullopt);
    const qint64 waited = t.elapsed();
    EXPECT_GE(waited, keystore::CALL_TIMEOUT_MS - 100);
    EXPECT_LT(waited, keystore::CALL_TIMEOUT_MS * 9);  // below the daemon's own 50 s
    EXPECT_FALSE(keystore::available());
    EXPECT_TRUE(keystore::unavailable_reason().contains("no answer"));

    // Later calls no longer wait for the daemon.
    t.restart();
    EXPECT_FALSE(keystore::set_secret("frozen-entry", "after"));
    EXPECT_LT(t.elapsed(), keystore::CALL_TIMEOUT_MS / 5);
}

}  // namespace
}  // namespace tv::test
