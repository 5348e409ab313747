#pragma once

// Host keys trusted on first use: the application's own "known_hosts", and the
// user's ~/.ssh/known_hosts, read but never written.

#include <QString>
#include <map>
#include <string>

#include "core/ssh/ssh_client.h"

namespace tv::host_keys {

inline constexpr bool INCLUDE_SYSTEM_KNOWN_HOSTS = true;

struct HostKeyInfo {
    std::string host;
    int port = 22;
    std::string key_type;
    int bits = 0;
    std::string fingerprint_sha256;  // "SHA256:..." as ssh-keygen -lf prints it
    std::string fingerprint_md5;     // "MD5:aa:bb:..."
    std::string base64;

    std::string entry_name() const { return ssh::host_key_name(host, port); }
};

// A server whose name has no trusted key: the connect stops before any
// credential is sent.
class UnknownHostKey : public ssh::SSHError {
  public:
    UnknownHostKey(std::string name, ssh::PublicKey presented)
        : ssh::SSHError("Unknown host key for " + name),
          hostname(std::move(name)),
          key(std::move(presented)) {}
    std::string hostname;
    ssh::PublicKey key;
};

// The missing-key policy that refuses every unknown server.
ssh::MissingKeyPolicy reject_unknown_host_key();

QString app_known_hosts_path();
QString system_known_hosts_path();

using ssh::host_key_name;

HostKeyInfo describe(const std::string& host, int port, const ssh::PublicKey& key);

// Both files, the application's first. Hashed names and comma lists are
// understood; @revoked and @cert-authority lines are never taken as trust.
ssh::HostKeyTable load_known_hosts();
void apply_to_client(ssh::ConnectOptions& options);

// Key type to Base64 key, read afresh from both files.
std::map<std::string, std::string> lookup(const std::string& host, int port);
bool is_known(const std::string& host, int port);

// Stores the key, replacing an older key of the same type for the same name;
// the file is replaced atomically, with mode 0600. Throws when it cannot be written.
void trust(const std::string& host, int port, const std::string& key_type,
           const std::string& base64);
// Removes every key of the server from the application's file.
void forget(const std::string& host, int port);

// Reads one known_hosts file into the table; a missing or unreadable file adds nothing.
void _load_into(ssh::HostKeyTable& table, const QString& path);

}  // namespace tv::host_keys
