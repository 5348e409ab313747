#include "core/auth.h"

#include <QFile>
#include <optional>
#include <stdexcept>

#include "core/config.h"
#include "core/json_file.h"
#include "core/keystore.h"

namespace tv::auth {
namespace {

// The trimmed content of "vault.key"; nothing when missing, unreadable or empty.
std::optional<QString> read_key_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QString key = QString::fromUtf8(file.readAll()).trimmed();
    if (key.isEmpty()) return std::nullopt;
    return key;
}

bool is_vault_key(const QString& key) {
    try {
        (void)Vault(key);
        return true;
    } catch (const InvalidKey&) {
        return false;
    }
}

void remove_file(const QString& path) {
    QFile::remove(path);
}  // failure ignored

void write_key_file(const QString& path, const QString& key) {
    if (!json_file::atomic_write(path, key.toLatin1(), {.mode = 0600})) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace

Vault get_or_create_local_vault(const VaultOptions& options) {
    const QString key_path = config::vault_key_path();
    const QString vault_entry = QString::fromLatin1(keystore::KEY_VAULT);
    const auto file_key = read_key_file(key_path);

    const keystore::ReadResult stored = keystore::read_secret(vault_entry, options.store_wait_ms);
    if (stored.status == keystore::ReadStatus::found && !stored.text.isEmpty()) {
        // A file with another key holds what a run without the store sealed:
        // it keeps opening until those tokens are sealed again.
        if (file_key && *file_key != stored.text && is_vault_key(*file_key)) {
            return Vault(stored.text, {*file_key});
        }
        Vault vault(stored.text);
        if (QFile::exists(key_path) && (!file_key || *file_key == stored.text)) {
            remove_file(key_path);
        }
        return vault;
    }
    if (stored.status == keystore::ReadStatus::locked ||
        stored.status == keystore::ReadStatus::failed) {
        // The store may well hold a key: writing one there could replace it.
        if (file_key) return Vault(*file_key);
        const QString key = Vault::generate_key();
        write_key_file(key_path, key);
        return Vault(key);
    }

    const QString key = file_key ? *file_key : Vault::generate_key();
    // Check the form before the key goes anywhere: a broken key must not be
    // moved into the store and replace the file.
    Vault vault(key);

    if (keystore::set_secret(vault_entry, key)) {
        if (QFile::exists(key_path)) remove_file(key_path);
        return vault;
    }
    if (!file_key) write_key_file(key_path, key);
    return vault;
}

void retire_key_file(const Vault& vault) {
    const QString key_path = config::vault_key_path();
    const auto file_key = read_key_file(key_path);
    if (file_key && vault.is_older_key(*file_key)) remove_file(key_path);
}

}  // namespace tv::auth
