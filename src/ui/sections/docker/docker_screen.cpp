/*
 * Shows the containers and images of the session's server, runs docker actions on the chosen
 * containers and streams one container's log. Data takes one path: _discover probes docker,
 * _on_probed keeps the answer in status_ and calls _load, and _on_loaded fills both tables from
 * containers_ and images_. The slow calls run in the discovery pool with copies of what they need,
 * while their callbacks update the page. An action ends by calling _load again, and failure_
 * carries its error text across that reload. The log runs apart from this, as a stream of the base
 * class, with logs_id_ naming its container.
 */
#include "ui/sections/docker/docker_screen.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "core/i18n.h"
#include "core/log_levels.h"
#include "core/logs/syslog.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/flow_row.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

// Upper bound of the Ports column, so that a long list of ports does not take the room of Name and
// Image.
constexpr int PORTS_MAX_WIDTH = 280;

// Holds the translation key and not the text, because the table is constexpr and the language is
// known only when a row is filled.
struct StateLook {
    const char* state;
    const char* label_key;
    const char* colour;
};

// _STATE_COLORS with the state label keys; the last row is any other state.
constexpr StateLook STATE_LOOKS[] = {
    {"running", "docker.state_running", theme::SUCCESS},
    {"paused", "docker.state_paused", theme::WARNING},
    {"restarting", "docker.state_restarting", theme::WARNING},
    {"created", "docker.state_created", theme::TEXT_DIM},
    {"exited", "docker.state_exited", theme::TEXT_DIM},
    {"dead", "docker.state_dead", theme::DANGER},
    {"", "docker.state_other", theme::TEXT_DIM},
};

// The last row is the fallback for an unlisted state, so it has to stay last in STATE_LOOKS; a new
// state goes above it.
const StateLook& look_of(const QString& state) {
    for (const StateLook& look : STATE_LOOKS) {
        if (state == QLatin1String(look.state)) return look;
    }
    return STATE_LOOKS[std::size(STATE_LOOKS) - 1];
}

// The container log draws notes as plain terminal text.
QString container_line_level(QStringView line) {
    QString level = syslog::classify(line);
    if (level == QLatin1String(log_levels::LEVEL_NOTE)) level.clear();
    return level;
}

// The name shown in questions and in the log title, and the one to be typed for a removal; a
// container without a name goes by its id.
QString label_of(const docker::Container& c) {
    return c.name.isEmpty() ? c.id : c.name;
}

// Everything but running and paused counts as stopped here, so created, exited, dead and
// restarting containers, and those in an unlisted state, all offer Start.
bool is_stopped(const docker::Container& c) {
    return c.state != QLatin1String("running") && c.state != QLatin1String("paused");
}

// The flags leave out ItemIsEditable, which a new table item has by default.
QTableWidgetItem* text_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    return item;
}

// Sorting is on but the indicator starts at no column (-1), so rows keep the order they were
// filled in until a header is clicked. The indicator is set before sorting is enabled, because
// enabling it sorts at once by the current column.
QTableWidget* make_table(QWidget* parent, const QStringList& headers) {
    auto* table = new QTableWidget(0, int(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSortIndicatorClearable(true);
    table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    table->setSortingEnabled(true);
    return table;
}

struct ConfirmTexts {
    const char* action;
    const char* title;
    const char* body;
    const char* warning;  // nullptr: none
    const char* button;
};

// The actions that ask first. One without a row here, such as start or unpause, passes _confirm
// with no question, so a new action that can do harm needs its own row.
constexpr ConfirmTexts CONFIRMS[] = {
    {"stop", "docker.confirm_stop_title", "docker.confirm_stop_body", "docker.confirm_stop_warning",
     "docker.stop"},
    {"restart", "docker.confirm_restart_title", "docker.confirm_restart_body", nullptr,
     "docker.restart"},
    {"pause", "docker.confirm_pause_title", "docker.confirm_pause_body", nullptr, "docker.pause"},
    {"rm", "docker.confirm_rm_title", "docker.confirm_rm_body", "docker.confirm_remove_warning",
     "docker.remove"},
};

}  // namespace

// Called here and not left to a base constructor, where a virtual call would not yet reach this
// class's build_content.
DockerScreen::DockerScreen(QWidget* parent) : LogViewPage(&container_line_level, parent) {
    init_content();
}

// Gives nullptr when no stream is running or when the stream is of another type.
docker::DockerLogsWorker* DockerScreen::logs_worker() const {
    return qobject_cast<docker::DockerLogsWorker*>(stream());
}

// Gives nullptr for an unknown action, and _update_buttons uses the result without a test, so the
// names there must match the ones listed in build_containers_tab.
QPushButton* DockerScreen::action_button(const QString& action) const {
    for (const ActionButton& a : actions_) {
        if (action == QLatin1String(a.action)) return a.button;
    }
    return nullptr;
}

QWidget* DockerScreen::build_content() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page);
    PageHeader header = add_page_header(column, page, i18n::tr("docker.title"));
    version_ = new QLabel(page);
    version_->setObjectName("Caption");
    // The version comes from the server; plain text keeps Qt from reading any markup in it.
    version_->setTextFormat(Qt::PlainText);
    header.row->insertWidget(1, version_);
    refresh_ = header_button(page, i18n::tr("docker.refresh"), "Ghost", "box");
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // A reload the user asks for is the next action: the last failure goes.
        failure_.clear();
        // Starts from the probe and not from _load, so a docker that was installed, started or
        // opened to this login in the meantime is noticed.
        _discover();
    });
    header.row->addWidget(refresh_);
    status_line_ = add_status_row(column, page, i18n::tr("docker.probing"));

    tabs_ = new QTabWidget(page);
    tabs_->addTab(build_containers_tab(), i18n::tr("docker.tab_containers"));
    tabs_->addTab(build_images_tab(), i18n::tr("docker.tab_images"));
    column->addWidget(tabs_, 1);
    return page;
}

QWidget* DockerScreen::build_containers_tab() {
    auto* tab = new QWidget(this);
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 12, 0, 0);
    column->setSpacing(10);

    auto* filter_row = new QHBoxLayout();
    filter_row->setSpacing(8);
    filter_ = new QLineEdit(tab);
    filter_->setObjectName("SearchField");
    filter_->setPlaceholderText(i18n::tr("docker.filter_placeholder"));
    filter_->setClearButtonEnabled(true);
    // The filter and the box below only redraw from containers_; neither asks the server again.
    connect(filter_, &QLineEdit::textChanged, this, &DockerScreen::_fill_containers);
    filter_row->addWidget(filter_, 1);
    running_only_ = new QCheckBox(i18n::tr("docker.running_only"), tab);
    connect(running_only_, &QCheckBox::toggled, this, &DockerScreen::_fill_containers);
    filter_row->addWidget(running_only_);
    column->addLayout(filter_row);

    table_ = make_table(tab, {i18n::tr("docker.col_state"), i18n::tr("docker.col_name"),
                              i18n::tr("docker.col_image"), i18n::tr("docker.col_status"),
                              i18n::tr("docker.col_ports"), i18n::tr("docker.col_id")});
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    QHeaderView* h = table_->horizontalHeader();
    // Name and Image take the room left once State, Status and ID show whole;
    // Ports is sized to its texts up to a bound (Interactive, set per fill).
    h->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(1, QHeaderView::Stretch);
    h->setSectionResizeMode(2, QHeaderView::Stretch);
    h->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(4, QHeaderView::Interactive);
    h->setSectionResizeMode(5, QHeaderView::ResizeToContents);
    connect(table_, &QTableWidget::itemSelectionChanged, this, &DockerScreen::_update_buttons);
    // Goes through the same checks as the button, so a double click opens a log only when exactly
    // one container is chosen.
    connect(table_, &QTableWidget::itemDoubleClicked, this, [this] { _open_logs(); });

    splitter_ = new QSplitter(Qt::Vertical, tab);
    splitter_->addWidget(table_);
    splitter_->addWidget(build_logs_panel());
    splitter_->setSizes({320, 260});
    column->addWidget(splitter_, 1);

    // Onto a second line where the buttons' words do not fit one.
    auto* actions = new FlowRow(8);
    // Action and style name; nullptr leaves the button in the default style. The action is also
    // the docker subcommand that shown_command prints.
    const std::pair<const char*, const char*> buttons[] = {
        {"start", nullptr}, {"stop", "Ghost"},    {"restart", "Ghost"},
        {"pause", "Ghost"}, {"unpause", nullptr}, {"rm", "Danger"},
    };
    for (const auto& [action, style] : buttons) {
        // The label key is "docker." plus the action, as in "docker.stop"; only rm differs and
        // uses "docker.remove".
        const QString key = QStringLiteral("docker.") +
                            (QLatin1String(action) == QLatin1String("rm") ? QStringLiteral("remove")
                                                                          : QLatin1String(action));
        auto* button = new QPushButton(i18n::tr(key.toStdString()), tab);
        if (style) button->setObjectName(QString::fromLatin1(style));
        button->setCursor(Qt::PointingHandCursor);
        button->setEnabled(false);
        const QString name = QString::fromLatin1(action);
        connect(button, &QPushButton::clicked, this, [this, name] { _run_action(name); });
        actions->addWidget(button);
        // Keeps the bare pointer to the action, which is a string literal and so outlives the
        // page.
        actions_.push_back({action, button});
    }
    show_logs_ = new QPushButton(i18n::tr("docker.show_logs"), tab);
    show_logs_->setObjectName("Primary");
    show_logs_->setCursor(Qt::PointingHandCursor);
    show_logs_->setEnabled(false);
    connect(show_logs_, &QPushButton::clicked, this, &DockerScreen::_open_logs);
    actions->addWidget(show_logs_);
    column->addLayout(actions);
    return tab;
}

QWidget* DockerScreen::build_logs_panel() {
    auto* panel = new QWidget(this);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(8);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    logs_title_ = new QLabel(i18n::tr("docker.logs_hint"), panel);
    logs_title_->setObjectName("Subtitle");
    logs_title_->setTextFormat(Qt::PlainText);
    logs_title_->setWordWrap(true);
    row->addWidget(logs_title_, 1);
    auto* lines_label = new QLabel(i18n::tr("logs.lines"), panel);
    lines_label->setTextFormat(Qt::PlainText);
    row->addWidget(lines_label);
    line_count_ = new QSpinBox(panel);
    // The count is read when a log starts. Changing it restarts nothing by itself, unlike the two
    // boxes after it.
    line_count_->setRange(10, 20000);
    line_count_->setValue(300);
    row->addWidget(line_count_);
    follow_ = new QCheckBox(i18n::tr("docker.follow"), panel);
    // Ticked before the signal is connected, so that setting the start value does not call _reload
    // while the panel is still being built.
    follow_->setChecked(true);
    connect(follow_, &QCheckBox::toggled, this, &DockerScreen::_reload);
    row->addWidget(follow_);
    timestamps_ = new QCheckBox(i18n::tr("docker.timestamps"), panel);
    connect(timestamps_, &QCheckBox::toggled, this, &DockerScreen::_reload);
    row->addWidget(timestamps_);
    stop_logs_ = new QPushButton(i18n::tr("docker.stop_logs"), panel);
    stop_logs_->setObjectName("Ghost");
    stop_logs_->setCursor(Qt::PointingHandCursor);
    stop_logs_->setEnabled(false);
    connect(stop_logs_, &QPushButton::clicked, this, &DockerScreen::_stop_logs);
    row->addWidget(stop_logs_);
    column->addLayout(row);

    // The shared log view; its search, level and count controls are not
    // part of this panel.
    build_log_widgets(panel, QString());
    // These come with the shared log widgets, so they are hidden after build_log_widgets has made
    // them.
    const QList<QWidget*> unused = {search_field(), level_list(), clear_button(), autoscroll_box(),
                                    counts_label()};
    for (QWidget* w : unused)
        w->hide();
    column->addWidget(view(), 1);
    return panel;
}

QWidget* DockerScreen::build_images_tab() {
    auto* tab = new QWidget(this);
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 12, 0, 0);
    images_table_ = make_table(tab, {i18n::tr("docker.col_repository"), i18n::tr("docker.col_tag"),
                                     i18n::tr("docker.col_size"), i18n::tr("docker.col_created")});
    // One row at a time, since nothing on this page acts on an image.
    images_table_->setSelectionMode(QAbstractItemView::SingleSelection);
    QHeaderView* h = images_table_->horizontalHeader();
    h->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int col = 1; col < 4; ++col)
        h->setSectionResizeMode(col, QHeaderView::ResizeToContents);
    column->addWidget(images_table_, 1);
    return tab;
}

void DockerScreen::on_session_ready() {
    _discover();
}

// The log is stopped first, then the jobs still in the pool get a bounded time to end, as they
// hold the session that is going away.
void DockerScreen::on_session_cleared() {
    _stop_logs();
    discovery_pool()->wait_all(3000);
}

// The job's copy of the shared pointer keeps the session alive until it ends, even if the page has
// dropped it by then. Refresh stays disabled meanwhile, and both outcomes enable it again.
void DockerScreen::_discover() {
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    status_line_->setText(i18n::tr("docker.probing"));
    refresh_->setEnabled(false);
    discovery_pool()->run([current] { return docker::probe(*current); },
                          [this](const docker::DockerStatus& s) { _on_probed(s); },
                          [this](const QString& message) { _on_job_failed(message); });
}

// status_ is set before anything else is called, because _show_unusable, _load and the button
// rules all read it. Refresh is enabled here for the unusable case; for a usable docker _load
// disables it again at once.
void DockerScreen::_on_probed(const docker::DockerStatus& status) {
    refresh_->setEnabled(true);
    status_ = status;
    version_->setText(status.version.isEmpty()
                          ? QString()
                          : i18n::tr("docker.version", {{"version", status.version}}));
    if (!status.usable()) {
        _show_unusable();
        return;
    }
    QString text = i18n::tr("docker.ready");
    if (status.needs_sudo) text += QStringLiteral("  ") + i18n::tr("docker.needs_sudo_note");
    status_line_->setText(text);
    _load();
}

void DockerScreen::_show_unusable() {
    // Emptied before the two fills, which draw from these lists and so leave both tables without
    // rows.
    containers_.clear();
    images_.clear();
    _fill_containers();
    _fill_images();
    _set_actions_enabled(false);
    const QString& state = status_.state;
    // A state other than these three is shown with the probe's own message, or with "?" when it
    // has none.
    if (state == QLatin1String(docker::NOT_INSTALLED))
        status_line_->setText(i18n::tr("docker.not_installed"));
    else if (state == QLatin1String(docker::NO_DAEMON))
        status_line_->setText(i18n::tr("docker.no_daemon"));
    else if (state == QLatin1String(docker::NO_PERMISSION))
        status_line_->setText(i18n::tr("docker.no_permission"));
    else
        status_line_->setText(i18n::tr(
            "docker.unknown_error",
            {{"error", status_.message.isEmpty() ? QStringLiteral("?") : status_.message}}));
}

void DockerScreen::_load() {
    std::shared_ptr<SSHSession> current = session();
    if (!current || !status_.usable()) return;
    refresh_->setEnabled(false);
    // A copy for the job, since a later probe may replace status_ while the job is still running
    // in the pool.
    const docker::DockerStatus status = status_;
    discovery_pool()->run([current, status] { return docker::collect(*current, status); },
                          [this](const docker::DockerData& d) { _on_loaded(d); },
                          [this](const QString& message) { _on_job_failed(message); });
}

// The lists are replaced before the fills that read them. The status line is written whole, so an
// action's failure has to be added to it again here.
void DockerScreen::_on_loaded(const docker::DockerData& loaded) {
    refresh_->setEnabled(true);
    containers_ = loaded.containers;
    images_ = loaded.images;
    _fill_containers();
    _fill_images();
    // Counts the whole list, not the visible rows, so the summary stays the same whatever the
    // filter hides.
    const auto running = std::count_if(containers_.begin(), containers_.end(),
                                       [](const docker::Container& c) { return c.running(); });
    QString text = i18n::tr("docker.summary", {{"total", qsizetype(containers_.size())},
                                               {"running", qsizetype(running)},
                                               {"images", qsizetype(images_.size())}});
    // The last action's failure stays in docker's words until the next action.
    if (!failure_.isEmpty())
        text += '\n' + i18n::tr("docker.action_failed_detail", {{"error", server_words(failure_)}});
    status_line_->setText(text);
}

// Shared by the probe, the load and the actions when the call itself fails, as opposed to docker
// giving an exit code. The tables and status_ keep what they last held, and no reload is started.
void DockerScreen::_on_job_failed(const QString& message) {
    refresh_->setEnabled(true);
    _set_actions_enabled(false);
    status_line_->setText(i18n::tr("docker.error", {{"error", message}}));
}

void DockerScreen::_fill_containers() {
    const QString needle = filter_->text().trimmed().toLower();
    const bool running_only = running_only_->isChecked();
    // The selection outlives the refill: rows are chosen again by id.
    QSet<QString> chosen;
    for (const docker::Container& c : selected())
        chosen.insert(c.id);
    // With sorting on, setting a cell in the sorted column could move the row at once, and the
    // cells that follow would land in another row.
    table_->setSortingEnabled(false);
    table_->clearContents();
    table_->setRowCount(0);
    QList<QTableWidgetItem*> reselect;
    for (size_t i = 0; i < containers_.size(); ++i) {
        const docker::Container& c = containers_[i];
        if (running_only && !c.running()) continue;
        // The text may be in the name, the image or the id, in either case; an empty filter lets
        // every container through.
        if (!needle.isEmpty() && !c.name.toLower().contains(needle) &&
            !c.image.toLower().contains(needle) && !c.id.toLower().contains(needle))
            continue;
        const int row = table_->rowCount();
        table_->insertRow(row);
        const StateLook& look = look_of(c.state);
        auto* state = text_item(QStringLiteral("● ") + i18n::tr(look.label_key));
        state->setForeground(QColor(look.colour));
        // The index in containers_, not the row: when the filter hides container 0, row 0 holds
        // index 1. selected() reads it back, so it has to stay on the item of column 0.
        state->setData(Qt::UserRole, qulonglong(i));
        table_->setItem(row, 0, state);
        // In the order of columns 1 to 5, hence the col - 1 below.
        const QString texts[] = {c.name, c.image, c.status, c.ports, c.id};
        for (int col = 1; col <= 5; ++col)
            table_->setItem(row, col, text_item(texts[col - 1]));
        if (chosen.contains(c.id)) reselect << state;
    }
    // First sized to its texts, then that width is read back and bounded: 600 becomes 280, 30
    // becomes 80 and 150 stays.
    table_->resizeColumnToContents(4);
    table_->horizontalHeader()->resizeSection(
        4, std::clamp(table_->horizontalHeader()->sectionSize(4), 80, PORTS_MAX_WIDTH));
    // Sorts at once by the column picked in the header, so row numbers taken before this line may
    // no longer be right.
    table_->setSortingEnabled(true);
    if (!reselect.isEmpty()) {
        // The rows are gathered and selected in one call, so the change of selection is handled
        // once and not row by row.
        QItemSelection rows;
        for (QTableWidgetItem* item : reselect) {
            // Sorting may have moved the row: its first item tells where it is.
            const int row = item->row();
            rows.select(table_->model()->index(row, 0),
                        table_->model()->index(row, table_->columnCount() - 1));
        }
        table_->selectionModel()->select(rows, QItemSelectionModel::ClearAndSelect);
    }
    // Called outright, because with nothing to choose again no select() runs, and the buttons must
    // still fit the new rows.
    _update_buttons();
}

// Sorting is off during the fill for the same reason as in _fill_containers. The rows are all made
// at once, as no filter leaves any out.
void DockerScreen::_fill_images() {
    images_table_->setSortingEnabled(false);
    images_table_->clearContents();
    images_table_->setRowCount(int(images_.size()));
    for (int row = 0; row < int(images_.size()); ++row) {
        const docker::Image& image = images_[size_t(row)];
        const QString texts[] = {image.repository, image.tag, image.size, image.created};
        for (int col = 0; col < 4; ++col)
            images_table_->setItem(row, col, text_item(texts[col]));
    }
    images_table_->setSortingEnabled(true);
}

// Gives copies in the order of the rows on screen. A caller can keep them while a question is open
// or a reload replaces containers_.
std::vector<docker::Container> DockerScreen::selected() const {
    // A selected row yields an item for each of its six cells; the set turns them into one row
    // number and keeps the numbers ascending.
    std::set<int> rows;
    for (const QTableWidgetItem* item : table_->selectedItems())
        rows.insert(item->row());
    std::vector<docker::Container> out;
    for (int row : rows) {
        const QTableWidgetItem* first = table_->item(row, 0);
        if (!first) continue;
        const size_t i = size_t(first->data(Qt::UserRole).toULongLong());
        // An index beyond the list is passed over. After containers_ has been emptied, rows still
        // on screen therefore give nothing.
        if (i < containers_.size()) out.push_back(containers_[i]);
    }
    return out;
}

void DockerScreen::_set_actions_enabled(bool on) {
    for (const ActionButton& a : actions_)
        a.button->setEnabled(on);
    show_logs_->setEnabled(on);
}

// A button is enabled when at least one chosen container fits it, though the action then goes to
// all of them. One running and one exited container enable both Start and Stop.
void DockerScreen::_update_buttons() {
    const std::vector<docker::Container> chosen = selected();
    if (!status_.usable() || chosen.empty()) {
        _set_actions_enabled(false);
        return;
    }
    const auto any = [&](auto&& pred) { return std::any_of(chosen.begin(), chosen.end(), pred); };
    const bool stopped = any(is_stopped);
    const bool running = any([](const docker::Container& c) { return c.running(); });
    const bool paused =
        any([](const docker::Container& c) { return c.state == QLatin1String("paused"); });
    action_button("start")->setEnabled(stopped);
    action_button("stop")->setEnabled(running);
    action_button("restart")->setEnabled(true);
    // Stricter than the others: one paused container among the chosen turns Pause off, even when
    // another is running.
    action_button("pause")->setEnabled(running && !paused);
    action_button("unpause")->setEnabled(paused);
    action_button("rm")->setEnabled(true);
    // The panel shows a single log, so several chosen containers leave the button off.
    show_logs_->setEnabled(chosen.size() == 1);
}

// The command as text for the question only; the job passes the full ids to container_action. Ids
// are cut to 12 characters, the short form docker itself prints, giving a line such as "sudo
// docker rm -f 0123456789ab". The force flag counts for rm alone.
QString DockerScreen::shown_command(const QString& action,
                                    const std::vector<docker::Container>& chosen,
                                    bool force) const {
    QString line = QStringLiteral("docker ") + action;
    if (force && action == QLatin1String("rm")) line += QStringLiteral(" -f");
    for (const docker::Container& c : chosen)
        line += ' ' + c.id.left(12);
    return status_.needs_sudo ? QStringLiteral("sudo ") + line : line;
}

// Returns whether to go on, and sets force only for an accepted question. It expects at least one
// chosen container, which _run_action checks, since a single removal takes its typed name from the
// first one.
bool DockerScreen::_confirm(const QString& action, const std::vector<docker::Container>& chosen,
                            bool& force) {
    force = false;
    const ConfirmTexts* texts = nullptr;
    for (const ConfirmTexts& t : CONFIRMS) {
        if (action == QLatin1String(t.action)) texts = &t;
    }
    if (!texts) return true;
    QStringList names;
    for (const docker::Container& c : chosen)
        names << label_of(c);
    const auto n = qsizetype(chosen.size());
    ConfirmArgs args;
    // The line as it stands with force unticked, which is how the question opens.
    args.commands = {shown_command(action, chosen, false)};
    if (texts->warning) args.warning = i18n::tr(texts->warning);
    args.confirm_label = i18n::tr(texts->button);
    if (action == QLatin1String("rm")) {
        const auto running = qsizetype(std::count_if(
            chosen.begin(), chosen.end(), [](const docker::Container& c) { return c.running(); }));
        // Force starts unticked; a removal of several containers, or of a
        // running one, has to be typed out: the count, or the one name.
        if (running > 0)
            args.options.push_back({QStringLiteral("force"),
                                    i18n::tr("docker.confirm_force", {{"n", running}}), false});
        // Three containers ask for "3"; a single one asks for its name, or for its id when it has
        // none.
        if (n > 1)
            args.require_text = QString::number(n);
        else
            args.require_text = label_of(chosen.front());
        // Builds the line anew from the state of the options, so ticking force shows "-f" in the
        // command before it is accepted.
        args.command_builder = [this, action, chosen](const OptionStates& states) {
            return QStringList{shown_command(action, chosen, states.value("force", false))};
        };
    }
    const ConfirmResult result = confirm(
        this, i18n::tr(texts->title),
        i18n::tr(texts->body, {{"n", n}, {"names", names.join(QStringLiteral(", "))}}), args);
    if (!result.accepted) return false;
    // The force option is offered only when a chosen container runs; without it the value falls
    // back to false.
    force = result.options.value(QStringLiteral("force"), false);
    return true;
}

// Takes the selection once and uses that copy for the question, the ids and the job, so what runs
// is what was asked about.
void DockerScreen::_run_action(const QString& action) {
    std::shared_ptr<SSHSession> current = session();
    const std::vector<docker::Container> chosen = selected();
    if (!current || chosen.empty()) return;
    bool force = false;
    // Start and unpause skip the question because of the order of the tests; for the others a
    // refusal returns here, before anything on the page has changed.
    if (action != QLatin1String("start") && action != QLatin1String("unpause") &&
        !_confirm(action, chosen, force))
        return;
    // Cleared only once the action really goes ahead, so cancelling the question leaves the
    // earlier failure on the page.
    failure_.clear();
    _set_actions_enabled(false);
    status_line_->setText(i18n::tr("docker.running_action", {{"action", action}}));
    QStringList ids;
    for (const docker::Container& c : chosen)
        ids << c.id;
    const docker::DockerStatus status = status_;
    discovery_pool()->run(
        [current, status, action, ids, force] {
            return docker::container_action(*current, status, action, ids, force);
        },
        [this, action](const ExecResult& r) {
            if (r.status == 0) {
                show_toast(window(), i18n::tr("docker.action_done", {{"action", action}}),
                           "success");
            } else {
                // Docker's error output comes first, then its normal output, and a general text
                // when both are blank, so the message is never empty.
                QString detail = r.err.trimmed().isEmpty() ? r.out.trimmed() : r.err.trimmed();
                if (detail.isEmpty()) detail = i18n::tr("docker.action_failed");
                // Kept in the member because the _load below ends by rewriting the status line,
                // which would otherwise lose this text.
                failure_ = detail;
                status_line_->setText(
                    i18n::tr("docker.action_failed_detail", {{"error", server_words(detail)}}));
                show_toast(window(),
                           i18n::tr("docker.action_failed_said",
                                    {{"error", server_words(detail, 1, 200)}}),
                           "error");
            }
            // Reloads after a failure too: a command on several containers can fail for one and
            // still have changed the others.
            _load();
        },
        [this](const QString& message) { _on_job_failed(message); });
}

void DockerScreen::_open_logs() {
    std::shared_ptr<SSHSession> current = session();
    const std::vector<docker::Container> chosen = selected();
    if (!current || chosen.size() != 1 || !status_.usable()) return;
    // Ends the log that is open and forgets its id before the next one starts.
    _stop_logs();
    _start_logs(chosen.front());
}

// Remembers the id so that _reload can start the same log again. The line count and both boxes are
// read at this moment, and a later change to them reaches the log only through a new start.
void DockerScreen::_start_logs(const docker::Container& c) {
    logs_id_ = c.id;
    logs_title_->setText(i18n::tr("docker.logs_of", {{"name", label_of(c)}}));
    // start_stream stops the current read and empties the view first.
    start_stream(new docker::DockerLogsWorker(session(), status_, c.id, line_count_->value(),
                                              follow_->isChecked(), timestamps_->isChecked(),
                                              this));
    stop_logs_->setEnabled(true);
}

// Follow and timestamps are fixed when a worker is made, so ticking either box starts the log
// anew. Nothing happens when no log has been opened or the last one was stopped, as logs_id_ is
// then empty.
void DockerScreen::_reload() {
    if (!session() || logs_id_.isEmpty() || !status_.usable()) return;
    const auto it = std::find_if(containers_.begin(), containers_.end(),
                                 [&](const docker::Container& c) { return c.id == logs_id_; });
    // The container is no longer in the list, so there is nothing to start again and a stream
    // still open is left alone.
    if (it == containers_.end()) return;
    _start_logs(*it);
}

// Forgetting the id is what sets a stop apart from a log that ends by itself: after a stop,
// ticking a box does not bring the log back.
void DockerScreen::_stop_logs() {
    stop_stream();
    logs_id_.clear();
    if (stop_logs_) stop_logs_->setEnabled(false);
}

// logs_id_ is kept, so ticking Follow or Timestamps after the log has ended reads it again.
void DockerScreen::_on_stream_finished() {
    stop_logs_->setEnabled(false);
}

// The error takes the place of the title above the view, and the page's status line stays as it
// is. The id is kept here too, so either box tries again.
void DockerScreen::_on_stream_failed(const QString& message) {
    stop_logs_->setEnabled(false);
    logs_title_->setText(i18n::tr("docker.logs_failed", {{"error", message.trimmed()}}));
}

// The page becomes a child of the given parent, which deletes it along with itself.
SessionPage* make_docker_page(const SectionContext& context) {
    return new DockerScreen(context.parent);
}

}  // namespace tv
