#pragma once

// The "logs" section: finds the server's journal and log files, reads or
// follows one of them, and shows the lines coloured by level.

#include <optional>

#include "core/logs/syslog.h"
#include "ui/widgets/log_view_page.h"

class QCheckBox;
class QComboBox;

namespace tv {

struct SectionContext;

class LogsScreen : public LogViewPage {
    Q_OBJECT
  public:
    // What an entry of the source list stands for.
    static constexpr int SOURCE_JOURNAL = -1;
    static constexpr int SOURCE_OTHER = -2;
    // The source list's least width, whatever it shows.
    static constexpr int SOURCES_MIN_WIDTH = 240;

    explicit LogsScreen(QWidget* parent = nullptr);

    void _discover() override;
    void _reload() override;

    const std::optional<syslog::Discovery>& discovery() const { return _discovery; }
    syslog::SystemLogWorker* worker() const;

    QComboBox* unit_list() const { return units_; }
    QComboBox* priority_list() const { return priorities_; }
    QCheckBox* boot_box() const { return boot_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;

  private:
    void _on_discovered(const syslog::Discovery& discovery);
    void _on_source_changed() override;
    void _sync_sudo_availability();
    void fit_source_list();
    // The command of the chosen source, or nothing.
    std::optional<QString> _build_command() const;
    int source_kind() const;

    std::optional<syslog::Discovery> _discovery;

    QComboBox* units_ = nullptr;
    QComboBox* priorities_ = nullptr;
    QCheckBox* boot_ = nullptr;
};

SessionPage* make_logs_page(const SectionContext& context);

}  // namespace tv
