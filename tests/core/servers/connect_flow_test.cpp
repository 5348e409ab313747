#include "core/servers/connect_flow.h"

#include <gtest/gtest.h>

#include <QDir>
#include <optional>
#include <vector>

#include "core/config.h"
#include "core/crypto.h"
#include "support/ssh_probe.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// Everything the flow reported, in order.
struct Reports {
    std::shared_ptr<SSHSession> session;
    std::optional<QString> failure;
    std::optional<host_keys::HostKeyInfo> question;
    // Stays empty when the host has no stored key, which is how an unknown key differs from a
    // changed one.
    std::optional<host_keys::HostKeyInfo> expected;
    std::optional<ConnectParams> question_params;
    // Keeps the whole sequence of busy_changed values, so one attempt reads true, false and two
    // attempts read true, false, true, false.
    std::vector<bool> busy;
    // Counts connected, failed and host_key_question, but not busy_changed; wait_result compares
    // against this number.
    int results = 0;
};

// Member order matters here: home is built from tmp, and HOME is redirected before SetUp creates
// the store and the flow.
class ConnectFlowTest : public ::testing::Test {
  protected:
    TempAppDir tmp;
    QString home = tmp.root() + "/home";
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    int port = std::stoi(server_env("TV_SSH_PORT"));
    Vault vault{Vault::generate_key()};
    std::optional<ConnectionStore> store;
    std::optional<ConnectFlow> flow;
    Reports got;
    // What the asker was asked, and what it answers (nothing: cancel).
    std::vector<ConnectFlow::Secret> asked;
    // Used up from the front, one entry for each question.
    std::vector<std::optional<QString>> answers;

    void SetUp() override {
        QDir().mkpath(home + "/.ssh");
        config::app_dir();
        store.emplace(vault);
        flow.emplace(*store);
        flow->set_secret_asker([this](ConnectFlow::Secret kind, const Connection&) {
            asked.push_back(kind);
            // An empty list gives the same nullopt as a cancel, so an unexpected question ends at
            // once and shows up in asked instead of blocking the test.
            std::optional<QString> answer;
            if (!answers.empty()) {
                answer = answers.front();
                answers.erase(answers.begin());
            }
            return answer;
        });
        // No context object is passed, so these lambdas run directly in the thread that emits and
        // write to got without queuing.
        QObject::connect(&*flow, &ConnectFlow::connected, [this](const QString&, auto session) {
            got.session = std::move(session);
            ++got.results;
        });
        QObject::connect(&*flow, &ConnectFlow::failed, [this](const QString&, const QString& m) {
            got.failure = m;
            ++got.results;
        });
        QObject::connect(&*flow, &ConnectFlow::host_key_question,
                         [this](const QString&, const ConnectParams& params, const auto& key,
                                const auto& expected) {
                             got.question = key;
                             got.expected = expected;
                             got.question_params = params;
                             ++got.results;
                         });
        QObject::connect(&*flow, &ConnectFlow::busy_changed,
                         [this](bool busy) { got.busy.push_back(busy); });
    }
    // The flow must go here and not with the members: got, asked and answers are declared after
    // it, so they would be destroyed first while its lambdas still refer to them.
    void TearDown() override {
        if (got.session) got.session->close();
        flow.reset();
    }
    // Builds and saves a connection to the test sshd. With a null password_var, password_enc stays
    // empty, so starting it has to ask for the password.
    Connection server(const char* user_var, const char* password_var) {
        Connection c;
        c.name = "flow";
        c.host = "127.0.0.1";
        c.port = port;
        c.username = QString::fromStdString(server_env(user_var));
        if (password_var) {
            c.password_enc =
                store->encrypt_secret(QString::fromStdString(server_env(password_var)));
        }
        store->upsert(c);
        return c;
    }
    // Stores the server's ed25519 key as known. A .pub line is "type base64 comment", so fields 0
    // and 1 are what trust needs.
    void trust_server() {
        const QList<QByteArray> f =
            read_file(QString::fromStdString(server_env("TV_SSH_HOST_KEYS") + "/host_ed25519.pub"))
                .trimmed()
                .split(' ');
        host_keys::trust("127.0.0.1", port, f.value(0).toStdString(), f.value(1).toStdString());
    }
    // Waits for the next result of the flow and the end of its workers.
    bool wait_result(int results) {
        // Both conditions are needed, since a result can arrive while its worker is still ending.
        // The count is cumulative: a second attempt in the same test waits for 2, not 1.
        return spin_until([&] { return got.results >= results && flow->running_workers() == 0; },
                          40000);
    }
    // The offset is the log size taken before the attempt, which keeps lines of earlier tests out
    // of the search.
    static QByteArray log_since(long long offset) {
        return read_file(QString::fromStdString(server_env("TV_SSH_LOG"))).mid(offset);
    }
};

TEST_F(ConnectFlowTest, UnknownKeyStopsBeforeAuthenticationAndTheRetryAfterAcceptanceConnects) {
    const Connection c = server("TV_USER_SUDO", "TV_PASSWORD_SUDO");
    const long long log_start = sshd_log_size();
    ASSERT_TRUE(flow->start(c));
    EXPECT_TRUE(flow->connecting(c.id));
    EXPECT_TRUE(flow->busy());
    ASSERT_TRUE(wait_result(1));
    ASSERT_TRUE(got.question) << got.failure.value_or("").toStdString();
    EXPECT_FALSE(got.expected);
    EXPECT_FALSE(got.session);
    EXPECT_FALSE(flow->connecting(c.id));
    // The question ends the attempt completely: the flow is idle again while the user decides.
    EXPECT_EQ(got.busy, (std::vector<bool>{true, false}));
    EXPECT_TRUE(asked.empty());  // the password was stored
    // The user's name reaches sshd only with authentication.
    EXPECT_FALSE(log_since(log_start).contains(c.username.toUtf8()));
    EXPECT_TRUE(host_keys::lookup("127.0.0.1", port).empty());
    // The stopped attempt hands back what it used, decrypted.
    ASSERT_TRUE(got.question_params);
    EXPECT_EQ(got.question_params->password, server_env("TV_PASSWORD_SUDO"));

    // Saves the key and starts the next attempt in one call. Passing the decrypted params back is
    // what lets it go on without asking for secrets again.
    flow->accept_host_key(c.id, *got.question_params, *got.question);
    EXPECT_TRUE(host_keys::is_known("127.0.0.1", port));
    EXPECT_TRUE(flow->connecting(c.id));
    ASSERT_TRUE(wait_result(2));
    ASSERT_TRUE(got.session) << got.failure.value_or("").toStdString();
    EXPECT_EQ(got.session->exec_command("whoami").out.trimmed(), c.username);
    EXPECT_EQ(got.busy, (std::vector<bool>{true, false, true, false}));
    EXPECT_TRUE(asked.empty());  // nothing asked a second time
}

// Runs one table of connections through start. A cancelled password or passphrase makes start
// return false with no worker and no signal, while a cancelled sudo question does not stop the
// connect.
TEST_F(ConnectFlowTest, AMissingSecretIsAskedAndCancellingEndsWithoutAnError) {
    trust_server();
    const QString password = QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD"));
    const QString passphrase = QString::fromStdString(server_env("TV_SSH_KEY_PASSPHRASE"));
    Connection by_password = server("TV_USER_NOPASSWD", nullptr);
    Connection by_key = server("TV_USER_NOPASSWD", nullptr);
    by_key.auth_method = "key";
    by_key.key_path = QString::fromStdString(server_env("TV_SSH_KEYS") + "/id_ed25519_pass");
    // Copied after the key settings were made, so only the path differs. Both share one id, which
    // works because the cases run one after another.
    Connection plain_key = by_key;
    plain_key.key_path = QString::fromStdString(server_env("TV_SSH_KEYS") + "/id_ed25519");
    Connection with_sudo = server("TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD");
    with_sudo.ask_sudo_password = true;

    using S = ConnectFlow::Secret;
    struct Case {
        const char* name;
        Connection connection;
        std::vector<std::optional<QString>> answers;
        std::vector<S> asked;
        bool starts;
    };
    const Case cases[] = {
        {"password cancelled", by_password, {std::nullopt}, {S::password}, false},
        {"password typed", by_password, {password}, {S::password}, true},
        {"passphrase cancelled", by_key, {std::nullopt}, {S::passphrase}, false},
        {"passphrase typed", by_key, {passphrase}, {S::passphrase}, true},
        {"key without a passphrase", plain_key, {}, {}, true},
        // A cancelled sudo question still connects, without a sudo password.
        {"sudo cancelled", with_sudo, {std::nullopt}, {S::sudo_password}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets results back to 0, so wait_result(1) means this case's own result and not an
        // earlier one.
        got = {};
        asked.clear();
        answers = c.answers;
        EXPECT_EQ(flow->start(c.connection), c.starts);
        // Compares the exact list, so a missing, extra or repeated question fails the case.
        EXPECT_EQ(asked, c.asked);
        if (!c.starts) {
            EXPECT_FALSE(flow->connecting(c.connection.id));
            EXPECT_EQ(flow->running_workers(), 0);
            // Keeps the event loop turning for a while, so a late signal would be delivered before
            // the checks for silence.
            spin_until([] { return false; }, 100);
            EXPECT_EQ(got.results, 0);  // no error after cancelling
            EXPECT_TRUE(got.busy.empty());
            continue;
        }
        ASSERT_TRUE(wait_result(1));
        ASSERT_TRUE(got.session) << got.failure.value_or("").toStdString();
        EXPECT_EQ(got.session->params().sudo_password, "");
        got.session->close();
    }
    // Nothing typed at a prompt is stored.
    EXPECT_TRUE(store->get(by_password.id)->password_enc.isEmpty());
}

TEST_F(ConnectFlowTest, SecondStartWhileConnectingIsIgnoredAndTheEndWaitsBounded) {
    // With the key trusted, the worker could get as far as a full session, which makes the check
    // for leftover connections below meaningful.
    trust_server();
    const Connection c = server("TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD");
    ASSERT_TRUE(flow->start(c));
    // Refused, not queued: the worker count stays at 1.
    EXPECT_FALSE(flow->start(c));
    EXPECT_EQ(flow->running_workers(), 1);
    // Called while the attempt is still under way. When it returns, the flow is no longer busy and
    // counts no workers.
    flow->finish();
    EXPECT_FALSE(flow->busy());
    EXPECT_EQ(flow->running_workers(), 0);
    EXPECT_FALSE(flow->start(c));  // the end is final
    spin_until([] { return false; }, 200);
    EXPECT_EQ(got.results, 0);  // nothing reported after the end
    // Whatever the worker made is closed, not handed out.
    EXPECT_TRUE(spin_until([&] { return local_ports_to(port).empty(); }, 10000));
}

}  // namespace
}  // namespace tv::test
