#include "core/servers/connection_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <ctime>

#include "core/auth.h"
#include "core/config.h"
#include "core/crypto.h"

namespace tv {
namespace {

using json_file::Json;

constexpr const char* LEGACY_SUDO_KEY = "sudo_password_enc";

using json_file::bool_of;
using json_file::text_of;

int port_of(const Json& object, int fallback) {
    auto it = object.find("port");
    if (it == object.end() || !it->is_number_integer()) return fallback;
    const auto value = it->get<long long>();
    if (value < 0 || value > 65535) return fallback;
    return static_cast<int>(value);
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

}  // namespace

QString new_connection_id() {
    return QUuid::createUuid().toString(QUuid::Id128);
}

QString utc_now_iso() {
    using namespace std::chrono;
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto secs = time_point_cast<seconds>(now);
    long long micros = (now - secs).count();
    if (micros < 0) micros += 1000000;  // clocks before 1970
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    QString out = QString::fromLatin1(buf);
    if (micros != 0) out += QString(".%1").arg(micros, 6, 10, QChar('0'));
    return out + "+00:00";
}

Json Connection::to_dict() const {
    Json o = Json::object();
    o["id"] = utf8(id);
    o["name"] = utf8(name);
    o["host"] = utf8(host);
    o["port"] = port;
    o["username"] = utf8(username);
    o["group"] = utf8(group);
    o["auth_method"] = utf8(auth_method);
    o["password_enc"] = utf8(password_enc);
    o["key_path"] = utf8(key_path);
    o["key_passphrase_enc"] = utf8(key_passphrase_enc);
    o["ask_sudo_password"] = ask_sudo_password;
    o["save_secrets"] = save_secrets;
    o["last_used"] = utf8(last_used);
    return o;
}

Connection Connection::from_dict(const Json& object) {
    Connection c;
    if (!object.is_object()) return c;
    c.id = text_of(object, "id", c.id);
    c.name = text_of(object, "name", c.name);
    c.host = text_of(object, "host", c.host);
    c.port = port_of(object, c.port);
    c.username = text_of(object, "username", c.username);
    c.group = text_of(object, "group", c.group);
    c.auth_method = text_of(object, "auth_method", c.auth_method);
    c.password_enc = text_of(object, "password_enc", c.password_enc);
    c.key_path = text_of(object, "key_path", c.key_path);
    c.key_passphrase_enc = text_of(object, "key_passphrase_enc", c.key_passphrase_enc);
    c.ask_sudo_password = bool_of(object, "ask_sudo_password", c.ask_sudo_password);
    c.save_secrets = bool_of(object, "save_secrets", c.save_secrets);
    c.last_used = text_of(object, "last_used", c.last_used);
    return c;
}

QString display_name(const Connection& connection) {
    return connection.name.isEmpty() ? connection.host : connection.name;
}

QString address_text(const Connection& connection) {
    return connection.username + "@" + connection.host + ":" + QString::number(connection.port);
}

bool looks_like_vault_token(const QString& text) {
    // Version byte, 8-byte time, 16-byte IV, whole cipher blocks, 32-byte MAC.
    const auto raw = base64url::decode(text.toLatin1());
    if (!raw || raw->size() < 73 || (raw->size() - 57) % 16 != 0) return false;
    return static_cast<unsigned char>(raw->at(0)) == 0x80;
}

ConnectionStore::ConnectionStore(const Vault& vault) : vault_(vault) {
    load();
    reseal_older_tokens();
}

void ConnectionStore::reseal_older_tokens() {
    // A file that could not be read in full may hold tokens under the older key.
    if (!vault_.has_older_keys() || broken_) return;
    bool changed = false;
    for (auto& r : records_) {
        for (QString* token : {&r->password_enc, &r->key_passphrase_enc}) {
            if (auto fresh = vault_.reseal(*token)) {
                *token = *fresh;
                changed = true;
            }
        }
    }
    if (changed) {
        try {
            save();
        } catch (const StoreWriteError&) {
            return;  // the older key stays until a start that can save
        }
    }
    // A set-aside copy cannot be read, so it cannot be sealed again: the older
    // key may be all that still opens it.
    if (!set_aside_copies().isEmpty()) return;
    auth::retire_key_file(vault_);
}

void ConnectionStore::load() {
    records_.clear();
    broken_ = false;
    const QString path = config::connections_path();
    if (!QFile::exists(path)) return;

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        broken_ = true;
        return;
    }
    const QByteArray data = file.readAll();
    file.close();
    Json parsed;
    try {
        // The parser rejects text that is not valid UTF-8.
        parsed = Json::parse(data.constBegin(), data.constEnd());
    } catch (const std::exception&) {
        broken_ = true;
        return;
    }
    if (!parsed.is_array()) {
        broken_ = true;
        return;
    }

    std::vector<QString> legacy_sudo_ids;
    for (const Json& entry : parsed) {
        if (!entry.is_object()) {
            broken_ = true;  // keep the original, since this entry would be lost
            continue;
        }
        records_.push_back(std::make_shared<Connection>(Connection::from_dict(entry)));
        auto legacy = entry.find(LEGACY_SUDO_KEY);
        if (legacy != entry.end() && legacy->is_string() && !legacy->get<std::string>().empty()) {
            auto id = entry.find("id");
            if (id != entry.end() && id->is_string())
                legacy_sudo_ids.push_back(QString::fromStdString(id->get<std::string>()));
        }
    }
    if (legacy_sudo_ids.empty()) return;
    for (auto& r : records_) {
        if (std::find(legacy_sudo_ids.begin(), legacy_sudo_ids.end(), r->id) !=
            legacy_sudo_ids.end())
            r->ask_sudo_password = true;
    }
    try {
        save();  // drops the old sudo tokens from the file
    } catch (const StoreWriteError&) {
        // The flags hold in memory; the next save tries again.
    }
}

void ConnectionStore::save() {
    Json list = Json::array();
    for (auto& r : records_) {
        if (!r->save_secrets) {
            r->password_enc.clear();
            r->key_passphrase_enc.clear();
        }
        // Anything that is not a token could be a secret in the clear.
        if (!r->password_enc.isEmpty() && !looks_like_vault_token(r->password_enc))
            r->password_enc.clear();
        if (!r->key_passphrase_enc.isEmpty() && !looks_like_vault_token(r->key_passphrase_enc))
            r->key_passphrase_enc.clear();
        list.push_back(r->to_dict());
    }
    std::string text;
    try {
        text = json_file::dump(list, {.ensure_ascii = true, .indent = 2});
    } catch (const std::exception& e) {
        throw StoreWriteError(std::string("connections cannot be serialised: ") + e.what());
    }

    QString path;
    try {
        path = config::connections_path();
    } catch (const std::exception& e) {
        throw StoreWriteError(e.what());
    }
    if (broken_ && QFile::exists(path)) {
        const auto aside = json_file::set_aside(path);
        if (!aside) throw StoreWriteError("the unreadable connections file could not be set aside");
        set_aside_path_ = *aside;
    }
    broken_ = false;
    if (!json_file::atomic_write(path, QByteArray::fromStdString(text)))
        throw StoreWriteError("connections file could not be written");
}

QStringList ConnectionStore::set_aside_copies() {
    const QFileInfo list(config::connections_path());
    QStringList out;
    const QString prefix = list.fileName() + json_file::SET_ASIDE_INFIX;
    for (const QString& name : list.dir().entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(prefix)) out << list.dir().filePath(name);
    }
    return out;
}

std::vector<ConnectionStore::Record> ConnectionStore::with_unopened_secrets() const {
    std::vector<Record> out;
    for (const Record& r : all()) {
        for (const QString* token : {&r->password_enc, &r->key_passphrase_enc}) {
            if (token->isEmpty()) continue;
            try {
                (void)vault_.decrypt(*token);
            } catch (const InvalidToken&) {
                out.push_back(r);
                break;
            }
        }
    }
    return out;
}

std::vector<ConnectionStore::Record> ConnectionStore::all() const {
    std::vector<Record> out = records_;
    std::stable_sort(out.begin(), out.end(),
                     [](const Record& a, const Record& b) { return a->last_used > b->last_used; });
    return out;
}

ConnectionStore::Record ConnectionStore::get(const QString& id) const {
    for (const auto& r : records_)
        if (r->id == id) return r;
    return nullptr;
}

void ConnectionStore::upsert(Record record) {
    if (!record) return;
    // A record that did not reach the file is not kept: nothing lists a
    // server that is not saved.
    std::vector<Record> before = records_;
    auto it = std::find_if(records_.begin(), records_.end(),
                           [&](const Record& r) { return r->id == record->id; });
    if (it != records_.end())
        *it = std::move(record);
    else
        records_.push_back(std::move(record));
    try {
        save();
    } catch (...) {
        records_ = std::move(before);
        throw;
    }
}

void ConnectionStore::remove(const QString& id) {
    std::erase_if(records_, [&](const Record& r) { return r->id == id; });
    save();
}

void ConnectionStore::touch(const QString& id) {
    auto r = get(id);
    if (!r) return;
    r->last_used = utc_now_iso();
    save();
}

QString ConnectionStore::encrypt_secret(const QString& text) const {
    if (text.isEmpty()) return {};
    return vault_.encrypt(text);
}

QString ConnectionStore::decrypt_secret(const QString& token) const {
    return vault_.try_decrypt(token);
}

}  // namespace tv
