// The "Several servers" tab: one package action on one name, on the ticked
// open servers at once, each with its own worker, progress, result and log.

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <stdexcept>

#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/sections/apps/apps_screen.h"
#include "ui/sections/apps/apps_texts.h"
#include "ui/widgets/command_worker.h"

namespace tv {

namespace {

constexpr int TARGETS_HEIGHT = 150;
constexpr int TICK_WIDTH = 36;

// What one server's pool job hands back. The plan stays empty for an install, an upgrade or an
// unusable profile; when it is set it may hold only an error instead of a result.
struct ProfileRead {
    packages::ServerProfile profile;
    std::optional<packages::Plan> plan;
};

// Setting the flags outright leaves out editing and ticking, so of the cells in the target list
// only the separate tick cell can be changed by the user.
QTableWidgetItem* fixed_cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// A target without a session gives an empty text; otherwise user admin on host web1 with port 22
// reads admin@web1:22.
QString address_of(const Target& target) {
    if (!target.session) return {};
    const ConnectParams p = target.session->params();
    return QString::fromStdString(p.username) + '@' + QString::fromStdString(p.host) + ':' +
           QString::number(p.port);
}

}  // namespace

// Only builds the widgets: the target table stays at zero rows until _reload_targets fills it, and
// the report until a run is confirmed. Each widget has the tab as its parent, so Qt deletes them
// together with it.
QWidget* AppsScreen::build_fleet_tab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, theme::SPACE_12, 0, 0);
    fleet_hint_ = new QLabel(tab);
    fleet_hint_->setObjectName("Subtitle");
    fleet_hint_->setTextFormat(Qt::PlainText);
    fleet_hint_->setWordWrap(true);
    layout->addWidget(fleet_hint_);

    // The tick box has a column of its own: beside a name, the style sheet's
    // item padding would draw it over the name's first letter.
    fleet_list_ = new QTableWidget(0, 4, tab);
    fleet_list_->setHorizontalHeaderLabels({QString(), i18n::tr("apps.col_server"),
                                            i18n::tr("apps.col_manager"),
                                            i18n::tr("apps.col_address")});
    fleet_list_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    fleet_list_->horizontalHeader()->resizeSection(0, TICK_WIDTH);
    fleet_list_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    fleet_list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without row selection the tick is the only sign of a chosen server, and it is the only thing
    // _run_fleet looks at.
    fleet_list_->setSelectionMode(QAbstractItemView::NoSelection);
    fleet_list_->verticalHeader()->hide();
    fleet_list_->setMaximumHeight(TARGETS_HEIGHT);
    layout->addWidget(fleet_list_);

    auto* controls = new QHBoxLayout();
    fleet_package_ = new QLineEdit(tab);
    fleet_package_->setObjectName("SearchField");
    fleet_package_->setPlaceholderText(i18n::tr("apps.fleet_package_placeholder"));
    controls->addWidget(fleet_package_, 1);
    fleet_action_ = new QComboBox(tab);
    // The item data keeps the untranslated action name beside the translated label. _run_fleet
    // reads the data back, so the language of the page has no influence on what is run.
    for (const char* action : {packages::INSTALL, packages::UPGRADE, packages::REMOVE})
        fleet_action_->addItem(apps::action_label(QString::fromLatin1(action)),
                               QString::fromLatin1(action));
    controls->addWidget(fleet_action_);
    fleet_run_ = new QPushButton(i18n::tr("apps.fleet_run"), tab);
    fleet_run_->setObjectName("Primary");
    fleet_run_->setCursor(Qt::PointingHandCursor);
    connect(fleet_run_, &QPushButton::clicked, this, &AppsScreen::_run_fleet);
    controls->addWidget(fleet_run_);
    layout->addLayout(controls);

    // The columns are server, state, progress and message. Column 0 is written once when a run
    // begins; _set_fleet_row refers to the other three by number, so a change of order here has to
    // be made there too.
    fleet_report_ = new QTableWidget(0, 4, tab);
    fleet_report_->setHorizontalHeaderLabels(
        {i18n::tr("apps.col_server"), i18n::tr("apps.col_state"), i18n::tr("apps.col_progress"),
         i18n::tr("apps.col_message")});
    fleet_report_->horizontalHeader()->setStretchLastSection(true);
    fleet_report_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fleet_report_->setSelectionBehavior(QAbstractItemView::SelectRows);
    fleet_report_->verticalHeader()->hide();
    connect(fleet_report_, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { _show_fleet_log(row); });
    layout->addWidget(fleet_report_, 1);

    fleet_summary_ = new QLabel(tab);
    fleet_summary_->setObjectName("Caption");
    fleet_summary_->setTextFormat(Qt::PlainText);
    fleet_summary_->setWordWrap(true);
    layout->addWidget(fleet_summary_);
    return tab;
}

// Asks the provider for the open servers again and rebuilds the rows, keeping the user's ticks.
// Afterwards row r of the table and _fleet_targets[r] are the same server, and _run_fleet relies
// on that when it turns ticks into targets.
void AppsScreen::_reload_targets() {
    if (!fleet_list_) return;
    // Ticks are remembered by server id and not by row, because servers may come, go or change
    // places. With A ticked and B unticked, a new list of B and C shows B unticked and C ticked.
    QHash<QString, bool> ticks;
    for (int r = 0; r < fleet_list_->rowCount() && r < int(_fleet_targets.size()); ++r) {
        if (const QTableWidgetItem* item = fleet_list_->item(r, 0))
            ticks.insert(_fleet_targets[size_t(r)].server_id, item->checkState() == Qt::Checked);
    }
    // The old list must have been read for its ids before this line replaces it. Without a
    // provider the list is empty, which also disables the run button below.
    _fleet_targets = _fleet_provider ? _fleet_provider() : std::vector<Target>{};
    fleet_list_->setRowCount(int(_fleet_targets.size()));
    for (int r = 0; r < int(_fleet_targets.size()); ++r) {
        const Target& t = _fleet_targets[size_t(r)];
        auto* tick = new QTableWidgetItem();
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // A server that was not in the table before has no remembered tick and starts ticked.
        tick->setCheckState(ticks.value(t.server_id, true) ? Qt::Checked : Qt::Unchecked);
        tick->setToolTip(t.label);
        fleet_list_->setItem(r, 0, tick);
        fleet_list_->setItem(r, 1, fixed_cell(t.label));
        // Only a cached profile is asked for here; reading a missing one is left to the pool jobs
        // of _run_fleet. Until a usable one is there, the manager column shows the pending text.
        std::optional<packages::ServerProfile> cached;
        if (t.session) cached = packages::cached_profile(*t.session);
        fleet_list_->setItem(r, 2,
                             fixed_cell(cached && cached->usable() ? cached->label()
                                                                   : i18n::tr("apps.mgr_pending")));
        fleet_list_->setItem(r, 3, fixed_cell(address_of(t)));
    }
    // The name column stretches; sizing it to its contents would undo that.
    fleet_list_->resizeColumnToContents(2);
    fleet_list_->resizeColumnToContents(3);
    // A single server already gets the "no targets" hint, yet the run button below needs just one
    // target to be enabled.
    fleet_hint_->setText(
        i18n::tr(_fleet_targets.size() <= 1 ? "apps.fleet_no_targets" : "apps.fleet_hint"));
    fleet_run_->setEnabled(!_fleet_targets.empty() && !_fleet_active && !_fleet_preparing);
}

// Checks the input, reads every ticked server's profile on the pool, and passes on to
// _confirm_fleet once the last answer is in. Nothing is changed on a server from here: a removal
// is only planned.
void AppsScreen::_run_fleet() {
    // Two flags cover the two stages: _fleet_preparing while profiles are read, _fleet_active
    // while workers run. Either one blocks another run.
    if (_fleet_active || _fleet_preparing) return;
    const QString package = fleet_package_->text().trimmed();
    if (package.isEmpty()) {
        show_info(i18n::tr("apps.fleet_need_package"));
        return;
    }
    // The targets are copied, so a reload of the table during the reads cannot shift them.
    // Profiles, plans and errors all use the position in this list as their index.
    std::vector<Target> ticked;
    for (int r = 0; r < fleet_list_->rowCount() && r < int(_fleet_targets.size()); ++r) {
        const QTableWidgetItem* item = fleet_list_->item(r, 0);
        if (item && item->checkState() == Qt::Checked) ticked.push_back(_fleet_targets[size_t(r)]);
    }
    if (ticked.empty()) {
        show_info(i18n::tr("apps.fleet_need_targets"));
        return;
    }
    const QString action = fleet_action_->currentData().toString();

    // Every ticked server's profile is read (probed when not cached) before
    // the question, so the lines shown are the lines that run.
    struct Reads {
        // An empty profile after the reads means that this server failed, and errors holds the
        // reason at the same index.
        std::vector<std::optional<packages::ServerProfile>> profiles;
        std::vector<std::optional<packages::Plan>> plans;
        QStringList errors;
        size_t remaining = 0;
    };
    // Shared, because the pool callbacks use it after this function has returned; the last
    // callback to be destroyed frees it.
    auto reads = std::make_shared<Reads>();
    reads->profiles.resize(ticked.size());
    reads->plans.resize(ticked.size());
    // Each server gets an empty text up front, so that an error can be written by index in
    // whatever order the answers arrive.
    for (size_t i = 0; i < ticked.size(); ++i)
        reads->errors << QString();
    // The full count is set before the loop. A server without a session counts down at once, and
    // with three ticked servers it takes the count from 3 to 2 instead of ending the reads before
    // the others were queued.
    reads->remaining = ticked.size();
    _fleet_preparing = true;
    fleet_run_->setEnabled(false);
    fleet_summary_->setText(i18n::tr("apps.fleet_detecting"));
    const int generation = _generation;
    // Called once for each server, whether its read succeeded, failed or was never started. With
    // three servers the count goes 2, 1, 0, and only the call that reaches 0 opens the question,
    // provided the generation is still the one the reads began with.
    const auto one_read = [this, reads, generation, action, package, ticked] {
        if (--reads->remaining > 0 || generation != _generation) return;
        _fleet_preparing = false;
        _confirm_fleet(action, package, ticked, reads->profiles, reads->plans, reads->errors);
    };
    const bool removal = action == QLatin1String(packages::REMOVE);
    for (size_t i = 0; i < ticked.size(); ++i) {
        const auto s = ticked[i].session;
        if (!s) {
            reads->errors[qsizetype(i)] = QStringLiteral("SSH transport is closed");
            one_read();
            continue;
        }
        // A removal is judged by what each server's dry run would take.
        _pool->run(
            [s, removal, package] {
                // A closed tab's cached profile would show a line that never runs.
                if (!s->transport()) throw std::runtime_error("SSH session not active");
                ProfileRead read{packages::profile_for(*s), std::nullopt};
                // Only a removal needs a dry run. An unusable profile is still returned as a
                // successful read, just without a plan.
                if (!removal || !read.profile.usable()) return read;
                // A failed dry run is turned into a plan that carries the error. Letting the
                // exception out would take the error callback, and the profile that was already
                // read would be lost with it.
                try {
                    read.plan = packages::plan_for(
                        *s, read.profile, QString::fromLatin1(packages::REMOVE), {package});
                } catch (const std::exception& e) {
                    packages::Plan failed;
                    failed.error = QString::fromUtf8(e.what());
                    read.plan = failed;
                }
                return read;
            },
            [reads, i, one_read](ProfileRead r) {
                // Each answer writes only to the slot of its own server, so the order in which the
                // servers reply does not matter. The slot has to be filled before one_read, which
                // may hand the lists on.
                reads->profiles[i] = std::move(r.profile);
                reads->plans[i] = std::move(r.plan);
                one_read();
            },
            [reads, i, one_read](const QString& error) {
                reads->errors[qsizetype(i)] = error;
                one_read();
            });
    }
}

// Asks the one question for all servers and, if it is accepted, sets up the run's state and starts
// the workers. The three lists and the targets are parallel: index r is the same server in each
// and also becomes its row in the report.
void AppsScreen::_confirm_fleet(QString action, QString package, std::vector<Target> targets,
                                std::vector<std::optional<packages::ServerProfile>> profiles,
                                std::vector<std::optional<packages::Plan>> plans,
                                QStringList errors) {
    fleet_summary_->clear();
    // Shows the managers that the reads have put in the cache since, and enables the run button
    // again now that _fleet_preparing is off.
    _reload_targets();
    QStringList labels;
    for (const Target& t : targets)
        labels << t.label;
    ConfirmArgs args;
    args.details = labels.join('\n');
    args.commands = apps::fleet_command_preview(profiles, action, package).split('\n');
    args.confirm_label = i18n::tr("apps.fleet_run");
    if (action == QLatin1String(packages::REMOVE)) {
        args.warning = i18n::tr("apps.fleet_confirm_warning");
        // The dry runs of all servers are judged together. When they call for more care, their
        // warning is added to the general one and a text is required for the confirmation.
        if (const auto guarded = apps::fleet_removal_question(package, plans)) {
            args.warning += QStringLiteral("\n\n") + guarded->warning;
            args.require_text = guarded->require_text;
        }
    }
    const QString message = i18n::tr_plural("apps.fleet_confirm_body", qsizetype(targets.size()),
                                            {{"action", apps::action_label(action)},
                                             {"package", package},
                                             {"n", qsizetype(targets.size())}});
    if (!ask_confirm(i18n::tr("apps.fleet_confirm_title"), message, args).accepted) return;
    // Another run may have begun while the question was open.
    if (_fleet_active) return;

    // Signals of an earlier run's workers may still arrive. Each worker remembers the serial it
    // was started with, so a line from run 4 is dropped once this is 5.
    ++_fleet_serial;
    _fleet_logs.clear();
    _fleet_failed_rows.clear();
    // Fixes which server each report row belongs to for this run. _fleet_targets cannot serve for
    // that, as it is replaced on every reload.
    _fleet_rows = targets;
    // Going through zero rows deletes the old cells. _set_fleet_row reuses a cell it finds and
    // leaves its colour alone when given none, so a red cell from the last run would otherwise
    // stay red.
    fleet_report_->setRowCount(0);
    fleet_report_->setRowCount(int(targets.size()));
    for (int r = 0; r < int(targets.size()); ++r) {
        fleet_report_->setItem(r, 0, fixed_cell(targets[size_t(r)].label));
        _set_fleet_row(r, i18n::tr("apps.fleet_state_run"), QString(), nullptr, 0);
    }
    fleet_summary_->setText(i18n::tr_plural("apps.fleet_running", qsizetype(targets.size()),
                                            {{"n", qsizetype(targets.size())}}));
    // Both values are set before a worker starts: the result handlers ignore signals while the run
    // is not active, and each result takes one off the pending count.
    _fleet_active = true;
    _fleet_pending = int(targets.size());
    fleet_run_->setEnabled(false);
    for (int r = 0; r < int(targets.size()); ++r) {
        _fleet_logs.insert(targets[size_t(r)].server_id, {});
        if (profiles[size_t(r)]) _start_fleet_worker(r, *profiles[size_t(r)], action, package);
    }
    // Servers whose profile could not be read never run.
    for (int r = 0; r < int(targets.size()); ++r) {
        // The false leaves the end check to the single call after this loop.
        if (!profiles[size_t(r)]) _fleet_failed(targets[size_t(r)].server_id, r, errors[r], false);
    }
    // Needed when no profile could be read: with no worker started, no later signal would end the
    // run. If workers are still pending, the call returns without doing anything.
    _finish_fleet_if_done();
}

// Runs the action on one server in a thread of its own. Its signals lead to _fleet_progress,
// _fleet_done or _fleet_failed, each bound to the row it was started for.
void AppsScreen::_start_fleet_worker(int row, const packages::ServerProfile& profile,
                                     const QString& action, const QString& package) {
    const Target& target = _fleet_rows[size_t(row)];
    // Id and serial are copied for the lambdas, which outlive this call, while _fleet_rows is
    // replaced by the next run.
    const QString id = target.server_id;
    const int serial = _fleet_serial;
    auto* worker = new packages::PackageOperationWorker(target.session, action, {package}, profile);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &RemoteStreamWorker::lines_ready, this,
            [this, serial, id](const QStringList& lines) {
                // Unlike the other handlers this one does not ask whether the run is active, so
                // lines that arrive after its end still reach the log until a new run begins.
                if (serial != _fleet_serial) return;
                QStringList& log = _fleet_logs[id];
                for (const QString& line : lines)
                    log << apps::shown_line(line);
                // Drops the oldest lines: a log that is 30 over the limit loses its first 30, and
                // the end, where an error is likely to be, stays.
                if (log.size() > _LOG_LIMIT) log.remove(0, log.size() - _LOG_LIMIT);
            });
    connect(worker, &packages::PackageOperationWorker::progress_changed, this,
            [this, serial, row](const packages::Progress& p) {
                // The active check matters after _cancel_all, which ends the run without changing
                // the serial.
                if (serial == _fleet_serial && _fleet_active) _fleet_progress(row, p);
            });
    connect(worker, &packages::PackageOperationWorker::operation_done, this,
            [this, serial, id, row](int code) {
                if (serial == _fleet_serial && _fleet_active) _fleet_done(id, row, code);
            });
    connect(worker, &RemoteStreamWorker::failed, this,
            [this, serial, id, row](const QString& error) {
                if (serial == _fleet_serial && _fleet_active) _fleet_failed(id, row, error, true);
            });
    // Registered before the start, so that _cancel_all can stop the worker from its first moment
    // on.
    _fleet_workers.insert(id, worker);
    worker->start();
}

void AppsScreen::_fleet_progress(int row, const packages::Progress& progress) {
    // _set_fleet_row always writes the message column, so the text that is there now is read and
    // passed back to keep it.
    const QTableWidgetItem* result = fleet_report_->item(row, 3);
    _set_fleet_row(row, apps::phase_text(progress.phase), result ? result->text() : QString(),
                   nullptr, progress.percent);
}

// Takes the exit code of a worker that ran to its end. A failure is explained from the log kept
// for this server, and since no percent is passed, the progress column stays at the last value
// reached.
void AppsScreen::_fleet_done(const QString& server_id, int row, int code) {
    _fleet_workers.remove(server_id);
    if (code == 0) {
        _set_fleet_row(row, i18n::tr("apps.fleet_state_ok"), i18n::tr("apps.fleet_ok"),
                       theme::SUCCESS, 100);
    } else {
        const packages::Failure failure =
            packages::explain(_fleet_logs.value(server_id).join('\n'));
        _set_fleet_row(row, i18n::tr("apps.fleet_state_fail"), apps::error_title(failure.code),
                       theme::DANGER);
        _fleet_failed_rows << row;
    }
    --_fleet_pending;
    _finish_fleet_if_done();
}

// Handles a server that has no exit code: either its profile could not be read or its worker
// reported an error. In the first case there is no worker, and removing its id changes nothing.
void AppsScreen::_fleet_failed(const QString& server_id, int row, const QString& error,
                               bool check_end) {
    _fleet_workers.remove(server_id);
    QString result = error;
    // Two errors are known codes and get a translated text; every other error is shown as it came.
    if (error == QLatin1String(packages::ERR_NO_MANAGER))
        result = i18n::tr("apps.mgr_unknown");
    else if (error == QLatin1String(packages::ERR_NO_ROOT))
        result = i18n::tr("apps.needs_root");
    _set_fleet_row(row, i18n::tr("apps.fleet_state_fail"), result, theme::DANGER);
    _fleet_failed_rows << row;
    --_fleet_pending;
    if (check_end) _finish_fleet_if_done();
}

// Writes the changeable cells of one report row. A null colour keeps the cell's present colour and
// a missing percent keeps the progress text, but state and message are always replaced.
void AppsScreen::_set_fleet_row(int row, const QString& state, const QString& result,
                                const char* colour, std::optional<int> percent) {
    const auto at = [this, row](int column) {
        QTableWidgetItem* item = fleet_report_->item(row, column);
        // A new report row has no cells beyond the server name, so they are made on first use. The
        // table owns them from then on.
        if (!item) {
            item = fixed_cell(QString());
            fleet_report_->setItem(row, column, item);
        }
        return item;
    };
    at(1)->setText(state);
    at(3)->setText(result);
    if (colour) {
        at(1)->setForeground(QColor(colour));
        at(3)->setForeground(QColor(colour));
    }
    if (percent) at(2)->setText(QString::number(*percent) + '%');
}

// Called after each result and does its work only when the last one is in. Clearing _fleet_active
// first makes sure that a further call returns at the top, so a run is summed up once.
void AppsScreen::_finish_fleet_if_done() {
    if (!_fleet_active || _fleet_pending > 0) return;
    _fleet_active = false;
    fleet_run_->setEnabled(!_fleet_targets.empty());
    // Successes are not counted but derived: five rows with two failures give three that went
    // well.
    const qsizetype total = qsizetype(_fleet_rows.size());
    const qsizetype failed = _fleet_failed_rows.size();
    fleet_summary_->setText(
        i18n::tr("apps.fleet_summary",
                 {{"ok", total - failed}, {"total", total}, {"failed", failed}}) +
        QStringLiteral("  ") + i18n::tr("apps.fleet_log_hint"));
    // This tab's own server may have been among them.
    QTimer::singleShot(0, this, [this] { _read_after_change(); });
}

// Shows one server's log in the log view that the page's own operations also use. The row is
// looked up in _fleet_rows, the servers of the last run, and not in the target list, which may
// have changed since.
void AppsScreen::_show_fleet_log(int row) {
    if (row < 0 || row >= int(_fleet_rows.size())) return;
    const Target& target = _fleet_rows[size_t(row)];
    // This is a copy of the log as it stands; lines that arrive later show up only when the row is
    // opened again.
    const QStringList lines = _fleet_logs.value(target.server_id);
    log_view_->setPlainText(lines.isEmpty() ? i18n::tr("apps.fleet_log_empty") : lines.join('\n'));
    details_->setChecked(true);
    // Called directly too, so that the log is visible even if the box was already checked and
    // setChecked changed nothing.
    _toggle_details(true);
    op_text_->setText(i18n::tr("apps.fleet_log_of", {{"name", target.label}}));
}

}  // namespace tv
