/*
 * Checks Vault as a Fernet implementation and as the holder of a current key with optional older
 * ones. Fixed vectors pin the token format in both directions, and altered tokens must each be
 * refused. Round trips with generated keys then cover what vectors cannot: fresh tokens for each
 * call, and separation between keys. With older keys, decrypt tries more than the current key,
 * encrypt uses the current one alone, and reseal moves a token from an older key to the current
 * one.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_env.h"

namespace tv::test {
namespace {

// The published Fernet test vectors.
const QString SECRET = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
const QByteArray HELLO_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_"
    "5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4Iw"
    "qDA==";

TEST(Fernet, GenerateVector) {
    Vault vault(SECRET);
    // encrypt_raw takes the time and the IV from the caller, here the bytes 0 to 15, so the whole
    // token is predictable and can be compared byte for byte.
    std::array<unsigned char, 16> iv{};
    for (int i = 0; i < 16; ++i)
        iv[i] = static_cast<unsigned char>(i);
    // 1985-10-26T01:20:00-07:00
    EXPECT_EQ(vault.encrypt_raw("hello", 499162800, iv), HELLO_TOKEN);
}

TEST(Fernet, VerifyVectorAndTokensNeverExpire) {
    Vault vault(SECRET);
    EXPECT_EQ(vault.decrypt(QString::fromLatin1(HELLO_TOKEN)), "hello");
    // The vectors' expired and far-future tokens carry valid MACs over an empty
    // text: no age is checked, so they open.
    for (const char* token :
         {"gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRt"
          "fsH-p1YsUD2Q==",
          "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kB"
          "d-iX9b_qXQcw=="}) {
        EXPECT_EQ(vault.decrypt(token), "");
    }
}

TEST(Fernet, InvalidTokensAreRejected) {
    Vault vault(SECRET);
    struct Case {
        const char* desc;
        const char* token;
    };
    // Most cases break one property of a token. The last ones but the empty token are HELLO_TOKEN
    // itself with "/" for "_", without its "==", or with a letter outside ASCII, so a lenient
    // Base64 decoder would let some of them through.
    const Case cases[] = {
        {"incorrect mac",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQ"
         "UFBQUFBQQ=="},
        {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA=="},
        {"invalid base64",
         "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH"
         "-p1YsUD2Q=="},
        {"payload size not multiple of block size",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_v7mr"
         "fyudzUm"},
        {"payload padding error",
         "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYI"
         "bkuKNqOhw=="},
        {"incorrect IV (causes padding error)",
         "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1T"
         "IvcZjK1zQ=="},
        {"very short payload size", "gAAAAABdnQ1TUKh2OE_ggbyCIxfg"},
        {"super short payload size", "gAAA"},
        {"standard alphabet",
         "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ/eEwCGM4BLLF/5CV9dOPmrhuV"
         "UPgJobwOz7JcbmrR64jVmpU4IwqDA=="},
        {"missing padding",
         "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuV"
         "UPgJobwOz7JcbmrR64jVmpU4IwqDA"},
        {"not ASCII",
         "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPg"
         "JobwOz7JcbmrR64jVmpU4IwqDé="},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desc);
        EXPECT_THROW(vault.decrypt(QString::fromUtf8(c.token)), InvalidToken);
        // try_decrypt turns the same refusal into empty text, so its caller cannot tell a bad
        // token from a sealed empty text.
        EXPECT_EQ(vault.try_decrypt(QString::fromUtf8(c.token)), "");
    }
}

TEST(Vault, RoundTripsAndTokensDiffer) {
    Vault vault(Vault::generate_key());
    // The third text is exactly 16 bytes, one full AES block, for which the padding adds a whole
    // extra block. The empty text also has to survive.
    for (const QString& text : {QString(), QString("p"), QString("sixteen bytes!!!"),
                                QString::fromUtf8("пароль 🚀 with\nnewline")}) {
        const QString a = vault.encrypt(text);
        const QString b = vault.encrypt(text);
        // Each call uses a new random IV, so equal texts must not give equal tokens.
        EXPECT_NE(a, b);
        EXPECT_EQ(vault.decrypt(a), text);
        EXPECT_EQ(vault.decrypt(b), text);
    }
}

TEST(Vault, OtherKeysAndEmptyTokens) {
    Vault mine(Vault::generate_key());
    Vault other(Vault::generate_key());
    const QString token = other.encrypt("secret");
    EXPECT_THROW(mine.decrypt(token), InvalidToken);
    EXPECT_EQ(mine.try_decrypt(token), "");
    EXPECT_EQ(mine.try_decrypt(QString()), "");
    // No token at all, an empty one and one under a foreign key look the same to the caller: empty
    // text.
    EXPECT_EQ(mine.try_decrypt(std::nullopt), "");
}

TEST(Vault, OlderKeysOpenButNeverSeal) {
    const QString older_key = Vault::generate_key();
    const QString current_key = Vault::generate_key();
    const Vault older(older_key);
    // The current key is also passed in the list of older keys on purpose; the vault has to drop
    // it there, which is_older_key shows below.
    const Vault vault(current_key, {older_key, current_key});
    const QString under_older = older.encrypt("sealed in the run without the store");
    const QString under_current = vault.encrypt("now");
    const QString under_neither = Vault(Vault::generate_key()).encrypt("lost");

    EXPECT_EQ(vault.decrypt(under_older), "sealed in the run without the store");
    EXPECT_THROW(older.decrypt(under_current), InvalidToken);  // sealed with the current key
    EXPECT_EQ(Vault(current_key).decrypt(under_current), "now");
    EXPECT_THROW(vault.decrypt(under_neither), InvalidToken);

    // reseal opens the token with an older key and seals the text again, so a vault that knows the
    // current key alone can read the result.
    const auto resealed = vault.reseal(under_older);
    ASSERT_TRUE(resealed.has_value());
    EXPECT_EQ(Vault(current_key).decrypt(*resealed), "sealed in the run without the store");
    // No value means there is nothing to replace: the token is already under the current key, or
    // it cannot be opened. The result does not tell which.
    for (const QString& token : {under_current, under_neither, QString(), QString("garbage")})
        EXPECT_EQ(vault.reseal(token), std::nullopt) << token.toStdString();

    EXPECT_TRUE(vault.is_older_key(older_key));
    EXPECT_FALSE(vault.is_older_key(current_key));  // the current key is not kept as older
    EXPECT_FALSE(vault.is_older_key("not a key"));
    EXPECT_FALSE(Vault(current_key).has_older_keys());
}

TEST(Vault, KeysOfTheWrongFormAreRefused) {
    // Among these are the valid key without its "=", with one "=" too many, and in the standard
    // Base64 alphabet. Only the exact padded URL-safe form is accepted.
    const char* bad[] = {"",
                         "short",
                         "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4",
                         "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1==",
                         "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",
                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    for (const char* key : bad)
        EXPECT_THROW(Vault{QString(key)}, InvalidKey) << key;
    // The accented letter replaces one character, so the length is still 44 and a length check
    // alone would pass it.
    EXPECT_THROW(Vault{QString::fromUtf8("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4eé=")},
                 InvalidKey);
    const QString key = Vault::generate_key();
    // 32 key bytes make 11 Base64 groups of 4 characters, padding included: 44.
    EXPECT_EQ(key.size(), 44);
    EXPECT_NO_THROW(Vault{key});
    std::set<QString> keys;
    for (int i = 0; i < 20; ++i)
        keys.insert(Vault::generate_key());
    EXPECT_EQ(keys.size(), 20u);
}

TEST(Vault, PlaintextThatIsNotUtf8IsRefused) {
    Vault vault(SECRET);
    std::array<unsigned char, 16> iv{};
    // encrypt_raw seals any bytes, and decrypt_raw returns them. The token is therefore authentic,
    // and decrypt refuses it only because the content is not text.
    const QByteArray token = vault.encrypt_raw("\xff\xfe", 1, iv);
    EXPECT_EQ(vault.decrypt_raw(token), QByteArray("\xff\xfe"));
    EXPECT_THROW(vault.decrypt(QString::fromLatin1(token)), InvalidToken);
}

}  // namespace
}  // namespace tv::test
