#pragma once

// The "apps" section: the server's package manager and distribution, ten
// common applications, the installed packages and a search; installs,
// updates and removals with live progress and explained failures; and one
// operation on several open servers at once.

#include <QHash>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "core/admin/package_worker.h"
#include "core/admin/packages_inventory.h"
#include "core/admin/packages_ops.h"
#include "core/admin/packages_profile.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/session_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;

Q_DECLARE_METATYPE(tv::packages::Package)

namespace tv {

class WorkerPool;

class AppsScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int _LOG_LIMIT = 5000;
    static constexpr int _VIEW_LIMIT = _LOG_LIMIT + 100;
    static constexpr int _FLEET_TAB = 2;
    static constexpr int WAIT_MS = 3000;

    explicit AppsScreen(QWidget* parent = nullptr);
    ~AppsScreen() override;

    void set_fleet_provider(TargetsProvider provider);

    // The seams of the questions, for headless runs.
    std::function<ConfirmResult(const QString& title, const QString& message,
                                const ConfirmArgs& args)>
        ask_confirm;
    std::function<std::optional<QString>()> ask_password;  // nothing: cancelled
    std::function<void(const QString& text)> show_info;

    // Detection, the inventory and search (the catalogue and installed tabs).
    void _probe(bool force);
    void _load_inventory();
    // After anything that may have changed the server's packages: their
    // states at once (fast), then the whole inventory. Until the states are
    // read nothing new starts. `asked`: the names an install asked for.
    void _read_after_change(const QStringList& asked = {});
    // Keeps a loaded inventory and refreshes both tables and the summary.
    void _on_inventory(packages::Inventory inventory);
    void _show_curated();
    void _search();
    bool _ready() const;
    void _sync_all_actions();

    // Operations of this page's server.
    void _start(const QString& action, const QStringList& names);
    void _cancel();
    void _ask_sudo_password();
    // A batch of the operation's log: into the ring and, in one append, the view.
    void _on_log_lines(const QStringList& lines);
    // The failure box, explained from the ring.
    void _show_failure(int code);

    // Runs on several servers.
    void _reload_targets();
    void _run_fleet();
    void _show_fleet_log(int row);

    const packages::ServerProfile& profile() const { return _profile; }
    const packages::Inventory& inventory() const { return _inventory; }
    const std::vector<packages::Package>& results() const { return _results; }
    const std::deque<QString>& log_ring() const { return _log; }
    bool operation_running() const { return _worker != nullptr; }
    bool stopping() const { return _stopping != nullptr; }
    bool planning() const { return _planning; }
    // Reading what is on the server, or waiting to read it once a stopped
    // operation has ended there.
    bool loading() const { return _loads > 0 || _awaiting_states; }
    bool fleet_running() const { return _fleet_active; }
    const std::vector<Target>& fleet_targets() const { return _fleet_targets; }
    const QHash<QString, QStringList>& fleet_logs() const { return _fleet_logs; }

    QLabel* status_label() const { return status_; }
    QPushButton* refresh_button() const { return refresh_index_; }
    QPushButton* upgrade_all_button() const { return upgrade_all_; }
    QPushButton* reload_button() const { return reload_; }
    QPushButton* sudo_button() const { return sudo_; }
    QPushButton* repair_button() const { return repair_; }
    QTabWidget* tabs() const { return tabs_; }
    QLineEdit* search_field() const { return search_field_; }
    QPushButton* search_button() const { return search_button_; }
    QPushButton* popular_button() const { return popular_; }
    QLabel* catalog_hint() const { return catalog_hint_; }
    QTableWidget* catalog_table() const { return catalog_; }
    QPushButton* catalog_install() const { return cat_install_; }
    QPushButton* catalog_upgrade() const { return cat_upgrade_; }
    QPushButton* catalog_remove() const { return cat_remove_; }
    QLineEdit* filter_field() const { return filter_; }
    QCheckBox* manual_only_box() const { return manual_only_; }
    QCheckBox* updates_only_box() const { return updates_only_; }
    QLabel* installed_hint() const { return installed_hint_; }
    QTableWidget* installed_table() const { return installed_; }
    QPushButton* installed_upgrade() const { return inst_upgrade_; }
    QPushButton* installed_remove() const { return inst_remove_; }
    QLabel* operation_label() const { return op_text_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* details_button() const { return details_; }
    QProgressBar* progress_bar() const { return bar_; }
    QLabel* failure_box() const { return failure_; }
    QPlainTextEdit* log_view() const { return log_view_; }
    QLabel* fleet_hint() const { return fleet_hint_; }
    QTableWidget* fleet_target_table() const { return fleet_list_; }
    QLineEdit* fleet_package_field() const { return fleet_package_; }
    QComboBox* fleet_action_list() const { return fleet_action_; }
    QPushButton* fleet_run_button() const { return fleet_run_; }
    QTableWidget* fleet_report() const { return fleet_report_; }
    QLabel* fleet_summary() const { return fleet_summary_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    QWidget* build_catalog_tab();
    QWidget* build_installed_tab();
    QWidget* build_fleet_tab();
    QWidget* build_operation_panel();

    void _set_status(const QString& base);
    void _populate_catalog();
    void _populate_installed();
    void _rematch_catalog();
    std::vector<packages::Package> selected(QTableWidget* table) const;
    void _sync_catalog_actions();
    void _sync_installed_actions();
    void _sync_sudo_button();
    void _on_failed_call(const QString& error);
    void _read_states(const QStringList& asked, std::function<void()> then = {});
    // A read's result is shown unless a read started later was shown first.
    bool _fresher(int serial);

    bool _confirm_upgrade(const QString& action, const QStringList& names);
    void _prepare_remove(const QStringList& names, const packages::Options& options);
    void _preview_remove(const QStringList& names, const packages::Options& options);
    void _on_remove_plan(QStringList names, packages::Plan plan, packages::Options previewed);
    // The asked names that dpkg removes only once installed again.
    QStringList _half_installed(const QStringList& names) const;
    void _confirm_repair();
    void _launch(const QString& action, const QStringList& names, const packages::Options& options,
                 const QString& shown_action);
    void _on_progress(const packages::Progress& progress);
    void _on_done(const QString& shown_action, const QStringList& names, int code);
    void _on_worker_failed(const QString& error);
    void _toggle_details(bool shown);
    void _cancel_all();
    void _append_view(const QStringList& lines);

    // By value: the question runs an event loop, where the caller's closure may go.
    void _confirm_fleet(QString action, QString package, std::vector<Target> targets,
                        std::vector<std::optional<packages::ServerProfile>> profiles,
                        std::vector<std::optional<packages::Plan>> plans, QStringList errors);
    void _start_fleet_worker(int row, const packages::ServerProfile& profile, const QString& action,
                             const QString& package);
    void _fleet_progress(int row, const packages::Progress& progress);
    void _fleet_done(const QString& server_id, int row, int code);
    void _fleet_failed(const QString& server_id, int row, const QString& error, bool check_end);
    void _set_fleet_row(int row, const QString& state, const QString& result, const char* colour,
                        std::optional<int> percent = std::nullopt);
    void _finish_fleet_if_done();

    WorkerPool* _pool;
    int _generation = 0;    // a new session drops the outcomes meant for the old one
    int _loads = 0;         // detections and inventory loads running
    int _read_serial = 0;   // the last read started
    int _shown_serial = 0;  // the read the page shows
    // An operation ended and the states after it are not read yet.
    bool _awaiting_states = false;
    bool _searching = false;
    packages::ServerProfile _profile;
    packages::Inventory _inventory;
    std::vector<packages::Package> _results;
    QString _query;
    QString _status_text;

    QPointer<packages::PackageOperationWorker> _worker;
    QPointer<packages::PackageOperationWorker> _log_source;  // the latest launched
    // A stopped operation still being ended on the server: its states are
    // read once it has.
    QPointer<packages::PackageOperationWorker> _stopping;
    std::deque<QString> _log;
    bool _planning = false;
    bool _offer_sudo = false;       // a run failed for lack of root rights
    bool _sudo_refused = false;     // sudo said this login may not use it
    bool _checking_repair = false;  // a repair ended: the next inventory tells what is left

    TargetsProvider _fleet_provider;
    std::vector<Target> _fleet_targets;
    std::vector<Target> _fleet_rows;
    QHash<QString, QPointer<packages::PackageOperationWorker>> _fleet_workers;
    QHash<QString, QStringList> _fleet_logs;
    QList<int> _fleet_failed_rows;
    bool _fleet_preparing = false;  // reading the ticked servers' profiles
    bool _fleet_active = false;
    int _fleet_pending = 0;  // report rows not ended yet
    int _fleet_serial = 0;   // outcomes of an earlier run are dropped

    QLabel* status_ = nullptr;
    QPushButton* refresh_index_ = nullptr;
    QPushButton* upgrade_all_ = nullptr;
    QPushButton* reload_ = nullptr;
    QPushButton* sudo_ = nullptr;
    QPushButton* repair_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLineEdit* search_field_ = nullptr;
    QPushButton* search_button_ = nullptr;
    QPushButton* popular_ = nullptr;
    QLabel* catalog_hint_ = nullptr;
    QTableWidget* catalog_ = nullptr;
    QPushButton* cat_install_ = nullptr;
    QPushButton* cat_upgrade_ = nullptr;
    QPushButton* cat_remove_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* manual_only_ = nullptr;
    QCheckBox* updates_only_ = nullptr;
    QLabel* installed_hint_ = nullptr;
    QTableWidget* installed_ = nullptr;
    QPushButton* inst_upgrade_ = nullptr;
    QPushButton* inst_remove_ = nullptr;
    QLabel* op_text_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* details_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* failure_ = nullptr;
    QPlainTextEdit* log_view_ = nullptr;
    QLabel* fleet_hint_ = nullptr;
    QTableWidget* fleet_list_ = nullptr;
    QLineEdit* fleet_package_ = nullptr;
    QComboBox* fleet_action_ = nullptr;
    QPushButton* fleet_run_ = nullptr;
    QTableWidget* fleet_report_ = nullptr;
    QLabel* fleet_summary_ = nullptr;
};

SessionPage* make_apps_page(const SectionContext& context);

}  // namespace tv
