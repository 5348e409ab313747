#pragma once

// Turns one ConnectParams into a live SSHSession on a thread of its own, and
// explains a failed connect in plain words.

#include <QMetaType>
#include <QString>
#include <QThread>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/ssh/host_keys.h"
#include "core/ssh/ssh_session.h"

Q_DECLARE_METATYPE(std::shared_ptr<tv::SSHSession>)
Q_DECLARE_METATYPE(tv::host_keys::HostKeyInfo)

namespace tv {

// Private-key types in the order they are tried; a type the SSH library
// cannot read is left out.
std::vector<ssh::KeyType> _key_classes();

// The type of the key in `path`, read with `passphrase` (empty: none) and
// never by asking on a terminal. Throws ssh::KeyFileError of the last type tried.
ssh::KeyType _load_private_key(const std::string& path, const std::string& passphrase);

// Whether the private key in `path` is stored encrypted, read from the file
// itself without trying a passphrase; false when it cannot be read.
bool key_file_encrypted(const std::string& path);

// The explanation of a failed connect; blocks for the name lookup and up to
// 5 s for a TCP test of the port.
QString diagnose_failure(const ConnectParams& params, const std::exception& error);

class ConnectWorker : public QThread {
    Q_OBJECT
  public:
    explicit ConnectWorker(ConnectParams params, QObject* parent = nullptr);

    const ConnectParams params;

  signals:
    void succeeded(std::shared_ptr<tv::SSHSession> session);
    void failed(const QString& message);
    // Nothing was sent to the server in either case.
    void host_key_unknown(const tv::host_keys::HostKeyInfo& info);
    void host_key_changed(const tv::host_keys::HostKeyInfo& got,
                          const tv::host_keys::HostKeyInfo& expected);

  protected:
    void run() override;
};

}  // namespace tv
