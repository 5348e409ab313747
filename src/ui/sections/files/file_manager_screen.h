#pragma once

// The file manager section: the desktop's files and the server's side by
// side, with planned transfers, one overwrite question and a progress strip.

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include "core/files/transfer_workers.h"
#include "ui/widgets/session_page.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;

namespace tv {
struct SectionContext;
SessionPage* make_files_page(const SectionContext& context);
}  // namespace tv

namespace tv::files {

class FilePane;

// Copies desktop paths into `folder` as a desktop drop does: folders merge,
// files are replaced through a temporary file, links are copied as what they
// point to. Refuses a folder copied into itself and skips a source that is
// its own destination (also through a link or a hard link). Returns the
// failure texts, one per path that failed.
QStringList copy_local_into(const QStringList& paths, const QString& folder);

class FileManagerScreen : public SessionPage {
    Q_OBJECT
  public:
    // About 20 strip updates a second, however often the worker reports.
    static constexpr int STRIP_INTERVAL_MS = 50;

    explicit FileManagerScreen(QWidget* parent = nullptr);
    ~FileManagerScreen() override;

    FilePane* local_pane() const { return local_pane_; }
    FilePane* remote_pane() const { return remote_pane_; }
    QLabel* transfer_label() const { return label_; }
    QProgressBar* progress_bar() const { return bar_; }
    bool busy() const { return plan_worker_ || transfer_worker_; }

    void upload(const QStringList& paths);
    void download(const QStringList& paths);
    void drop_on_local(const QStringList& paths);

  signals:
    void transfer_ended();  // after the strip reset and the toast or box

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    void start_plan(Direction direction, const QStringList& paths, const QString& destination);
    void plan_ready(const TransferPlan& plan);
    bool ask_overwrite(const QStringList& conflicts);
    void reset_strip();
    void end_plan();
    void end_transfer();
    QString skipped_text() const;  // "" or a line naming what was left out
    void info(const QString& text);
    void warn(const QString& text);
    void show_progress();

    FilePane* local_pane_ = nullptr;
    FilePane* remote_pane_ = nullptr;
    QHBoxLayout* row_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* label_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPointer<PlanWorker> plan_worker_;
    QPointer<TransferWorker> transfer_worker_;
    bool cleared_ = false;
    QStringList skipped_;  // of the running transfer's plan
    QTimer strip_timer_;
    struct Pending {
        qint64 done = 0, total = 0;
        QString name;
        int index = 0, files = 0;
        bool fresh = false;
    } pending_;
};

}  // namespace tv::files
