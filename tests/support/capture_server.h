#pragma once

// A loopback HTTP(S) server that records what it receives (capture_server.py),
// and a certificate authority made per run with openssl for its HTTPS side.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <vector>

namespace tv::test {

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
    QString ca_cert;
    QString server_cert;
    QString server_key;
    // Empty paths when openssl failed; bounded to a few seconds.
    static TestCa make(const QString& dir);
    bool ok() const { return !ca_cert.isEmpty(); }
};

struct CapturedRequest {
    QString method;
    QString path;
    QList<QPair<QString, QString>> headers;
    QByteArray body;

    QString header(const QString& name) const;  // first match, any case
};

// The requests recorded in a server's log, one JSON line each.
std::vector<CapturedRequest> read_requests(const QString& log_path);

class CaptureServer {
  public:
    // With a CA, the server speaks HTTPS with the CA's server certificate.
    explicit CaptureServer(const TestCa* ca = nullptr);
    ~CaptureServer();
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // "http(s)://127.0.0.1:port" followed by `path`.
    QString url(const QString& path = "/hook") const;
    std::vector<CapturedRequest> requests() const;

  private:
    QTemporaryDir dir_;
    QProcess process_;
    bool https_ = false;
    int port_ = 0;
};

}  // namespace tv::test
