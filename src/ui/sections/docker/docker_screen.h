#pragma once

// The "docker" section: whether Docker can be used on the server and why
// not, its containers and images, the container actions with their
// confirmations, and one container's log followed under the list.

#include <QString>
#include <QStringList>
#include <vector>

#include "core/admin/docker.h"
#include "ui/widgets/log_view_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableWidget;

namespace tv {

struct SectionContext;

class DockerScreen : public LogViewPage {
    Q_OBJECT
  public:
    explicit DockerScreen(QWidget* parent = nullptr);

    // Probes again (Refresh); with Docker usable the lists follow.
    void _discover() override;
    // Opens the remembered container's logs again with the current boxes.
    void _reload() override;
    void _load();
    // Runs a docker action on the selected containers, asking first where due.
    void _run_action(const QString& action);
    void _open_logs();
    void _stop_logs();

    const docker::DockerStatus& status() const { return status_; }
    const std::vector<docker::Container>& containers() const { return containers_; }
    const std::vector<docker::Image>& images() const { return images_; }
    std::vector<docker::Container> selected() const;
    const QString& logs_container() const { return logs_id_; }
    docker::DockerLogsWorker* logs_worker() const;
    // The command line a confirmation shows.
    QString shown_command(const QString& action, const std::vector<docker::Container>& chosen,
                          bool force) const;

    QLabel* status_line() const { return status_line_; }
    QLabel* version_label() const { return version_; }
    QPushButton* refresh_button() const { return refresh_; }
    QTabWidget* tabs() const { return tabs_; }
    QLineEdit* filter_field() const { return filter_; }
    QCheckBox* running_only_box() const { return running_only_; }
    QTableWidget* containers_table() const { return table_; }
    QTableWidget* images_table() const { return images_table_; }
    QPushButton* action_button(const QString& action) const;
    QPushButton* logs_button() const { return show_logs_; }
    QLabel* logs_title() const { return logs_title_; }
    QCheckBox* timestamps_box() const { return timestamps_; }
    QPushButton* stop_logs_button() const { return stop_logs_; }

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;
    void _on_stream_finished() override;
    void _on_stream_failed(const QString& message) override;

  private:
    struct ActionButton {
        const char* action;
        QPushButton* button;
    };
    QWidget* build_containers_tab();
    QWidget* build_logs_panel();
    QWidget* build_images_tab();
    void _on_probed(const docker::DockerStatus& status);
    void _show_unusable();
    void _on_loaded(const docker::DockerData& loaded);
    void _on_job_failed(const QString& message);
    void _fill_containers();
    void _fill_images();
    void _update_buttons();
    void _set_actions_enabled(bool on);
    void _start_logs(const docker::Container& container);
    void _on_source_changed() override {}
    // Asks for a change; false when refused. `force` gets the option's state.
    bool _confirm(const QString& action, const std::vector<docker::Container>& chosen, bool& force);

    docker::DockerStatus status_;
    std::vector<docker::Container> containers_;
    std::vector<docker::Image> images_;
    QString logs_id_;
    QString failure_;  // the last action's failure, until the next action

    QLabel* status_line_ = nullptr;
    QLabel* version_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* running_only_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QTableWidget* table_ = nullptr;
    QTableWidget* images_table_ = nullptr;
    std::vector<ActionButton> actions_;
    QPushButton* show_logs_ = nullptr;
    QLabel* logs_title_ = nullptr;
    QCheckBox* timestamps_ = nullptr;
    QPushButton* stop_logs_ = nullptr;
};

SessionPage* make_docker_page(const SectionContext& context);

}  // namespace tv
