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

void remove_file(const QString& path) {
    QFile::remove(path);
}  // failure ignored

}  // namespace

Vault get_or_create_local_vault() {
    const QString key_path = config::vault_key_path();
    const QString vault_entry = QString::fromLatin1(keystore::KEY_VAULT);

    if (auto stored = keystore::get_secret(vault_entry); stored && !stored->isEmpty()) {
        Vault vault(*stored);
        // A file with another key may be the only copy of that key: keep it.
        const auto file_key = read_key_file(key_path);
        if (QFile::exists(key_path) && (!file_key || *file_key == *stored)) remove_file(key_path);
        return vault;
    }

    const auto file_key = read_key_file(key_path);
    const QString key = file_key ? *file_key : Vault::generate_key();
    // Check the form before the key goes anywhere: a broken key must not be
    // moved into the store and replace the file.
    Vault vault(key);

    if (keystore::set_secret(vault_entry, key)) {
        if (QFile::exists(key_path)) remove_file(key_path);
        return vault;
    }
    if (!file_key) {
        if (!json_file::atomic_write(key_path, key.toLatin1(), {.mode = 0600})) {
            throw std::runtime_error("cannot write " + key_path.toStdString());
        }
    }
    return vault;
}

}  // namespace tv::auth
