/*
 * Exercises the store of saved connections through the JSON file it keeps on disk. Each test gets
 * a temporary application folder and a vault with a fresh key, then compares raw file bytes with
 * what the store reports. Opening a second store on the same path stands for the next start of the
 * program, so a value seen there was really written. The tests fix when the file is rewritten,
 * when it is left byte for byte as it was, and when the old content is set aside first.
 */
#include "core/servers/connection_store.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <set>

#include "core/config.h"
#include "core/crypto.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using json_file::Json;

// The helpers ask config for the path on each call, so a TempAppDir made inside a test redirects
// path(), file() and write() as well. The vault's key is new for every test, and stores built from
// the same vault_ can open each other's tokens.
class ConnectionStoreFile : public ::testing::Test {
  protected:
    QString path() const { return config::connections_path(); }
    QByteArray file() const { return read_file(path()); }
    Json file_json() const { return Json::parse(file().toStdString()); }
    void write(const QByteArray& data) const { write_file(path(), data); }

    static Connection server(const QString& name) {
        // The id comes from the default constructor, so two calls with the same name still give
        // two different records.
        Connection c;
        c.name = name;
        c.host = name + ".example.org";
        return c;
    }

    TempAppDir app_;
    Vault vault_{Vault::generate_key()};
};

TEST_F(ConnectionStoreFile, NewRecordsHaveDistinctHexIdsAndDefaults) {
    const QRegularExpression hex32("^[0-9a-f]{32}$");
    std::set<QString> ids;
    for (int i = 0; i < 50; ++i) {
        const Connection c;
        EXPECT_TRUE(hex32.match(c.id).hasMatch()) << c.id.toStdString();
        ids.insert(c.id);
    }
    // The set swallows duplicates, so a size of 50 means that no id was repeated.
    EXPECT_EQ(ids.size(), 50u);
    const Connection c;
    EXPECT_EQ(c.port, 22);
    EXPECT_EQ(c.auth_method, "password");
    EXPECT_TRUE(c.save_secrets);
    EXPECT_FALSE(c.ask_sudo_password);
}

TEST_F(ConnectionStoreFile, FileHasExactLayoutAndNonAsciiRoundTrips) {
    ConnectionStore store(vault_);
    Connection c;
    c.id = "0123456789abcdef0123456789abcdef";
    c.name = QString::fromUtf8("Київ — 東京 🚀");
    c.host = "h";
    c.username = "u";
    c.group = "g";
    c.auth_method = "key";
    c.key_path = "/k";
    c.ask_sudo_password = true;
    store.upsert(c);

    // Comparing the whole file pins the key order, the two-space indent, the empty strings written
    // for unset fields and the missing newline at the end.
    EXPECT_EQ(file(),
              "[\n  {\n    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
              "    \"name\": \"\\u041a\\u0438\\u0457\\u0432 \\u2014 \\u6771\\u4eac "
              "\\ud83d\\ude80\",\n"
              "    \"host\": \"h\",\n    \"port\": 22,\n    \"username\": \"u\",\n"
              "    \"group\": \"g\",\n    \"auth_method\": \"key\",\n"
              "    \"password_enc\": \"\",\n    \"key_path\": \"/k\",\n"
              "    \"key_passphrase_enc\": \"\",\n    \"ask_sudo_password\": true,\n"
              "    \"save_secrets\": true,\n    \"last_used\": \"\"\n  }\n]");

    ConnectionStore again(vault_);
    ASSERT_EQ(again.all().size(), 1u);
    EXPECT_EQ(again.all()[0]->name, c.name);
    EXPECT_EQ(again.all()[0]->to_dict(), c.to_dict());
}

TEST_F(ConnectionStoreFile, UnknownKeysAreDroppedAndMissingKeysDefaulted) {
    write(R"([{"id": "aa", "name": "n", "colour": "red", "port": "ssh"}, {"host": "x"}])");
    ConnectionStore store(vault_);
    const auto all = store.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]->port, 22);  // a value of the wrong type gets the default
    const QString first_id = all[1]->id;
    EXPECT_EQ(first_id.size(), 32);
    // Without a stored id every load invents a new one.
    EXPECT_NE(ConnectionStore(vault_).all()[1]->id, first_id);

    // Saving makes the invented id permanent: the second record had none in the file and now
    // carries the one this store handed out.
    store.save();
    const Json saved = file_json();
    EXPECT_FALSE(saved[0].contains("colour"));
    // The first record came with three known keys and one unknown; it is written with the full set
    // of 13, the same keys as in the exact layout above.
    EXPECT_EQ(saved[0].size(), 13u);
    EXPECT_EQ(saved[1]["id"], first_id.toStdString());
}

TEST_F(ConnectionStoreFile, LegacySudoTokenSetsTheFlagAndIsDroppedAtOnce) {
    write(R"([{"id": "a", "sudo_password_enc": "gAAAAold"}, {"id": "b"}])");
    ConnectionStore store(vault_);
    EXPECT_TRUE(store.get("a")->ask_sudo_password);
    EXPECT_FALSE(store.get("b")->ask_sudo_password);
    // No save() was called here, so the load itself rewrote the file. Until that happens the old
    // token would stay on disk.
    EXPECT_FALSE(file().contains("sudo_password_enc"));
    EXPECT_TRUE(file_json()[0]["ask_sudo_password"].get<bool>());

    const QByteArray empty_legacy = R"([{"id": "c", "sudo_password_enc": ""}])";
    write(empty_legacy);
    ConnectionStore untouched(vault_);
    EXPECT_FALSE(untouched.get("c")->ask_sudo_password);
    // An empty legacy value neither sets the flag nor causes a rewrite; only a non-empty one does.
    EXPECT_EQ(file(), empty_legacy);
}

TEST_F(ConnectionStoreFile, AllIsMostRecentFirstAndTouchStampsUtc) {
    ConnectionStore store(vault_);
    for (const char* n : {"one", "two", "three"})
        store.upsert(server(n));
    auto names = [&] {
        QStringList out;
        for (const auto& r : store.all())
            out << r->name;
        return out;
    };
    // None of the three has been used yet, and records with equal last_used keep the order in
    // which they were added.
    EXPECT_EQ(names(), QStringList({"one", "two", "three"}));

    // The stamp may come without a fraction and so lie up to a second before the real time; the
    // margin of one second allows for that.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const QString last_id = store.all()[2]->id;
    store.touch(last_id);
    EXPECT_EQ(names(), QStringList({"three", "one", "two"}));

    const QString stamp = store.get(last_id)->last_used;
    // The offset must be spelled +00:00, not Z, and a fraction, if there is one, has exactly six
    // digits.
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                    .match(stamp)
                    .hasMatch())
        << stamp.toStdString();
    const auto parsed = QDateTime::fromString(stamp, Qt::ISODateWithMs);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, QDateTime::currentDateTimeUtc().addSecs(1));
    // A new store sees the new order, so touch() writes the file without a separate save().
    EXPECT_EQ(ConnectionStore(vault_).all()[0]->id, last_id);
}

TEST_F(ConnectionStoreFile, UpsertReplacesInPlaceAndDeleteRemovesEveryMatch) {
    ConnectionStore store(vault_);
    Connection a = server("a");
    store.upsert(a);
    store.upsert(server("b"));
    a.name = "renamed";
    // The match goes by id: the name has changed, yet the count stays at two and the record keeps
    // its first place.
    store.upsert(a);
    ASSERT_EQ(store.all().size(), 2u);
    EXPECT_EQ(store.all()[0]->name, "renamed");

    // Records handed out are the store's own: edits reach the file at the next save.
    store.get(a.id)->host = "edited";
    store.save();
    EXPECT_EQ(ConnectionStore(vault_).get(a.id)->host, "edited");

    // Two records share one id, followed by an unrelated one. remove() must take out both copies,
    // so three entries shrink to one.
    write(QByteArray::fromStdString("[" + a.to_dict().dump() + "," + a.to_dict().dump() +
                                    R"(, {"id": "z"}])"));
    ConnectionStore dup(vault_);
    dup.remove(a.id);
    ASSERT_EQ(dup.all().size(), 1u);
    EXPECT_EQ(file_json().size(), 1u);
}

TEST_F(ConnectionStoreFile, DeleteOfUnknownIdRewritesButTouchDoesNot) {
    const QByteArray original = R"([{"id": "a", "extra": 1}])";
    write(original);
    ConnectionStore store(vault_);
    store.touch("missing");
    EXPECT_EQ(file(), original);
    // Removing an unknown id still saves, and saving writes known keys only, which is why "extra"
    // disappears. touch() returns without writing when it finds no match.
    store.remove("missing");
    EXPECT_NE(file(), original);
    EXPECT_FALSE(file_json()[0].contains("extra"));
}

TEST_F(ConnectionStoreFile, SecretsAreSealedAndOpenedByTheVault) {
    ConnectionStore store(vault_);
    EXPECT_EQ(store.encrypt_secret(""), "");
    const QString token = store.encrypt_secret(QString::fromUtf8("pässwörd"));
    EXPECT_NE(token, QString::fromUtf8("pässwörd"));
    EXPECT_TRUE(looks_like_vault_token(token));
    EXPECT_EQ(store.decrypt_secret(token), QString::fromUtf8("pässwörd"));
    // An empty string, text that is no token and a token sealed under a foreign key all open as an
    // empty string; the caller gets no exception.
    for (const QString& bad : {QString(), QString("garbage"),
                               ConnectionStore(Vault(Vault::generate_key())).encrypt_secret("x")})
        EXPECT_EQ(store.decrypt_secret(bad), "");
}

// A run without the credential store sealed with the key file's key; the next
// run holds the store's key and that one as older.
TEST_F(ConnectionStoreFile, TokensUnderTheOlderKeyAreSealedAgainBeforeTheKeyFileGoes) {
    const QString file_key = Vault::generate_key();
    const QString store_key = Vault::generate_key();
    const Vault file_vault(file_key);
    // A token that neither key below can open. It must survive the change of keys unaltered, since
    // emptying it would lose it for good.
    const QString lost = Vault(Vault::generate_key()).encrypt("sealed with a lost key");

    struct Case {
        const char* name;
        bool unreadable_list;  // the list cannot be read, so its tokens are unknown
    };
    for (const Case& c : {Case{"readable list", false}, Case{"unreadable list", true}}) {
        SCOPED_TRACE(c.name);
        // A folder of its own for each case, so the key file and list of one cannot leak into the
        // other.
        TempAppDir app;
        write_file(config::vault_key_path(), file_key.toLatin1());
        {
            ConnectionStore before(file_vault);
            Connection a = server("a");
            a.password_enc = file_vault.encrypt("pw-a");
            a.key_passphrase_enc = file_vault.encrypt("phrase-a");
            Connection b = server("b");
            b.password_enc = lost;
            before.upsert(a);
            before.upsert(b);
        }
        if (c.unreadable_list) {
            ASSERT_TRUE(QFile::remove(path()));
            // A folder now stands where the list should be: something exists at the path, but it
            // cannot be read as a file.
            ASSERT_TRUE(QDir().mkpath(path() + "/inner"));
        }

        const Vault vault(store_key, {file_key});
        // Building the store does the whole move: it opens tokens with the older key, seals them
        // under the new one, saves the list and only then removes the key file.
        ConnectionStore store(vault);
        if (c.unreadable_list) {
            // With the list unreadable, tokens under the old key may still exist, so the key file
            // has to stay.
            EXPECT_EQ(read_file(config::vault_key_path()), file_key.toLatin1());
            continue;
        }
        EXPECT_FALSE(QFile::exists(config::vault_key_path()));
        // The next start has only the store's key.
        const Vault store_only(store_key);
        ConnectionStore next(store_only);
        ASSERT_EQ(next.all().size(), 2u);
        for (const auto& r : next.all()) {
            if (r->name == "a") {
                EXPECT_EQ(next.decrypt_secret(r->password_enc), "pw-a");
                EXPECT_EQ(next.decrypt_secret(r->key_passphrase_enc), "phrase-a");
            } else {
                EXPECT_EQ(r->password_enc, lost);  // kept as it was, never emptied
            }
        }
    }
}

TEST_F(ConnectionStoreFile, NothingButTokensIsWrittenAndOptingOutForgetsThem) {
    ConnectionStore store(vault_);
    Connection c = server("s");
    c.password_enc = "hunter2";  // plain text where a token belongs
    c.key_passphrase_enc = store.encrypt_secret("phrase");
    store.upsert(c);
    EXPECT_FALSE(file().contains("hunter2"));
    EXPECT_EQ(store.decrypt_secret(ConnectionStore(vault_).get(c.id)->key_passphrase_enc),
              "phrase");

    auto stored = store.get(c.id);
    stored->password_enc = store.encrypt_secret("pw");
    stored->save_secrets = false;
    store.save();
    const Json saved = file_json()[0];
    EXPECT_EQ(saved["password_enc"], "");
    EXPECT_EQ(saved["key_passphrase_enc"], "");
    // The pointer still leads to the store's own record, so this shows that save() emptied the
    // secret in memory too, not just in the file.
    EXPECT_TRUE(stored->password_enc.isEmpty());
}

TEST_F(ConnectionStoreFile, BrokenFileLoadsEmptyAndIsSetAsideBeforeReplacing) {
    // Four ways to be broken: no JSON, the wrong top-level type, bytes that are not UTF-8, and a
    // list in which one entry is not an object.
    const std::vector<QByteArray> broken = {
        "not json at all",
        R"({"id": "object, not array"})",
        "[{\"name\": \"\xff\xfe\"}]",
        R"([{"id": "kept"}, 7])",
    };
    for (const QByteArray& content : broken) {
        SCOPED_TRACE(content.toStdString());
        QFile::remove(path());
        write(content);
        ConnectionStore store(vault_);
        EXPECT_EQ(file(), content) << "loading must not touch it";
        EXPECT_TRUE(store.set_aside_path().isEmpty());
        // The first write after a bad load moves the old content aside before the new list takes
        // its place.
        store.upsert(server("new"));
        ASSERT_FALSE(store.set_aside_path().isEmpty());
        EXPECT_EQ(read_file(store.set_aside_path()), content);
        EXPECT_TRUE(file_json().is_array());
        // Cleared so that the count at the end of the test sees only files made by the last store.
        QFile::remove(store.set_aside_path());
    }
    // A sound file is simply rewritten.
    ConnectionStore store(vault_);
    store.upsert(server("more"));
    EXPECT_TRUE(store.set_aside_path().isEmpty());
    EXPECT_EQ(QDir(config::app_dir()).entryList({"connections.json.*"}, QDir::Files).size(), 0);
}

TEST_F(ConnectionStoreFile, MissingFileIsEmptyAndWriteFailureReachesTheCaller) {
    ConnectionStore store(vault_);
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(QFile::exists(path()));
    // A non-empty folder in the file's place cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(path() + "/sub"));
    EXPECT_THROW(store.upsert(server("x")), StoreWriteError);
    // Nothing with this id is held, but remove() writes anyway and so meets the same error.
    EXPECT_THROW(store.remove("x"), StoreWriteError);
}

}  // namespace
}  // namespace tv::test
