#pragma once

// A loopback server that plays a model provider (provider_server.py): scripted
// answers per path, every request recorded. Also a port where nothing listens.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <vector>

#include "support/capture_server.h"

namespace tv::test {

struct ScriptedAnswer {
    int status = 200;
    QByteArray body{};
    QList<QPair<QString, QString>> headers{};
    double delay = 0.0;     // seconds before the answer
    bool hang = false;      // never answers
    long long filler = -1;  // when set, that many bytes of "a" as the body
};

class ProviderServer {
  public:
    ProviderServer();
    ~ProviderServer();
    ProviderServer(const ProviderServer&) = delete;
    ProviderServer& operator=(const ProviderServer&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:port", the adapters' base address.
    QString base_url() const;
    std::string base() const { return base_url().toStdString(); }

    // Replaces the script of `path`; the last answer stays for later requests.
    bool script(const QString& path, const std::vector<ScriptedAnswer>& answers);
    std::vector<CapturedRequest> requests() const;
    void clear_requests();

  private:
    QTemporaryDir dir_;
    mutable QProcess process_;
    int port_ = 0;
};

// A loopback port that was free a moment ago: connections to it are refused.
int closed_port();

}  // namespace tv::test
