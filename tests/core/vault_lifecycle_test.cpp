// Where the vault key ends up, for each state of the key file, with or without
// a working credential store (TV_STORE_WORKS says which one this run has).

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "core/auth.h"
#include "core/config.h"
#include "core/keystore.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// Set at compile time, so one build checks one branch only; covering both outcomes takes two
// builds with different TV_STORE_WORKS values.
constexpr bool STORE_WORKS = TV_STORE_WORKS;
const QString ENTRY = keystore::KEY_VAULT;

// The content of the key file before the vault is opened. `broken` has no row in the table below,
// since opening such a file throws; it has a test of its own.
enum class File { none, valid, empty, trailing_newline, other_key, same_key, broken };

struct Row {
    const char* name;
    File file;
};

// Each row prepares the file and the store, seals a secret with the key that must win, opens the
// vault, then checks that the secret still opens and where the key now lies.
TEST(VaultLifecycle, KeyPlacement) {
    const Row rows[] = {{"no file", File::none},
                        {"valid file", File::valid},
                        {"empty file", File::empty},
                        {"file with a line end", File::trailing_newline},
                        {"file with another key than the store", File::other_key},
                        {"file with the store's key", File::same_key}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempAppDir tmp;
        const QString key_path = config::vault_key_path();
        const QString file_key = Vault::generate_key();
        const QString store_key = Vault::generate_key();
        // Only these two rows start with a key in the store. Without a store `other_key` has
        // nothing to differ from and runs like `valid`.
        const bool store_preset =
            STORE_WORKS && (row.file == File::other_key || row.file == File::same_key);

        // A failed ASSERT leaves the test before the cleanup at the end of the loop, so the row
        // can't rely on the entry being gone.
        keystore::delete_secret(ENTRY);
        if (store_preset) {
            ASSERT_TRUE(keystore::set_secret(ENTRY, store_key));
        }
        switch (row.file) {
            case File::none:
                break;
            case File::valid:
            case File::other_key:
                write_file(key_path, file_key.toLatin1());
                break;
            case File::same_key:
                // Without a store `store_key` is saved nowhere, so the file gets `file_key`, the
                // one `earlier` will name.
                write_file(key_path, (STORE_WORKS ? store_key : file_key).toLatin1());
                break;
            case File::empty:
                write_file(key_path, "");
                break;
            case File::trailing_newline:
                write_file(key_path, file_key.toLatin1() + "\n");
                break;
            case File::broken:
                break;
        }
        const QByteArray file_before = read_file(key_path);

        // The key whose secrets must still open afterwards.
        std::optional<QString> earlier;
        // The store outranks the file: with `other_key` both hold a key, and the store's must be
        // the one used.
        if (store_preset) {
            earlier = store_key;
        } else if (row.file == File::valid || row.file == File::trailing_newline ||
                   row.file == File::other_key || row.file == File::same_key) {
            earlier = file_key;
        }
        // Sealed before the vault is opened, so decrypting it later proves the old key was kept
        // and not replaced by a new one.
        const QString sealed = earlier ? Vault(*earlier).encrypt("pw") : QString();

        const Vault vault = auth::get_or_create_local_vault();
        if (earlier) {
            EXPECT_EQ(vault.decrypt(sealed), "pw");
        }

        if (STORE_WORKS) {
            const auto stored = keystore::get_secret(ENTRY);
            ASSERT_TRUE(stored.has_value());
            // Compares keys through a round trip: what the returned vault encrypts, the stored key
            // must open. For a missing or empty file this is the only check on the new key.
            EXPECT_EQ(Vault(*stored).decrypt(vault.encrypt("x")), "x");
            if (earlier) {
                EXPECT_EQ(*stored, *earlier);
            }
            if (row.file == File::other_key) {
                // That file may hold the only copy of its key: it stays.
                EXPECT_EQ(read_file(key_path), file_before);
            } else {
                // Once the store holds the key, a file with the same key, or an empty one, must be
                // gone.
                EXPECT_FALSE(QFileInfo::exists(key_path));
            }
        } else {
            ASSERT_TRUE(QFileInfo::exists(key_path));
            const QByteArray now = read_file(key_path);
            // Trimmed because the file with a line end is left as it was, "\n" included.
            EXPECT_EQ(Vault(QString::fromLatin1(now).trimmed()).decrypt(vault.encrypt("x")), "x");
            if (row.file == File::none || row.file == File::empty) {
                // A Fernet key is 32 bytes in base64, 4 * 11 = 44 characters, so a new file has no
                // line end.
                EXPECT_EQ(now.size(), 44);
                EXPECT_EQ(file_mode(key_path), 0600u);
            } else {
                EXPECT_EQ(now, file_before);  // a key from the file stays as it was
            }
            // The next start finds the same key.
            EXPECT_EQ(auth::get_or_create_local_vault().decrypt(vault.encrypt("again")), "again");
        }
        keystore::delete_secret(ENTRY);
    }
}

// A malformed key must neither be replaced by a new one nor copied to the store; the entry is
// deleted first so that finding none proves the latter.
TEST(VaultLifecycle, BrokenKeyFileFailsAndGoesNowhere) {
    TempAppDir tmp;
    keystore::delete_secret(ENTRY);
    write_file(config::vault_key_path(), "not-a-fernet-key\n");
    EXPECT_THROW(auth::get_or_create_local_vault(), InvalidKey);
    EXPECT_EQ(read_file(config::vault_key_path()), QByteArray("not-a-fernet-key\n"));
    EXPECT_EQ(keystore::get_secret(ENTRY), std::nullopt);
}

#if !TV_STORE_WORKS
// Built only without a store, where the file is the one place for a new key and failing to write
// it must be an error.
TEST(VaultLifecycle, KeyFileThatCannotBeWrittenFails) {
    TempAppDir tmp;
    // "vault.key" as a folder with content: the new key cannot be put there.
    ASSERT_TRUE(QDir().mkpath(config::vault_key_path() + "/inner"));
    EXPECT_THROW(auth::get_or_create_local_vault(), std::runtime_error);
}
#endif

}  // namespace
}  // namespace tv::test
