#pragma once

// What a section's page gets from its tab. A section never reaches another
// section's classes: what one needs of another (the terminal's text for the
// assistant, a command for the shell) goes through the tab's hub by name, and
// the tab's own signals travel through the hub too.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connection_store.h"

class QWidget;

namespace tv {

class SSHSession;

// One server of an operation on several servers.
struct Target {
    QString server_id;
    QString label;
    std::shared_ptr<SSHSession> session;
};

using TargetsProvider = std::function<std::vector<Target>()>;

class SectionHub : public QObject {
    Q_OBJECT
  public:
    // Called on the interface thread.
    using TextSource = std::function<QString()>;
    using CommandSink = std::function<bool(const QString& text, bool run)>;
    using Action = std::function<bool()>;

    explicit SectionHub(QObject* parent = nullptr);

    // A named text other sections may read ("terminal", "files"); the offer
    // ends when `owner` is destroyed. A later offer of the name replaces it.
    void offer_text(const QString& name, QObject* owner, TextSource source);
    // The named text now; empty when nobody offers it.
    QString text(const QString& name) const;

    // Where commands for the shell go; the offer ends with `owner`.
    void offer_commands(QObject* owner, CommandSink sink);
    // False when nobody takes commands or the taker refuses.
    bool insert_command(const QString& text, bool run) const;

    // A named deed of a section others may ask for ("record_toggle"); the
    // offer ends with `owner`. A later offer of the name replaces it.
    void offer_action(const QString& name, QObject* owner, Action action);
    // False when nobody offers it or the section refuses.
    bool run_action(const QString& name) const;

  signals:
    // From the pages to the tab.
    void navigate_requested(const QString& section_id);
    void alerts_requested();
    void settings_requested();
    // From the tab to the pages; connections made while the pages are built
    // run in section order.
    void sample_ready(const tv::metrics::MetricSample& sample);
    void metrics_stopped();
    void ai_settings_changed();

  private:
    struct TextOffer {
        QPointer<QObject> owner;
        TextSource source;
    };
    struct ActionOffer {
        QPointer<QObject> owner;
        Action action;
    };
    QHash<QString, TextOffer> texts_;
    QHash<QString, ActionOffer> actions_;
    QPointer<QObject> command_owner_;
    CommandSink commands_;
};

// The argument of every section's page factory.
struct SectionContext {
    QWidget* parent = nullptr;  // the tab's page stack
    Connection connection;      // the saved server the tab was opened for
    TargetsProvider open_targets;
    SectionHub* hub = nullptr;  // lives as long as the pages

    QString connection_id() const { return connection.id; }
};

}  // namespace tv
