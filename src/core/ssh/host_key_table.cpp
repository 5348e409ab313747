/*
 * Describes SSH public keys and finds the keys on record for a server name. A libssh key is
 * exported as Base64, and the size is worked out from those bytes while libssh supplies the
 * fingerprints. HostKeyTable holds plain names in a map and hashed names in a list, and lookup
 * merges the two. Names are matched as exact text, so callers should look up the form that
 * host_key_name builds.
 */
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "core/ssh/link.h"
#include "core/ssh/ssh_client.h"

namespace tv::ssh {

using detail::KeyPtr;

namespace {

// Puts a colon between bytes but not at the ends: 0x0a 0xff becomes "0a:ff".
std::string hex_pairs(const unsigned char* data, size_t len) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        if (i) out += ':';
        out += hex[data[i] >> 4];
        out += hex[data[i] & 0xF];
    }
    return out;
}

// Reads one SSH wire string or mpint from a key blob.
bool read_string(const std::string& blob, size_t& pos, std::string& out) {
    if (pos + 4 > blob.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data() + pos);
    // The length comes first as four bytes, highest first: 00 00 01 01 means 257 bytes follow. On
    // failure out is left alone, though pos may already have moved past the length.
    const size_t len = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    pos += 4;
    if (pos + len > blob.size()) return false;
    out = blob.substr(pos, len);
    pos += len;
    return true;
}

// An mpint has a zero byte in front when its top bit would otherwise be set, so leading zeros are
// not counted. For 00 80 00, one byte follows the first non-zero one, giving 8 bits, and 0x80 adds
// 8 more: 16.
int mpint_bits(const std::string& v) {
    size_t i = 0;
    while (i < v.size() && v[i] == 0)
        ++i;
    if (i == v.size()) return 0;
    int bits = static_cast<int>((v.size() - i - 1) * 8);
    // The unsigned type matters: a negative char would shift in ones and the loop would not end.
    for (auto b = static_cast<unsigned char>(v[i]); b; b >>= 1)
        ++bits;
    return bits;
}

// libssh has no key-size call: the size comes from the key blob.
int key_bits(const std::string& type, const std::string& blob) {
    size_t pos = 0;
    std::string name, a, b;
    if (!read_string(blob, pos, name)) return 0;
    if (type == "ssh-rsa") {
        // An RSA blob holds the exponent and then the modulus, so the second number gives the
        // size. In a DSA blob the prime comes first.
        return read_string(blob, pos, a) && read_string(blob, pos, b) ? mpint_bits(b) : 0;
    }
    if (type == "ssh-dss") return read_string(blob, pos, a) ? mpint_bits(a) : 0;
    if (type == "ssh-ed25519") return 256;
    // The prefix is 16 characters long, so "ecdsa-sha2-nistp256" leaves "256".
    if (type.rfind("ecdsa-sha2-nistp", 0) == 0) return std::stoi(type.substr(16));
    return 0;
}

// Characters outside the alphabet, the "=" padding among them, are skipped, and fewer than 8 bits
// left at the end are dropped. "TWE=" carries 18 bits, which gives the two bytes "Ma" and leaves 2
// bits over.
std::string base64_decode(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : text) {
        const auto idx = alphabet.find(c);
        if (idx == std::string::npos) continue;
        buf = (buf << 6) | static_cast<unsigned>(idx);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

PublicKey detail::describe(ssh_key key) {
    PublicKey pk;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    pk.type = type ? type : "unknown";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
        pk.base64 = b64;
        ssh_string_free_char(b64);
    }
    // If the export failed, base64 is empty, no type name can be read from the blob and the size
    // becomes 0.
    pk.bits = key_bits(pk.type, base64_decode(pk.base64));
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
        if (fp) {
            pk.sha256_fingerprint = fp;
            ssh_string_free_char(fp);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    // The clean call above also reset hash to null, so the variable can be used again. A hash that
    // cannot be computed leaves its fingerprint empty.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_MD5, &hash, &hlen) == 0) {
        pk.md5_fingerprint = hex_pairs(hash, hlen);
        ssh_clean_pubkey_hash(&hash);
    }
    return pk;
}

// ---- Keys ---------------------------------------------------------------------

BadHostKeyError::BadHostKeyError(std::string name, PublicKey presented_key, PublicKey expected_key)
    : SSHError("Host key for server '" + name + "' does not match: got '" + presented_key.base64 +
               "', expected '" + expected_key.base64 + "'"),
      host_name(std::move(name)),
      presented(std::move(presented_key)),
      expected(std::move(expected_key)) {}

PublicKey public_key_from_base64(const std::string& type, const std::string& base64) {
    ssh_key raw = nullptr;
    const enum ssh_keytypes_e t = ssh_key_type_from_name(type.c_str());
    if (t == SSH_KEYTYPE_UNKNOWN ||
        ssh_pki_import_pubkey_base64(base64.c_str(), t, &raw) != SSH_OK) {
        throw SSHError("cannot read a " + type + " key");
    }
    // From here the key is freed even if describe throws.
    KeyPtr key(raw);
    return detail::describe(key.get());
}

void HostKeyTable::add(const std::string& name, const std::string& type,
                       const std::string& base64) {
    auto& list = keys_[name];
    for (const auto& entry : list) {
        if (entry.first == type) return;  // the first source wins
    }
    list.emplace_back(type, base64);
}

bool HostKeyTable::add_hashed(const std::string& hashed_name, const std::string& type,
                              const std::string& base64) {
    // The expected form is "|1|salt|hash", both parts in Base64. The search for the second bar
    // starts at 3, just behind the marker.
    if (hashed_name.rfind("|1|", 0) != 0) return false;
    const auto bar = hashed_name.find('|', 3);
    if (bar == std::string::npos) return false;
    const std::string salt = base64_decode(hashed_name.substr(3, bar - 3));
    const std::string hash = base64_decode(hashed_name.substr(bar + 1));
    // An HMAC-SHA1 result has 20 bytes, and lookup compares exactly that many, so a shorter hash
    // must not get into the list.
    if (salt.size() != 20 || hash.size() != 20) return false;
    hashed_.push_back({salt, hash, type, base64});
    return true;
}

std::vector<std::pair<std::string, std::string>> HostKeyTable::lookup(
    const std::string& name) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto have = [&](const std::string& type) {
        return std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == type; });
    };
    // Plain entries go in first, and a hashed entry is added only for a type still absent, so a
    // plain key outranks a hashed one of the same type.
    if (auto it = keys_.find(name); it != keys_.end()) out = it->second;
    for (const auto& h : hashed_) {
        unsigned char mac[20];
        unsigned int len = 0;
        // The stored hash cannot be turned back into a name, so the wanted name is hashed with
        // each entry's own salt and the results compared.
        HMAC(EVP_sha1(), h.salt.data(), static_cast<int>(h.salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &len);
        if (len == 20 && std::memcmp(mac, h.hash.data(), 20) == 0 && !have(h.type)) {
            out.emplace_back(h.type, h.base64);
        }
    }
    return out;
}

// The known_hosts form: "web1" on port 22 stays "web1", on port 2222 it becomes "[web1]:2222".
std::string host_key_name(const std::string& host, int port) {
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}
}  // namespace tv::ssh
