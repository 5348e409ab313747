/*
 * Turns metric samples into alert events and passes the events on. A sample counts once its server
 * is registered and while alerts are enabled for it; it then goes through that server's engine,
 * and an event that comes out is logged, notified if the switch is on, and posted if the server
 * has a webhook address. Posts run on a worker pool, so a slow address doesn't hold up the caller,
 * and a failed one comes back as a notice given once per address. Rules and switches are read from
 * the alerts functions, so a change to stored rules reaches a live engine through a reload.
 */
#include "ui/workspace/alert_manager.h"

#include <QWidget>
#include <cmath>

#include "core/i18n.h"
#include "core/pyformat.h"
#include "ui/widgets/notifier.h"

namespace tv {

namespace {

class NotifierSink : public AlertSink {
  public:
    explicit NotifierSink(Notifier* notifier) : notifier_(notifier) {}
    void set_enabled(bool on) override {
        if (notifier_) notifier_->set_enabled(on);
    }
    void notify(const QString& title, const QString& body, const QString& server_id,
                bool critical) override {
        if (notifier_) notifier_->notify(title, body, server_id, critical);
    }

  private:
    // A guarded pointer: it turns null if the notifier is deleted first, and the calls above then
    // do nothing.
    QPointer<Notifier> notifier_;
};

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

QString metric_label(const std::string& metric) {
    return i18n::tr("alerts.metric_" + metric);
}

QString format_value(const std::string& metric, double value) {
    if (metric == "load") return q(pyformat::fixed(value, 2));
    if (metric == "temp") return q(pyformat::fixed(value, 0)) + QStringLiteral(" °C");
    return q(pyformat::fixed(value, 0)) + q(alerts::metric_unit(metric));
}

// Negative, infinite and NaN input counts as 0 seconds. Division drops the rest: 59 stays in
// seconds, 90 gives 1 minute and 3599 gives 59 minutes.
QString format_duration(double seconds) {
    const long long n = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    if (n < 60) return i18n::tr("alerts.dur_seconds", {{"n", n}});
    if (n < 3600) return i18n::tr("alerts.dur_minutes", {{"n", n / 60}});
    return i18n::tr("alerts.dur_hours", {{"n", n / 3600}});
}

// A comparison other than ABOVE reads as "below". A rule with no hold time gets no duration
// clause, since it fires without waiting.
QString rule_phrase(const alerts::Rule& rule) {
    QString text =
        i18n::tr("alerts.rule_phrase",
                 {{"metric", metric_label(rule.metric)},
                  {"comparison",
                   i18n::tr(rule.comparison == alerts::ABOVE ? "alerts.above" : "alerts.below")},
                  {"threshold", format_value(rule.metric, rule.threshold)}});
    if (rule.duration > 0) {
        text += ' ' + i18n::tr("alerts.rule_for", {{"duration", format_duration(rule.duration)}});
    }
    return text;
}

AlertManager::AlertManager(QWidget* window, QObject* parent, std::unique_ptr<AlertSink> sink)
    : QObject(parent), sink_(std::move(sink)) {
    if (!sink_) {
        auto* notifier = new Notifier(window, this);
        connect(notifier, &Notifier::activated, this, &AlertManager::open_server_requested);
        sink_ = std::make_unique<NotifierSink>(notifier);
    }
    // Gives the sink the stored on/off state at once, whether it was passed in or made here.
    refresh_settings();
}

AlertManager::~AlertManager() {
    // A running thread object must never be destroyed; every post ends by its time-out.
    pool_.wait_all(static_cast<int>(alerts::WEBHOOK_TIMEOUT * 1000) + 2000);
}

void AlertManager::refresh_settings() {
    sink_->set_enabled(alerts::notifications_enabled());
}

// Registering a known server again updates its name and host and swaps the rules in its existing
// engine. It isn't appended to `order_` a second time, so that list stays free of duplicates.
void AlertManager::register_server(const QString& connection_id, const QString& name,
                                   const QString& host) {
    names_[connection_id] = {name, host};
    auto rules = alerts::rules_for(connection_id.toStdString());
    const auto it = engines_.find(connection_id);
    if (it == engines_.end()) {
        engines_.emplace(connection_id, alerts::AlertEngine(connection_id.toStdString(), rules));
        order_.append(connection_id);
    } else {
        it->second.set_rules(std::move(rules));
    }
}

// The name and host stay in `names_`; `forget` drops those too. Samples that still arrive for this
// server find no engine and are ignored.
void AlertManager::unregister(const QString& connection_id) {
    engines_.erase(connection_id);
    order_.removeAll(connection_id);
}

void AlertManager::forget(const QString& connection_id) {
    unregister(connection_id);
    names_.remove(connection_id);
    alerts::forget_server(connection_id.toStdString());
}

// Does nothing for a server without an engine; registering it later reads the stored rules anyway.
void AlertManager::reload_rules(const QString& connection_id) {
    const auto it = engines_.find(connection_id);
    if (it != engines_.end()) it->second.set_rules(alerts::rules_for(connection_id.toStdString()));
}

void AlertManager::on_sample(const QString& connection_id, const metrics::MetricSample& sample) {
    // Asked on every sample, so switching a server's alerts on or off works from the next sample
    // without a reload. While off, the engine sees no samples.
    if (!alerts::server_alerts_enabled(connection_id.toStdString())) return;
    const auto it = engines_.find(connection_id);
    if (it == engines_.end()) return;
    for (const auto& event : it->second.evaluate(sample))
        handle(event);
}

void AlertManager::handle(const alerts::AlertEvent& event) {
    const QString id = q(event.server_id);
    // An id without an entry gives an empty name and host, not an error.
    const auto [name, host] = names_.value(id);
    const bool fired = event.kind == alerts::FIRED;
    const QString body = i18n::tr(fired ? "alerts.body_fired" : "alerts.body_resolved",
                                  {{"metric", metric_label(event.rule.metric)},
                                   {"value", format_value(event.rule.metric, event.value)},
                                   {"rule", rule_phrase(event.rule)}});
    // Logged before the switches are looked at, so an event appears in the log even with
    // notifications off and no webhook. Newest first; the 51st entry pushes out the oldest.
    log_.push_front({event, name, body});
    while (log_.size() > static_cast<size_t>(LOG_LIMIT))
        log_.pop_back();

    if (alerts::notifications_enabled()) {
        // `fired` is also the critical flag: a resolved alert is sent as a normal notification.
        sink_->notify(
            i18n::tr(fired ? "alerts.title_fired" : "alerts.title_resolved", {{"server", name}}),
            body, id, fired);
    }
    const std::string address = alerts::webhook_for(event.server_id);
    // Ends the method when there is no address, so a step added below would be skipped for servers
    // without a webhook.
    if (address.empty()) return;
    post(address,
         alerts::webhook_payload(event, name.toStdString(), host.toStdString(), body.toStdString()),
         true);
}

void AlertManager::post(const std::string& address, const alerts::Json& body,
                        bool notice_on_failure) {
    // The trimmed form is the key in `failed_addresses_`. `send_test_webhook` trims the same way,
    // so its removal finds the entry.
    const QString trimmed = q(address).trimmed();
    // The job holds its own copies of address and body, as the caller's are gone by the time it
    // runs.
    pool_.run([address, body] { alerts::post_webhook(address, body); }, {},
              [this, trimmed, notice_on_failure](const QString& error) {
                  if (notice_on_failure) failure_notice(trimmed, error);
              });
}

void AlertManager::failure_notice(const QString& address, const QString& error) {
    // One notice per address, so a dead webhook doesn't add a failure message to each alert. The
    // mark stays until a test is sent to that address.
    if (failed_addresses_.contains(address)) return;
    failed_addresses_.insert(address);
    // Shown whatever the notification switch says: events are being lost.
    sink_->notify(i18n::tr("alerts.webhook_failed_title"),
                  i18n::tr("alerts.webhook_failed_body", {{"error", error}}), {}, false);
}

std::vector<LoggedEvent> AlertManager::recent() const {
    return {log_.begin(), log_.end()};
}

void AlertManager::send_test_notification() {
    sink_->notify(i18n::tr("alerts.test_title"), i18n::tr("alerts.test_body"), {}, false);
}

void AlertManager::send_test_webhook(const QString& address, TestCallback callback) {
    // Cleared before the result is known: after a test, the next failed event post to this address
    // gives a notice again.
    failed_addresses_.remove(address.trimmed());
    const auto body = alerts::test_payload(i18n::tr("alerts.test_server").toStdString(),
                                           i18n::tr("alerts.test_body").toStdString(),
                                           metrics::MetricSample::now_seconds());
    const std::string url = address.toStdString();
    // Both the success and the error handler need the one callback, so they share it instead of
    // each holding a copy.
    auto shared = std::make_shared<TestCallback>(std::move(callback));
    pool_.run([url, body] { alerts::post_webhook(url, body); },
              [shared] {
                  if (*shared) (*shared)(QString());
              },
              [shared](const QString& error) {
                  // An empty string means success to the callback, so a failure without text is
                  // passed on as "error".
                  if (*shared) (*shared)(error.isEmpty() ? QStringLiteral("error") : error);
              });
}

}  // namespace tv
