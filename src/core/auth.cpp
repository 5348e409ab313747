#include "core/auth.h"

#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "core/config.h"
#include "core/json_file.h"
#include "core/keystore.h"

namespace tv::auth {
namespace {

// Far above a key's 44 characters; enough to tell a key from anything else.
constexpr qint64 KEY_FILE_READ_LIMIT = 4096;

struct KeyFile {
    enum class Kind { missing, unreadable, empty, key };
    Kind kind = Kind::missing;
    QString key;  // trimmed, for `key`
};

KeyFile read_key_file(const QString& path) {
    KeyFile out;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) return out;
    QFile file(path);
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
        out.kind = KeyFile::Kind::unreadable;
        return out;
    }
    const QByteArray data = file.read(KEY_FILE_READ_LIMIT);
    if (file.error() != QFileDevice::NoError) {
        out.kind = KeyFile::Kind::unreadable;
        return out;
    }
    out.key = QString::fromUtf8(data).trimmed();
    out.kind = out.key.isEmpty() ? KeyFile::Kind::empty : KeyFile::Kind::key;
    return out;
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

// The key counts as written only once it reads back unchanged.
void write_key_file(const QString& path, const QString& key) {
    if (!json_file::atomic_write(path, key.toLatin1(), {.mode = 0600})) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    const KeyFile back = read_key_file(path);
    if (back.kind != KeyFile::Kind::key || back.key != key) {
        throw std::runtime_error(path.toStdString() + " does not read back as written");
    }
}

[[noreturn]] void refuse_to_replace(const QString& path, const QString& why) {
    throw std::runtime_error(path.toStdString() +
                             " exists but cannot be read, and a new key cannot be kept "
                             "anywhere else (" +
                             why.toStdString() + "); the file was left as it is");
}

}  // namespace

OpenedVault open_local_vault(const VaultOptions& options) {
    const QString key_path = config::vault_key_path();
    const QString vault_entry = QString::fromLatin1(keystore::KEY_VAULT);
    const KeyFile file = read_key_file(key_path);
    const bool file_key = file.kind == KeyFile::Kind::key;

    VaultNotes notes;
    notes.key_file_unreadable = file.kind == KeyFile::Kind::unreadable;

    const keystore::ReadResult stored =
        keystore::read_secret(vault_entry, options.store_wait_ms, options.user_input);
    notes.store = stored.status;
    notes.store_error = stored.error;
    if (stored.status == keystore::ReadStatus::found && !stored.text.isEmpty()) {
        // A file with another key holds what a run without the store sealed:
        // it keeps opening until those tokens are sealed again.
        if (file_key && file.key != stored.text && is_vault_key(file.key)) {
            return {Vault(stored.text, {file.key}), notes};
        }
        Vault vault(stored.text);
        // Only a file that holds nothing the store lacks goes.
        if (file.kind == KeyFile::Kind::empty || (file_key && file.key == stored.text)) {
            remove_file(key_path);
        }
        return {std::move(vault), notes};
    }
    if (stored.status == keystore::ReadStatus::locked ||
        stored.status == keystore::ReadStatus::failed) {
        // The store may well hold a key: writing one there could replace it.
        if (file_key) return {Vault(file.key), notes};
        if (notes.key_file_unreadable) refuse_to_replace(key_path, stored.error);
        const QString key = Vault::generate_key();
        write_key_file(key_path, key);
        return {Vault(key), notes};
    }

    const QString key = file_key ? file.key : Vault::generate_key();
    // Check the form before the key goes anywhere: a broken key must not be
    // moved into the store and replace the file.
    Vault vault(key);

    if (keystore::set_secret(vault_entry, key)) {
        const keystore::ReadResult back = keystore::read_secret(vault_entry);
        if (back.status == keystore::ReadStatus::found && back.text == key) {
            if (file_key || file.kind == KeyFile::Kind::empty) remove_file(key_path);
            return {std::move(vault), notes};
        }
        if (back.status == keystore::ReadStatus::found && is_vault_key(back.text)) {
            // The store holds another key than the one just given: the store's
            // is the installation's, and the file's (if any) keeps opening.
            if (file_key) return {Vault(back.text, {key}), notes};
            return {Vault(back.text), notes};
        }
        // Unconfirmed: the key is kept in the file as well.
    }
    if (!file_key) {
        if (notes.key_file_unreadable) refuse_to_replace(key_path, keystore::unavailable_reason());
        write_key_file(key_path, key);
    }
    return {std::move(vault), notes};
}

Vault get_or_create_local_vault(const VaultOptions& options) {
    return open_local_vault(options).vault;
}

void retire_key_file(const Vault& vault) {
    const QString key_path = config::vault_key_path();
    const KeyFile file = read_key_file(key_path);
    if (file.kind == KeyFile::Kind::key && vault.is_older_key(file.key)) remove_file(key_path);
}

}  // namespace tv::auth
