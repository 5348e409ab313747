#pragma once

// The workspace's one alert manager. Alert rules, notifications and webhooks
// are not part of this build: every call is accepted and does nothing, so the
// workspace is already wired the way it will be used.

#include <QObject>
#include <QString>
#include <functional>

#include "core/health/metrics.h"

namespace tv {

class AlertManager : public QObject {
    Q_OBJECT
  public:
    explicit AlertManager(QWidget* window, QObject* parent = nullptr);

    void register_server(const QString& connection_id, const QString& name, const QString& host);
    void unregister(const QString& connection_id);
    void forget(const QString& connection_id);
    void on_sample(const QString& connection_id, const metrics::MetricSample& sample);
    void refresh_settings() {}
    void send_test_webhook(const QString& address, std::function<void(const QString&)> callback);

    // What the workspace told it, for tests.
    QStringList registered() const { return registered_; }

  signals:
    void open_server_requested(const QString& connection_id);

  private:
    QStringList registered_;
};

}  // namespace tv
