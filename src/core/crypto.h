#pragma once

// Fernet tokens: AES-128-CBC with PKCS#7 padding, authenticated by
// HMAC-SHA256, in URL-safe Base64. Tokens carry their creation time but never
// expire here.

#include <QByteArray>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tv {

class InvalidToken : public std::runtime_error {
  public:
    InvalidToken() : std::runtime_error("invalid token") {}
};

class InvalidKey : public std::invalid_argument {
  public:
    InvalidKey() : std::invalid_argument("vault key is not a 32-byte URL-safe Base64 key") {}
};

namespace base64url {
QByteArray encode(const QByteArray& data);
// Strict: URL-safe alphabet only, padded to a multiple of four.
std::optional<QByteArray> decode(const QByteArray& text);
}  // namespace base64url

class Vault {
  public:
    // `key` is the 44-character Base64 form; throws InvalidKey otherwise.
    explicit Vault(const QString& key);
    // Seals with `key`; also opens tokens sealed with any of `older_keys`, which
    // a run left behind while the credential store could not be read.
    Vault(const QString& key, const std::vector<QString>& older_keys);

    static QString generate_key();

    QString encrypt(const QString& text) const;
    // Throws InvalidToken for a token that was altered, made with another key,
    // or is no token at all.
    QString decrypt(const QString& token) const;
    // Empty text for an empty, absent or undecryptable token.
    QString try_decrypt(const std::optional<QString>& token) const;

    bool has_older_keys() const { return !older_.empty(); }
    bool is_older_key(const QString& key) const;
    // A new token under the current key for one that opens only with an older
    // key; nothing for any other token.
    std::optional<QString> reseal(const QString& token) const;

    // The token for fixed inputs; for known-answer tests.
    QByteArray encrypt_raw(const QByteArray& plain, std::uint64_t unix_time,
                           const std::array<unsigned char, 16>& iv) const;
    QByteArray decrypt_raw(const QByteArray& token) const;

  private:
    bool same_key(const Vault& other) const {
        return signing_key_ == other.signing_key_ && encryption_key_ == other.encryption_key_;
    }

    std::array<unsigned char, 16> signing_key_{};
    std::array<unsigned char, 16> encryption_key_{};
    std::vector<Vault> older_;
};

}  // namespace tv
