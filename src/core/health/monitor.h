#pragma once

// The per-tab metrics poller and the poll-interval setting.

#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/health/metrics.h"
#include "core/health/metrics_collector.h"

Q_DECLARE_METATYPE(tv::metrics::MetricSample)

namespace tv {

class SSHSession;

namespace monitor {
inline constexpr double DEFAULT_INTERVAL = 15.0;
inline constexpr double MIN_INTERVAL = 5.0;
inline constexpr double MAX_INTERVAL = 300.0;
inline constexpr const char* _SETTING_KEY = "monitor_interval_sec";
inline constexpr int _MAX_FAILURES = 5;

// Read from "settings.json" on every call, clamped to 5..300 s.
double poll_interval();
void set_poll_interval(double seconds);
}  // namespace monitor

// Polls as soon as it starts, then waits the interval after each poll; stores
// every sample in the metric history (when it has a server id) and emits it.
class MonitorWorker : public QThread {
    Q_OBJECT
  public:
    MonitorWorker(std::shared_ptr<SSHSession> session, QString server_id = QString(),
                  std::optional<double> interval = std::nullopt, QObject* parent = nullptr);
    ~MonitorWorker() override;

    // Ends the loop at once; a poll in progress finishes first and is not emitted.
    void stop();
    // Clamped to 5..300 s; polls at once.
    void set_interval(double seconds);
    void refresh_now();
    double interval() const { return interval_.load(); }

  signals:
    void sample_ready(const tv::metrics::MetricSample& sample);
    // Once, after five failed polls in a row.
    void error(const QString& message);

  protected:
    void run() override;

  private:
    void wake();
    void wait_interval();

    std::shared_ptr<SSHSession> session_;
    std::string server_id_;
    std::atomic<double> interval_;
    metrics::MetricsCollector collector_{15.0};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::atomic<bool> stop_{false};
    int failures_ = 0;
};

}  // namespace tv
