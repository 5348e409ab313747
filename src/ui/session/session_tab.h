#pragma once

// One open connection: the section bar over the fifteen section pages, the
// session they share and the tab's metrics poller.

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connection_store.h"
#include "ui/widgets/section_hub.h"

class QStackedWidget;

namespace tv {

class MonitorWorker;
class SSHSession;
class SectionBar;
class SessionPage;

class SessionTab : public QWidget {
    Q_OBJECT
  public:
    static constexpr int MONITOR_WAIT_MS = 3000;

    // Attaches the session to every page and starts the poller. `poll_interval`
    // overrides the stored setting (tests).
    SessionTab(std::shared_ptr<SSHSession> session, Connection connection,
               TargetsProvider open_targets, QWidget* parent = nullptr,
               std::optional<double> poll_interval = std::nullopt);
    // Tears down whatever close_session has not.
    ~SessionTab() override;

    // An id that is not a section is ignored.
    void navigate(const QString& section_id);
    // Whether the text reached the shell; navigates to the terminal first.
    bool insert_command(const QString& text, bool run = false);
    void refresh_ai_settings();
    void set_poll_interval(double seconds);
    // Stops the poller (bounded wait), clears every page in section order and
    // closes the session. Safe to call twice.
    void close_session();

    std::shared_ptr<SSHSession> session() const { return session_; }
    const Connection& connection() const { return connection_; }
    QString connection_id() const { return connection_.id; }
    QString current() const { return current_; }
    bool torn_down() const { return torn_down_; }
    MonitorWorker* monitor() const { return monitor_; }

    SectionBar* section_bar() const { return section_bar_; }
    QStackedWidget* stack() const { return stack_; }
    SessionPage* page(const QString& section_id) const;
    // The section's page as its own class, or null.
    template <class Page>
    Page* page_as(const QString& section_id) const {
        return qobject_cast<Page*>(page(section_id));
    }
    const std::vector<std::pair<QString, SessionPage*>>& pages() const { return pages_; }
    SectionHub* hub() const { return hub_; }

  signals:
    void sample_ready(const QString& connection_id, const tv::metrics::MetricSample& sample);
    void alerts_requested(const QString& connection_id);
    void settings_requested();
    // The poller gave up on its own after its failures.
    void monitor_stopped(const QString& connection_id);

  private:
    void build_pages();
    void attach_session();
    void start_monitor(std::optional<double> poll_interval);
    void on_sample(const metrics::MetricSample& sample);
    void on_monitor_finished();

    std::shared_ptr<SSHSession> session_;
    Connection connection_;
    TargetsProvider open_targets_;
    MonitorWorker* monitor_ = nullptr;  // owned; released to deleteLater when detached
    SectionBar* section_bar_;
    QStackedWidget* stack_;
    SectionHub* hub_;  // a child after the stack, so it outlives the pages
    std::vector<std::pair<QString, SessionPage*>> pages_;
    QString current_ = "home";
    bool torn_down_ = false;
};

}  // namespace tv
