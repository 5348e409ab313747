#pragma once

// What the benchmarks against the test sshd share: their arguments
// HOST PORT USER KEY HOST_KEY_PUB turned into a trusted host key and a saved
// server that logs in with the key.

#include <QFile>
#include <QList>
#include <cstdlib>

#include "core/servers/connection_store.h"
#include "core/ssh/host_keys.h"

namespace tv::bench {

// Trusts the key in the HOST_KEY_PUB file (argv[5]) for HOST:PORT; false when
// the file cannot be read.
inline bool trust_host_key(char** argv) {
    QFile pub(QString::fromLocal8Bit(argv[5]));
    if (!pub.open(QIODevice::ReadOnly)) return false;
    const QList<QByteArray> key = pub.readAll().trimmed().split(' ');
    host_keys::trust(argv[1], std::atoi(argv[2]), key.value(0).toStdString(),
                     key.value(1).toStdString());
    return true;
}

// A server to save: USER at HOST:PORT with the private key KEY.
inline Connection key_login(const QString& name, char** argv) {
    Connection c;
    c.name = name;
    c.host = argv[1];
    c.port = std::atoi(argv[2]);
    c.username = argv[3];
    c.auth_method = "key";
    c.key_path = argv[4];
    return c;
}

}  // namespace tv::bench
