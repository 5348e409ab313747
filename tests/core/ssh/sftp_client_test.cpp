// The SFTP client against OpenSSH's sftp-server on the loopback sshd.

#include "core/ssh/sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>
#include <random>
#include <thread>

#include "core/ssh/sftp_bulk.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using namespace tv::sftp;

class Sftp : public ::testing::Test {
  protected:
    void SetUp() override {
        session = session_for("TV_USER_NOPASSWD");
        client = &session->sftp();
        base = client->normalize(".") + "/sftp-" +
               QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
        client->mkdir(base, 0755);
    }
    void TearDown() override {
        if (session) session->exec_command(QString::fromStdString("rm -rf '" + base + "'"));
    }
    uint32_t code_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const SFTPError& e) {
            last_text = e.what();
            return e.code;
        }
        return FX_OK;
    }
    void put_text(const std::string& path, const std::string& text) {
        auto f = client->open(path, "w");
        f->write(text);
        f->close();
    }
    std::shared_ptr<SSHSession> session;
    SftpClient* client = nullptr;
    std::string base;
    std::string last_text;
};

TEST_F(Sftp, FileOperationsAndTheServersErrors) {
    EXPECT_TRUE(client->has_extension("posix-rename@openssh.com"));
    const std::string dir = base + "/d";
    client->mkdir(dir, 0750);
    const Attributes d = client->stat(dir);
    EXPECT_TRUE(S_ISDIR(*d.permissions));
    EXPECT_EQ(*d.permissions & 07777, 0750u);

    put_text(dir + "/a.txt", "hello");
    put_text(dir + "/b.txt", "other");
    session->exec_command(
        QString::fromStdString("ln -s a.txt '" + dir + "/link'; ln -s gone '" + dir + "/broken'"));
    auto entries = client->listdir_attr(dir);
    std::map<std::string, Attributes> by_name;
    for (auto& e : entries)
        by_name[e.name] = e.attrs;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_EQ(*by_name["a.txt"].size, 5u);
    EXPECT_TRUE(S_ISLNK(*by_name["link"].permissions));  // listing does not follow links
    EXPECT_TRUE(S_ISREG(*client->stat(dir + "/link").permissions));
    EXPECT_TRUE(S_ISLNK(*client->lstat(dir + "/link").permissions));
    EXPECT_EQ(client->readlink(dir + "/link"), "a.txt");
    EXPECT_EQ(code_of([&] { client->stat(dir + "/broken"); }), FX_NO_SUCH_FILE);

    client->chmod(dir + "/a.txt", 0600);
    EXPECT_EQ(*client->stat(dir + "/a.txt").permissions & 07777, 0600u);
    const uint32_t uid = *client->stat(dir + "/a.txt").uid;
    client->chown(dir + "/a.txt", uid, *client->stat(dir + "/a.txt").gid);
    EXPECT_EQ(code_of([&] { client->chown(dir + "/a.txt", 0, 0); }), FX_PERMISSION_DENIED);

    // Plain rename refuses an existing target; the extension replaces it.
    EXPECT_EQ(code_of([&] { client->rename(dir + "/a.txt", dir + "/b.txt"); }), FX_FAILURE);
    client->posix_rename(dir + "/a.txt", dir + "/b.txt");
    auto f = client->open(dir + "/b.txt");
    EXPECT_EQ(f->read(100), "hello");
    f.reset();
    client->rename(dir + "/b.txt", dir + "/c.txt");
    EXPECT_EQ(client->normalize(dir + "/../d/./c.txt"), dir + "/c.txt");

    struct Case {
        std::function<void()> op;
        uint32_t code;
    };
    const Case cases[] = {
        {[&] { client->stat(base + "/missing"); }, FX_NO_SUCH_FILE},
        {[&] { client->open(base + "/missing", "r"); }, FX_NO_SUCH_FILE},
        {[&] { client->mkdir(dir); }, FX_FAILURE},
        {[&] { client->rmdir(dir); }, FX_FAILURE},  // not empty
        {[&] { client->remove("/etc/passwd"); }, FX_PERMISSION_DENIED},
        {[&] { client->open("/etc/shadow", "r"); }, FX_PERMISSION_DENIED},
        {[&] { client->open(dir + "/c.txt", "x"); }, FX_FAILURE},
        {[&] { client->listdir(base + "/missing"); }, FX_NO_SUCH_FILE},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(code_of(cases[i].op), cases[i].code) << i;
        EXPECT_FALSE(last_text.empty()) << i;  // the server's own words
    }
    EXPECT_EQ(code_of([&] { client->stat(base + "/missing"); }), FX_NO_SUCH_FILE);
    EXPECT_EQ(last_text, "No such file");

    for (const char* name : {"c.txt", "link", "broken"})
        client->remove(dir + "/" + name);
    client->rmdir(dir);
    EXPECT_TRUE(client->listdir(base).empty());
}

TEST_F(Sftp, TransfersBothWaysWithProgressAndCancel) {
    QTemporaryDir local;
    const std::string src = local.path().toStdString() + "/src.bin";
    std::string data(20 * 1024 * 1024 + 12345, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : data)
        c = static_cast<char>(rng());
    write_file(QString::fromStdString(src), QByteArray::fromStdString(data));

    std::vector<uint64_t> seen;
    EXPECT_EQ(put_file(*client, src, base + "/up.bin",
                       [&](uint64_t done, uint64_t total) {
                           EXPECT_EQ(total, data.size());
                           seen.push_back(done);
                           return true;
                       }),
              data.size());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), data.size());
    EXPECT_EQ(*client->stat(base + "/up.bin").size, data.size());

    const std::string back = local.path().toStdString() + "/back.bin";
    EXPECT_EQ(get_file(*client, base + "/up.bin", back), data.size());
    EXPECT_TRUE(read_file(QString::fromStdString(back)).toStdString() == data);

    // Cancelled between blocks; the client stays usable.
    int blocks = 0;
    EXPECT_THROW(
        get_file(*client, base + "/up.bin", back, [&](uint64_t, uint64_t) { return ++blocks < 3; }),
        Cancelled);
    EXPECT_EQ(blocks, 3);
    EXPECT_THROW(
        put_file(*client, src, base + "/part.bin", [](uint64_t, uint64_t) { return false; }),
        Cancelled);
    EXPECT_EQ(*client->stat(base + "/up.bin").size, data.size());

    // Empty files both ways.
    write_file(local.path() + "/empty", "");
    EXPECT_EQ(put_file(*client, local.path().toStdString() + "/empty", base + "/empty"), 0u);
    EXPECT_EQ(get_file(*client, base + "/empty", local.path().toStdString() + "/empty2"), 0u);
}

// An upload failing part-way, with many writes in flight, is an error and
// never a success, and only what the server took counts as done: the server
// refusing the writes past a size limit, or its process killed by it.
TEST_F(Sftp, AnUploadFailingPartWayIsAnError) {
    QTemporaryDir local;
    const std::string src = local.path().toStdString() + "/src.bin";
    const uint64_t size = 8 * 1024 * 1024;
    write_file(QString::fromStdString(src), QByteArray(static_cast<qsizetype>(size), 'u'));
    const uint64_t limit = 1024 * 1024;  // ulimit -f counts 512-byte blocks in sh
    struct Case {
        const char* what;
        std::string server;
    };
    const Case cases[] = {
        {"writes refused",
         "sh -c 'ulimit -f 2048; trap \"\" XFSZ; exec /usr/lib/openssh/sftp-server'"},
        {"server killed", "sh -c 'ulimit -f 2048; exec /usr/lib/openssh/sftp-server'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto channel = session->open_channel(10.0);
        channel->exec(c.server);
        SftpClient faulty(std::move(channel), 10.0, false);
        uint64_t reported = 0;
        bool failed = false;
        try {
            put_file(faulty, src, base + "/up.bin", [&](uint64_t done, uint64_t) {
                reported = done;
                return true;
            });
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        EXPECT_LE(reported, limit);
        EXPECT_LE(*client->stat(base + "/up.bin").size, limit);
    }
}

TEST_F(Sftp, OffsetsBeyondFourGiB) {
    const std::string big = base + "/sparse";
    const uint64_t five_gib = 5ull << 30;
    session->exec_command(QString::fromStdString("truncate -s 5368709120 '" + big + "'"));
    auto f = client->open(big, "r+");
    f->write_at(five_gib - 2, "tail!");
    f->write_at((4ull << 30) + 7, "mid");
    EXPECT_EQ(*f->stat().size, five_gib + 3);
    EXPECT_EQ(f->read_at(five_gib - 2, 100), "tail!");
    EXPECT_EQ(f->read_at((4ull << 30) + 7, 3), "mid");
    f->seek(five_gib + 1);
    EXPECT_EQ(f->read(10), "l!");
    EXPECT_EQ(f->read(10), "");
    f->close();
    const auto r = session->exec_command(QString::fromStdString(
        "tail -c 5 '" + big + "'; dd if='" + big + "' bs=1 skip=4294967303 count=3 2>/dev/null"));
    EXPECT_EQ(r.out, "tail!mid");
}

TEST(SftpShared, ConcurrentFirstUseOpensOneClient) {
    auto session = session_for("TV_USER_NOPASSWD");
    SftpClient* seen[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { seen[i] = &session->sftp(); });
    for (auto& t : threads)
        t.join();
    for (auto* s : seen)
        EXPECT_EQ(s, seen[0]);
    // Many threads then share it.
    const std::string home = seen[0]->normalize(".");
    std::atomic<int> ok{0};
    threads.clear();
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 30; ++k) {
                if (seen[0]->stat(home).permissions) ++ok;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 180);
    session->close();
    EXPECT_THROW(seen[0]->stat(home), SFTPError);
}

}  // namespace
}  // namespace tv::test
