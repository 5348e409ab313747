// The application folder's lock: one holder at a time, a dead holder's lock
// taken over, and a lock that cannot be read left undecided.

#include "core/instance_lock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// Taking, contesting and freeing the lock all happen inside one process, so a shared process id
// must not let the second object in. The error has to name the holder's id, here the test's own.
TEST(InstanceLock, OneHolderAtATimeUntilItGoes) {
    TempAppDir app;
    const QString folder = config::app_dir();
    {
        InstanceLock first(folder);
        ASSERT_EQ(first.acquire(), InstanceLock::State::held) << first.error().toStdString();
        InstanceLock second(folder);
        EXPECT_EQ(second.acquire(), InstanceLock::State::busy);
        EXPECT_TRUE(second.error().contains(QString::number(QCoreApplication::applicationPid())))
            << second.error().toStdString();
        // A holder that asks again is still the holder; its own lock must not make it busy.
        EXPECT_EQ(first.acquire(), InstanceLock::State::held);
    }
    // Nothing releases the lock by hand: the end of the block above destroyed its holder, and that
    // alone must free the folder.
    InstanceLock later(folder);
    EXPECT_EQ(later.acquire(), InstanceLock::State::held);
}

TEST(InstanceLock, ALockOfAProcessThatEndedIsTakenOver) {
    TempAppDir app;
    const QString folder = config::app_dir();
    QProcess gone;
    gone.start("true", {});
    ASSERT_TRUE(gone.waitForStarted(5000));
    // QProcess reports 0 once it has seen the process end, so the id is read before
    // waitForFinished, which also reaps the child.
    const qint64 dead_pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    // The lock file's own form: process id, program name, host name.
    write_file(
        QDir(folder).filePath(InstanceLock::FILE_NAME),
        QByteArray::number(dead_pid) + "\ntervana\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    InstanceLock lock(folder);
    EXPECT_EQ(lock.acquire(), InstanceLock::State::held) << lock.error().toStdString();
}

TEST(InstanceLock, ALockThatCannotBeReadIsUndecided) {
    TempAppDir app;
    const QString folder = config::app_dir();
    // A directory under the lock's name can be neither opened as a lock file nor read for a
    // holder, and acquire must leave it in place.
    ASSERT_TRUE(QDir(folder).mkdir(InstanceLock::FILE_NAME));
    InstanceLock lock(folder);
    EXPECT_EQ(lock.acquire(), InstanceLock::State::undecided);
    EXPECT_TRUE(lock.error().contains(InstanceLock::FILE_NAME)) << lock.error().toStdString();
    EXPECT_TRUE(QFileInfo(lock.path()).isDir());
}

}  // namespace
}  // namespace tv::test
