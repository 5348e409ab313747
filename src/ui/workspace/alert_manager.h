#pragma once

// The workspace's one alert manager: an engine per open server fed with every
// sample, and for each event a log entry, a desktop notification and a webhook
// post. Also the phrases in which rules, values and hold times are shown.

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "core/alerts/alerts.h"
#include "core/alerts/webhook.h"
#include "core/health/metrics.h"
#include "ui/widgets/command_worker.h"

class QWidget;

namespace tv {

// Where notifications go: the tray or toast notifier in the application, a
// counter in tests.
class AlertSink {
  public:
    virtual ~AlertSink() = default;
    virtual void set_enabled(bool on) = 0;
    virtual void notify(const QString& title, const QString& body, const QString& server_id,
                        bool critical) = 0;
};

struct LoggedEvent {
    alerts::AlertEvent event;
    QString server_name;
    QString text;  // the notification body, as shown
};

QString metric_label(const std::string& metric);
// "1.90" for load, "81 °C" for temperature, "93%" otherwise; halves round to even.
QString format_value(const std::string& metric, double value);
// Whole seconds, minutes or hours, remainders dropped: 5400 gives "1 h".
QString format_duration(double seconds);
QString rule_phrase(const alerts::Rule& rule);

class AlertManager : public QObject {
    Q_OBJECT
  public:
    static constexpr int LOG_LIMIT = 50;
    using TestCallback = std::function<void(const QString& error)>;

    // Without a sink, notifications go through a Notifier on `window`.
    explicit AlertManager(QWidget* window, QObject* parent = nullptr,
                          std::unique_ptr<AlertSink> sink = nullptr);
    // Waits for posts still running, each bounded by its time-out.
    ~AlertManager() override;

    void register_server(const QString& connection_id, const QString& name, const QString& host);
    void unregister(const QString& connection_id);
    void forget(const QString& connection_id);
    void reload_rules(const QString& connection_id);
    void on_sample(const QString& connection_id, const metrics::MetricSample& sample);
    void refresh_settings();

    std::vector<LoggedEvent> recent() const;
    void send_test_notification();
    // `callback` runs on the interface thread with "" on success, else the error.
    void send_test_webhook(const QString& address, TestCallback callback);

    // Servers with an engine, in registration order.
    QStringList registered() const { return order_; }
    bool posts_running() const { return pool_.busy(); }

  signals:
    void open_server_requested(const QString& connection_id);

  private:
    void handle(const alerts::AlertEvent& event);
    void post(const std::string& address, const alerts::Json& body, bool notice_on_failure);
    void failure_notice(const QString& address, const QString& error);

    std::unique_ptr<AlertSink> sink_;
    std::map<QString, alerts::AlertEngine> engines_;
    QStringList order_;
    QHash<QString, QPair<QString, QString>> names_;  // id -> (name, host)
    std::deque<LoggedEvent> log_;
    QSet<QString> failed_addresses_;
    WorkerPool pool_;
};

}  // namespace tv
