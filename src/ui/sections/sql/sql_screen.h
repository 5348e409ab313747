#pragma once

// The SQL console of a server's tab: connects to its MySQL/MariaDB or
// PostgreSQL database through the tab's SSH session or directly, browses
// databases and tables, runs typed SQL and keeps the server's history. All
// database work runs on one worker thread, one job at a time.

#include <functional>
#include <memory>
#include <optional>

#include "core/sql/sql_client.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/session_page.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableView;

namespace tv {

class Badge;
class SQLResultModel;
struct SectionContext;

class SQLScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int MAX_COLUMN_WIDTH = 320;
    static constexpr int TEARDOWN_WAIT_MS = 3000;

    explicit SQLScreen(QWidget* parent = nullptr);
    ~SQLScreen() override;

    void set_server_id(const QString& id);
    const QString& server_id() const { return server_id_; }

    // The seams of message boxes and of the connect dialog, for headless runs.
    // kind: "information", "warning" or "critical".
    std::function<void(const QString& kind, const QString& text)> show_box;
    std::function<bool(const QString& text)> ask_yes_no;
    // Gives the dialog's parameters and remember choice, or nothing on Cancel.
    std::function<std::optional<std::pair<sql::SQLParams, bool>>(
        const std::optional<sql::SQLParams>& profile, bool remember)>
        run_connect_dialog;

    void open_connect();
    void connect_with(sql::SQLParams params, bool remember);
    void disconnect_db();
    void run_query();
    void run_text(const QString& text);
    void run_in_editor(const QString& statement);
    void pick_database(const QString& name);
    void show_structure(const QString& table);
    void reload_history();
    void clear_history();
    // Puts a result into the grid (a statement without rows empties it).
    void show_result(const sql::QueryResult& result);

    bool connected() const { return db_ != nullptr; }
    bool job_running() const { return gate_->busy(); }
    QString current_database() const { return current_db_; }

    // Widgets, for tests.
    QPushButton* connect_button() const { return connect_button_; }
    QPushButton* disconnect_button() const { return disconnect_button_; }
    QPushButton* run_button() const { return run_button_; }
    Badge* status() const { return status_; }
    QComboBox* database_box() const { return database_box_; }
    QLineEdit* table_filter() const { return table_filter_; }
    QListWidget* table_list() const { return table_list_; }
    QLabel* count_caption() const { return count_caption_; }
    QPlainTextEdit* editor() const { return editor_; }
    QSpinBox* max_rows_box() const { return max_rows_; }
    QLabel* result_caption() const { return result_caption_; }
    QTabWidget* tabs() const { return tabs_; }
    QTableView* result_view() const { return result_view_; }
    SQLResultModel* result_model() const { return model_; }
    QStackedWidget* result_stack() const { return result_stack_; }
    QListWidget* history_list() const { return history_list_; }
    QLineEdit* history_search() const { return history_search_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    using Failed = std::function<void(const QString&)>;

    // The one-job gate: false (and the busy toast) while a job runs.
    template <typename F>
    bool start(F job, ResultHandler<F> done, Failed failed, bool busy);
    void set_busy(bool busy);
    void set_status(const QString& text, const QString& kind);
    void box(const QString& kind, const QString& text);
    void list_databases();
    void list_tables();
    void apply_filter();
    void show_rows(std::vector<std::string> columns, std::vector<sql::Row> rows);
    void clear_result();
    void table_menu(const QPoint& pos);
    void history_menu(const QPoint& pos);
    void use_history(QListWidgetItem* item);
    QString quoted(const QString& table) const;

    QString server_id_;
    std::shared_ptr<sql::SQLSession> db_;
    QString current_db_;
    QStringList tables_;
    JobGate* gate_ = nullptr;

    QPushButton* connect_button_ = nullptr;
    QPushButton* disconnect_button_ = nullptr;
    Badge* status_ = nullptr;
    QComboBox* database_box_ = nullptr;
    QLineEdit* table_filter_ = nullptr;
    QListWidget* table_list_ = nullptr;
    QLabel* count_caption_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    QPushButton* run_button_ = nullptr;
    QSpinBox* max_rows_ = nullptr;
    QLabel* result_caption_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QStackedWidget* result_stack_ = nullptr;
    QTableView* result_view_ = nullptr;
    SQLResultModel* model_ = nullptr;
    QListWidget* history_list_ = nullptr;
    QLineEdit* history_search_ = nullptr;
};

SessionPage* make_sql_page(const SectionContext& context);

}  // namespace tv
