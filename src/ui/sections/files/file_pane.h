#pragma once

// One folder of one file system, browsed and changed through its backend on
// the pane's own workers; rows drag to the other pane.

#include <QScrollArea>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/files/file_backend.h"
#include "core/files/sftp_ops.h"
#include "ui/widgets/command_worker.h"

class QLabel;
class QPushButton;
class QLineEdit;
class QMimeData;
class QToolButton;

namespace tv::files {

inline constexpr const char* MIME_ORIGIN = "application/x-tervana-origin";
inline constexpr const char* MIME_PATHS = "application/x-tervana-paths";

QString size_text(uint64_t size);
// A failure's text for the user: our own refusals translated, the rest as
// the system said it.
QString error_text(const std::exception& error);
// Runs `fn`, turning our own refusals into translated messages (for workers).
template <typename F>
auto translated(F&& fn) {
    return [f = std::forward<F>(fn)]() mutable {
        try {
            return f();
        } catch (const FilesError& e) {
            throw std::runtime_error(error_text(e).toStdString());
        }
    };
}

class DraggableTreeWidget : public QTreeWidget {
    Q_OBJECT
  public:
    explicit DraggableTreeWidget(QString origin_tag, QWidget* parent = nullptr);
    // The full paths of rows, for the drag payload.
    std::function<QStringList(const QList<QTreeWidgetItem*>&)> paths_of;
    // What a drop does; public so tests can drop without a drag.
    void handle_drop(const QMimeData* mime);
    // What dragging the selected rows carries (the caller owns it).
    QMimeData* selection_mime() const { return mimeData(selectedItems()); }

  signals:
    void items_dropped(const QString& origin, const QStringList& paths);
    void files_dropped(const QStringList& paths);

  protected:
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QString origin_;
};

class Breadcrumbs : public QScrollArea {
    Q_OBJECT
  public:
    explicit Breadcrumbs(QWidget* parent = nullptr);
    void set_path(const Crumbs& crumbs);

  signals:
    void navigate(const QString& path);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Shows the last crumbs that fit whole; the ones before them go behind
    // the leading "…", which opens the deepest of them.
    void fit();

    struct Crumb {
        QLabel* separator = nullptr;  // null before the first
        QPushButton* button = nullptr;
        QString path;
    };
    QWidget* strip_;
    QPushButton* more_;
    std::vector<Crumb> crumbs_;
    QString more_path_;
};

class FilePane : public QWidget {
    Q_OBJECT
  public:
    FilePane(const QString& title, std::shared_ptr<FileBackend> backend, QString origin_tag,
             QWidget* parent = nullptr);

    void set_backend(std::shared_ptr<FileBackend> backend);
    FileBackend& backend() const { return *backend_; }
    void navigate(const QString& path);
    void go_home();
    void refresh();
    QString path_of(const QString& name) const;
    QString path_of(const RemoteEntry& entry) const;
    std::vector<std::pair<QString, RemoteEntry>> selected_entries() const;
    QStringList selected_paths() const;
    QString listing_text() const;
    void shutdown();
    void set_show_hidden(bool on);

    // Actions, as the buttons and the menu run them.
    void new_folder();
    void rename_selected();
    void delete_selected();
    void chmod_selected();

    // A name up to this many characters shows whole; the other columns give
    // way first.
    static constexpr int NAME_CHARS = 24;
    // What the list shows besides the names, as room allows: 0 everything,
    // 1 dates without their time, 2 no permissions, 3 no dates, 4 no sizes.
    int compact_level() const { return compact_; }
    // The user's own choice of a column from the header's menu, overriding
    // the fit; nothing while the fit decides.
    void set_column_shown(int column, std::optional<bool> shown);

    DraggableTreeWidget* tree() const { return tree_; }
    const QString& current_path() const { return current_path_; }
    QLabel* count_label() const { return count_; }
    QLineEdit* path_field() const { return path_field_; }
    const std::vector<RemoteEntry>& entries() const { return entries_; }

  signals:
    void edit_requested(const QString& path);
    void transfer_requested(const QStringList& paths);

  private:
    bool name_accepted(const QString& name);  // else says why, in a box
    void show_listing(const QString& path, std::vector<RemoteEntry> entries);
    void show_list_failure(const QString& path, const QString& error);
    void fill();
    void fit_columns();
    // The width the name column needs for the shown names' first NAME_CHARS.
    int name_width_needed() const;
    void set_short_dates(bool on);
    void open_header_menu(const QPoint& at);
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    template <typename F>
    void run_action(F&& fn);
    void open_menu(const QPoint& at);
    void activated(QTreeWidgetItem* item);

    std::shared_ptr<FileBackend> backend_;
    QString origin_;
    QString current_path_;
    bool show_hidden_ = false;
    bool closed_ = false;
    int newest_listing_ = 0;  // only this request's answer is shown
    std::vector<RemoteEntry> entries_;
    WorkerPool* pool_;
    QLabel* count_;
    Breadcrumbs* crumbs_;
    QLineEdit* path_field_;
    QToolButton* eye_;
    DraggableTreeWidget* tree_;
    int compact_ = 0;
    bool short_dates_ = false;
    bool fitting_ = false;
    // The columns' widths as last measured, the dates in both forms.
    struct Widths {
        bool valid = false;
        int name = 0, size = 0, modified = 0, modified_short = 0, perms = 0;
    } widths_;
    void measure_columns();
    std::optional<bool> chosen_[4];  // by column; Name is always shown
};

}  // namespace tv::files
