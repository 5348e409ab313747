// Start-ups whose credential store is stalled or locked, followed by starts
// where it works again: whatever key each run sealed with, every secret saved
// in any run opens in the last, and the store's key is never replaced.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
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
// Long enough for a working daemon under load, far below the real minute.
constexpr int WORKING_WAIT_MS = 8000;
constexpr int STALLED_WAIT_MS = 1500;

// One keyring for the whole process: the bus connection lives as long.
class VaultRecovery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { keyring_ = std::make_unique<PrivateKeyring>(); }
    static void TearDownTestSuite() { keyring_.reset(); }

    void SetUp() override {
        ASSERT_TRUE(keyring_->ready())
            << "could not start a private gnome-keyring: " << keyring_->diagnostics().toStdString();
        keystore::reset_for_new_run();
        keystore::delete_secret(ENTRY);
    }

    // What a new start does: it learns the store afresh and opens the vault.
    static Vault start(int wait_ms = WORKING_WAIT_MS) {
        keystore::reset_for_new_run();
        return auth::get_or_create_local_vault({.store_wait_ms = wait_ms});
    }

    static QString save_server(ConnectionStore& store, const QString& name, const QString& pw) {
        Connection c;
        c.name = name;
        c.host = name + ".example.org";
        c.password_enc = store.encrypt_secret(pw);
        store.upsert(c);
        return c.id;
    }

    static std::unique_ptr<PrivateKeyring> keyring_;
};

std::unique_ptr<PrivateKeyring> VaultRecovery::keyring_;

struct Outage {
    const char* name;
    bool locked;  // else stalled
};

TEST_F(VaultRecovery, SecretsOfEveryRunOpenOnceTheStoreIsBack) {
    for (const Outage& outage : {Outage{"stalled daemon", false}, Outage{"locked store", true}}) {
        SCOPED_TRACE(outage.name);
        TempAppDir app;
        keystore::reset_for_new_run();
        keystore::delete_secret(ENTRY);
        const QString key_file = config::vault_key_path();

        QString first_id;
        QString first_token;
        {
            const Vault vault = start();
            ConnectionStore store(vault);
            first_id = save_server(store, "first", "pw-first");
            first_token = store.get(first_id)->password_enc;
        }
        const auto store_key = keystore::get_secret(ENTRY);
        ASSERT_TRUE(store_key.has_value()) << keystore::unavailable_reason().toStdString();
        EXPECT_FALSE(QFile::exists(key_file));

        // The store cannot say at this start.
        if (outage.locked) {
            ASSERT_TRUE(keyring_->lock());
        } else {
            keyring_->freeze();
        }
        QString outage_id;
        {
            QElapsedTimer t;
            t.start();
            const Vault vault = start(STALLED_WAIT_MS);
            if (!outage.locked) {
                EXPECT_GE(t.elapsed(), STALLED_WAIT_MS - 100);
                EXPECT_LT(t.elapsed(), STALLED_WAIT_MS + 4000);
            }
            EXPECT_FALSE(keystore::available());
            EXPECT_TRUE(QFile::exists(key_file));
            ConnectionStore store(vault);
            // The earlier secret cannot open in this run, and stays as it was
            // through every rewrite of the list.
            EXPECT_EQ(store.decrypt_secret(first_token), "");
            outage_id = save_server(store, "during", "pw-during");
            store.touch(first_id);
            EXPECT_EQ(store.get(first_id)->password_enc, first_token);
        }
        // A second start in the same state keeps the file's key.
        const QByteArray file_key = read_file(key_file);
        {
            const Vault vault = start(STALLED_WAIT_MS);
            ConnectionStore store(vault);
            EXPECT_EQ(store.decrypt_secret(store.get(outage_id)->password_enc), "pw-during");
        }
        EXPECT_EQ(read_file(key_file), file_key);

        if (outage.locked) {
            ASSERT_TRUE(keyring_->unlock());
        } else {
            keyring_->thaw();
        }
        QString after_id;
        {
            const Vault vault = start();
            ASSERT_TRUE(keystore::available()) << keystore::unavailable_reason().toStdString();
            ConnectionStore store(vault);
            EXPECT_EQ(store.decrypt_secret(store.get(first_id)->password_enc), "pw-first");
            EXPECT_EQ(store.decrypt_secret(store.get(outage_id)->password_enc), "pw-during");
            after_id = save_server(store, "after", "pw-after");
        }
        EXPECT_EQ(keystore::get_secret(ENTRY), store_key);  // never replaced
        EXPECT_FALSE(QFile::exists(key_file));              // its tokens were sealed again

        // The last start has the store's key alone.
        const Vault vault = start();
        ConnectionStore store(vault);
        EXPECT_EQ(store.decrypt_secret(store.get(first_id)->password_enc), "pw-first");
        EXPECT_EQ(store.decrypt_secret(store.get(outage_id)->password_enc), "pw-during");
        EXPECT_EQ(store.decrypt_secret(store.get(after_id)->password_enc), "pw-after");
        keystore::delete_secret(ENTRY);
    }
}

// An unlock prompt answered after more than one call's bound: the start-up
// read is still waiting for it and takes the store's key.
TEST_F(VaultRecovery, AnAnswerLaterThanOneCallsBoundIsWaitedFor) {
    TempAppDir app;
    QString store_key;
    {
        const Vault vault = start();
        store_key = keystore::get_secret(ENTRY).value_or(QString());
        ASSERT_FALSE(store_key.isEmpty());
    }
    const QString sealed = Vault(store_key).encrypt("pw");

    keyring_->freeze();
    QTimer::singleShot(keystore::CALL_TIMEOUT_MS + 1000, [] { keyring_->thaw(); });
    const Vault vault = start(keystore::CALL_TIMEOUT_MS + 8000);
    keyring_->thaw();
    EXPECT_TRUE(keystore::available()) << keystore::unavailable_reason().toStdString();
    EXPECT_EQ(vault.decrypt(sealed), "pw");
    EXPECT_FALSE(QFile::exists(config::vault_key_path()));
    keystore::delete_secret(ENTRY);
}

// The key sits in the locked login collection while "default" names another,
// open collection: the search across collections finds it locked, so the store
// is left alone and the run seals with a file key; once login opens, both
// runs' secrets open.
TEST_F(VaultRecovery, KeyInALockedCollectionThatIsNotDefaultIsNeverReplaced) {
    TempAppDir app;
    QString store_key;
    QString before;
    {
        const Vault vault = start();
        store_key = keystore::get_secret(ENTRY).value_or(QString());
        ASSERT_FALSE(store_key.isEmpty()) << keystore::unavailable_reason().toStdString();
        ConnectionStore store(vault);
        before = save_server(store, "before", "pw-before");
    }
    ASSERT_TRUE(keyring_->set_default_alias(PrivateKeyring::session_collection()));
    ASSERT_TRUE(keyring_->lock());
    QString during;
    {
        const auth::OpenedVault opened = auth::open_local_vault({.store_wait_ms = WORKING_WAIT_MS});
        EXPECT_EQ(opened.notes.store, keystore::ReadStatus::locked);
        ConnectionStore store(opened.vault);
        during = save_server(store, "during", "pw-during");
        // The servers whose secrets this run cannot open are named.
        const auto unopened = store.with_unopened_secrets();
        ASSERT_EQ(unopened.size(), 1u);
        EXPECT_EQ(unopened[0]->id, before);
    }
    // Nothing was put into the open collection.
    keystore::reset_for_new_run();
    EXPECT_EQ(keystore::entry_state(ENTRY), keystore::EntryState::locked);
    EXPECT_TRUE(QFile::exists(config::vault_key_path()));

    ASSERT_TRUE(keyring_->unlock());
    ASSERT_TRUE(keyring_->set_default_alias(PrivateKeyring::login_collection()));
    {
        const Vault vault = start();
        EXPECT_EQ(keystore::get_secret(ENTRY), store_key);
        ConnectionStore store(vault);
        EXPECT_EQ(store.decrypt_secret(store.get(before)->password_enc), "pw-before");
        EXPECT_EQ(store.decrypt_secret(store.get(during)->password_enc), "pw-during");
        EXPECT_TRUE(store.with_unopened_secrets().empty());
    }
    keystore::delete_secret(ENTRY);
}

// A "vault.key" that exists but cannot be read may hold what opens a secret:
// it is never deleted or replaced, and the start says so.
TEST_F(VaultRecovery, AnUnreadableKeyFileIsKept) {
    TempAppDir app;
    const QString key_file = config::vault_key_path();
    ASSERT_TRUE(QDir().mkpath(app.root() + "/elsewhere"));
    ASSERT_TRUE(QFile::link(app.root() + "/elsewhere", key_file));  // reads fail: a folder

    {  // the store works and has no key yet
        const auth::OpenedVault opened = auth::open_local_vault({.store_wait_ms = WORKING_WAIT_MS});
        EXPECT_TRUE(opened.notes.key_file_unreadable);
        EXPECT_TRUE(keystore::get_secret(ENTRY).has_value());
        EXPECT_TRUE(QFileInfo(key_file).isSymLink());
    }
    {  // the store holds the key
        keystore::reset_for_new_run();
        const auth::OpenedVault opened = auth::open_local_vault({.store_wait_ms = WORKING_WAIT_MS});
        EXPECT_TRUE(opened.notes.key_file_unreadable);
        EXPECT_TRUE(QFileInfo(key_file).isSymLink());
    }
    {  // the store is locked: a new key would have to replace the file
        ASSERT_TRUE(keyring_->lock());
        keystore::reset_for_new_run();
        EXPECT_THROW(auth::open_local_vault({.store_wait_ms = WORKING_WAIT_MS}),
                     std::runtime_error);
        EXPECT_TRUE(QFileInfo(key_file).isSymLink());
        ASSERT_TRUE(keyring_->unlock());
    }
    keystore::delete_secret(ENTRY);
}

// A list that could not be read is set aside with tokens under the file's key;
// that copy cannot be sealed again, so the file's key stays while it exists.
TEST_F(VaultRecovery, ASetAsideListKeepsItsKey) {
    TempAppDir app;
    const QString key_file = config::vault_key_path();
    {
        const Vault vault = start();
        ASSERT_TRUE(keystore::get_secret(ENTRY).has_value());
    }
    ASSERT_TRUE(keyring_->lock());
    QString token;
    {
        const Vault vault = start();
        ConnectionStore store(vault);
        const QString id = save_server(store, "locked-run", "pw-locked");
        token = store.get(id)->password_enc;
    }
    ASSERT_TRUE(keyring_->unlock());
    // The list is damaged before the store's next start.
    QFile list(config::connections_path());
    ASSERT_TRUE(list.open(QIODevice::Append));
    list.write("\n{ not json");
    list.close();
    {
        const Vault vault = start();
        ConnectionStore store(vault);
        save_server(store, "after", "pw-after");  // sets the damaged list aside
        ASSERT_FALSE(store.set_aside_path().isEmpty());
        EXPECT_TRUE(read_file(store.set_aside_path()).contains(token.toLatin1()));
    }
    for (int restart = 0; restart < 2; ++restart) {
        const Vault vault = start();
        const ConnectionStore store(vault);
        EXPECT_TRUE(QFile::exists(key_file));
        EXPECT_EQ(vault.decrypt(token), "pw-locked");
    }
    keystore::delete_secret(ENTRY);
}

}  // namespace
}  // namespace tv::test
