/*
 * Checks how trusted SSH host keys are stored and looked up, using real keys made by ssh-keygen,
 * which must be installed. trust() and forget() change the application's own known_hosts file, and
 * the tests compare that file byte for byte as well as through lookup() and is_known(). The
 * known_hosts file under HOME is a second source that is read but not written; HOME points into a
 * temporary folder meanwhile. The last test covers what a connecting client gets: a policy that
 * throws for an unknown key.
 */
#include "core/ssh/host_keys.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>

#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace tv::host_keys;

// A real public key as "type base64".
std::pair<std::string, std::string> new_key(const QString& dir, const char* type = "ed25519") {
    // Each key adds two files, so the entry count grows and the name is new every time. ssh-keygen
    // would stop to ask before overwriting an existing file.
    const QString file = dir + "/k" + QString::number(QDir(dir).count());
    EXPECT_EQ(QProcess::execute("ssh-keygen", {"-q", "-t", type, "-N", "", "-f", file}), 0);
    const QList<QByteArray> f = read_file(file + ".pub").split(' ');
    return {f[0].toStdString(), f[1].toStdString()};
}

class HostKeys : public ::testing::Test {
  protected:
    TempAppDir tmp;
    QTemporaryDir keys;
    // home is built from tmp, and home_env from home, so these members must keep their order.
    QString home = tmp.root() + "/home";
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    void SetUp() override { QDir().mkpath(home + "/.ssh"); }
    void user_file(const QByteArray& text) { write_file(home + "/.ssh/known_hosts", text); }
};

TEST_F(HostKeys, TrustWritesOneLinePerKeyAndKeepsEverythingElse) {
    EXPECT_TRUE(lookup("srv", 22).empty());
    EXPECT_FALSE(is_known("srv", 22));
    config::app_dir();
    write_file(app_known_hosts_path(), "# kept comment\n\nother,srv2 ssh-rsa AAAA\n");
    // Keys 1 and 2 are both ed25519, so t1 equals t2 and one can replace the other; key 3 has a
    // type of its own.
    const auto [t1, k1] = new_key(keys.path());
    const auto [t2, k2] = new_key(keys.path());
    const auto [t3, k3] = new_key(keys.path(), "ecdsa");
    trust("srv", 22, t1, k1);
    // Port 22 is written as the bare host name, any other port as [host]:port, so this entry is
    // separate from the one above.
    trust("srv", 2222, t1, k1);
    trust("srv", 22, t3, k3);
    // The old line is removed and the new one goes to the end, after the ecdsa line. The same key
    // under port 2222 is untouched.
    trust("srv", 22, t2, k2);  // replaces the older key of the same type
    EXPECT_EQ(file_mode(app_known_hosts_path()), 0600u);
    EXPECT_EQ(read_file(app_known_hosts_path()).toStdString(),
              "# kept comment\n\nother,srv2 ssh-rsa AAAA\n[srv]:2222 " + t1 + " " + k1 + "\nsrv " +
                  t3 + " " + k3 + "\nsrv " + t2 + " " + k2 + "\n");
    const auto known = lookup("srv", 22);
    EXPECT_EQ(known.size(), 2u);
    EXPECT_EQ(known.at(t2), k2);
    EXPECT_TRUE(is_known("srv", 2222));

    // Both key types of this host and port go at once.
    forget("srv", 22);
    EXPECT_EQ(read_file(app_known_hosts_path()).toStdString(),
              "# kept comment\n\nother,srv2 ssh-rsa AAAA\n[srv]:2222 " + t1 + " " + k1 + "\n");
    forget("srv", 2222);
    forget("other", 22);  // a line naming several hosts is not ours to edit
    EXPECT_TRUE(read_file(app_known_hosts_path()).contains("other,srv2"));
}

TEST_F(HostKeys, LinesNotChangedStayByteForByte) {
    config::app_dir();
    const auto [t1, k1] = new_key(keys.path());
    const auto [t2, k2] = new_key(keys.path());
    // Latin-1, broken UTF-8, a carriage return and no final line feed.
    const QByteArray others = "# caf\xe9\n\xff\xfe\n\nother ssh-rsa AAAA \x80\r\nlast \xc3";
    // The old entry has a tab as separator, a trailing carriage return and no line feed, and must
    // still be recognised. Using k2 under t1 is fine, since both keys have the same type.
    const QByteArray srv_old = QByteArray::fromStdString("srv\t" + t1 + " " + k2 + "\r");
    write_file(app_known_hosts_path(), others + "\n" + srv_old);
    trust("srv", 22, t1, k1);  // replaces the line with the same type
    const QByteArray srv = QByteArray::fromStdString("srv " + t1 + " " + k1 + "\n");
    EXPECT_EQ(read_file(app_known_hosts_path()), others + "\n" + srv);
    EXPECT_EQ(lookup("srv", 22).at(t1), k1);
    forget("srv", 22);
    EXPECT_EQ(read_file(app_known_hosts_path()), others + "\n");

    // A read-only file stays as it is.
    write_file(app_known_hosts_path(), others + "\n" + srv);
    ASSERT_TRUE(QFile::setPermissions(app_known_hosts_path(), QFileDevice::ReadOwner));
    // Both calls have something to change, a key to replace and a line to drop, so neither can
    // succeed without writing.
    EXPECT_ANY_THROW(trust("srv", 22, t2, k2));
    EXPECT_ANY_THROW(forget("srv", 22));
    EXPECT_EQ(read_file(app_known_hosts_path()), others + "\n" + srv);
}

TEST_F(HostKeys, UsersFileIsReadWithItsFormsButNeverWritten) {
    const auto [type, key] = new_key(keys.path());
    const auto [t2, k2] = new_key(keys.path());
    const auto [t3, k3] = new_key(keys.path(), "rsa");
    const std::string line_hashed = "hashed.example " + type + " " + key + "\n";
    user_file(QByteArray::fromStdString(line_hashed));
    // This hashes the host names in place, so the lookup has to hash the name it is asked for. It
    // runs before the other lines are added, or their names would be hashed too.
    ASSERT_EQ(QProcess::execute("ssh-keygen", {"-H", "-f", home + "/.ssh/known_hosts"}), 0);
    QByteArray text = read_file(home + "/.ssh/known_hosts");
    ASSERT_TRUE(text.startsWith("|1|"));
    text += QByteArray::fromStdString("a.example,[b.example]:2200 " + t2 + " " + k2 + "\n");
    text += QByteArray::fromStdString("@revoked revoked.example " + t2 + " " + k2 + "\n");
    text += QByteArray::fromStdString("@cert-authority ca.example " + t2 + " " + k2 + "\n");
    text += QByteArray::fromStdString("*.wild " + t2 + " " + k2 + "\n");
    text += QByteArray::fromStdString("a.example " + t3 + " " + k3 + " comment\n");
    user_file(text);
    const QByteArray before = read_file(home + "/.ssh/known_hosts");

    EXPECT_EQ(lookup("hashed.example", 22).at(type), key);
    EXPECT_EQ(lookup("a.example", 22).at(t2), k2);
    EXPECT_EQ(lookup("a.example", 22).at(t3), k3);
    EXPECT_EQ(lookup("b.example", 2200).at(t2), k2);
    // Marked lines and wildcard patterns do not make a host known, and b.example is listed for
    // port 2200 only.
    for (const char* host : {"revoked.example", "ca.example", "x.wild", "b.example"}) {
        EXPECT_FALSE(is_known(host, 22)) << host;
    }

    // The application's own key is the one compared.
    const auto [t4, k4] = new_key(keys.path());
    // t4 equals t2, so the user's file holds k2 and the application's file k4 for the same host
    // and type; lookup() must return k4.
    trust("a.example", 22, t4, k4);
    EXPECT_EQ(lookup("a.example", 22).at(t2), k4);
    forget("a.example", 22);
    EXPECT_EQ(read_file(home + "/.ssh/known_hosts"), before);
}

TEST_F(HostKeys, ClientPreparationAndUnwritableFolder) {
    ssh::ConnectOptions o;
    apply_to_client(o);
    ASSERT_TRUE(o.missing_key_policy);
    try {
        // The name arrives with its port already in brackets, and the exception passes it on
        // unchanged.
        o.missing_key_policy("[h]:2222", ssh::PublicKey{});
        ADD_FAILURE() << "the policy accepted an unknown key";
    } catch (const UnknownHostKey& e) {
        EXPECT_EQ(e.hostname, "[h]:2222");
        EXPECT_STREQ(e.what(), "Unknown host key for [h]:2222");
    }
    ssh::PublicKey pk;
    pk.type = "ssh-ed25519";
    pk.bits = 256;
    pk.sha256_fingerprint = "SHA256:abc";
    pk.md5_fingerprint = "aa:bb";
    pk.base64 = "AAAA";
    const HostKeyInfo info = describe("h", 2222, pk);
    // describe() adds the "MD5:" prefix to the bare fingerprint.
    EXPECT_EQ(info.fingerprint_md5, "MD5:aa:bb");
    EXPECT_EQ(info.entry_name(), "[h]:2222");

    TempAppDir broken;
    // With a file in the folder's place, trust() cannot store the key and must throw, while
    // lookup() just finds no keys.
    write_file(broken.root() + "/tervana", "a file where the folder should be");
    EXPECT_ANY_THROW(trust("h", 22, "ssh-ed25519", "AAAA"));
    EXPECT_TRUE(lookup("h", 22).empty());
}

}  // namespace
}  // namespace tv::test
