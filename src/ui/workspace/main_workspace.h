#pragma once

// The workspace: the server rail, the top bar, the busy bar and the page stack
// with all servers, settings, the open connections and recordings. It owns the
// saved servers, the health headline of every server and the open tabs, and
// turns saved servers into tabs and back.

#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "core/health/metrics.h"
#include "core/servers/connect_flow.h"
#include "core/servers/connection_store.h"
#include "ui/palette/command_palette.h"
#include "ui/session/session_tab.h"

class QProgressBar;
class QStackedWidget;
class QTabWidget;

namespace tv {

class AlertManager;
class ConnectionsScreen;
class IdleHeapTrim;
class RecordingsScreen;
class SSHSession;
class ServerRail;
class SettingsScreen;
class TopBar;
class Vault;

class MainWorkspace : public QWidget {
    Q_OBJECT
  public:
    static constexpr int _PAGE_OVERVIEW = 0;
    static constexpr int _PAGE_SETTINGS = 1;
    static constexpr int _PAGE_TABS = 2;
    static constexpr int _PAGE_RECORDINGS = 3;
    static constexpr int _RAIL_HIDE_WIDTH = 900;
    static constexpr int _RAIL_SHOW_WIDTH = 1000;
    static constexpr int _COMPACT_TOPBAR_WIDTH = 1080;
    // How long the end of the application waits for connects still running.
    static constexpr int CONNECT_END_WAIT_MS = ConnectFlow::END_WAIT_MS;
    // Headlines that stopped are looked at again at least this often, and a
    // little after the moment one turns stale.
    static constexpr double STALE_RECHECK_MAX_S = 30.0;
    static constexpr int STALE_MARGIN_MS = 50;

    explicit MainWorkspace(const Vault& vault, QWidget* parent = nullptr);
    ~MainWorkspace() override;

    // Saved servers and tabs.
    void new_connection();
    void edit_connection(const Connection& connection);
    void delete_connection(const Connection& connection);
    void connect_to(const Connection& connection);
    void _request_close(const QString& connection_id);
    void _close_tab_for(const QString& connection_id);
    // The end of the application: every tab closed without asking, connects
    // still running given a bounded wait and then left to close what they make.
    void close_all();

    void open_palette(const QString& prefill = {});
    // The palette's entries, built anew at each opening. Each action holds
    // ids and looks its server, tab or snippet up when it runs.
    std::vector<PaletteItem> _palette_items();
    void _palette_open_server(const QString& connection_id, bool alt);
    void _run_snippet(const QString& snippet_id, const QString& connection_id, bool alt);
    void _open_snippets();
    void _new_snippet();
    void _toggle_recording(const QString& connection_id);
    void _disconnect_current(const QString& connection_id);
    CommandPalette* palette() const { return palette_; }
    void open_alerts(const QString& connection_id);
    void _focus_server(const QString& connection_id);
    std::vector<Target> open_targets() const;

    void _show_overview();
    void _show_settings();
    void _show_recordings();
    void _toggle_rail();

    // Read by tests and by the palette later on.
    ConnectionStore& store() { return store_; }
    ServerRail* rail() const { return rail_; }
    QWidget* rail_holder() const { return rail_holder_; }
    TopBar* top_bar() const { return top_bar_; }
    QProgressBar* progress() const { return progress_; }
    QStackedWidget* stack() const { return stack_; }
    QTabWidget* tabs() const { return tabs_; }
    ConnectionsScreen* connections_screen() const { return connections_screen_; }
    SettingsScreen* settings_screen() const { return settings_screen_; }
    RecordingsScreen* recordings_screen() const { return recordings_screen_; }
    AlertManager* alert_manager() const { return alert_manager_; }
    IdleHeapTrim* heap_trim() const { return heap_trim_; }
    SessionTab* tab_for(const QString& connection_id) const;
    SessionTab* current_tab() const;
    QStringList open_ids() const { return tab_order_; }
    bool connecting(const QString& connection_id) const { return flow_->connecting(connection_id); }
    int running_connect_workers() const { return flow_->running_workers(); }
    const QHash<QString, metrics::HealthSnapshot>& health() const { return health_; }
    // Tabs built from now on poll at this interval (tests).
    void set_tab_poll_interval(std::optional<double> seconds) { tab_poll_interval_ = seconds; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void build_widgets();
    void install_shortcuts();
    std::vector<PaletteItem> _server_items();
    std::vector<PaletteItem> _section_items();
    std::vector<PaletteItem> _snippet_items();
    std::vector<PaletteItem> _action_items();
    void _load_stored_health();
    void _refresh_servers();
    void push_health();
    void _apply_responsive_layout();
    void _sync_top_bar();
    void _on_tab_changed();
    void _on_interval_changed(double seconds);
    void _on_ai_settings_changed();
    void _on_sample(const QString& connection_id, const metrics::MetricSample& sample);
    void _on_monitor_stopped(const QString& connection_id);
    QStringList _known_groups() const;
    // Saves the record; a failure is shown, translated, and gives false.
    bool save_record(const std::shared_ptr<Connection>& record);
    QString _ask_sudo_password(const Connection& connection);
    std::optional<QString> ask_secret(const QString& label);
    std::optional<QString> ask_for(ConnectFlow::Secret kind, const Connection& connection);
    void _start_connect(const Connection& connection, const QString& password,
                        const QString& passphrase, const QString& sudo_password);
    void show_connecting(const QString& host);
    void _on_host_key_unknown(const QString& connection_id, const ConnectParams& params,
                              const host_keys::HostKeyInfo& info);
    void _on_host_key_changed(const QString& connection_id, const ConnectParams& params,
                              const host_keys::HostKeyInfo& got,
                              const host_keys::HostKeyInfo& expected);
    QString name_for(const QString& connection_id, const ConnectParams& params) const;
    void after_host_key_question(const QString& connection_id, const ConnectParams& params,
                                 const host_keys::HostKeyInfo& key, bool accepted);
    void _on_connect_failed(const QString& connection_id, const QString& message);
    void _on_connected(const QString& connection_id, std::shared_ptr<SSHSession> session);

    const Vault& vault_;
    ConnectionStore store_;
    QHash<QString, SessionTab*> tabs_by_id_;
    QStringList tab_order_;
    QHash<QString, metrics::HealthSnapshot> health_;
    QHash<QString, QString> pending_section_;
    std::optional<bool> rail_user_choice_;
    std::optional<double> tab_poll_interval_;
    bool closing_ = false;
    QTimer stale_timer_;

    AlertManager* alert_manager_;
    ConnectFlow* flow_;  // the connects in progress and every worker still running
    ServerRail* rail_ = nullptr;
    QWidget* rail_holder_ = nullptr;
    TopBar* top_bar_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    ConnectionsScreen* connections_screen_ = nullptr;
    SettingsScreen* settings_screen_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    RecordingsScreen* recordings_screen_ = nullptr;
    CommandPalette* palette_ = nullptr;  // built on first use
    IdleHeapTrim* heap_trim_ = nullptr;  // after start-up and after each tab opens or closes
};

}  // namespace tv
