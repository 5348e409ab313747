/*
 * Seals text into authenticated Base64 tokens and opens them again. A key splits into a signing
 * half and an encryption half; encrypt_raw writes header, ciphertext and MAC in that order, and
 * decrypt_raw checks the MAC before it decrypts. On top of these, encrypt supplies a random IV and
 * the current time, while decrypt and reseal fall back to the older keys held in older_. Those are
 * complete Vault objects without older keys of their own, so the fallback goes one level deep.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <QDateTime>
#include <QStringDecoder>
#include <memory>

namespace tv {
namespace base64url {
namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

// Each three input bytes become four characters, with '=' standing in for missing bytes. The
// single byte 0x01 gives v = 0x10000 and so "AQ==".
QByteArray encode(const QByteArray& data) {
    QByteArray out;
    out.reserve((data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    for (qsizetype i = 0; i < n; i += 3) {
        const unsigned v =
            (p[i] << 16) | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
        out += i + 2 < n ? ALPHABET[v & 63] : '=';
    }
    return out;
}

// An empty text decodes to empty data, not to a failure; callers check the size themselves.
std::optional<QByteArray> decode(const QByteArray& text) {
    const qsizetype n = text.size();
    if (n % 4 != 0) return std::nullopt;
    QByteArray out;
    out.reserve(n / 4 * 3);
    for (qsizetype i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding is accepted just in the last two places of the final group; elsewhere '='
            // reaches value_of, which rejects it.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value_of(c);
            if (v[k] < 0) return std::nullopt;
        }
        // "AQ==" gives bits 0x10000 and decodes to the byte 0x01. "AR==" gives 0x11000, whose set
        // low bits make the test below reject it.
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // Unused low bits must be zero, so each token has exactly one spelling.
        if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF))) return std::nullopt;
        out += static_cast<char>((bits >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(bits & 0xFF);
    }
    return out;
}
}  // namespace base64url

namespace {

constexpr unsigned char VERSION = 0x80;
// Version byte, 8-byte time and 16-byte IV: the IV starts at offset 9 and the ciphertext at offset
// 25.
constexpr int HEADER = 1 + 8 + 16;
constexpr int MAC_SIZE = 32;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<unsigned char, MAC_SIZE> hmac(const std::array<unsigned char, 16>& key,
                                         const unsigned char* data, size_t len) {
    std::array<unsigned char, MAC_SIZE> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, len, mac.data(),
              &mac_len) ||
        mac_len != MAC_SIZE) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return mac;
}

}  // namespace

Vault::Vault(const QString& key) {
    bool ascii = true;
    for (QChar c : key)
        ascii = ascii && c.unicode() < 0x80;
    // The first 16 decoded bytes sign and the last 16 encrypt. Swapping the halves would make
    // existing tokens unreadable.
    const auto raw = ascii ? base64url::decode(key.toLatin1()) : std::nullopt;
    if (!raw || raw->size() != 32) throw InvalidKey();
    std::copy_n(raw->constData(), 16, signing_key_.begin());
    std::copy_n(raw->constData() + 16, 16, encryption_key_.begin());
}

// An older key equal to the current one is dropped, so a non-empty older_ means that there is a
// different key to try. A malformed older key throws InvalidKey and the whole construction fails.
Vault::Vault(const QString& key, const std::vector<QString>& older_keys) : Vault(key) {
    for (const QString& older : older_keys) {
        Vault v(older);
        if (!v.same_key(*this)) older_.push_back(std::move(v));
    }
}

// Compares decoded key bytes, not texts. A malformed key is simply not an older key, so InvalidKey
// ends here.
bool Vault::is_older_key(const QString& key) const {
    try {
        const Vault v(key);
        for (const Vault& o : older_) {
            if (o.same_key(v)) return true;
        }
    } catch (const InvalidKey&) {
    }
    return false;
}

QString Vault::generate_key() {
    QByteArray raw(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), 32) != 1) {
        throw std::runtime_error("no secure random source");
    }
    return QString::fromLatin1(base64url::encode(raw));
}

QByteArray Vault::encrypt_raw(const QByteArray& plain, std::uint64_t unix_time,
                              const std::array<unsigned char, 16>& iv) const {
    QByteArray token;
    token.reserve(HEADER + plain.size() + 16 + MAC_SIZE);
    token += static_cast<char>(VERSION);
    // The time is written big-endian, highest byte first.
    for (int shift = 56; shift >= 0; shift -= 8)
        token += static_cast<char>((unix_time >> shift) & 0xFF);
    token.append(reinterpret_cast<const char*>(iv.data()), 16);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds 1 to 16 bytes, so this is the upper bound: 5 bytes of text fill 16, and 16 bytes
    // fill 32. The real length is len1 + len2.
    QByteArray cipher(plain.size() + 16, '\0');
    int len1 = 0;
    int len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(),
                           iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out, &len1,
                          reinterpret_cast<const unsigned char*>(plain.constData()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + len1, &len2) != 1) {
        throw std::runtime_error("AES-128-CBC encryption failed");
    }
    token.append(cipher.constData(), len1 + len2);
    // The MAC covers everything appended so far: version, time, IV and ciphertext. It must
    // therefore come after the ciphertext and before the encoding.
    const auto mac = hmac(signing_key_, reinterpret_cast<const unsigned char*>(token.constData()),
                          static_cast<size_t>(token.size()));
    token.append(reinterpret_cast<const char*>(mac.data()), MAC_SIZE);
    return base64url::encode(token);
}

QByteArray Vault::decrypt_raw(const QByteArray& token) const {
    const auto data = base64url::decode(token);
    // Even empty text encrypts to one padded block, so the shortest token is 25 + 16 + 32 = 73
    // bytes. This check also keeps the offsets used below inside the data.
    if (!data || data->size() < HEADER + 16 + MAC_SIZE) throw InvalidToken();
    const auto* p = reinterpret_cast<const unsigned char*>(data->constData());
    if (p[0] != VERSION) throw InvalidToken();
    const qsizetype body = data->size() - MAC_SIZE;
    const qsizetype cipher_len = body - HEADER;
    if (cipher_len % 16 != 0) throw InvalidToken();

    const auto mac = hmac(signing_key_, p, static_cast<size_t>(body));
    // The comparison takes the same time wherever the bytes differ. Running it before decryption
    // means that altered data never gets as far as the padding check, whose outcome could reveal
    // something about the text.
    if (CRYPTO_memcmp(mac.data(), p + body, MAC_SIZE) != 0) throw InvalidToken();

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    QByteArray plain(cipher_len, '\0');
    int len1 = 0;
    int len2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key_.data(), p + 9) !=
            1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len1, p + HEADER, static_cast<int>(cipher_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len1, &len2) != 1) {
        throw InvalidToken();  // bad padding
    }
    // The buffer was sized for the ciphertext; this cuts off the room that the removed padding
    // took.
    plain.resize(len1 + len2);
    return plain;
}

// The fresh IV makes two tokens for the same text differ, so equal texts cannot be recognised by
// their tokens.
QString Vault::encrypt(const QString& text) const {
    std::array<unsigned char, 16> iv{};
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        throw std::runtime_error("no secure random source");
    }
    const auto now = static_cast<std::uint64_t>(QDateTime::currentSecsSinceEpoch());
    return QString::fromLatin1(encrypt_raw(text.toUtf8(), now, iv));
}

QString Vault::decrypt(const QString& token) const {
    for (QChar c : token) {
        if (c.unicode() >= 0x80) throw InvalidToken();
    }
    QByteArray plain;
    try {
        // The current key goes first, then the older ones in the order they were given; the first
        // whose MAC and padding check out wins.
        plain = decrypt_raw(token.toLatin1());
    } catch (const InvalidToken&) {
        bool opened = false;
        for (const Vault& older : older_) {
            try {
                plain = older.decrypt_raw(token.toLatin1());
                opened = true;
                break;
            } catch (const InvalidToken&) {
            }
        }
        // Rethrows the current key's InvalidToken: the exceptions caught in the loop are finished
        // by now, and the outer one is active again.
        if (!opened) throw;
    }
    // Stateless makes a sequence cut off at the end count as an error instead of being kept for a
    // further call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(plain);
    if (utf8.hasError()) throw InvalidToken();
    return text;
}

// The caller cannot tell a failure from a token that holds empty text; use decrypt where that
// matters.
QString Vault::try_decrypt(const std::optional<QString>& token) const {
    if (!token || token->isEmpty()) return {};
    try {
        return decrypt(*token);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<QString> Vault::reseal(const QString& token) const {
    if (older_.empty() || token.isEmpty()) return std::nullopt;
    try {
        // decrypt_raw tries the current key alone. decrypt would also succeed through an older key
        // and hide that the token needs resealing.
        decrypt_raw(token.toLatin1());
        return std::nullopt;  // already under the current key
    } catch (const InvalidToken&) {
    }
    for (const Vault& older : older_) {
        try {
            // The new token gets a new IV and the present time, not the time of the old one. A
            // failing random source is not an InvalidToken and so leaves this method as an
            // exception.
            return encrypt(older.decrypt(token));
        } catch (const InvalidToken&) {
        }
    }
    return std::nullopt;  // sealed with a key this run does not hold
}

}  // namespace tv
