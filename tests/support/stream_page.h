#pragma once

// The shared log page with no sources of its own: it shows whatever script
// it is told to follow (for the log page's tests and its benchmark).

#include <QString>
#include <QStringView>

#include "core/logs/mysql_logs.h"
#include "core/logs/syslog.h"
#include "ui/widgets/log_view_page.h"

namespace tv::test {

class StreamPage : public LogViewPage {
  public:
    StreamPage() : LogViewPage([](QStringView l) { return mysql_logs::classify(l); }, nullptr) {
        init_content();
    }
    void follow(const QString& script) {
        start_stream(new syslog::SystemLogWorker(session(), script, false, this));
    }
    void stop() { stop_stream(); }
    // Lines as a stream's batch would bring them.
    using LogViewPage::_on_lines;
    void _discover() override {}
    void _reload() override {}

  protected:
    QWidget* build_content() override {
        static const Form form{"mysqllogs.title",
                               "mysqllogs.rescan",
                               "search",
                               "mysqllogs.searching",
                               280,
                               "mysqllogs.custom_placeholder",
                               "mysqllogs.follow",
                               "mysqllogs.follow_hint",
                               "mysqllogs.use_sudo",
                               "mysqllogs.use_sudo_hint",
                               true,
                               "mysqllogs.filter_placeholder"};
        return build_log_page(form);
    }
    void _on_source_changed() override {}
};

}  // namespace tv::test
