// The page's own operations: what asks first, the removal preview, the
// operation panel with progress, log and explained failures, stopping, and
// the sudo password.

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>
#include <memory>

#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "ui/sections/apps/apps_screen.h"
#include "ui/sections/apps/apps_texts.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

// Actions on the whole system may come without names, and the dash fills their place in the
// sentence.
QString names_text(const QStringList& names) {
    return names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral(", "));
}

bool is(const QString& action, const char* name) {
    return action == QLatin1String(name);
}

}  // namespace

// Decides what has to be asked first. Removal and repair read the server's state before their
// question, upgrades of everything ask at once, and the remaining actions go straight to _launch.
void AppsScreen::_start(const QString& action, const QStringList& names) {
    // These three work on the whole system and are the only ones that may come without names; for
    // others an empty list means there is nothing to do.
    const bool bare = is(action, packages::REFRESH) || is(action, packages::UPGRADE_ALL) ||
                      is(action, packages::REPAIR);
    if (names.isEmpty() && !bare) return;
    // The buttons are synced on refusal, so that they match the state that prevented the start.
    if (!session() || _worker || !_ready()) {
        _sync_all_actions();
        return;
    }
    if (is(action, packages::REMOVE)) {
        _prepare_remove(names, {});
        return;
    }
    if (is(action, packages::REPAIR)) {
        if (packages::supports_repair(_profile)) _confirm_repair();
        return;
    }
    // With pacman, upgrading single packages against a newer database can break dependencies. A
    // named upgrade is therefore launched as UPGRADE_ALL, after a question with its own text, and
    // the names are passed along.
    const bool pacman_upgrade =
        is(action, packages::UPGRADE) && _profile.manager == QLatin1String("pacman");
    if (is(action, packages::UPGRADE_ALL) || pacman_upgrade) {
        if (!_confirm_upgrade(action, names)) return;
        if (pacman_upgrade) {
            const QString all = QString::fromLatin1(packages::UPGRADE_ALL);
            _launch(all, names, {}, all);
            return;
        }
    }
    _launch(action, names, {}, action);
}

// Returns whether the user accepted. Upgrading everything states how many packages the inventory
// lists as upgradable, while the pacman case names the packages that were picked.
bool AppsScreen::_confirm_upgrade(const QString& action, const QStringList& names) {
    ConfirmArgs args;
    args.commands = {packages::describe_command(_profile, action, names)};
    args.confirm_label = i18n::tr("apps.upgrade_all");
    QString title, message;
    if (is(action, packages::UPGRADE_ALL)) {
        title = i18n::tr("apps.confirm_upgrade_all_title");
        const qsizetype n = _inventory.upgradable.size();
        message = i18n::tr_plural("apps.confirm_upgrade_all_body", n, {{"n", n}});
        args.warning = i18n::tr("apps.confirm_upgrade_all_warning");
    } else {
        title = i18n::tr("apps.confirm_pacman_upgrade_title");
        message = i18n::tr("apps.confirm_pacman_upgrade_body", {{"names", names.join(", ")}});
        args.warning = i18n::tr("apps.confirm_pacman_upgrade_warning");
    }
    return ask_confirm(title, message, args).accepted;
}

// Returns before anything is asked: the question opens in the callback of _read_states, and
// _planning is on until then.
void AppsScreen::_confirm_repair() {
    // The question names what is half-installed now: the states are read first.
    _planning = true;
    _sync_all_actions();
    _read_states({}, [this] {
        _planning = false;
        _sync_all_actions();
        // The read took time, and the session may have gone or another operation may have begun
        // meanwhile. The same check follows the question for the same reason.
        if (!session() || _worker || !_ready()) return;
        // Finishing dpkg's run leaves a half-installed package as it is:
        // those are installed again.
        const QString action = QString::fromLatin1(packages::REPAIR);
        const QStringList again = _inventory.to_reinstall();
        const apps::RepairQuestion q = apps::repair_question(again);
        ConfirmArgs args;
        // Built from the same profile, action and list that _launch gets below, so the command
        // shown matches the one that is started.
        args.commands = {packages::describe_command(_profile, action, again)};
        args.details = q.details;
        args.confirm_label = i18n::tr("apps.repair");
        if (!ask_confirm(i18n::tr("apps.confirm_repair_title"), q.message, args).accepted) return;
        if (!session() || _worker || !_ready()) return;
        _launch(action, again, {}, action);
    });
}

// First step of a removal: states are read, _preview_remove does the dry run, _on_remove_plan
// asks, and _launch starts it. It is entered a second time when the accepted options differ from
// those previewed. _planning stays on until the plan has arrived or the session is found gone.
void AppsScreen::_prepare_remove(const QStringList& names, const packages::Options& options) {
    op_text_->setText(i18n::tr("apps.planning", {{"names", names.join(", ")}}));
    _planning = true;
    _sync_all_actions();
    // What is half-installed is read now: the question names it, the command installs it again.
    _read_states({}, [this, names, options] { _preview_remove(names, options); });
}

void AppsScreen::_preview_remove(const QStringList& names, const packages::Options& options) {
    // The session may have ended while the states were read; planning is then called off and the
    // panel goes back to idle.
    const auto s = session();
    if (!s) {
        _planning = false;
        op_text_->setText(i18n::tr("apps.idle"));
        _sync_all_actions();
        return;
    }
    const int generation = _generation;
    // The job gets its own copy, as _profile belongs to the page and may change while the job runs
    // on the pool.
    const packages::ServerProfile profile = _profile;
    _pool->run(
        [s, profile, names, options] {
            return packages::plan_for(*s, profile, QString::fromLatin1(packages::REMOVE), names,
                                      options);
        },
        [this, generation, names, options](packages::Plan plan) {
            // A plan from before the generation changed is dropped, so no question opens about a
            // state that is no longer shown.
            if (generation == _generation) _on_remove_plan(names, plan, options);
        },
        [this, generation, names, options](const QString& error) {
            if (generation != _generation) return;
            // A failed dry run goes on as a plan with only an error, so both outcomes reach the
            // user through the same question.
            packages::Plan plan;
            plan.error = error;
            _on_remove_plan(names, plan, options);
        });
}

// Picks those of the given names that the inventory wants installed again, in the order they were
// given: from a, b, c with c and a to reinstall it returns a, c. Under managers other than apt the
// list is empty.
QStringList AppsScreen::_half_installed(const QStringList& names) const {
    if (_profile.manager != QLatin1String("apt")) return {};
    QStringList out;
    const QStringList again = _inventory.to_reinstall();
    for (const QString& n : names) {
        if (again.contains(n)) out << n;
    }
    return out;
}

// Opens the removal question and keeps it in step with its two boxes. The rule it keeps is that a
// removal starts only with options whose dry run the question has shown.
void AppsScreen::_on_remove_plan(QStringList names, packages::Plan plan,
                                 packages::Options previewed) {
    _planning = false;
    op_text_->setText(i18n::tr("apps.idle"));
    _sync_all_actions();
    const QStringList reinstalled = _half_installed(names);
    // Set here from the inventory and not by a box. options_of below adds the same list to each
    // choice, so it reaches the preview, the repeated dry runs and the launch alike.
    previewed.reinstall_first = reinstalled;
    const apps::RemovalQuestion q = apps::removal_question(plan, names, reinstalled);
    const QString remove = QString::fromLatin1(packages::REMOVE);
    const packages::ServerProfile profile = _profile;
    // Turns the boxes into options; a box missing from the states counts as off.
    const auto options_of = [reinstall = previewed.reinstall_first](const OptionStates& o) {
        return packages::Options{o.value("purge", false), o.value("autoremove", false), reinstall};
    };
    ConfirmArgs args;
    args.details = q.details;
    args.commands = {packages::describe_command(profile, remove, names, previewed)};
    args.warning = q.warning;
    args.require_text = q.require_text;
    args.confirm_label = i18n::tr("apps.remove");
    // The boxes open as they were previewed, so a question asked again keeps the user's earlier
    // choice.
    args.options = {{"purge", i18n::tr("apps.option_purge"), previewed.purge},
                    {"autoremove", i18n::tr("apps.option_autoremove"), previewed.autoremove}};
    args.command_builder = [profile, remove, names, options_of](const OptionStates& o) {
        return QStringList{packages::describe_command(profile, remove, names, options_of(o))};
    };
    // Other options remove other packages: the dry run follows the boxes
    // while the question is open, and what it shows is what runs.
    auto shown = std::make_shared<packages::Options>(previewed);
    const auto s = session();
    // Remembered for the repeated dry runs: once the page has moved on, they are answered with an
    // error instead of being sent to the server.
    const int generation = _generation;
    args.recheck = [this, s, profile, names, reinstalled, options_of, shown, generation](
                       const OptionStates& states, RecheckReply reply) {
        const packages::Options asked_for = options_of(states);
        // Turns a fresh plan into the question's new details, warning and required text.
        // Successful, failed and cancelled dry runs all pass through here, so each request gets a
        // reply.
        const auto answer = [reply, shown, asked_for, names, reinstalled](packages::Plan fresh) {
            const apps::RemovalQuestion again = apps::removal_question(fresh, names, reinstalled);
            // The shown options move on only when the reply is taken. If it is turned down they
            // stay as they were, and the comparison after the question notices the difference.
            if (reply({again.details, again.warning, again.require_text})) *shown = asked_for;
        };
        if (!s || generation != _generation) {
            // An answer is given even without a session, so that the question is not left waiting
            // for it.
            packages::Plan none;
            none.error = i18n::tr("apps.op_cancelled");
            answer(none);
            return;
        }
        _pool->run(
            [s, profile, names, asked_for] {
                return packages::plan_for(*s, profile, QString::fromLatin1(packages::REMOVE), names,
                                          asked_for);
            },
            [answer](packages::Plan fresh) { answer(std::move(fresh)); },
            [answer](const QString& error) {
                packages::Plan failed;
                failed.error = error;
                answer(failed);
            });
    };
    const ConfirmResult answer =
        ask_confirm(i18n::tr("apps.confirm_remove_title"),
                    i18n::tr("apps.confirm_remove_body", {{"names", names.join(", ")}}), args);
    if (!answer.accepted) return;
    const packages::Options chosen = options_of(answer.options);
    // Options whose dry run was never shown are previewed and asked again.
    if (chosen.purge != shown->purge || chosen.autoremove != shown->autoremove) {
        // Example: the preview had purge off, the user ticks it and accepts before the new dry run
        // is in. The shown options still say off, so the removal is planned again with purge on
        // and nothing is launched yet.
        if (session() && !_worker && _ready()) _prepare_remove(names, chosen);
        return;
    }
    if (!session() || _worker || !_ready()) {
        _sync_all_actions();
        return;
    }
    _launch(remove, names, chosen, remove);
}

// Resets the operation panel, creates the worker, wires its signals and starts it. One operation
// runs at a time: a set _worker makes the call return without effect.
void AppsScreen::_launch(const QString& action, const QStringList& names,
                         const packages::Options& options, const QString& shown_action) {
    const auto s = session();
    if (!s || _worker) return;
    // The log must hold this operation only, since _show_failure explains a failure from all that
    // is in it.
    _log.clear();
    log_view_->clear();
    failure_->hide();
    bar_->setValue(0);
    bar_->show();
    cancel_->show();
    op_text_->setText(i18n::tr("apps.op_started", {{"action", apps::action_noun(shown_action)},
                                                   {"names", names_text(names)}}));
    auto* worker = new packages::PackageOperationWorker(s, action, names, _profile, options);
    _worker = worker;
    // A second pointer to the same worker. _worker is cleared as soon as the operation is done or
    // cancelled, while this one stays, so that output arriving late is still shown.
    _log_source = worker;
    // Before the delete: a stopped run's states are read once it has ended.
    connect(worker, &QThread::finished, this, [this, worker] {
        // True only for a run that _cancel gave up on; after a normal end _on_done has the states
        // read.
        if (_stopping.data() != worker) return;
        _stopping = nullptr;
        _read_after_change();
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &RemoteStreamWorker::lines_ready, this, [this, worker](const QStringList& l) {
        if (worker == _log_source) _on_log_lines(l);
    });
    connect(worker, &packages::PackageOperationWorker::progress_changed, this,
            [this, worker](const packages::Progress& p) {
                // After _cancel has cleared _worker, signals still on their way from that run no
                // longer match and change nothing on the panel.
                if (worker == _worker) _on_progress(p);
            });
    connect(worker, &packages::PackageOperationWorker::operation_done, this,
            [this, worker, shown_action, names](int code) {
                if (worker == _worker) _on_done(shown_action, names, code);
            });
    connect(worker, &RemoteStreamWorker::failed, this, [this, worker](const QString& error) {
        if (worker == _worker) _on_worker_failed(error);
    });
    // Started only after all connections are made, so that no early signal is missed.
    worker->start();
    _sync_all_actions();
}

// At 40 percent with the detail curl, the text is the phase followed by "— 40% · curl"; without a
// detail it ends after the percent sign.
void AppsScreen::_on_progress(const packages::Progress& progress) {
    bar_->setValue(progress.percent);
    QString text = apps::phase_text(progress.phase) + QStringLiteral(" — ") +
                   QString::number(progress.percent) + '%';
    if (!progress.detail.isEmpty()) text += QStringLiteral(" · ") + progress.detail;
    op_text_->setText(text);
}

void AppsScreen::_on_log_lines(const QStringList& lines) {
    // Only the last _LOG_LIMIT lines can stay, and each is cut before it is kept.
    const qsizetype first = std::max<qsizetype>(0, lines.size() - _LOG_LIMIT);
    // Holds this batch as it was shortened for display. The same lines go to the log and to the
    // view, which gets them in one piece.
    QStringList shown;
    shown.reserve(lines.size() - first);
    for (qsizetype i = first; i < lines.size(); ++i) {
        shown << apps::shown_line(lines[i]);
        _log.push_back(shown.back());
    }
    // The batch alone fits the limit, but together with older lines the log may exceed it, and the
    // oldest go first.
    while (_log.size() > size_t(_LOG_LIMIT))
        _log.pop_front();
    _append_view(shown);
}

void AppsScreen::_append_view(const QStringList& lines) {
    if (lines.isEmpty()) return;
    QScrollBar* bar = log_view_->verticalScrollBar();
    // Read before the text is added, because adding it raises the maximum. Up to 4 steps from the
    // end counts as the end: with a maximum of 100, a view at 96 follows the output and one at 95
    // stays where the user scrolled it.
    const bool at_end = bar->value() >= bar->maximum() - 4;
    // One append per batch.
    log_view_->appendPlainText(lines.join('\n'));
    if (at_end) bar->setValue(bar->maximum());
}

// Takes the exit code of an operation that ran to its end. The states are read again after a
// failure too, because a run that failed may still have changed some packages.
void AppsScreen::_on_done(const QString& shown_action, const QStringList& names, int code) {
    // Cleared first, so that the syncing of the buttons below no longer sees an operation in
    // progress.
    _worker = nullptr;
    cancel_->hide();
    if (code == 0) {
        const QString noun = apps::action_noun(shown_action);
        bar_->setValue(100);
        _checking_repair = is(shown_action, packages::REPAIR);
        op_text_->setText(i18n::tr("apps.op_done", {{"action", noun}}));
        show_toast(window(), i18n::tr("apps.op_done_toast", {{"action", noun}}), "success");
    } else {
        _show_failure(code);
    }
    // Only an install passes its names on to the read; other actions pass an empty list.
    if (session() && _profile.usable())
        _read_after_change(is(shown_action, packages::INSTALL) ? names : QStringList{});
    else
        _sync_all_actions();
}

// Explains a failure from the log that was kept, and decides from it whether the sudo button is
// offered.
void AppsScreen::_show_failure(int code) {
    QStringList lines;
    lines.reserve(qsizetype(_log.size()));
    for (const QString& line : _log)
        lines << line;
    const packages::Failure failure = packages::explain(lines.join('\n'));
    failure_->setText(apps::failure_text(failure, code));
    failure_->show();
    bar_->hide();
    op_text_->setText(i18n::tr("apps.op_failed"));
    // Invites the user to open the full log; _toggle_details puts the usual wording back when it
    // is next called.
    details_->setText(i18n::tr("apps.details_show_full"));
    if (apps::sudo_refused(failure)) {
        // No password helps a login that may not use sudo: nothing is offered.
        _sudo_refused = true;
        _offer_sudo = false;
    } else if (failure.code == QLatin1String(packages::FAIL_PERMISSION)) {
        // The hint points at the sudo button: offer it even when a login
        // password is held and sudo wants another.
        _offer_sudo = true;
    }
    _sync_all_actions();
    show_toast(window(), i18n::tr("apps.op_failed"), "error");
}

// For a worker that ended with an error and no exit code. Two known codes get their own text,
// others are shown inside a general sentence, and the package states are not read again.
void AppsScreen::_on_worker_failed(const QString& error) {
    _worker = nullptr;
    cancel_->hide();
    bar_->hide();
    if (is(error, packages::ERR_NO_MANAGER))
        op_text_->setText(i18n::tr("apps.mgr_unknown"));
    else if (is(error, packages::ERR_NO_ROOT))
        op_text_->setText(i18n::tr("apps.needs_root"));
    else
        op_text_->setText(i18n::tr("apps.op_error", {{"error", error}}));
    _sync_all_actions();
}

// Also called by _show_fleet_log, which uses the same view and button for a server's log.
void AppsScreen::_toggle_details(bool shown) {
    log_view_->setVisible(shown);
    details_->setText(i18n::tr(shown ? "apps.details_hide" : "apps.details_show"));
}

// Stops the running operation after a question. The states are not read here but by the finished
// handler set in _launch, which recognises the worker by _stopping.
void AppsScreen::_cancel() {
    if (!_worker) return;
    ConfirmArgs args;
    args.warning = i18n::tr("apps.cancel_warning");
    args.confirm_label = i18n::tr("apps.cancel_confirm");
    if (!ask_confirm(i18n::tr("apps.cancel_title"), i18n::tr("apps.cancel_body"), args).accepted)
        return;
    // The operation may have ended while the question was open.
    if (!_worker) return;
    // Kept in a local, as _worker is cleared below while the pointer is still needed for
    // _stopping.
    packages::PackageOperationWorker* worker = _worker;
    worker->stop();
    // The wait has a limit, so a stop that takes long holds the page up no longer than WAIT_MS.
    worker->wait(WAIT_MS);  // a longer one deletes itself once its thread ends
    // From here on the worker's result signals are ignored. Its finished signal comes from another
    // thread and is queued, so it is handled after this method has returned and _stopping is set.
    _worker = nullptr;
    // The stop may still be ending dpkg on the server, and states read now
    // would be those from before it died: they are read once the worker's
    // thread has ended, and nothing new starts until then.
    _stopping = worker;
    // Set together with _stopping, to mark that the package states shown are out of date until the
    // new read.
    _awaiting_states = true;
    cancel_->hide();
    bar_->hide();
    op_text_->setText(i18n::tr("apps.op_cancelled"));
    _sync_all_actions();
}

// Ends the page's own operation and all fleet workers without asking and without reading states
// afterwards. The waits follow one another, so each worker may add up to WAIT_MS.
void AppsScreen::_cancel_all() {
    if (packages::PackageOperationWorker* worker = _worker) {
        worker->stop();
        worker->wait(WAIT_MS);
    }
    _worker = nullptr;
    // With this cleared, the finished signal of a run cancelled earlier no longer triggers a read.
    _stopping = nullptr;
    _awaiting_states = false;
    // The const view keeps the loop from detaching the shared Qt container and copying it.
    for (const auto& worker : std::as_const(_fleet_workers)) {
        if (!worker) continue;
        worker->stop();
        worker->wait(WAIT_MS);
    }
    _fleet_workers.clear();
    // Fleet signals that are still queued find the run inactive and are dropped, except for log
    // lines, which are only stored.
    _fleet_active = false;
    _fleet_pending = 0;
}

void AppsScreen::_ask_sudo_password() {
    const auto s = session();
    if (!s) return;
    const std::optional<QString> password = ask_password();
    // A dismissed dialog and an empty entry are treated alike: whatever password the session had
    // stays in place.
    if (!password || password->isEmpty()) return;
    // The password is handed to the session and not kept by the page, which only withdraws the
    // offer and hides the button.
    s->set_sudo_password(password->toStdString());
    _offer_sudo = false;
    sudo_->hide();
    _sync_all_actions();
    show_toast(window(), i18n::tr("apps.sudo_saved"), "info");
}

}  // namespace tv
