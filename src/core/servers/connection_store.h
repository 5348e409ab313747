#pragma once

// Saved servers in "connections.json". Secrets are kept only as vault tokens,
// and only for servers whose user asked to store them.

#include <QString>
#include <QStringList>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/json_file.h"

namespace tv {

class Vault;

// A random version-4 UUID as 32 lowercase hexadecimal digits.
QString new_connection_id();

// The current UTC time as ISO-8601 with microseconds (left out when zero) and "+00:00".
QString utc_now_iso();

struct Connection {
    QString id = new_connection_id();
    QString name;
    QString host;
    int port = 22;
    QString username;
    QString group;
    QString auth_method = "password";  // "password" or "key"
    QString password_enc;
    QString key_path;
    QString key_passphrase_enc;
    bool ask_sudo_password = false;
    bool save_secrets = true;
    QString last_used;

    json_file::Json to_dict() const;
    // Unknown keys are dropped; missing keys and values of the wrong type get
    // their defaults.
    static Connection from_dict(const json_file::Json& object);
};

// The server's name, else its host.
QString display_name(const Connection& connection);
// "user@host:port".
QString address_text(const Connection& connection);

// True when `text` has the shape of a vault token, so that nothing else is
// ever written where a token belongs.
bool looks_like_vault_token(const QString& text);

class StoreWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ConnectionStore {
  public:
    using Record = std::shared_ptr<Connection>;

    // Reads the file at once. The vault must outlive the store.
    explicit ConnectionStore(const Vault& vault);

    void load();
    // Throws StoreWriteError when the file cannot be written.
    void save();
    // Most recently used first; equal values keep their stored order.
    std::vector<Record> all() const;
    Record get(const QString& id) const;
    // A failed save leaves the list as it was.
    void upsert(Record record);
    void upsert(const Connection& record) { upsert(std::make_shared<Connection>(record)); }
    void remove(const QString& id);  // `delete` is taken by the language
    void touch(const QString& id);
    QString encrypt_secret(const QString& text) const;
    QString decrypt_secret(const QString& token) const;

    // Where an unreadable file was moved before it was replaced; empty when none.
    QString set_aside_path() const { return set_aside_path_; }
    // Every copy of the list set aside so far, in this run or an earlier one.
    static QStringList set_aside_copies();

    // The servers whose stored password or passphrase does not open with the
    // vault, in the order of `all`.
    std::vector<Record> with_unopened_secrets() const;

  private:
    // Tokens that open only with an older key of the vault are sealed again
    // under its current key; once none is left, the older key's file goes.
    void reseal_older_tokens();

    const Vault& vault_;
    std::vector<Record> records_;
    // The file exists but could not be read in full: it is moved aside, not
    // overwritten, at the next save.
    bool broken_ = false;
    QString set_aside_path_;
};

}  // namespace tv
