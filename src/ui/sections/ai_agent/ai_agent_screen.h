#pragma once

// The "ai_agent" section: the user picks server folders and describes a
// task; the agent works on a local copy within its tool budget, asks before
// every command, and the user reviews each changed file as a diff and ticks
// what to upload. The page never touches the working copy while a run is on.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <memory>
#include <vector>

#include "core/ai/ai_agent.h"
#include "core/ai/ai_upload.h"
#include "ui/widgets/session_page.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTextBrowser;
class QUrl;

namespace tv {

class NotConfiguredPanel;
class WorkerPool;
struct SectionContext;

class AIAgentScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int PHASE_SETUP = 0;
    static constexpr int PHASE_RUN = 1;
    static constexpr int PHASE_REVIEW = 2;
    static constexpr int AGENT_WAIT_MS = 3000;
    static constexpr int POOL_WAIT_MS = 2000;
    // Diff lines drawn for one file; a longer diff says how long it is.
    static constexpr int MAX_DIFF_LINES = 20000;
    // What the step log, its steps, the labels and each of their lines lay
    // out, in characters; a cut step or summary still copies whole.
    static constexpr qsizetype LINE_CHARS = 2000;
    static constexpr qsizetype STEP_CHARS = 8000;
    static constexpr qsizetype LOG_CHARS = 300'000;
    static constexpr qsizetype LABEL_CHARS = 4000;

    explicit AIAgentScreen(QWidget* parent = nullptr);
    ~AIAgentScreen() override;

    void refresh_provider();
    // Tests: the providers' address.
    void set_base_url(const QString& url) { base_url_ = url.toStdString(); }

    // The folder as it is added, or empty with the key of the refusal.
    static QString check_folder(const QString& text, const char** refusal);

    void add_folder();
    void remove_folder();
    void browse();
    void start_run();
    void stop_run();
    void next_step();
    void show_review();
    void upload_selected();
    void discard_all();
    void reset();
    void open_backups();

    int phase() const;
    bool running() const { return worker_ != nullptr; }
    const std::shared_ptr<ai::Workspace>& workspace() const { return workspace_; }
    const std::vector<ai::Change>& changes() const { return changes_; }
    ai::AgentWorker* worker() const { return worker_; }

    QLineEdit* folder_field() const { return folder_field_; }
    QListWidget* folder_list() const { return folder_list_; }
    QPlainTextEdit* task_editor() const { return task_; }
    QLabel* setup_note() const { return setup_note_; }
    QLabel* phase_label() const { return phase_label_; }
    QLabel* budget_label() const { return budget_label_; }
    QTextBrowser* log_view() const { return log_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* next_button() const { return next_; }
    QListWidget* change_list() const { return change_list_; }
    QTextBrowser* diff_view() const { return diff_; }
    QLabel* review_note() const { return review_note_; }
    QLabel* summary_label() const { return summary_; }
    // Shown when the summary is cut: copies the final text whole.
    QPushButton* copy_summary_button() const { return copy_summary_; }
    // Steps the log shows cut, whole, by their "copy:N" links.
    const QStringList& log_copies() const { return log_copies_; }
    QPushButton* upload_button() const { return upload_; }
    QLabel* model_label() const { return model_label_; }
    NotConfiguredPanel* no_key_panel() const { return no_key_; }
    QStackedWidget* layers() const { return layers_; }

    // Puts a skip code of a tool result into the user's words.
    static QString humanize(const QString& detail);

  signals:
    void settings_requested();
    // From the agent's thread to this page: one approval dialog each.
    void command_requested(const tv::ai::CommandRequest& request, QObject* asker);

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    QWidget* build_setup();
    QWidget* build_run();
    QWidget* build_review();
    void log_line(const QString& text, const char* colour);
    void open_log_link(const QUrl& url);
    void set_summary(const QString& text);
    // The run's changes, read and diffed on a pool worker, then shown.
    void collect_changes(bool after_failure);
    void open_failed(const QString& message);
    void opened(const std::vector<ai::Mount>& mounts, const QString& task,
                const std::string& provider);
    void on_step(const ai::StepNote& note);
    void on_progress(const ai::AgentStats& stats);
    void on_done(const QString& reason, const QString& final_text, const ai::AgentStats& stats);
    void show_changes(std::vector<ai::Change> changes, bool note_none);
    void on_failed(const ai::AgentError& error);
    void on_command(const ai::CommandRequest& request, QObject* asker);
    void forget_worker();
    void show_diff(int row);
    void on_uploaded(const ai::UploadReport& report, const std::vector<int>& rows);

    std::shared_ptr<ai::Workspace> workspace_;
    QPointer<ai::AgentWorker> worker_;
    std::vector<ai::Change> changes_;
    QString server_label_;
    QString home_;  // the login's home folder, where Browse starts
    QString final_text_;
    QStringList log_copies_;
    // Characters of each paragraph in the log, oldest first.
    std::deque<qsizetype> log_sizes_;
    qsizetype log_chars_ = 0;
    int budget_ = 1;
    std::string base_url_;
    WorkerPool* pool_ = nullptr;

    QStackedWidget* layers_ = nullptr;
    NotConfiguredPanel* no_key_ = nullptr;
    QStackedWidget* phases_ = nullptr;
    QLabel* model_label_ = nullptr;
    QLabel* hint_ = nullptr;
    QLineEdit* folder_field_ = nullptr;
    QListWidget* folder_list_ = nullptr;
    QPlainTextEdit* task_ = nullptr;
    QLabel* setup_note_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* phase_label_ = nullptr;
    QLabel* budget_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QTextBrowser* log_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* next_ = nullptr;
    QLabel* review_note_ = nullptr;
    QListWidget* change_list_ = nullptr;
    QTextBrowser* diff_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* copy_summary_ = nullptr;
    QPushButton* upload_ = nullptr;
};

SessionPage* make_ai_agent_page(const SectionContext& context);

}  // namespace tv
