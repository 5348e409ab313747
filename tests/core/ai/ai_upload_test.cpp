// Uploads, backups and rollback against the loopback sshd: conflicts, new
// files, the ways a file is replaced, modes and owners, backup folders and
// their manifests, and the refusals that keep a rollback on its own server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <filesystem>

#include "../files/files_fixture.h"
#include "agent_fixture.h"
#include "core/ai/ai_upload.h"
#include "core/config.h"
#include "core/files/sftp_ops.h"
#include "core/json_file.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::ai {
namespace {

using test::file_text;
using test::put_file;

void as_root(const std::string& cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

Change change_of(const Workspace& ws, const std::string& rel) {
    for (const Change& c : ws.changes())
        if (c.rel == rel) return c;
    ADD_FAILURE() << "no change for " << rel;
    return {};
}

json_file::Json manifest_of(const std::string& dir) {
    const auto m = json_file::read(QString::fromStdString(dir + "/manifest.json"));
    EXPECT_TRUE(m.has_value());
    return m ? *m : json_file::Json();
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        tree.root_sh(
            "mkdir -p app/conf && printf 'a=1\\n' > app/conf/a.conf && "
            "printf 'b=1\\n' > app/conf/b.conf");
        ws = std::make_shared<Workspace>("127.0.0.1");
        ws->open(tree.session, {app()});
    }
    std::string app() const { return tree.path("app"); }
    void edit(const std::string& rel, const std::string& text) {
        ws->read_file(rel);
        ws->propose_edit(rel, text);
    }

    test::TempAppDir app_dir;
    test::ServerTree tree;
    std::shared_ptr<Workspace> ws;
};

TEST_F(Upload, WritesKeepsBackupAndRollsBack) {
    edit("app/conf/a.conf", "a=2\n");
    ws->propose_edit("app/conf/new.conf", "n=1\n");
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.uploaded(), 2);
    ASSERT_FALSE(report.backup_dir.empty());
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=2\n");
    EXPECT_EQ(file_text(app() + "/conf/new.conf"), "n=1\n");
    EXPECT_EQ(stat_of(app() + "/conf/new.conf").st_mode & 07777, 0644u);
    // No temporary file stays behind.
    EXPECT_EQ(test::scan(QString::fromStdString(app())),
              "/conf\n/conf/a.conf\n/conf/b.conf\n/conf/new.conf");

    EXPECT_EQ(stat_of(report.backup_dir).st_mode & 0777, 0700u);
    EXPECT_EQ(stat_of(report.backup_dir + "/manifest.json").st_mode & 0777, 0600u);
    EXPECT_EQ(stat_of(report.backup_dir + "/files/app/conf/a.conf").st_mode & 0777, 0600u);
    EXPECT_EQ(file_text(report.backup_dir + "/files/app/conf/a.conf"), "a=1\n");
    const auto m = manifest_of(report.backup_dir);
    EXPECT_EQ(m["version"], 1);
    EXPECT_EQ(m["host"], "127.0.0.1");
    ASSERT_EQ(m["files"].size(), 2u);
    EXPECT_EQ(m["files"][0].dump(), json_file::Json({{"rel", "app/conf/a.conf"},
                                                     {"remote", app() + "/conf/a.conf"},
                                                     {"existed", true},
                                                     {"backup", "files/app/conf/a.conf"}})
                                        .dump());
    EXPECT_EQ(m["files"][1]["existed"], false);
    EXPECT_FALSE(m["files"][1].contains("backup"));
    const std::string name = std::filesystem::path(report.backup_dir).filename().string();
    EXPECT_EQ(name.size(), std::string("20260101-120000-127.0.0.1").size());

    const auto outcomes = rollback(*tree.session, report.backup_dir);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].status, UP_OK);
    EXPECT_EQ(outcomes[1].status, UP_OK);
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=1\n");
    EXPECT_FALSE(std::filesystem::exists(app() + "/conf/new.conf"));
    // The backup stays as it was, and can be rolled back again.
    EXPECT_EQ(manifest_of(report.backup_dir), m);
    EXPECT_EQ(rollback(*tree.session, report.backup_dir).size(), 2u);
}

TEST_F(Upload, ConflictsLeaveServerAndBackupsAlone) {
    edit("app/conf/a.conf", "a=2\n");
    edit("app/conf/b.conf", "b=2\n");
    put_file(app() + "/conf/a.conf", "a=server\n");
    // Grown beyond the limit on the server: a conflict whatever the change.
    put_file(app() + "/conf/b.conf", std::string(256001, 'b'));
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    EXPECT_EQ(report.uploaded(), 0);
    ASSERT_EQ(report.conflicts().size(), 2u);
    EXPECT_TRUE(report.backup_dir.empty());
    EXPECT_TRUE(QDir(config::ai_backups_dir()).isEmpty());
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=server\n");
    EXPECT_EQ(upload(*tree.session, *ws, {}).outcomes.size(), 0u);
}

TEST_F(Upload, BytesNotTextDecideConflicts) {
    tree.root_sh("printf 'one\\r\\ntwo\\r\\n' > app/crlf.txt");
    edit("app/crlf.txt", "one\r\nTWO\r\n");
    // Unchanged CR LF on the server: no conflict.
    EXPECT_EQ(upload(*tree.session, *ws, ws->changes()).uploaded(), 1);
    // An invalid byte decodes to U+FFFD either way; only the bytes tell.
    tree.root_sh("printf 'x\\377\\n' > app/raw.txt");
    ws->read_file("app/raw.txt");
    ws->_record(ws->files().at("app/raw.txt"));
    Change c{.rel = "app/raw.txt",
             .remote = app() + "/raw.txt",
             .before = "x\xEF\xBF\xBD\n",
             .after = "y\n"};
    put_file(app() + "/raw.txt", "x\xFE\n");
    const UploadReport report = upload(*tree.session, *ws, {c});
    ASSERT_EQ(report.conflicts().size(), 1u);
    EXPECT_EQ(file_text(app() + "/raw.txt"), "x\xFE\n");
}

TEST_F(Upload, CreatedFileThatAppearedMeanwhileIsBackedUp) {
    ws->propose_edit("app/conf/late.conf", "mine\n");
    // Made by the login user, as a file it may replace.
    files::write_text(*tree.session, app() + "/conf/late.conf", "theirs\n");
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.uploaded(), 1);
    EXPECT_EQ(manifest_of(report.backup_dir)["files"][0]["existed"], true);
    EXPECT_EQ(file_text(report.backup_dir + "/files/app/conf/late.conf"), "theirs\n");
}

TEST_F(Upload, OneFailureDoesNotStopTheOthers) {
    edit("app/conf/a.conf", "a=2\n");
    ws->propose_edit("app/conf/sub.conf", "s\n");
    Change broken = change_of(*ws, "app/conf/sub.conf");
    broken.rel = "app/gone/sub.conf";  // its folder is a regular file now
    put_file(app() + "/gone", "not a folder\n");
    const UploadReport report =
        upload(*tree.session, *ws, {broken, change_of(*ws, "app/conf/a.conf")});
    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[0].status, UP_FAILED);
    EXPECT_FALSE(report.outcomes[0].note.empty());
    EXPECT_EQ(report.outcomes[1].status, UP_OK);
    const auto m = manifest_of(report.backup_dir);
    ASSERT_EQ(m["files"].size(), 1u);
    EXPECT_EQ(m["files"][0]["rel"], "app/conf/a.conf");
}

// A write that fails half way never reaches the target, and the target keeps
// its element and copy: had it been written in place, it could still be
// rolled back.
TEST_F(Upload, FailedWriteLeavesTargetWholeAndRestorable) {
    edit("app/conf/a.conf", std::string(100000, 'z'));
    tree.session->_install_sftp(test::exec_sftp(*tree.session, test::fault_server_command()));
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.failures().size(), 1u);
    ASSERT_FALSE(report.backup_dir.empty());
    const auto m = manifest_of(report.backup_dir);
    ASSERT_EQ(m["files"].size(), 1u);
    EXPECT_EQ(m["files"][0]["existed"], true);
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=1\n");
    tree.session->_install_sftp(test::exec_sftp(*tree.session, "/usr/lib/openssh/sftp-server"));
    ASSERT_EQ(rollback(*tree.session, report.backup_dir)[0].status, UP_OK);
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=1\n");
}

// An upload onto a nearly full disk (a 1 MiB tmpfs inside the mount): the
// server file holds the old bytes or the new ones, never a cut mix; the lack
// of room is said as such; a rollback puts the old bytes back once they fit.
TEST_F(Upload, NearlyFullDiskNeverCutsTheFile) {
    tree.root_sh("mkdir -p app/small");
    test::Mount tmpfs("-t tmpfs -o size=1m,mode=0777", "tmpfs", app() + "/small");
    auto leave_free = [&](const char* filler, int bytes) {
        tree.root_sh("avail=$(df -B1 --output=avail app/small | tail -1); head -c $((avail - " +
                     std::to_string(bytes) + ")) /dev/zero > app/small/" + filler + " || true");
    };
    tree.root_sh("head -c 100000 /dev/zero | tr '\\0' o > app/small/site.conf");
    leave_free("fill", 49000);
    const std::string path = app() + "/small/site.conf";
    const std::string old(100000, 'o');

    edit("app/small/site.conf", std::string(200000, 'n'));
    UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.failures().size(), 1u);
    EXPECT_NE(report.failures()[0].note.find("no space left"), std::string::npos)
        << report.failures()[0].note;
    EXPECT_EQ(file_text(path), old);

    const std::string small(20000, 's');
    ws->propose_edit("app/small/site.conf", small);
    report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.uploaded(), 1);
    EXPECT_EQ(file_text(path), small);

    leave_free("fill2", 49000);
    auto outcomes = rollback(*tree.session, report.backup_dir);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].status, UP_FAILED);
    EXPECT_NE(outcomes[0].note.find("no space left"), std::string::npos) << outcomes[0].note;
    EXPECT_EQ(file_text(path), small);
    tree.root_sh("rm -f app/small/fill app/small/fill2");
    outcomes = rollback(*tree.session, report.backup_dir);
    ASSERT_EQ(outcomes[0].status, UP_OK) << outcomes[0].note;
    EXPECT_EQ(file_text(path), old);
    EXPECT_EQ(test::scan(QString::fromStdString(app() + "/small")), "/site.conf");
}

// The server's SFTP process ending under one file fails that file alone: the
// next one goes over a new channel, and each gets its own result.
TEST_F(Upload, LostChannelFailsOneFileOnly) {
    edit("app/conf/a.conf", "a=2\n");
    edit("app/conf/b.conf", "b=2\n");
    tree.session->_install_sftp(
        test::exec_sftp(*tree.session, test::hostile_server_command("cut 1")));
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.outcomes.size(), 2u);
    EXPECT_EQ(report.outcomes[0].status, UP_FAILED);
    EXPECT_EQ(report.outcomes[1].status, UP_OK) << report.outcomes[1].note;
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=1\n");
    EXPECT_EQ(file_text(app() + "/conf/b.conf"), "b=2\n");
}

TEST_F(Upload, FolderTurnedIntoLinkIsRefused) {
    tree.root_sh("mkdir -p app/sub && printf 'v\\n' > app/sub/f.conf");
    edit("app/sub/f.conf", "changed\n");
    const std::string outside = tree.dir + "-outside";
    as_root("mkdir -p '" + outside + "' && printf 'v\\n' > '" + outside + "/f.conf' && rm -rf '" +
            app() + "/sub' && ln -s '" + outside + "' '" + app() + "/sub'");
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.failures().size(), 1u);
    EXPECT_NE(report.failures()[0].note.find("symlink"), std::string::npos);
    EXPECT_EQ(file_text(outside + "/f.conf"), "v\n");
    as_root("rm -rf '" + outside + "'");
}

TEST_F(Upload, TwoUploadsInOneSecondGetTwoFolders) {
    edit("app/conf/a.conf", "a=2\n");
    const auto first = upload(*tree.session, *ws, ws->changes());
    ws->propose_edit("app/conf/a.conf", "a=3\n");
    // The server now holds a=2, which is not what was fetched: make the
    // second upload see its own base.
    put_file(app() + "/conf/a.conf", "a=1\n");
    const auto second = upload(*tree.session, *ws, ws->changes());
    ASSERT_FALSE(first.backup_dir.empty());
    ASSERT_FALSE(second.backup_dir.empty());
    EXPECT_NE(first.backup_dir, second.backup_dir);
    EXPECT_EQ(file_text(first.backup_dir + "/files/app/conf/a.conf"), "a=1\n");
    EXPECT_EQ(list_backups().size(), 2u);
}

TEST_F(Upload, WithoutPosixRenameTheTargetIsReplacedByRename) {
    tree.session->_install_sftp(
        test::exec_sftp(*tree.session, "/usr/lib/openssh/sftp-server -P posix-rename@openssh.com"));
    // The server still offers the extension, but refuses every request for it.
    edit("app/conf/a.conf", "a=2\n");
    const ino_t before = stat_of(app() + "/conf/a.conf").st_ino;
    EXPECT_EQ(upload(*tree.session, *ws, ws->changes()).uploaded(), 1);
    EXPECT_EQ(file_text(app() + "/conf/a.conf"), "a=2\n");
    EXPECT_NE(stat_of(app() + "/conf/a.conf").st_ino, before);  // a new file, not in place
}

TEST_F(Upload, InPlaceWhereTheFolderRefusesNewFiles) {
    // The login user may write the file (it is everyone's) but not create
    // files beside it, and does not own it.
    const std::string other = test::server_env("TV_USER_SUDO");
    tree.root_sh("mkdir app/locked && printf 'l=1\\n' > app/locked/f.conf");
    as_root("chown " + other + ":" + other + " '" + app() + "/locked/f.conf' && chmod 0666 '" +
            app() + "/locked/f.conf' && chmod 0555 '" + app() + "/locked'");
    edit("app/locked/f.conf", "l=2\n");
    const struct stat before = stat_of(app() + "/locked/f.conf");
    const UploadReport report = upload(*tree.session, *ws, ws->changes());
    ASSERT_EQ(report.uploaded(), 1) << (report.outcomes.empty() ? "" : report.outcomes[0].note);
    const struct stat after = stat_of(app() + "/locked/f.conf");
    EXPECT_EQ(file_text(app() + "/locked/f.conf"), "l=2\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode & 07777, 0666u);
    as_root("chmod 0755 '" + app() + "/locked'");
}

TEST(UploadAsRoot, ModesAndOwnersSurviveBothWays) {
    test::TempAppDir app_dir;
    test::ServerTree tree;
    const std::string other = test::server_env("TV_USER_SUDO");
    tree.root_sh("mkdir app && printf 's=1\\n' > app/shared.conf && printf 'k=1\\n' > app/key");
    const std::string app = tree.path("app");
    as_root("chown " + other + ":" + other + " '" + app + "/shared.conf' && chmod 0640 '" + app +
            "/shared.conf' && chmod 0600 '" + app + "/key'");
    const uid_t owner = stat_of(app + "/shared.conf").st_uid;
    const gid_t group = stat_of(app + "/shared.conf").st_gid;
    auto root = test::session_for("TV_USER_ROOT");
    Workspace ws("127.0.0.1");
    ws.open(root, {app});
    ws.read_file("app/shared.conf");
    ws.propose_edit("app/shared.conf", "s=2\n");
    ws.read_file("app/key");
    ws.propose_edit("app/key", "k=2\n");
    const UploadReport report = upload(*root, ws, ws.changes());
    ASSERT_EQ(report.uploaded(), 2);
    struct stat st = stat_of(app + "/shared.conf");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_NE(st.st_uid, 0u);

    // The secret file deleted since the upload comes back as private as it was.
    std::filesystem::remove(app + "/key");
    const auto outcomes = rollback(*root, report.backup_dir);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(file_text(app + "/shared.conf"), "s=1\n");
    st = stat_of(app + "/shared.conf");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(file_text(app + "/key"), "k=1\n");
    EXPECT_EQ(stat_of(app + "/key").st_mode & 07777, 0600u);
}

TEST(Backups, ListingLeavesOutUnusableFolders) {
    test::TempAppDir app_dir;
    const QString base = config::ai_backups_dir();
    auto make = [&](const char* name, const std::string& manifest) {
        QDir(base).mkpath(name);
        if (!manifest.empty())
            put_file((base + "/" + name + "/manifest.json").toStdString(), manifest);
    };
    make("20260101-000000-a", R"({"version":1,"created_at":100,"host":"h1","files":[{},{}]})");
    make("20260102-000000-b", R"({"version":1,"host":"","files":[]})");
    make("20260103-000000-none", "");
    make("20260104-000000-junk", "{not json");
    make("20260105-000000-array", "[1,2]");
    make("20260106-000000-time", R"({"created_at":"noon","files":[]})");
    make("20260107-000000-files", R"({"created_at":1,"files":{}})");
    const auto list = list_backups();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::filesystem::path(list[0].path).filename(), "20260102-000000-b");
    EXPECT_EQ(list[0].created_at, 0);
    EXPECT_EQ(list[0].host, "");
    EXPECT_EQ(list[1].host, "h1");
    EXPECT_EQ(list[1].created_at, 100);
    EXPECT_EQ(list[1].count, 2);
}

TEST(Backups, RollbackRefusalsAndBrokenElements) {
    test::TempAppDir app_dir;
    test::ServerTree tree;
    tree.root_sh("printf 'keep\\n' > keep.txt && printf 'x\\n' > target.txt");
    const std::string dir = config::ai_backups_dir().toStdString() + "/b1";
    std::filesystem::create_directories(dir + "/files/m");
    put_file(dir + "/files/m/target.txt", "restored\n");
    using json_file::Json;
    Json files = Json::array(
        {Json{{"rel", "m/keep.txt"}, {"remote", tree.path("keep.txt")}},  // no "existed"
         Json{{"rel", "m/keep.txt"}, {"remote", tree.path("keep.txt")}, {"existed", "false"}},
         Json{{"rel", "m/missing"},
              {"remote", tree.path("m.txt")},
              {"existed", true},
              {"backup", "files/m/missing"}},
         Json{{"rel", "m/evil"},
              {"remote", tree.path("e.txt")},
              {"existed", true},
              {"backup", "files/../../../etc/passwd"}},
         Json{{"rel", "m/target.txt"},
              {"remote", tree.path("target.txt")},
              {"existed", true},
              {"backup", "files/m/target.txt"}}});
    const ConnectParams& login = tree.session->params();
    Json manifest = {{"version", 1},       {"created_at", 1},        {"host", login.host},
                     {"port", login.port}, {"user", login.username}, {"files", files}};
    json_file::write(QString::fromStdString(dir + "/manifest.json"), manifest);
    const auto outcomes = rollback(*tree.session, dir);
    ASSERT_EQ(outcomes.size(), 5u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(outcomes[size_t(i)].status, UP_FAILED) << i;
    EXPECT_EQ(outcomes[4].status, UP_OK);
    EXPECT_EQ(file_text(tree.path("keep.txt")), "keep\n");  // never deleted
    EXPECT_FALSE(std::filesystem::exists(tree.path("e.txt")));
    EXPECT_EQ(file_text(tree.path("target.txt")), "restored\n");

    // Another host, another port of this host, another login, or a backup
    // that does not say: all another server's.
    const std::vector<std::pair<const char*, Json>> others = {
        {"host", "db.example.org"}, {"port", login.port + 1}, {"user", "root"},
        {"port", Json()},           {"user", Json()},         {"port", "22"}};
    for (const auto& [key, value] : others) {
        SCOPED_TRACE(std::string(key) + "=" + value.dump());
        Json other = manifest;
        if (value.is_null()) {
            other.erase(key);
        } else {
            other[key] = value;
        }
        json_file::write(QString::fromStdString(dir + "/manifest.json"), other);
        EXPECT_THROW(rollback(*tree.session, dir), RollbackRefused);
    }
    EXPECT_EQ(file_text(tree.path("target.txt")), "restored\n");
    EXPECT_ANY_THROW(rollback(*tree.session, dir + "-none"));
}

}  // namespace
}  // namespace tv::ai
