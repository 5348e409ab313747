// The SSH client layer against the real OpenSSH server of the test harness.

#include "core/ssh/ssh_client.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace tv::ssh;
using Clock = std::chrono::steady_clock;

int port(const char* var = "TV_SSH_PORT") {
    return std::stoi(server_env(var));
}

ConnectOptions options(const std::string& user, int port_number) {
    ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = port_number;
    o.username = user;
    o.missing_key_policy = [](const std::string&, const PublicKey&) {};
    return o;
}

ConnectOptions with_key(const std::string& key_file, KeyType type, int port_number) {
    ConnectOptions o = options(server_env("TV_USER_NOPASSWD"), port_number);
    o.key_path = server_env("TV_SSH_KEYS") + "/" + key_file;
    o.key_type = type;
    return o;
}

std::unique_ptr<Client> connect_nopw(int port_number = port()) {
    return Client::connect(with_key("id_ed25519", KeyType::ed25519, port_number));
}

struct Result {
    int status;
    std::string out;
    std::string err;
};

Result run(Client& client, const std::string& command, double timeout = 20) {
    auto ch = client.transport()->open_session(timeout);
    ch->set_timeout(timeout);
    ch->exec(command);
    auto output = ch->drain();
    return {ch->exit_status(), output.out, output.err};
}

TEST(SshClient, LogsInWithEveryKeyFormAndWithAPassword) {
    const std::string pass = server_env("TV_SSH_KEY_PASSPHRASE");
    struct Case {
        const char* file;
        KeyType type;
        bool encrypted;
    };
    const Case cases[] = {
        {"id_ed25519", KeyType::ed25519, false}, {"id_ed25519_pass", KeyType::ed25519, true},
        {"id_rsa", KeyType::rsa, false},         {"id_rsa_pass", KeyType::rsa, true},
        {"id_rsa_pem", KeyType::rsa, false},     {"id_rsa_pem_pass", KeyType::rsa, true},
        {"id_ecdsa", KeyType::ecdsa, false},     {"id_ecdsa_pass", KeyType::ecdsa, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto o = with_key(c.file, c.type, port());
        if (c.encrypted) o.key_passphrase = pass;
        auto client = Client::connect(o);
        EXPECT_EQ(run(*client, "echo hi").out, "hi\n");
    }
    auto o = options(server_env("TV_USER_SUDO"), port());
    o.password = server_env("TV_PASSWORD_SUDO");
    auto client = Client::connect(o);
    EXPECT_EQ(run(*client, "id -un").out, server_env("TV_USER_SUDO") + "\n");
}

TEST(SshClient, CredentialFailuresAreTheirOwnKindsAndQuick) {
    const auto t0 = Clock::now();
    auto o = options(server_env("TV_USER_SUDO"), port());
    o.password = "wrong";
    EXPECT_THROW(Client::connect(o), AuthenticationError);

    struct Case {
        const char* file;
        KeyType type;
        const char* passphrase;
        KeyFileError::Reason reason;
    };
    const Case cases[] = {
        {"id_ed25519_pass", KeyType::ed25519, "", KeyFileError::Reason::not_readable_as_key},
        {"id_rsa_pem_pass", KeyType::rsa, "", KeyFileError::Reason::not_readable_as_key},
        {"id_ecdsa_pass", KeyType::ecdsa, "not the passphrase",
         KeyFileError::Reason::not_readable_as_key},
        {"id_ed25519", KeyType::rsa, "", KeyFileError::Reason::wrong_type},
        {"no_such_key", KeyType::ed25519, "", KeyFileError::Reason::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto k = with_key(c.file, c.type, port());
        k.key_passphrase = c.passphrase;
        try {
            Client::connect(k);
            ADD_FAILURE() << "connected";
        } catch (const KeyFileError& e) {
            EXPECT_EQ(e.reason, c.reason) << e.what();
        }
    }
    // A key the server does not know is an authentication failure.
    QTemporaryDir dir;
    const QString stranger = dir.path() + "/stranger";
    ASSERT_EQ(QProcess::execute("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", stranger}),
              0);
    auto s = with_key("x", KeyType::ed25519, port());
    s.key_path = stranger.toStdString();
    EXPECT_THROW(Client::connect(s), AuthenticationError);
    EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(SshClient, HostKeyIsCheckedBeforeAuthentication) {
    const int p = port();
    const std::string name = "[127.0.0.1]:" + std::to_string(p);
    std::vector<std::pair<std::string, PublicKey>> asked;
    auto o = with_key("id_ed25519", KeyType::ed25519, p);
    o.missing_key_policy = [&](const std::string& n, const PublicKey& k) {
        asked.emplace_back(n, k);
    };
    auto client = Client::connect(o);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, name);
    const PublicKey key = asked[0].second;
    EXPECT_EQ(key.type, "ssh-ed25519");
    EXPECT_EQ(key.bits, 256);

    // The fingerprint is the one ssh-keygen shows for the server's key file.
    QProcess keygen;
    keygen.start(
        "ssh-keygen",
        {"-l", "-f", QString::fromStdString(server_env("TV_SSH_HOST_KEYS")) + "/host_ed25519.pub"});
    keygen.waitForFinished(5000);
    EXPECT_TRUE(
        keygen.readAllStandardOutput().contains(QByteArray::fromStdString(key.sha256_fingerprint)))
        << key.sha256_fingerprint;
    EXPECT_EQ(key.md5_fingerprint.size(), 47u);

    // Known: no question.
    asked.clear();
    o.host_keys.add(name, key.type, key.base64);
    Client::connect(o);
    EXPECT_TRUE(asked.empty());

    // No policy: refused as unknown, with the key to show.
    auto strict = with_key("id_ed25519", KeyType::ed25519, p);
    strict.missing_key_policy = nullptr;
    try {
        Client::connect(strict);
        ADD_FAILURE() << "connected to an unknown server";
    } catch (const UnknownHostKeyError& e) {
        EXPECT_EQ(e.host_name, name);
        EXPECT_EQ(e.key, key);
    }

    // Refused by the policy: its error reaches the caller.
    auto refuse = with_key("id_ed25519", KeyType::ed25519, p);
    refuse.missing_key_policy = [](const std::string&, const PublicKey&) {
        throw std::runtime_error("refused by user");
    };
    EXPECT_THROW(Client::connect(refuse), std::runtime_error);

    // Another key stored for the name: the changed-key error with both keys.
    QTemporaryDir dir;
    ASSERT_EQ(
        QProcess::execute("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir.path() + "/k"}),
        0);
    const QList<QByteArray> pub = read_file(dir.path() + "/k.pub").split(' ');
    auto changed = with_key("id_ed25519", KeyType::ed25519, p);
    changed.host_keys.add(name, "ssh-ed25519", pub[1].toStdString());
    try {
        Client::connect(changed);
        ADD_FAILURE() << "connected despite a changed key";
    } catch (const BadHostKeyError& e) {
        EXPECT_EQ(e.presented, key);
        EXPECT_EQ(e.expected.base64, pub[1].toStdString());
        EXPECT_FALSE(e.expected.sha256_fingerprint.empty());
    }

    // A server known only by its RSA key is recognised by that key.
    ConnectOptions rsa_probe = with_key("id_ed25519", KeyType::ed25519, p);
    const QList<QByteArray> rsa =
        read_file(QString::fromStdString(server_env("TV_SSH_HOST_KEYS")) + "/host_rsa.pub")
            .split(' ');
    rsa_probe.host_keys.add(name, "ssh-rsa", rsa[1].toStdString());
    rsa_probe.missing_key_policy = nullptr;
    auto by_rsa = Client::connect(rsa_probe);
    EXPECT_EQ(by_rsa->server_key().type, "ssh-rsa");
    EXPECT_EQ(by_rsa->server_key().bits, 3072);
}

TEST(SshClient, ConnectFailuresCarryTheirCause) {
    // A port nobody listens on: refused, with its errno.
    int free_port = 1;
    {
        QProcess ss;
        for (int candidate = 20000; candidate < 20100; ++candidate) {
            ss.start("ss", {"-Htln", QString("sport = :%1").arg(candidate)});
            ss.waitForFinished(3000);
            if (ss.readAllStandardOutput().trimmed().isEmpty()) {
                free_port = candidate;
                break;
            }
        }
    }
    try {
        connect_nopw(free_port);
        ADD_FAILURE() << "connected";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.error_code, ECONNREFUSED);
    }
}

TEST(SshClient, StandardStreamsDrainSideBySideWithStatus) {
    auto client = connect_nopw();
    const auto big = run(*client,
                         "sh -c 'head -c 3000000 /dev/zero | tr \"\\0\" a >&2; "
                         "head -c 3000000 /dev/zero | tr \"\\0\" b; exit 3'");
    EXPECT_EQ(big.status, 3);
    EXPECT_EQ(big.err, std::string(3000000, 'a'));
    EXPECT_EQ(big.out, std::string(3000000, 'b'));
    EXPECT_EQ(run(*client, "kill -9 $$").status, -1);
    EXPECT_EQ(run(*client, "printf '\\377ok'").out, "\xffok");
}

TEST(SshClient, ManyThreadsShareOneConnection) {
    auto client = connect_nopw();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                // The server may refuse a channel while it still winds down an
                // ended one (the session layer retries such refusals too).
                for (int attempt = 0;; ++attempt) {
                    try {
                        const auto r = run(*client, "echo " + tag + "; echo e" + tag + " >&2");
                        if (r.status == 0 && r.out == tag + "\n" && r.err == "e" + tag + "\n") {
                            ++good;
                        }
                        break;
                    } catch (const ChannelOpenError& e) {
                        if (e.reason != 2 || attempt == 20) {
                            ADD_FAILURE() << tag << ": " << e.what();
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << tag << ": " << e.what();
                        break;
                    }
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good, 90);
}

TEST(SshClient, TimeoutsCountSilenceNotTotalTime) {
    auto client = connect_nopw();
    auto ch = client->transport()->open_session(5);
    ch->set_timeout(0.5);
    ch->exec("sh -c 'for i in 1 2 3 4 5 6; do echo $i; sleep 0.2; done'");
    EXPECT_EQ(ch->drain().out, "1\n2\n3\n4\n5\n6\n");

    auto quiet = client->transport()->open_session(5);
    quiet->set_timeout(0.3);
    quiet->exec("sleep 5");
    const auto t0 = Clock::now();
    EXPECT_THROW(quiet->recv(1024), TimeoutError);
    EXPECT_LT(seconds_since(t0), 3.0);
}

TEST(SshClient, CloseWakesWaitingReaders) {
    auto client = connect_nopw();
    auto ch = client->transport()->open_session(5);
    ch->exec("sleep 30");
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        EXPECT_EQ(ch->recv(1024), "");
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto t0 = Clock::now();
    ch->close();
    reader.join();
    EXPECT_TRUE(returned);
    EXPECT_LT(seconds_since(t0), 1.0);

    auto transport = client->transport();
    ASSERT_TRUE(transport.has_value());
    auto second = transport->open_session(5);
    second->exec("sleep 30");
    std::thread waiter([&] { EXPECT_THROW(second->recv(1024), SSHError); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    client->close();
    waiter.join();
    EXPECT_FALSE(client->transport().has_value());
    try {
        transport->open_session(1);
        ADD_FAILURE() << "opened a channel on a closed connection";
    } catch (const SSHError& e) {
        EXPECT_STREQ(e.what(), "SSH session not active");
    }
}

TEST(SshClient, RefusedChannelsCarryTheReasonAndKeepTheConnection) {
    auto client = connect_nopw(port("TV_SSH_PORT_MAXSESSIONS2"));
    auto a = client->transport()->open_session(5);
    auto b = client->transport()->open_session(5);
    a->exec("sleep 1");
    b->exec("sleep 30");
    try {
        client->transport()->open_session(5);
        ADD_FAILURE() << "a third channel opened";
    } catch (const ChannelOpenError& e) {
        EXPECT_EQ(e.reason, 2) << e.what();
    }
    // The refusal did not cost the connection: once the first command has
    // ended, its slot opens again.
    a->set_timeout(5);
    a->drain();
    a.reset();
    std::optional<Result> r;
    for (int i = 0; i < 40 && !r; ++i) {
        try {
            r = run(*client, "echo again", 5);
        } catch (const ChannelOpenError&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "again\n");
}

TEST(SshClient, TerminalsAndForwardingFollowTheServerRules) {
    auto client = connect_nopw();
    auto shell = client->transport()->open_session(5);
    shell->set_timeout(5);
    shell->request_pty("xterm-256color", 100, 30);
    shell->invoke_shell();
    shell->send_all("stty size; echo mark-$((40+2))\n");
    std::string seen;
    while (seen.find("mark-42") == std::string::npos) {
        const std::string part = shell->recv(4096);
        ASSERT_FALSE(part.empty()) << seen;
        seen += part;
    }
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;

    auto notty = connect_nopw(port("TV_SSH_PORT_NOTTY"));
    auto refused = notty->transport()->open_session(5);
    EXPECT_THROW(refused->request_pty("xterm", 80, 24), SSHError);

    auto tunnel =
        client->transport()->open_direct_tcpip("127.0.0.1", port(), "127.0.0.1", 40000, 5);
    tunnel->set_timeout(5);
    EXPECT_EQ(tunnel->recv(7), "SSH-2.0");

    auto nofwd = connect_nopw(port("TV_SSH_PORT_NOFORWARD"));
    try {
        nofwd->transport()->open_direct_tcpip("127.0.0.1", port(), "127.0.0.1", 40000, 5);
        ADD_FAILURE() << "forwarded despite AllowTcpForwarding no";
    } catch (const ChannelOpenError& e) {
        EXPECT_EQ(e.reason, 1) << e.what();
    }
    EXPECT_EQ(run(*nofwd, "echo still").out, "still\n");
}

}  // namespace
}  // namespace tv::test
