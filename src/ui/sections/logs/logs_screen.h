#pragma once

// The "logs" section: finds the server's journal and log files, reads or
// follows one of them, and shows the lines coloured by level.

#include <optional>

#include "core/logs/syslog.h"
#include "ui/widgets/log_view_page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tv {

struct SectionContext;

class LogsScreen : public LogViewPage {
    Q_OBJECT
  public:
    // What an entry of the source list stands for.
    static constexpr int SOURCE_JOURNAL = -1;
    static constexpr int SOURCE_OTHER = -2;

    explicit LogsScreen(QWidget* parent = nullptr);

    void _discover();
    void _reload();

    const std::optional<syslog::Discovery>& discovery() const { return _discovery; }
    syslog::SystemLogWorker* worker() const;

    QLabel* status_label() const { return status_; }
    QPushButton* rescan_button() const { return rescan_; }
    QComboBox* source_list() const { return sources_; }
    QLineEdit* path_field() const { return path_; }
    QComboBox* unit_list() const { return units_; }
    QComboBox* priority_list() const { return priorities_; }
    QSpinBox* line_count() const { return line_count_; }
    QPushButton* show_button() const { return show_; }
    QCheckBox* follow_box() const { return follow_; }
    QCheckBox* boot_box() const { return boot_; }
    QCheckBox* sudo_box() const { return sudo_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;

  private:
    void _on_discovered(const syslog::Discovery& discovery);
    void _on_source_changed();
    void _sync_sudo_availability();
    // The command of the chosen source, or nothing.
    std::optional<QString> _build_command() const;
    int source_kind() const;

    std::optional<syslog::Discovery> _discovery;

    QLabel* status_ = nullptr;
    QPushButton* rescan_ = nullptr;
    QComboBox* sources_ = nullptr;
    QLineEdit* path_ = nullptr;
    QComboBox* units_ = nullptr;
    QComboBox* priorities_ = nullptr;
    QSpinBox* line_count_ = nullptr;
    QPushButton* show_ = nullptr;
    QCheckBox* follow_ = nullptr;
    QCheckBox* boot_ = nullptr;
    QCheckBox* sudo_ = nullptr;
};

SessionPage* make_logs_page(const SectionContext& context);

}  // namespace tv
