/*
 * Judges SSH connections from both ends: the kernel's socket tables under /proc for this process,
 * and the text of the sshd log for the server. The local port links the two, as local_ports_to()
 * finds it and sshd_saw_disconnect() searches for it. Take sshd_log_size() before connecting,
 * since it serves as the byte offset where that search begins.
 */
#include "support/ssh_probe.h"

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include "support/test_env.h"

namespace tv::test {

std::vector<int> local_ports_to(int remote_port) {
    // The TCP table covers the whole network namespace, so socket inodes are what tell this
    // process's rows from others.
    QSet<QString> inodes;
    const QDir fds("/proc/self/fd");
    for (const QString& name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        QByteArray buf(64, '\0');
        const QByteArray path = QFile::encodeName(fds.filePath(name));
        const ssize_t n = ::readlink(path.constData(), buf.data(), buf.size() - 1);
        if (n > 0) {
            const QString t = QString::fromLatin1(buf.constData(), n);
            // "socket:[12345]" loses its 8 leading characters and the closing bracket, leaving
            // "12345".
            if (t.startsWith("socket:[")) inodes.insert(t.mid(8).chopped(1));
        }
    }
    std::vector<int> ports;
    QFile tcp("/proc/self/net/tcp");
    if (!tcp.open(QIODevice::ReadOnly)) return ports;
    tcp.readLine();
    while (!tcp.atEnd()) {
        const QStringList f = QString::fromLatin1(tcp.readLine()).split(' ', Qt::SkipEmptyParts);
        if (f.size() < 10 || f[3] != "01") continue;  // ESTABLISHED only
        bool ok = false;
        const int remote = f[2].section(':', 1).toInt(&ok, 16);
        if (!ok || remote != remote_port || !inodes.contains(f[9])) continue;
        // Ports are hexadecimal after the colon: "0100007F:1F90" gives 8080.
        ports.push_back(f[1].section(':', 1).toInt(nullptr, 16));
    }
    return ports;
}

long long sshd_log_size() {
    return QFileInfo(QString::fromStdString(server_env("TV_SSH_LOG"))).size();
}

bool sshd_saw_disconnect(int local_port, long long since) {
    const QByteArray log = read_file(QString::fromStdString(server_env("TV_SSH_LOG"))).mid(since);
    const QByteArray port = " port " + QByteArray::number(local_port);
    for (const QByteArray& raw : log.split('\n')) {
        const QByteArray line = raw.trimmed();
        // The port must end the line or be followed by a colon, so a search for 5022 does not
        // match " port 50221".
        if ((line.startsWith("Disconnected from") || line.startsWith("Connection closed by") ||
             line.startsWith("Received disconnect from")) &&
            (line.endsWith(port) || line.contains(port + ":"))) {
            return true;
        }
    }
    return false;
}

}  // namespace tv::test
