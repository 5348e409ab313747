/*
 * Polls a server from a thread of its own: each round collects a sample over the SSH session,
 * appends it to the shared history if there is a server id, emits it and sleeps. The control
 * methods run on other threads and reach the loop through the atomics stop_ and interval_ and the
 * flag woken_ under mutex_. They set their value first and wake the loop second, so the loop sees
 * the new value when it resumes.
 */
#include "core/health/monitor.h"

#include <algorithm>

#include "core/app_settings.h"
#include "core/health/metrics_store.h"
#include "core/ssh/ssh_session.h"

namespace tv {
namespace monitor {

double poll_interval() {
    return app_settings::get_float(_SETTING_KEY, DEFAULT_INTERVAL, MIN_INTERVAL, MAX_INTERVAL);
}

void set_poll_interval(double seconds) {
    app_settings::set_value(_SETTING_KEY, std::clamp(seconds, MIN_INTERVAL, MAX_INTERVAL));
}

}  // namespace monitor

MonitorWorker::MonitorWorker(std::shared_ptr<SSHSession> session, QString server_id,
                             std::optional<double> interval, QObject* parent)
    : QThread(parent),
      session_(std::move(session)),
      server_id_(server_id.toStdString()),
      interval_(interval.value_or(monitor::poll_interval())) {
    // Signals emitted in run() reach receivers in other threads through a queued copy, which needs
    // a registered type.
    qRegisterMetaType<tv::metrics::MetricSample>();
}

MonitorWorker::~MonitorWorker() {
    stop();
    // run() uses this object's members, so destruction has to wait for a poll in progress.
    wait();
}

void MonitorWorker::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void MonitorWorker::stop() {
    stop_ = true;
    wake();
}

void MonitorWorker::set_interval(double seconds) {
    interval_ = std::clamp(seconds, monitor::MIN_INTERVAL, monitor::MAX_INTERVAL);
    wake();
}

void MonitorWorker::refresh_now() {
    wake();
}

void MonitorWorker::wait_interval() {
    std::unique_lock lock(mutex_);
    // A wake during a poll leaves woken_ set, so this wait returns at once and the request is not
    // lost.
    cv_.wait_for(lock, std::chrono::duration<double>(interval_.load()), [&] { return woken_; });
    woken_ = false;
}

void MonitorWorker::run() {
    while (!stop_) {
        metrics::MetricSample sample;
        try {
            sample = collector_.collect(*session_);
        } catch (const std::exception& e) {
            ++failures_;
            if (stop_) return;
            if (failures_ >= monitor::_MAX_FAILURES) {
                emit error(QString::fromUtf8(e.what()));
                return;
            }
            wait_interval();
            continue;
        }
        failures_ = 0;
        if (stop_) return;
        if (!server_id_.empty()) {
            try {
                metrics_store::get_store().append(server_id_, sample);
            } catch (const std::exception&) {
                // The history is lost for this sample; the pages still get it.
            }
        }
        emit sample_ready(sample);
        wait_interval();
    }
}

}  // namespace tv
