/*
 * Runs a Python script as a child process and talks to it over its pipes. The child's first output
 * line is its port; after that each script() call writes one JSON line and waits for one reply
 * line. Requests come back by another path: the child is told to log to a file in the temporary
 * folder, and requests() reads that file.
 */
#include "support/provider_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tv::test {

namespace {

// Gives an empty array when no full line came in time, which makes the constructor's toInt() yield
// 0, so running() stays false.
QByteArray read_line(QProcess& p, int timeout_ms) {
    QByteArray line;
    for (int waited = 0; waited < timeout_ms && !p.canReadLine(); waited += 50) {
        p.waitForReadyRead(50);
    }
    if (p.canReadLine()) line = p.readLine();
    return line.trimmed();
}

}  // namespace

ProviderServer::ProviderServer() {
    process_.start(TV_PYTHON3,
                   {TV_PROVIDER_SERVER_SCRIPT, "--log", dir_.path() + "/requests.jsonl"});
    if (!process_.waitForStarted(5000)) return;
    port_ = read_line(process_, 15000).toInt();
}

ProviderServer::~ProviderServer() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

QString ProviderServer::base_url() const {
    return QString("http://127.0.0.1:%1").arg(port_);
}

bool ProviderServer::script(const QString& path, const std::vector<ScriptedAnswer>& answers) {
    QJsonArray list;
    for (const auto& a : answers) {
        QJsonObject o;
        o["status"] = a.status;
        o["body"] = QString::fromUtf8(a.body);
        QJsonArray headers;
        for (const auto& [k, v] : a.headers) {
            headers.append(QJsonArray{k, v});
        }
        o["headers"] = headers;
        o["delay"] = a.delay;
        o["hang"] = a.hang;
        // A negative filler leaves the key out, so 0 is still sent as a length.
        if (a.filler >= 0) o["filler"] = static_cast<double>(a.filler);
        list.append(o);
    }
    const QJsonObject order{{"path", path}, {"answers", list}};
    // Compact JSON holds no raw line break, so the added newline marks the end of the order.
    process_.write(QJsonDocument(order).toJson(QJsonDocument::Compact) + "\n");
    process_.waitForBytesWritten(3000);
    return read_line(process_, 5000) == "ok";
}

std::vector<CapturedRequest> ProviderServer::requests() const {
    return read_requests(dir_.path() + "/requests.jsonl");
}

void ProviderServer::clear_requests() {
    QFile::remove(dir_.path() + "/requests.jsonl");
}

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 1;
    // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back;
    // on failure the result stays 1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);  // bound but never listening: nothing answers there
    return port;
}

}  // namespace tv::test
