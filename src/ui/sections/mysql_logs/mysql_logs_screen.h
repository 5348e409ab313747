#pragma once

// The "mysql_logs" section: finds the MySQL/MariaDB logs (usual paths and the
// server's configuration) and reads or follows one with tail.

#include <optional>

#include "core/logs/mysql_logs.h"
#include "ui/widgets/log_view_page.h"

namespace tv {

struct SectionContext;

class MySQLLogsScreen : public LogViewPage {
    Q_OBJECT
  public:
    static constexpr int SOURCE_OTHER = -2;

    explicit MySQLLogsScreen(QWidget* parent = nullptr);

    void _discover() override;
    void _reload() override;
    static QString _fmt_size(qint64 size);

    const std::optional<mysql_logs::Discovery>& discovery() const { return _discovery; }
    mysql_logs::LogTailWorker* tail() const;

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;

  private:
    void _on_discovered(const mysql_logs::Discovery& discovery);
    void _on_discover_failed(const QString& message);
    void _on_source_changed() override;
    // The files in list order (by kind); an entry's data is its index here.
    std::vector<mysql_logs::LogFile> listed_;

    std::optional<mysql_logs::Discovery> _discovery;
};

SessionPage* make_mysql_logs_page(const SectionContext& context);

}  // namespace tv
