// Programs started on one application folder against a private keyring: the
// first holds the folder, every later start hands its request to it and ends
// without touching the vault, and every secret saved opens at the next start.

#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <memory>

#include "core/auth.h"
#include "core/config.h"
#include "core/keystore.h"
#include "core/servers/connection_store.h"
#include "support/private_keyring.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

const QString ENTRY = keystore::KEY_VAULT;
// How long this process lets the vault wait for the store when it plays a run itself.
constexpr int WAIT_MS = 8000;
// Upper limit for a child program to start, hand over and end; the waits return as soon as it has
// ended.
constexpr int PROGRAM_END_MS = 20000;

struct StoreCase {
    const char* name;
    bool locked;  // else open and empty
};
constexpr StoreCase STORE_CASES[] = {{"locked store holding a key", true},
                                     {"first start on an open empty store", false}};

// One private keyring serves the whole suite, so the vault entry is removed around each test and
// prepare() sets it up anew for each case.
class SingleInstanceRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(keyring_->ready()) << keyring_->diagnostics().toStdString();
        keystore::reset_for_new_run();
        keystore::delete_secret(ENTRY);
    }
    void TearDown() override {
        // A test may leave the keyring locked, and it has to be open for the entry to be deleted.
        if (keyring_->locked() == true) keyring_->unlock();
        keystore::reset_for_new_run();
        keystore::delete_secret(ENTRY);
    }

    // The store as the case has it, before any program starts.
    static void prepare(const StoreCase& c) {
        keystore::reset_for_new_run();
        keystore::delete_secret(ENTRY);
        if (!c.locked) return;
        // The key goes in first and the lock follows, since a locked store takes no new secret.
        ASSERT_TRUE(keystore::set_secret(ENTRY, Vault::generate_key()));
        ASSERT_TRUE(keyring_->lock());
    }

    // The child inherits this process's environment, and only the settings that differ are
    // replaced. XDG_CONFIG_HOME puts it on the test's folder, so programs launched with the same
    // app compete for it.
    static std::unique_ptr<QProcess> launch(const TempAppDir& app) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", app.root());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // A startup failure is written to this file instead of opening a box nobody could close;
        // its absence later means that no failure was reported.
        env.insert("TERVANA_STARTUP_BOX_FILE", app.root() + "/box.txt");
        p->setProcessEnvironment(env);
        p->start(TERVANA_BINARY, {});
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }

    // The exit code means something only after a normal exit, so a crash is ruled out before it is
    // read.
    static bool ended_with_zero(QProcess& p) {
        return p.state() == QProcess::NotRunning && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    static void stop(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        // kill() gives the program no chance to tidy up. The first test relies on that to leave a
        // lock and a socket behind.
        p.kill();
        p.waitForFinished(5000);
    }

    static std::unique_ptr<PrivateKeyring> keyring_;
};

std::unique_ptr<PrivateKeyring> SingleInstanceRun::keyring_;

TEST_F(SingleInstanceRun, TwoProgramsStartedTogetherLeaveOneRunning) {
    for (const StoreCase& c : STORE_CASES) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        prepare(c);
        auto a = launch(app);
        auto b = launch(app);
        // Either program may win the folder, so the wait ends with whichever stops first and the
        // roles are sorted out afterwards.
        ASSERT_TRUE(spin_until(
            [&] {
                return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning;
            },
            PROGRAM_END_MS))
            << "neither program handed over";
        QProcess& ended = a->state() == QProcess::NotRunning ? *a : *b;
        QProcess& running = &ended == a.get() ? *b : *a;
        EXPECT_TRUE(ended_with_zero(ended)) << ended.readAllStandardError().toStdString();
        // The one left opens the vault and goes on; the other never did.
        EXPECT_FALSE(spin_until([&] { return running.state() == QProcess::NotRunning; }, 1500));
        EXPECT_FALSE(QFile::exists(app.root() + "/box.txt"));
        // Kept for comparison: a start that only hands over must leave the key file as it is.
        const QByteArray key_file = read_file(config::vault_key_path());

        // Any later start hands over as well.
        auto later = launch(app);
        // A blocking wait will do here, because the request is answered by another process.
        ASSERT_TRUE(later->waitForFinished(PROGRAM_END_MS));
        EXPECT_TRUE(ended_with_zero(*later)) << later->readAllStandardError().toStdString();
        EXPECT_EQ(running.state(), QProcess::Running);
        EXPECT_EQ(read_file(config::vault_key_path()), key_file);

        // A run that ends without tidying up leaves its lock and its socket to
        // the next start, which serves later starts in turn.
        stop(running);
        // From here this process plays the next start and takes over the folder the killed program
        // held.
        app::SingleInstance next(config::app_dir());
        ASSERT_EQ(next.start(), app::SingleInstance::Start::first) << next.error().toStdString();
        int requests = 0;
        QObject::connect(&next, &app::SingleInstance::activation_requested, [&] { ++requests; });
        auto after = launch(app);
        // This process has to answer the request itself, so the wait must keep its event loop
        // turning; waitForFinished() would not.
        ASSERT_TRUE(
            spin_until([&] { return after->state() == QProcess::NotRunning; }, PROGRAM_END_MS));
        EXPECT_TRUE(ended_with_zero(*after)) << after->readAllStandardError().toStdString();
        EXPECT_EQ(requests, 1);
        if (c.locked) {
            // With the store locked, the program had to keep its key in the file.
            EXPECT_EQ(key_file.size(), 44);
        } else {
            EXPECT_TRUE(key_file.isEmpty());  // the key went into the store alone
            // Drops what this process remembers of the store, so the key is really looked up
            // there.
            keystore::reset_for_new_run();
            EXPECT_TRUE(keystore::get_secret(ENTRY).has_value());
        }
        // The next case's prepare() needs an open store to clear the entry.
        if (c.locked) {
            ASSERT_TRUE(keyring_->unlock());
        }
    }
}

TEST_F(SingleInstanceRun, ALaterProgramHandsItsRequestToThisRunAndEnds) {
    for (const StoreCase& c : STORE_CASES) {
        SCOPED_TRACE(c.name);
        TempAppDir app;
        prepare(c);
        QString id;
        QByteArray key_file;
        QByteArray list;
        {
            // Lives in the inner block, so this run has let go of the folder before the code below
            // plays the next start. The id and the file contents are declared outside to outlast
            // it.
            app::SingleInstance first(config::app_dir());
            ASSERT_EQ(first.start(), app::SingleInstance::Start::first)
                << first.error().toStdString();
            int requests = 0;
            QObject::connect(&first, &app::SingleInstance::activation_requested,
                             [&] { ++requests; });
            keystore::reset_for_new_run();
            const auth::OpenedVault opened = auth::open_local_vault({.store_wait_ms = WAIT_MS});
            ConnectionStore store(opened.vault);
            Connection server;
            server.name = "saved";
            server.password_enc = store.encrypt_secret("pw-saved");
            store.upsert(server);
            id = server.id;
            key_file = read_file(config::vault_key_path());
            // Both files are read after the server is saved; the later program must leave them
            // unchanged byte for byte.
            list = read_file(config::connections_path());

            auto later = launch(app);
            ASSERT_TRUE(
                spin_until([&] { return later->state() == QProcess::NotRunning; }, PROGRAM_END_MS));
            EXPECT_TRUE(ended_with_zero(*later)) << later->readAllStandardError().toStdString();
            EXPECT_EQ(requests, 1);
            EXPECT_EQ(read_file(config::vault_key_path()), key_file);
            EXPECT_EQ(read_file(config::connections_path()), list);
        }
        // Once unlocked, the store again offers the key from prepare(), which the first run could
        // not read. The password saved meanwhile must still open.
        if (c.locked) {
            ASSERT_TRUE(keyring_->unlock());
        }
        keystore::reset_for_new_run();
        const Vault next = auth::get_or_create_local_vault({.store_wait_ms = WAIT_MS});
        const ConnectionStore store(next);
        // get() gives null for an unknown id, so this stops the test before the pointer is used.
        ASSERT_NE(store.get(id), nullptr);
        EXPECT_EQ(store.decrypt_secret(store.get(id)->password_enc), "pw-saved");
    }
}

// A request from a peer that never finishes its line is dropped in time; the
// run keeps serving later starts.
TEST_F(SingleInstanceRun, APeerThatSendsGarbageIsDropped) {
    TempAppDir app;
    app::SingleInstance first(config::app_dir());
    ASSERT_EQ(first.start(), app::SingleInstance::Start::first);
    int requests = 0;
    QObject::connect(&first, &app::SingleInstance::activation_requested, [&] { ++requests; });
    QLocalSocket peer;
    peer.connectToServer(app::SingleInstance::server_name(config::app_dir()));
    ASSERT_TRUE(peer.waitForConnected(2000));
    peer.write(QByteArray(4096, 'x'));
    peer.flush();
    // The connection may be dropped sooner; the 2000 ms on top of the limit only allow for a slow
    // machine.
    EXPECT_TRUE(spin_until([&] { return peer.state() == QLocalSocket::UnconnectedState; },
                           app::SingleInstance::REQUEST_WAIT_MS + 2000));
    EXPECT_EQ(requests, 0);

    // The later program has to hand over even with the keyring locked; TearDown() unlocks it
    // again.
    keyring_->lock();
    auto later = launch(app);
    ASSERT_TRUE(spin_until([&] { return later->state() == QProcess::NotRunning; }, PROGRAM_END_MS));
    EXPECT_TRUE(ended_with_zero(*later));
    // Exactly one: the later start was counted and the garbage was not.
    EXPECT_EQ(requests, 1);
}

}  // namespace
}  // namespace tv::test
