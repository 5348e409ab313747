// The two file systems of the file manager: the local one on real trees, the
// server's through the loopback sshd.

#include "core/files/file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <string>

#include "core/files/sftp_ops.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using namespace tv::files;

// lstat reports a link's own mode instead of its target's. The mask keeps the set-ID and sticky
// bits and drops the file type.
unsigned mode_of(const QString& p) {
    struct stat st {};
    ::lstat(QFile::encodeName(p).constData(), &st);
    return st.st_mode & 07777;
}

TEST(LocalBackend, ChmodSkipsInnerLinksAndDeleteLeavesLinkTargets) {
    QTemporaryDir dir;
    const QString d = dir.path();
    write_file(d + "/canary", "keep");
    ::chmod(QFile::encodeName(d + "/canary").constData(), 0640);
    QDir().mkpath(d + "/proj/sub");
    write_file(d + "/proj/sub/f", "x");
    // The link leads out of the tree that is changed below. A recursive chmod that followed it
    // would turn the canary's 0640 into 0600.
    QFile::link(d + "/canary", d + "/proj/sub/key");
    LocalBackend local;
    // 0600 takes the search bit from the folders as well, and an ordinary user could then no
    // longer enter them. The contents must be changed before the folder that holds them.
    local.chmod(d + "/proj", 0600, true);
    EXPECT_EQ(mode_of(d + "/canary"), 0640u);
    EXPECT_EQ(mode_of(d + "/proj/sub/f"), 0600u);
    EXPECT_EQ(mode_of(d + "/proj/sub"), 0600u);
    EXPECT_EQ(mode_of(d + "/proj"), 0600u);
    // Gives the folders their search bit back, so that the tree can be walked and removed again.
    local.chmod(d + "/proj", 0755, true);

    QDir().mkpath(d + "/target");
    write_file(d + "/target/canary", "keep");
    QFile::link(d + "/target", d + "/link");
    // The link is passed as a non-folder, although it leads to one: the link itself must go, and
    // nothing behind it.
    local.remove_many({{d + "/link", false}});
    EXPECT_FALSE(QFileInfo(d + "/link").isSymLink());
    EXPECT_EQ(read_file(d + "/target/canary"), "keep");

    write_file(d + "/a", "a");
    write_file(d + "/b", "b");
    // A plain POSIX rename would silently replace the existing target, so the backend has to
    // refuse by itself.
    EXPECT_THROW(local.rename(d + "/a", d + "/b"), FilesError);
    EXPECT_EQ(read_file(d + "/b"), "b");
}

TEST(RemoteBackend, DeletingALinkToAFolderLeavesTheFolder) {
    auto session = session_for("TV_USER_NOPASSWD");
    RemoteBackend remote(session);
    // The process ID keeps runs that share the server's home folder apart.
    const std::string base = home(*session) + "/del-" + std::to_string(::getpid());
    session->exec_command(QString::fromStdString("mkdir -p " + base + "/t && echo k > " + base +
                                                 "/t/canary && ln -s t " + base + "/l"));
    const QString q = QString::fromStdString(base);
    remote.remove_many({{q + "/l", false}});
    EXPECT_FALSE(remote.exists(q + "/l"));
    EXPECT_TRUE(remote.exists(q + "/t/canary"));
    // With true, the folder goes together with its contents, which also cleans up after the test.
    remote.remove_many({{q, true}});
    EXPECT_FALSE(remote.exists(q));
}

}  // namespace
}  // namespace tv::test
