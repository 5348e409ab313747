#pragma once

// The "mysql_logs" section: finds the MySQL/MariaDB logs (usual paths and the
// server's configuration) and reads or follows one with tail.

#include <optional>

#include "core/logs/mysql_logs.h"
#include "ui/widgets/log_view_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tv {

struct SectionContext;

class MySQLLogsScreen : public LogViewPage {
    Q_OBJECT
  public:
    static constexpr int SOURCE_OTHER = -2;

    explicit MySQLLogsScreen(QWidget* parent = nullptr);

    void _discover();
    void _reload();
    static QString _fmt_size(qint64 size);

    const std::optional<mysql_logs::Discovery>& discovery() const { return _discovery; }
    mysql_logs::LogTailWorker* tail() const;

    QLabel* status_label() const { return status_; }
    QPushButton* rescan_button() const { return rescan_; }
    QComboBox* source_list() const { return sources_; }
    QLineEdit* path_field() const { return path_; }
    QSpinBox* line_count() const { return line_count_; }
    QPushButton* show_button() const { return show_; }
    QCheckBox* follow_box() const { return follow_; }
    QCheckBox* sudo_box() const { return sudo_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;

  private:
    void _on_discovered(const mysql_logs::Discovery& discovery);
    void _on_discover_failed(const QString& message);
    void _on_source_changed();
    // The files in list order (by kind); an entry's data is its index here.
    std::vector<mysql_logs::LogFile> listed_;

    std::optional<mysql_logs::Discovery> _discovery;

    QLabel* status_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QComboBox* sources_ = nullptr;
    QLineEdit* path_ = nullptr;
    QSpinBox* line_count_ = nullptr;
    QPushButton* show_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QCheckBox* sudo_ = nullptr;
};

SessionPage* make_mysql_logs_page(const SectionContext& context);

}  // namespace tv
