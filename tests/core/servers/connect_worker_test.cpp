/*
 * Runs ConnectWorker against a live sshd and small local listeners, and checks that an attempt
 * ends in one report: a session, a failure text, an unknown host key or a changed one. Most tests
 * fill a ConnectParams, pass it to run_worker, which spins the event loop until the thread is
 * done, and inspect the Outcome. Host keys are looked up under a temporary HOME and application
 * directory, so a test trusts the server first unless the missing or wrong key is its subject.
 * Searching the sshd log for a user name shows whether authentication was reached. Other tests
 * call the key loader, the failure texts and the key description directly.
 */
#include "core/servers/connect_worker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QUuid>
#include <optional>
#include <thread>

#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// What one run reported. A signal fills its own optional, so the field that is set tells how the
// attempt ended.
struct Outcome {
    std::shared_ptr<SSHSession> session;
    std::optional<QString> failure;
    std::optional<host_keys::HostKeyInfo> unknown;
    // The first key is the one the server presented, the second the one stored as known.
    std::optional<std::pair<host_keys::HostKeyInfo, host_keys::HostKeyInfo>> changed;
    int reports = 0;
};

Outcome run_worker(const ConnectParams& params) {
    Outcome out;
    // Lives in the test's thread, so signals emitted in the worker's thread are queued and handled
    // inside spin_until; out is then touched by one thread only. The declaration order also
    // destroys worker and context before out.
    QObject context;
    ConnectWorker worker(params);
    QObject::connect(&worker, &ConnectWorker::succeeded, &context, [&](auto s) {
        out.session = s;
        ++out.reports;
    });
    QObject::connect(&worker, &ConnectWorker::failed, &context, [&](const QString& m) {
        out.failure = m;
        ++out.reports;
    });
    QObject::connect(&worker, &ConnectWorker::host_key_unknown, &context, [&](const auto& i) {
        out.unknown = i;
        ++out.reports;
    });
    QObject::connect(&worker, &ConnectWorker::host_key_changed, &context,
                     [&](const auto& got, const auto& expected) {
                         out.changed = std::pair(got, expected);
                         ++out.reports;
                     });
    worker.start();
    // The thread can finish before its queued report is delivered, and a report can arrive before
    // the thread ends, so both are awaited.
    EXPECT_TRUE(spin_until([&] { return worker.isFinished() && out.reports > 0; }, 40000));
    worker.wait(5000);
    spin_until([] { return false; }, 50);  // a stray second signal would land here
    EXPECT_EQ(out.reports, 1);
    return out;
}

// "type base64" of a .pub file.
std::pair<std::string, std::string> pub_key(const std::string& path) {
    // Trimming drops the final newline. value() gives an empty string for a missing field, where
    // indexing would be out of range.
    const QList<QByteArray> f = read_file(QString::fromStdString(path)).trimmed().split(' ');
    return {f.value(0).toStdString(), f.value(1).toStdString()};
}

// Id128 prints 32 hex digits without braces or dashes. The first 12 are kept, giving a
// 19-character name that earlier log lines will not contain.
std::string unique_user() {
    return "tvprobe" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
}

// A port on 127.0.0.1 that either listens (connects succeed through the
// backlog) or was just closed (connects are refused).
class LocalPort {
  public:
    explicit LocalPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed port makes bind pick a free one, so tests do not collide over a fixed number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // The kernel reports the port in network byte order. Without the swap, 8080 (0x1F90) would
        // read as 36895 (0x901F) on a little-endian machine.
        port = ntohs(a.sin_port);
        if (listening) {
            ::listen(fd_, 8);
        } else {
            ::close(fd_);
            // The destructor then leaves the descriptor alone; the same number may already belong
            // to another file or socket.
            fd_ = -1;
        }
    }
    ~LocalPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port = 0;

  private:
    int fd_ = -1;
};

class ConnectWorkerTest : public ::testing::Test {
  protected:
    TempAppDir tmp;
    QString home = tmp.root() + "/home";
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    std::string keys = server_env("TV_SSH_KEYS");
    std::string host_keys_dir = server_env("TV_SSH_HOST_KEYS");
    int port = std::stoi(server_env("TV_SSH_PORT"));

    void SetUp() override {
        QDir().mkpath(home + "/.ssh");
        config::app_dir();
    }
    // Trusts the ed25519 key only, although the directory also holds RSA and ECDSA host keys.
    void trust_server() {
        const auto [type, key] = pub_key(host_keys_dir + "/host_ed25519.pub");
        host_keys::trust("127.0.0.1", port, type, key);
    }
    // Leaves out password and key file; each test adds the credential it is about.
    ConnectParams params(const std::string& user) const {
        ConnectParams p;
        p.host = "127.0.0.1";
        p.port = port;
        p.username = user;
        return p;
    }
    // Searches the whole log, not just the part since the test began. A check that a name is
    // absent therefore needs a name from unique_user.
    static bool log_mentions(const std::string& text) {
        return read_file(QString::fromStdString(server_env("TV_SSH_LOG")))
            .contains(QByteArray::fromStdString(text));
    }
};

TEST_F(ConnectWorkerTest, ConnectsByPasswordAndByEveryKeyFile) {
    trust_server();
    const std::string pass = server_env("TV_SSH_KEY_PASSPHRASE");
    struct Case {
        const char* key;  // empty: password
        std::string passphrase;
    };
    // One password login, then four key files without a passphrase and their four encrypted
    // counterparts.
    const Case cases[] = {{"", ""},
                          {"id_ed25519", ""},
                          {"id_rsa", ""},
                          {"id_ecdsa", ""},
                          {"id_rsa_pem", ""},
                          {"id_ed25519_pass", pass},
                          {"id_rsa_pass", pass},
                          {"id_ecdsa_pass", pass},
                          {"id_rsa_pem_pass", pass}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ConnectParams p = params(server_env("TV_USER_SUDO"));
        if (*c.key) {
            p.key_path = keys + "/" + c.key;
            p.key_passphrase = c.passphrase;
        } else {
            p.password = server_env("TV_PASSWORD_SUDO");
        }
        const Outcome out = run_worker(p);
        ASSERT_TRUE(out.session) << out.failure.value_or("").toStdString();
        // Asking the server who is logged in proves a usable session for the right account, not
        // just an open connection.
        EXPECT_EQ(out.session->exec_command("whoami").out.trimmed().toStdString(), p.username);
        EXPECT_EQ(out.session->params().key_path, p.key_path);
        out.session->close();
    }
}

// Needs the key files but no server or temporary home, hence no fixture. The loader returns the
// type it found, and id_rsa and id_rsa_pem must both give rsa.
TEST(PrivateKeyLoading, FindsEachTypeInOrder) {
    const std::string keys = server_env("TV_SSH_KEYS");
    EXPECT_EQ(_key_classes().front(), ssh::KeyType::ed25519);
    EXPECT_EQ(_key_classes().at(1), ssh::KeyType::rsa);
    EXPECT_EQ(_load_private_key(keys + "/id_ed25519", ""), ssh::KeyType::ed25519);
    EXPECT_EQ(_load_private_key(keys + "/id_rsa", ""), ssh::KeyType::rsa);
    EXPECT_EQ(_load_private_key(keys + "/id_rsa_pem", ""), ssh::KeyType::rsa);
    EXPECT_EQ(_load_private_key(keys + "/id_ecdsa", ""), ssh::KeyType::ecdsa);
    // A public key file is not a private key.
    EXPECT_THROW(_load_private_key(keys + "/id_ed25519.pub", ""), ssh::KeyFileError);
}

TEST_F(ConnectWorkerTest, BadKeyFilesFailAtOnceWithTheirOwnExplanation) {
    trust_server();
    struct Case {
        std::string file;
        std::string passphrase;
        const char* says;
    };
    // Encrypted keys without or with a wrong passphrase: no prompt may hold the run.
    const Case cases[] = {{"id_ed25519_pass", "", "cannot load private key"},
                          {"id_rsa_pass", "wrong passphrase", "cannot load private key"},
                          {"id_ecdsa_pass", "", "cannot load private key"},
                          {"no_such_key", "", "cannot read key file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A new name for each case keeps the log check below independent of the other cases.
        const std::string user = unique_user();
        ConnectParams p = params(user);
        p.key_path = keys + "/" + c.file;
        p.key_passphrase = c.passphrase;
        QElapsedTimer clock;
        clock.start();
        const Outcome out = run_worker(p);
        EXPECT_LT(clock.elapsed(), 6000);  // the TCP test of a live port is immediate
        ASSERT_TRUE(out.failure);
        // The two-argument arg fills both places in one pass, so a percent sign in the path is not
        // taken for a placeholder. Only the start of the message is compared.
        const QString prefix = QString("Не удалось подключиться: %1 %2")
                                   .arg(c.says, QString::fromStdString(p.key_path));
        EXPECT_TRUE(out.failure->startsWith(prefix)) << out.failure->toStdString();
        EXPECT_FALSE(log_mentions(user));  // read locally, before any connect
    }
}

TEST_F(ConnectWorkerTest, UnknownHostKeyStopsBeforeAnyCredentialIsSent) {
    const std::string user = unique_user();
    ConnectParams p = params(user);
    p.password = "secret-that-must-stay-home";
    const Outcome first = run_worker(p);
    ASSERT_TRUE(first.unknown);
    EXPECT_EQ(first.unknown->host, "127.0.0.1");
    EXPECT_EQ(first.unknown->port, port);
    EXPECT_TRUE(QString::fromStdString(first.unknown->fingerprint_sha256).startsWith("SHA256:"));
    // Which host key is presented depends on the negotiation, so a match with one of the three is
    // enough.
    bool is_server_key = false;
    for (const char* f : {"host_ed25519.pub", "host_rsa.pub", "host_ecdsa.pub"})
        is_server_key |= pub_key(host_keys_dir + "/" + f).second == first.unknown->base64;
    EXPECT_TRUE(is_server_key);
    EXPECT_FALSE(log_mentions(user));
    EXPECT_TRUE(host_keys::lookup("127.0.0.1", port).empty());  // nothing trusted by itself

    // Once trusted, the same connect reaches authentication: the probe is sound.
    host_keys::trust(first.unknown->host, first.unknown->port, first.unknown->key_type,
                     first.unknown->base64);
    // The made-up user cannot log in, so a failure is expected here. What counts is that the name
    // now shows up in the log, which gives its absence after the first run a meaning.
    const Outcome second = run_worker(p);
    ASSERT_TRUE(second.failure);
    // sshd writes its log on its own schedule, so the line is waited for instead of read once.
    EXPECT_TRUE(spin_until([&] { return log_mentions(user); }, 30000));
}

TEST_F(ConnectWorkerTest, ChangedHostKeyCarriesBothKeysAndSendsNothing) {
    // A user's public key stands in as the known host key: it is well formed and of type ed25519,
    // but differs from the server's, so the result is a mismatch and not an unknown host.
    const auto [type, other] = pub_key(keys + "/id_ed25519.pub");
    host_keys::trust("127.0.0.1", port, type, other);
    const std::string user = unique_user();
    ConnectParams p = params(user);
    p.password = "secret";
    const Outcome out = run_worker(p);
    ASSERT_TRUE(out.changed);
    const auto& [got, expected] = *out.changed;
    EXPECT_EQ(got.base64, pub_key(host_keys_dir + "/host_ed25519.pub").second);
    EXPECT_EQ(expected.base64, other);
    EXPECT_EQ(expected.key_type, "ssh-ed25519");
    EXPECT_EQ(got.port, port);
    EXPECT_NE(got.fingerprint_sha256, expected.fingerprint_sha256);
    EXPECT_TRUE(QString::fromStdString(expected.fingerprint_md5).startsWith("MD5:"));
    EXPECT_FALSE(log_mentions(user));
}

TEST_F(ConnectWorkerTest, FailuresAreExplainedByLookupPortAndAuthentication) {
    trust_server();
    // Closed again inside the constructor; what remains is a port number where connects are
    // refused.
    const LocalPort closed(false);
    struct Case {
        std::string host;
        int port;
        std::string password;
        QString expected;
    };
    const QString p = QString::number(port);
    // The cases fail one stage later each time: name lookup, TCP connect, authentication. The
    // .invalid domain is reserved and never resolves. The last row leaves the text empty, which
    // the loop takes as "any failure will do".
    const Case cases[] = {
        {"no-such-host.invalid", 22, "x",
         "Не удалось определить адрес хоста «no-such-host.invalid».\nПроверьте правильность "
         "имени/IP сервера или настройки DNS."},
        {"127.0.0.1", closed.port, "x",
         "Сервер «127.0.0.1» доступен, но порт " + QString::number(closed.port) +
             " закрыт (соединение отклонено).\nSSH-служба на сервере не запущена, либо указан "
             "неверный порт."},
        {"127.0.0.1", port, "wrong password",
         "Порт " + p +
             " открыт, соединение установлено, но авторизация не удалась.\nПроверьте логин, "
             "пароль или приватный ключ (и его парольную фразу)."},
        // Malformed rather than unknown: any explanation, but still `failed`.
        {"bad..name", 22, "x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The account is real, so in the authentication case the password alone is wrong.
        ConnectParams cp = params(server_env("TV_USER_SUDO"));
        cp.host = c.host;
        cp.port = c.port;
        cp.password = c.password;
        const Outcome out = run_worker(cp);
        ASSERT_TRUE(out.failure);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(*out.failure, c.expected);
        }
    }
}

// Passes made-up exceptions to diagnose_failure while the port accepts connections, so the type of
// the exception decides the text.
TEST(DiagnoseFailure, AnOpenPortIsExplainedByTheErrorKind) {
    const LocalPort open(true);
    ConnectParams p;
    p.host = "127.0.0.1";
    p.port = open.port;
    const QString port = QString::number(open.port);
    EXPECT_EQ(diagnose_failure(p, ssh::SSHError("kex error: no match")),
              "Порт " + port +
                  " открыт, но по протоколу SSH согласовать соединение не удалось: kex error: no "
                  "match\nВозможно, на этом порту работает не SSH-сервер.");
    // The exception's own text, "banner", does not appear in the message, unlike the text of a
    // plain SSHError.
    EXPECT_EQ(diagnose_failure(p, ssh::TimeoutError("banner")),
              "Порт " + port +
                  " открыт, но сервер не завершил рукопожатие SSH вовремя. Попробуйте ещё раз.");
    EXPECT_EQ(diagnose_failure(p, std::runtime_error("odd")), "Не удалось подключиться: odd");
    // A key file error is reported by its message alone; the open port is not mentioned, since the
    // cause is local.
    EXPECT_EQ(diagnose_failure(p, ssh::KeyFileError(ssh::KeyFileError::Reason::unreadable,
                                                    "cannot read key file /k")),
              "Не удалось подключиться: cannot read key file /k");
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// Returns standard output only. A tool that is missing or fails gives an empty or short string, so
// callers check the shape of the text before using it.
QString run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

TEST_F(ConnectWorkerTest, AKeyKnownOnlyFromTheUsersHashedFileConnectsWithoutAQuestion) {
    // Only the RSA key, hashed, as ssh-keyscan writes it.
    const QString scanned =
        run_tool("ssh-keyscan", {"-H", "-t", "rsa", "-p", QString::number(port), "127.0.0.1"});
    // "|1|" starts a hashed host name in known_hosts. The check stops the test if the scan
    // returned nothing or plain names.
    ASSERT_TRUE(scanned.startsWith("|1|")) << scanned.toStdString();
    write_file(home + "/.ssh/known_hosts", scanned.toUtf8());
    const QByteArray before = read_file(home + "/.ssh/known_hosts");

    ConnectParams p = params(server_env("TV_USER_NOPASSWD"));
    p.key_path = keys + "/id_ed25519";
    // Success means the handshake settled on the RSA host key: the server's ed25519 or ECDSA key
    // would have had no matching entry.
    const Outcome out = run_worker(p);
    ASSERT_TRUE(out.session) << out.failure.value_or("").toStdString();
    out.session->close();
    // Connecting with a key already known must write nothing: no application file appears, and the
    // user's own file keeps its exact bytes.
    EXPECT_FALSE(QFile::exists(host_keys::app_known_hosts_path()));
    EXPECT_EQ(read_file(home + "/.ssh/known_hosts"), before);
}

// Uses ssh-keygen as the reference for size, both fingerprints and type. The host "h" and port 22
// passed to describe are arbitrary, as the compared values come from the key.
TEST(Describe, AgreesWithSshKeygenForEveryKeyType) {
    const std::string dir = server_env("TV_SSH_HOST_KEYS");
    for (const char* name : {"host_ed25519.pub", "host_rsa.pub", "host_ecdsa.pub"}) {
        SCOPED_TRACE(name);
        const QString file = QString::fromStdString(dir + "/" + name);
        const QList<QByteArray> f = read_file(file).trimmed().split(' ');
        const auto info = host_keys::describe(
            "h", 22, ssh::public_key_from_base64(f[0].toStdString(), f[1].toStdString()));
        // "256 SHA256:... comment (ED25519)"
        const QStringList sha = run_tool("ssh-keygen", {"-l", "-f", file}).split(' ');
        const QStringList md5 = run_tool("ssh-keygen", {"-l", "-E", "md5", "-f", file}).split(' ');
        // Splitting an empty output still gives one empty element, so asking for two catches a
        // failed tool before index 1 is read.
        ASSERT_GE(sha.size(), 2);
        ASSERT_GE(md5.size(), 2);
        EXPECT_EQ(QString::number(info.bits), sha[0]);
        EXPECT_EQ(QString::fromStdString(info.fingerprint_sha256), sha[1]);
        EXPECT_EQ(QString::fromStdString(info.fingerprint_md5), md5[1]);
        EXPECT_EQ(info.key_type, f[0].toStdString());
    }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

TEST_F(ConnectWorkerTest, APortThatNeverAnswersIsExplainedAsATimeout) {
    // A listener whose accept queue is full drops every further SYN unanswered,
    // as a firewall that drops packets does.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // On Linux a backlog of 0 still holds one finished connection, and the filler below takes that
    // place.
    ASSERT_EQ(::listen(fd, 0), 0);
    // Never accepted and closed only after the run, so the queue stays full for the connect and
    // for the port test that follows it.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    ConnectParams p = params(server_env("TV_USER_SUDO"));
    p.port = ntohs(a.sin_port);
    p.password = "x";
    // In seconds; it keeps the wait for the unanswered connect short.
    p.timeout = 2.0;
    QElapsedTimer clock;
    clock.start();
    const Outcome out = run_worker(p);
    ::close(filler);
    ::close(fd);
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(*out.failure, "Сервер «127.0.0.1» не отвечает на порту " + QString::number(p.port) +
                                " (тайм-аут).\nСкорее всего порт заблокирован файрволом (на "
                                "сервере или у провайдера), либо сервер выключен.");
    // The connect's own time-out, then the 5 s test of the port.
    EXPECT_LT(clock.elapsed(), 70000);
}

TEST_F(ConnectWorkerTest, ListenersThatAreNoSshServerAreExplainedAsSuch) {
    // Accepts (through the backlog) and never says a word: the handshake times out.
    const LocalPort silent(true);
    ConnectParams p = params(server_env("TV_USER_SUDO"));
    p.port = silent.port;
    p.password = "x";
    p.timeout = 2.0;
    // The port test of the diagnosis also gets through the backlog, which is why the message calls
    // the port open and blames the handshake.
    const Outcome quiet = run_worker(p);
    ASSERT_TRUE(quiet.failure);
    EXPECT_TRUE(quiet.failure->startsWith("Порт " + QString::number(silent.port) +
                                          " открыт, но сервер не завершил рукопожатие SSH"))
        << quiet.failure->toStdString();

    // Speaks another protocol.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 4);
    // Answers a single connection, the worker's SSH attempt. The later port test needs no accept,
    // because the backlog completes it.
    std::thread http([fd] {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        // Sent without the closing zero byte, hence the size minus one. MSG_NOSIGNAL turns a
        // connection the client has already dropped into an error return instead of a SIGPIPE that
        // would end the test program.
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    p.port = ntohs(a.sin_port);
    const Outcome other = run_worker(p);
    // Joined before the listener is closed, so the descriptor is not taken away while the thread
    // may still use it.
    http.join();
    ::close(fd);
    ASSERT_TRUE(other.failure);
    // Only the fixed beginning is compared, because the SSH library's own error text follows it.
    EXPECT_TRUE(other.failure->startsWith("Порт " + QString::number(p.port) +
                                          " открыт, но по протоколу SSH согласовать"))
        << other.failure->toStdString();
}

}  // namespace
}  // namespace tv::test
