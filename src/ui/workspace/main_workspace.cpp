/*
 * Ties the server list, the open sessions and the pages of the window together. Requests from the
 * rail, the top bar, the grid and the palette end in shared methods such as connect_to and
 * _request_close. connect_to hands the work to flow_, whose signals come back as a new tab, a host
 * key question or an error box. tabs_by_id_ and tab_order_ must change together, since the first
 * finds a tab and the second gives the order and the set of open servers. Health samples go
 * through health_ to both lists, and close_all ends the sessions once.
 */
#include "ui/workspace/main_workspace.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QResizeEvent>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "core/health/metrics_store.h"
#include "core/i18n.h"
#include "core/snippets.h"
#include "core/sql/sql_profiles.h"
#include "core/ssh/host_keys.h"
#include "core/ssh/ssh_session.h"
#include "core/utf8.h"
#include "theme/theme.h"
#include "ui/palette/snippets_dialog.h"
#include "ui/recordings/recordings_screen.h"
#include "ui/widgets/section_bar.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/top_bar.h"
#include "ui/workspace/alert_manager.h"
#include "ui/workspace/alerts_dialog.h"
#include "ui/workspace/connections_screen.h"
#include "ui/workspace/host_key_dialog.h"
#include "ui/workspace/idle_trim.h"
#include "ui/workspace/new_connection_dialog.h"
#include "ui/workspace/server_rail.h"
#include "ui/workspace/settings_screen.h"

namespace tv {

namespace {

// No is the default, and an answer other than Yes counts as no. Plain text matters because callers
// put server names into the question.
bool ask_yes_no(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Question, i18n::tr("common.app_name"), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

}  // namespace

// The order matters: build_widgets connects to alert_manager_ and first fills the lists without
// health, flow_ needs progress_, and _load_stored_health runs before the _refresh_servers that
// shows its headlines.
MainWorkspace::MainWorkspace(const Vault& vault, QWidget* parent)
    : QWidget(parent), vault_(vault), store_(vault) {
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName("MainWorkspace");

    alert_manager_ = new AlertManager(this, this);
    connect(alert_manager_, &AlertManager::open_server_requested, this,
            &MainWorkspace::_focus_server);

    stale_timer_.setSingleShot(true);
    connect(&stale_timer_, &QTimer::timeout, this, &MainWorkspace::push_health);
    build_widgets();

    flow_ = new ConnectFlow(store_, this);
    flow_->set_secret_asker(
        [this](ConnectFlow::Secret kind, const Connection& c) { return ask_for(kind, c); });
    connect(flow_, &ConnectFlow::busy_changed, progress_, &QWidget::setVisible);
    // While the tabs close at the end, a connect that finishes opens nothing.
    connect(flow_, &ConnectFlow::connected, this,
            [this](const QString& id, std::shared_ptr<SSHSession> session) {
                if (!closing_) {
                    _on_connected(id, std::move(session));
                } else if (session) {
                    session->close();
                }
            });
    connect(flow_, &ConnectFlow::failed, this, [this](const QString& id, const QString& message) {
        if (!closing_) _on_connect_failed(id, message);
    });
    connect(
        flow_, &ConnectFlow::host_key_question, this,
        [this](const QString& id, const ConnectParams& params, const host_keys::HostKeyInfo& got,
               const std::optional<host_keys::HostKeyInfo>& expected) {
            // A dialog must not open while the tabs are being closed, so the question is dropped.
            if (closing_) return;
            // A key in expected means that the stored one does not match; without it the server's
            // key is new.
            if (expected) {
                _on_host_key_changed(id, params, got, *expected);
            } else {
                _on_host_key_unknown(id, params, got);
            }
        });
    install_shortcuts();
    _load_stored_health();
    _refresh_servers();
    heap_trim_ = new IdleHeapTrim(this);
    heap_trim_->schedule();
}

MainWorkspace::~MainWorkspace() {
    // Members such as store_ are destroyed before Qt deletes the child widgets in the base
    // destructor, so sessions and connects have to end here. If close_all has already run, this
    // call does nothing.
    close_all();
}

// Builds the rail on the left and, on the right, the top bar, the progress line and the stack of
// pages. Signals are connected before the pages enter the stack, and the first addWidget already
// makes a page current and runs _sync_top_bar. So the top bar and tabs_ must exist by then.
void MainWorkspace::build_widgets() {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    rail_holder_ = new QWidget(this);
    auto* holder_box = new QVBoxLayout(rail_holder_);
    holder_box->setContentsMargins(theme::SPACE_8, theme::SPACE_8, theme::SPACE_8, theme::SPACE_8);
    rail_ = new ServerRail(rail_holder_);
    holder_box->addWidget(rail_);
    row->addWidget(rail_holder_);

    auto* right = new QWidget(this);
    auto* column = new QVBoxLayout(right);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    top_bar_ = new TopBar(right);
    progress_ = new QProgressBar(right);
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(3);
    progress_->hide();
    stack_ = new QStackedWidget(right);
    column->addWidget(top_bar_);
    column->addWidget(progress_);
    column->addWidget(stack_, 1);
    row->addWidget(right, 1);

    connections_screen_ = new ConnectionsScreen(store_, stack_);
    settings_screen_ = new SettingsScreen(stack_);
    tabs_ = new QTabWidget(stack_);
    tabs_->setObjectName("ConnectionTabs");
    tabs_->setDocumentMode(true);
    tabs_->setTabsClosable(false);
    // The user sees no tab bar; connect_to and _focus_server bring the tab of a server to the
    // front.
    tabs_->tabBar()->hide();
    recordings_screen_ = new RecordingsScreen(stack_);  // lists (and creates) the folder

    // The rail and the grid only ask; the workspace acts.
    connect(rail_, &ServerRail::connect_requested, this,
            [this](const Connection& c) { connect_to(c); });
    connect(rail_, &ServerRail::disconnect_requested, this,
            [this](const Connection& c) { _request_close(c.id); });
    connect(rail_, &ServerRail::edit_requested, this,
            [this](const Connection& c) { edit_connection(c); });
    connect(rail_, &ServerRail::delete_requested, this,
            [this](const Connection& c) { delete_connection(c); });
    connect(rail_, &ServerRail::new_requested, this, &MainWorkspace::new_connection);
    connect(rail_, &ServerRail::overview_requested, this, &MainWorkspace::_show_overview);
    connect(rail_, &ServerRail::settings_requested, this, &MainWorkspace::_show_settings);

    connect(top_bar_, &TopBar::new_connection_requested, this, &MainWorkspace::new_connection);
    connect(top_bar_, &TopBar::overview_requested, this, &MainWorkspace::_show_overview);
    connect(top_bar_, &TopBar::settings_requested, this, &MainWorkspace::_show_settings);
    connect(top_bar_, &TopBar::disconnect_requested, this, [this] {
        if (SessionTab* tab = current_tab()) _request_close(tab->connection_id());
    });
    connect(top_bar_, &TopBar::palette_requested, this, [this] { open_palette(); });
    connect(top_bar_, &TopBar::sidebar_toggle_requested, this, &MainWorkspace::_toggle_rail);
    top_bar_->set_palette_shortcut(palette_shortcut_text());

    connect(connections_screen_, &ConnectionsScreen::connect_requested, this,
            [this](const Connection& c) { connect_to(c); });
    connect(connections_screen_, &ConnectionsScreen::new_requested, this,
            &MainWorkspace::new_connection);
    connect(connections_screen_, &ConnectionsScreen::edit_requested, this,
            [this](const Connection& c) { edit_connection(c); });
    connect(connections_screen_, &ConnectionsScreen::delete_requested, this,
            [this](const Connection& c) { delete_connection(c); });

    connect(settings_screen_, &SettingsScreen::monitor_interval_changed, this,
            &MainWorkspace::_on_interval_changed);
    connect(settings_screen_, &SettingsScreen::recordings_requested, this,
            &MainWorkspace::_show_recordings);
    connect(settings_screen_, &SettingsScreen::ai_settings_changed, this,
            &MainWorkspace::_on_ai_settings_changed);
    connect(settings_screen_, &SettingsScreen::notifications_changed, alert_manager_,
            &AlertManager::refresh_settings);
    connect(settings_screen_, &SettingsScreen::webhook_test_requested, this,
            [this](const QString& address) {
                // The webhook's answer comes through a callback, by which time the page may be
                // gone; the QPointer is null then.
                QPointer<SettingsScreen> page(settings_screen_);
                alert_manager_->send_test_webhook(address, [page](const QString& error) {
                    if (page) page->on_webhook_tested(error);
                });
            });

    connect(tabs_, &QTabWidget::currentChanged, this, [this] { _on_tab_changed(); });
    // Coming back to the tabs page changes no current tab: the rail follows anyway.
    connect(stack_, &QStackedWidget::currentChanged, this, [this](int page) {
        if (page == _PAGE_TABS) {
            _on_tab_changed();
        } else {
            _sync_top_bar();
        }
    });

    // The order of these calls gives the page indexes, so it must match the _PAGE_ constants used
    // with setCurrentIndex.
    stack_->addWidget(connections_screen_);
    stack_->addWidget(settings_screen_);
    stack_->addWidget(tabs_);
    stack_->addWidget(recordings_screen_);
    _show_overview();
}

void MainWorkspace::install_shortcuts() {
    // Both open the palette: a live terminal keeps Ctrl+K for the shell, and
    // Ctrl+Shift+K is the way to the palette from there.
    for (const QKeySequence& key :
         {QKeySequence(Qt::CTRL | Qt::Key_K), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_K)}) {
        auto* shortcut = new QShortcut(key, this);
        // The application-wide context lets the keys work when focus is in another window of the
        // program too.
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] { open_palette(); });
    }
}

void MainWorkspace::open_palette(const QString& prefill) {
    // Built on first use, when window() is looked up; later calls reuse the same palette and just
    // open it with the given prefill.
    if (!palette_) palette_ = new CommandPalette([this] { return _palette_items(); }, window());
    palette_->open_palette(prefill);
}

// ---- palette entries ----

std::vector<PaletteItem> MainWorkspace::_palette_items() {
    std::vector<PaletteItem> items = _server_items();
    // more is a copy by value: elements of an initializer list are const, so moving the items out
    // needs a vector of its own.
    for (std::vector<PaletteItem> more : {_section_items(), _snippet_items(), _action_items()}) {
        items.insert(items.end(), std::make_move_iterator(more.begin()),
                     std::make_move_iterator(more.end()));
    }
    return items;
}

// An entry stores the server's id, not its record, and _palette_open_server reads the record again
// when the entry is invoked. self becomes null if the workspace is destroyed, so a late call does
// nothing.
std::vector<PaletteItem> MainWorkspace::_server_items() {
    std::vector<PaletteItem> out;
    const QPointer<MainWorkspace> self(this);
    for (const auto& c : store_.all()) {
        PaletteItem item;
        item.id = "server:" + c->id;
        item.kind = "server";
        item.title = display_name(*c);
        item.subtitle = address_text(*c);
        if (!c->group.trimmed().isEmpty()) item.subtitle += QStringLiteral("  ·  ") + c->group;
        item.keywords =
            QStringList{c->host, c->username, c->group, i18n::tr("palette.kw_connect")}.join(' ');
        item.icon = "server";
        if (tab_for(c->id)) item.badge = i18n::tr("palette.badge_open");
        item.alt_hint = i18n::tr("palette.hint_open_terminal");
        item.invoke = [self, id = c->id](bool alt) {
            if (self) self->_palette_open_server(id, alt);
        };
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<PaletteItem> MainWorkspace::_section_items() {
    std::vector<PaletteItem> out;
    const SessionTab* tab = current_tab();
    // Sections belong to a session, so without a tab the palette offers none.
    if (!tab) return out;
    const QPointer<MainWorkspace> self(this);
    const QString subtitle =
        i18n::tr("palette.section_of", {{"server", display_name(tab->connection())}});
    for (const SectionItem& section : SECTION_ITEMS) {
        PaletteItem item;
        item.id = QStringLiteral("section:") + section.id;
        item.kind = "section";
        item.title = i18n::tr(section.label_key);
        item.subtitle = subtitle;
        item.keywords = section.id;
        item.icon = section.icon;
        // The tab's id is kept rather than its pointer, since the tab may close before the entry
        // is invoked; tab_for then returns null.
        item.invoke = [self, tab_id = tab->connection_id(), sid = QString(section.id)](bool) {
            if (!self) return;
            if (SessionTab* t = self->tab_for(tab_id)) t->navigate(sid);
        };
        out.push_back(std::move(item));
    }
    return out;
}

// Snippets are listed even without a session, but disabled with a reason. The entry keeps the id
// of the tab that was current when the list was built, so it goes to that server even if another
// tab comes to the front.
std::vector<PaletteItem> MainWorkspace::_snippet_items() {
    std::vector<PaletteItem> out;
    const SessionTab* tab = current_tab();
    const QString tab_id = tab ? tab->connection_id() : QString();
    const QPointer<MainWorkspace> self(this);
    for (const snippets::Snippet& s : snippets::get_store().all()) {
        PaletteItem item;
        item.id = "snippet:" + s.id;
        item.kind = "snippet";
        item.title = s.title;
        // simplified() folds line breaks and runs of blanks into single spaces, so a command of
        // two lines, "cd /tmp" and "ls", reads "cd /tmp ls".
        item.subtitle = left_code_points(s.command.simplified(), 120);
        // The whole command goes into the keywords, including what the subtitle cuts off.
        item.keywords = s.tags + ' ' + s.command;
        item.icon = "code";
        item.enabled = tab != nullptr;
        item.disabled_reason = i18n::tr("palette.need_session");
        // The alternative action is the reverse of the snippet's own setting: one that runs at
        // once offers pasting, and the other way round.
        item.alt_hint =
            i18n::tr(s.run_immediately ? "palette.hint_snippet_paste" : "palette.hint_snippet_run");
        item.invoke = [self, sid = s.id, tab_id](bool alt) {
            if (self) self->_run_snippet(sid, tab_id, alt);
        };
        out.push_back(std::move(item));
    }
    return out;
}

// One table describes the fixed actions, and the loop below turns each row into an entry. A row
// with needs_tab is disabled without a session and gets the id of the tab current now, while the
// others ignore the id they are passed.
std::vector<PaletteItem> MainWorkspace::_action_items() {
    struct Action {
        const char* id;
        const char* title_key;
        const char* icon;
        bool needs_tab;
        std::function<void(const QString& tab_id)> run;
    };
    const std::vector<Action> actions = {
        {"overview", "rail.all_servers", "grid", false,
         [this](const QString&) { _show_overview(); }},
        {"new_server", "rail.add_server", "plus", false,
         [this](const QString&) { new_connection(); }},
        {"settings", "sidebar.settings", "gear", false,
         [this](const QString&) { _show_settings(); }},
        {"snippets", "snippets.manager_title", "code", false,
         [this](const QString&) { _open_snippets(); }},
        {"new_snippet", "snippets.new_title", "plus", false,
         [this](const QString&) { _new_snippet(); }},
        {"recordings", "record.screen_title", "play", false,
         [this](const QString&) { _show_recordings(); }},
        {"record_toggle", "record.toggle", "record", true,
         [this](const QString& id) { _toggle_recording(id); }},
        {"alerts", "alerts.button", "bell", true, [this](const QString& id) { open_alerts(id); }},
        {"disconnect", "sidebar.disconnect", "plug", true,
         [this](const QString& id) { _disconnect_current(id); }},
    };
    const SessionTab* tab = current_tab();
    const QString tab_id = tab ? tab->connection_id() : QString();
    const QPointer<MainWorkspace> self(this);
    std::vector<PaletteItem> out;
    for (const Action& a : actions) {
        PaletteItem item;
        item.id = QStringLiteral("action:") + a.id;
        item.kind = "action";
        item.title = i18n::tr(a.title_key);
        // Both the id and the title can be matched: record_toggle adds the words "record toggle",
        // whatever the language of the title.
        item.keywords = QString(a.id).replace('_', ' ') + ' ' + item.title;
        item.icon = a.icon;
        if (a.needs_tab) {
            item.subtitle = tab ? display_name(tab->connection()) : QString();
            item.enabled = tab != nullptr;
            item.disabled_reason = i18n::tr("palette.need_session");
        }
        // An action for a tab closed since the palette opened does nothing.
        item.invoke = [self, run = a.run, tab_id, needs_tab = a.needs_tab](bool) {
            if (!self || (needs_tab && !self->tab_for(tab_id))) return;
            run(tab_id);
        };
        out.push_back(std::move(item));
    }
    return out;
}

// connect_to raises an open tab or starts a connect. With alt the terminal should follow: at once
// if the tab is there, otherwise through pending_section_, which _on_connected reads when the
// session arrives.
void MainWorkspace::_palette_open_server(const QString& connection_id, bool alt) {
    const auto saved = store_.get(connection_id);
    if (!saved) return;  // deleted while the palette was open
    connect_to(*saved);
    if (!alt) return;
    if (SessionTab* tab = tab_for(connection_id)) {
        tab->navigate("terminal");
    } else if (flow_->connecting(connection_id)) {
        // Only a connect that goes ahead takes the section along: a cancelled
        // password question must leave nothing for the next connect to open.
        pending_section_.insert(connection_id, "terminal");
    }
}

void MainWorkspace::_run_snippet(const QString& snippet_id, const QString& connection_id,
                                 bool alt) {
    // The tab the entry was offered for, if it is still open.
    SessionTab* tab = connection_id.isEmpty() ? nullptr : tab_for(connection_id);
    if (!tab) {
        show_toast(window(), i18n::tr("palette.need_session"), "error");
        return;
    }
    auto& store = snippets::get_store();
    const snippets::Snippet* found = store.get(snippet_id);
    if (!found) return;
    const Connection& c = tab->connection();
    const QString text = found->expand(c.host, c.username, c.port, c.name);
    // alt flips the stored setting: true with alt gives false, so the text is only inserted; false
    // with alt gives true, so it runs.
    const bool run = found->run_immediately != alt;
    stack_->setCurrentIndex(_PAGE_TABS);
    tabs_->setCurrentWidget(tab);
    if (!tab->insert_command(text, run)) {
        show_toast(window(), i18n::tr("palette.snippet_no_channel"), "error");
        return;
    }
    // Marked as used only after the tab has taken the text; a failed save is reported, but the
    // command stays inserted.
    if (!store.mark_used(snippet_id)) {
        show_toast(window(), i18n::tr("snippets.err_save", {{"path", store.path()}}), "error");
    }
}

void MainWorkspace::_open_snippets() {
    SnippetsDialog dialog(snippets::get_store(), this);
    dialog.exec();
}

void MainWorkspace::_new_snippet() {
    add_snippet(snippets::get_store(), this);
}

void MainWorkspace::_toggle_recording(const QString& connection_id) {
    SessionTab* tab = tab_for(connection_id);
    if (!tab) return;
    tab->navigate("terminal");
    if (!tab->hub()->run_action("record_toggle"))
        show_toast(window(), i18n::tr("palette.snippet_no_channel"), "error");
}

void MainWorkspace::_disconnect_current(const QString& connection_id) {
    _request_close(connection_id);
}

// Works from the saved record, so it needs no open tab; for a deleted server nothing opens.
void MainWorkspace::open_alerts(const QString& connection_id) {
    const auto record = store_.get(connection_id);
    if (!record) return;
    AlertsDialog dialog(connection_id, display_name(*record), alert_manager_, this);
    dialog.exec();
}

// Reached when an alert asks to see its server. The page and the tab come to the front before the
// section changes; a server without a tab is ignored.
void MainWorkspace::_focus_server(const QString& connection_id) {
    SessionTab* tab = tab_for(connection_id);
    if (!tab) return;
    stack_->setCurrentIndex(_PAGE_TABS);
    tabs_->setCurrentWidget(tab);
    tab->navigate("metrics");
}

std::vector<Target> MainWorkspace::open_targets() const {
    std::vector<Target> out;
    // Walks tab_order_ because QHash gives its entries in no fixed order.
    for (const QString& id : tab_order_) {
        SessionTab* tab = tabs_by_id_.value(id);
        if (!tab) continue;
        out.push_back({id, display_name(tab->connection()), tab->session()});
    }
    return out;
}

SessionTab* MainWorkspace::tab_for(const QString& connection_id) const {
    return tabs_by_id_.value(connection_id, nullptr);
}

SessionTab* MainWorkspace::current_tab() const {
    // The current widget is null when no tab is open, and qobject_cast passes that on.
    return qobject_cast<SessionTab*>(tabs_->currentWidget());
}

// ---- health and the lists ----

void MainWorkspace::_load_stored_health() {
    // Each stored entry becomes a snapshot; on an exception even those already inserted are
    // dropped, so the lists start without health rather than with part of it.
    try {
        for (const auto& [id, entry] : metrics_store::get_store().latest_all()) {
            health_.insert(QString::fromStdString(id),
                           metrics::HealthSnapshot::from_history(entry.first, entry.second));
        }
    } catch (...) {
        // No stored health then; nothing to report.
        health_.clear();
    }
}

void MainWorkspace::_refresh_servers() {
    const auto servers = store_.all();
    // tab_order_ doubles as the set of connected servers, so callers must update it before they
    // call this.
    const QSet<QString> open(tab_order_.begin(), tab_order_.end());
    rail_->set_state(servers, open);
    connections_screen_->set_state(servers, open);
    push_health();
}

// Both lists get the whole map; then the timer is set for the moment the next headline turns
// stale, and its timeout runs this method again.
void MainWorkspace::push_health() {
    rail_->set_health(health_);
    connections_screen_->set_health(health_);
    // A headline that no longer updates greys when it turns stale, with no
    // new sample to trigger it: look again when the next one crosses the line.
    double next = -1.0;
    for (const auto& snapshot : health_) {
        if (snapshot.live) continue;
        const double left = STALE_AFTER - snapshot.age_seconds();
        // Keeps the smallest time left, with -1 for none yet. With 40 s and 12 s left it picks 12;
        // a snapshot already past the limit gives a negative value and needs no further look.
        if (left >= 0 && (next < 0 || left < next)) next = left;
    }
    if (next < 0) {
        stale_timer_.stop();
        return;
    }
    // The cap bounds the wait before it becomes an int of milliseconds, and the margin makes the
    // timer fire after the limit rather than just before it: 12 s left gives 12000 ms plus the
    // margin, if the cap is not lower.
    stale_timer_.start(static_cast<int>(std::min(next, STALE_RECHECK_MAX_S) * 1000.0) +
                       STALE_MARGIN_MS);
}

void MainWorkspace::_on_sample(const QString& connection_id, const metrics::MetricSample& sample) {
    health_.insert(connection_id, metrics::HealthSnapshot::from_sample(sample));
    push_health();
    alert_manager_->on_sample(connection_id, sample);
}

void MainWorkspace::_on_monitor_stopped(const QString& connection_id) {
    // A headline that no longer updates must not keep reading as live.
    auto it = health_.find(connection_id);
    if (it == health_.end()) return;
    it->live = false;
    push_health();
}

// ---- layout and pages ----

void MainWorkspace::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _apply_responsive_layout();
}

void MainWorkspace::_apply_responsive_layout() {
    const int w = width();
    // Widths between the two limits leave the rail as it is, so resizing slightly around one limit
    // does not make it jump in and out.
    if (!rail_user_choice_) {
        if (w < _RAIL_HIDE_WIDTH) {
            rail_holder_->hide();
        } else if (w >= _RAIL_SHOW_WIDTH) {
            rail_holder_->show();
        }
    }
    rail_->set_available_width(w);
    top_bar_->set_compact(w < _COMPACT_TOPBAR_WIDTH);
    if (recordings_screen_) recordings_screen_->set_available_width(w);
}

void MainWorkspace::_toggle_rail() {
    // isHidden tells whether the rail itself was hidden, even when the whole window is not on
    // screen; isVisible would be false then.
    const bool show = rail_holder_->isHidden();
    rail_holder_->setVisible(show);
    rail_user_choice_ = show;
}

void MainWorkspace::_show_overview() {
    stack_->setCurrentIndex(_PAGE_OVERVIEW);
    rail_->set_active_id(std::nullopt);
    _refresh_servers();
    // Needed even though a page change also calls it: setCurrentIndex emits nothing when the
    // overview is already in front, and the title may still speak of connecting.
    _sync_top_bar();
}

void MainWorkspace::_show_settings() {
    stack_->setCurrentIndex(_PAGE_SETTINGS);
    settings_screen_->refresh();
    _sync_top_bar();
}

void MainWorkspace::_show_recordings() {
    stack_->setCurrentIndex(_PAGE_RECORDINGS);
    recordings_screen_->refresh();
    _sync_top_bar();
}

void MainWorkspace::_on_interval_changed(double seconds) {
    for (SessionTab* tab : tabs_by_id_)
        tab->set_poll_interval(seconds);
}

void MainWorkspace::_on_ai_settings_changed() {
    for (SessionTab* tab : tabs_by_id_)
        tab->refresh_ai_settings();
}

void MainWorkspace::_on_tab_changed() {
    SessionTab* tab = current_tab();
    rail_->set_active_id(tab ? std::optional<QString>(tab->connection_id()) : std::nullopt);
    _sync_top_bar();
}

// The page in front decides the text. If the tabs page is up without any tab, it falls back to the
// overview's title and server count. A call also replaces the text that show_connecting put there.
void MainWorkspace::_sync_top_bar() {
    const int page = stack_->currentIndex();
    if (page == _PAGE_SETTINGS) {
        top_bar_->set_context(i18n::tr("settings.title"));
    } else if (page == _PAGE_RECORDINGS) {
        top_bar_->set_context(i18n::tr("record.screen_title"));
    } else if (page == _PAGE_OVERVIEW || tabs_by_id_.isEmpty()) {
        top_bar_->set_context(
            i18n::tr("rail.all_servers"),
            i18n::tr("topbar.servers_count", {{"n", static_cast<int>(store_.all().size())}}));
    } else if (SessionTab* tab = current_tab()) {
        top_bar_->set_context(display_name(tab->connection()), address_text(tab->connection()),
                              true);
    } else {
        top_bar_->set_context(i18n::tr("topbar.no_connection"));
    }
}

// ---- saved servers ----

QStringList MainWorkspace::_known_groups() const {
    QStringList groups;
    for (const auto& c : store_.all()) {
        // Trimming first makes " prod" and "prod" one group; the comparison keeps case, so "Prod"
        // is another.
        const QString g = c->group.trimmed();
        if (!g.isEmpty() && !groups.contains(g)) groups.append(g);
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

// A failed write is shown here and returned as false, which makes the dialog loops of
// new_connection and edit_connection ask again. Exceptions other than StoreWriteError pass
// through.
bool MainWorkspace::save_record(const std::shared_ptr<Connection>& record) {
    try {
        store_.upsert(record);
        return true;
    } catch (const StoreWriteError& e) {
        QMessageBox box(
            QMessageBox::Warning, i18n::tr("common.app_name"),
            i18n::tr("connections.save_failed", {{"error", QString::fromUtf8(e.what())}}),
            QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
}

void MainWorkspace::new_connection() {
    NewConnectionDialog dialog(nullptr, this, _known_groups());
    // A failed save shows the dialog again as it was, so nothing typed is lost.
    std::shared_ptr<Connection> record;
    do {
        if (dialog.exec() != QDialog::Accepted) return;
        record = dialog.result_connection();
        // Secrets enter the record in encrypted form, and only if save_secrets is set.
        if (record->save_secrets) {
            record->password_enc = store_.encrypt_secret(dialog.plaintext_password());
            record->key_passphrase_enc = store_.encrypt_secret(dialog.plaintext_key_passphrase());
        }
    } while (!save_record(record));
    _refresh_servers();
    // The typed secrets are passed on directly, so this connect has them even if they were not
    // saved; the sudo password is not written to the record here.
    _start_connect(*record, dialog.plaintext_password(), dialog.plaintext_key_passphrase(),
                   dialog.plaintext_sudo_password());
}

void MainWorkspace::edit_connection(const Connection& connection) {
    auto saved = store_.get(connection.id);
    // Falls back to the given connection if the record is gone. editing is a separate copy, so a
    // cancelled dialog leaves the store's record as it was.
    const Connection before = saved ? *saved : connection;
    auto editing = std::make_shared<Connection>(before);
    NewConnectionDialog dialog(editing, this, _known_groups());
    std::shared_ptr<Connection> record;
    do {
        if (dialog.exec() != QDialog::Accepted) return;
        // Each attempt starts from the saved tokens: an empty field keeps them.
        editing->password_enc = before.password_enc;
        editing->key_passphrase_enc = before.key_passphrase_enc;
        record = dialog.result_connection();
        if (record->save_secrets) {
            // Only a newly typed secret is encrypted; encrypting an empty field would overwrite
            // the saved one.
            if (!dialog.plaintext_password().isEmpty()) {
                record->password_enc = store_.encrypt_secret(dialog.plaintext_password());
            }
            if (!dialog.plaintext_key_passphrase().isEmpty()) {
                record->key_passphrase_enc =
                    store_.encrypt_secret(dialog.plaintext_key_passphrase());
            }
        }
    } while (!save_record(std::make_shared<Connection>(*record)));
    _refresh_servers();
}

// The tab goes first, so that its session is closed before the record and the history are removed.
// A failed write or purge does not stop the steps after it, and health_ is cleaned before
// _refresh_servers pushes it to the lists.
void MainWorkspace::delete_connection(const Connection& connection) {
    const QString name = display_name(connection);
    if (!ask_yes_no(this, i18n::tr("connections.confirm_delete", {{"name", name}}))) return;
    if (tab_for(connection.id)) _close_tab_for(connection.id);
    try {
        store_.remove(connection.id);
    } catch (const StoreWriteError& e) {
        show_toast(window(),
                   i18n::tr("connections.save_failed", {{"error", QString::fromUtf8(e.what())}}),
                   "error");
    }
    try {
        metrics_store::get_store().purge_server(connection.id.toStdString());
    } catch (...) {
        // The server goes all the same.
    }
    alert_manager_->forget(connection.id);
    sql::forget_server(connection.id);
    health_.remove(connection.id);
    _refresh_servers();
    _sync_top_bar();
}

// ---- connecting ----

void MainWorkspace::connect_to(const Connection& connection) {
    // A server has at most one tab: asking for it again brings that tab to the front.
    if (SessionTab* tab = tab_for(connection.id)) {
        stack_->setCurrentIndex(_PAGE_TABS);
        tabs_->setCurrentWidget(tab);
        return;
    }
    if (flow_->start(connection)) show_connecting(connection.host);
}

// Returns nullopt when the user cancels, which differs from an empty string entered with OK. The
// call blocks until the dialog closes.
std::optional<QString> MainWorkspace::ask_secret(const QString& label) {
    QInputDialog dialog(this);
    dialog.setWindowTitle(i18n::tr("common.app_name"));
    // QInputDialog creates its label on demand, so the text must be set before the labels are
    // looked up below.
    dialog.setLabelText(label);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setInputMode(QInputDialog::TextInput);
    // Names, users, hosts and key paths come from outside.
    for (QLabel* shown : dialog.findChildren<QLabel*>())
        shown->setTextFormat(Qt::PlainText);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.textValue();
}

QString MainWorkspace::_ask_sudo_password(const Connection& connection) {
    // Cancel still connects, without a sudo password.
    return ask_secret(i18n::tr("new_conn.sudo_prompt", {{"name", display_name(connection)}}))
        .value_or(QString());
}

// nullopt means that the question was cancelled. That can happen for the password and the
// passphrase; for the sudo password a cancel arrives as an empty string.
std::optional<QString> MainWorkspace::ask_for(ConnectFlow::Secret kind,
                                              const Connection& connection) {
    switch (kind) {
        case ConnectFlow::Secret::password:
            return ask_secret(i18n::tr("main.ask_password",
                                       {{"user", connection.username}, {"host", connection.host}}));
        case ConnectFlow::Secret::passphrase:
            return ask_secret(i18n::tr("main.ask_passphrase", {{"path", connection.key_path}}));
        case ConnectFlow::Secret::sudo_password:
            return _ask_sudo_password(connection);
    }
    return std::nullopt;
}

void MainWorkspace::_start_connect(const Connection& connection, const QString& password,
                                   const QString& passphrase, const QString& sudo_password) {
    flow_->start_with(connection, {password, passphrase, sudo_password});
    show_connecting(connection.host);
}

void MainWorkspace::show_connecting(const QString& host) {
    // Stays until _sync_top_bar next runs, which the success, failure and host key paths see to.
    top_bar_->set_context(i18n::tr("connections.connecting", {{"host", host}}));
}

QString MainWorkspace::name_for(const QString& connection_id, const ConnectParams& params) const {
    auto saved = store_.get(connection_id);
    // The server may have been deleted during the connect; the host from the parameters then names
    // it.
    return saved ? display_name(*saved) : QString::fromStdString(params.host);
}

void MainWorkspace::_on_host_key_unknown(const QString& connection_id, const ConnectParams& params,
                                         const host_keys::HostKeyInfo& info) {
    _sync_top_bar();
    HostKeyPromptDialog dialog(info, name_for(connection_id, params), this);
    after_host_key_question(connection_id, params, info, dialog.exec() == QDialog::Accepted);
}

void MainWorkspace::_on_host_key_changed(const QString& connection_id, const ConnectParams& params,
                                         const host_keys::HostKeyInfo& got,
                                         const host_keys::HostKeyInfo& expected) {
    _sync_top_bar();
    // On acceptance the presented key takes the stored one's place.
    HostKeyChangedDialog dialog(got, expected, name_for(connection_id, params), this);
    after_host_key_question(connection_id, params, got, dialog.exec() == QDialog::Accepted);
}

// Both questions end here. A refusal and an exception from accept_host_key share the last two
// lines: error starts as the refusal text and is replaced by the exception's. An accepted key
// returns early and keeps pending_section_, so the section can still open when the connect
// succeeds.
void MainWorkspace::after_host_key_question(const QString& connection_id,
                                            const ConnectParams& params,
                                            const host_keys::HostKeyInfo& key, bool accepted) {
    QString error = i18n::tr("hostkey.rejected");
    if (accepted) {
        try {
            flow_->accept_host_key(connection_id, params, key);
            show_toast(
                window(),
                i18n::tr("hostkey.trusted_toast", {{"host", QString::fromStdString(key.host)}}),
                "success");
            show_connecting(QString::fromStdString(params.host));
            return;
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
    }
    show_toast(window(), error, "error");
    pending_section_.remove(connection_id);
}

void MainWorkspace::_on_connect_failed(const QString& connection_id, const QString& message) {
    // The state is tidied before the box opens, because exec blocks until it is closed. A section
    // left behind would open on some later connect.
    pending_section_.remove(connection_id);
    _sync_top_bar();
    QMessageBox box(QMessageBox::Critical, i18n::tr("connections.failed_title"), message,
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Turns a finished connect into a tab. The record is read from the store again, since it may have
// changed or gone while the connect ran. Then the alerts, the lists and the title follow the new
// tab.
void MainWorkspace::_on_connected(const QString& connection_id,
                                  std::shared_ptr<SSHSession> session) {
    auto saved = store_.get(connection_id);
    if (!saved) {
        // Deleted while connecting: nothing to open a tab for.
        try {
            session->close();
        } catch (...) {
        }
        pending_section_.remove(connection_id);
        _sync_top_bar();
        return;
    }
    try {
        store_.touch(connection_id);
    } catch (const StoreWriteError&) {
        // The last use is not recorded; the tab opens all the same.
    }
    // Read again so that the tab's copy includes the last use that touch recorded.
    saved = store_.get(connection_id);
    const Connection connection = *saved;

    // The tab gets open_targets as a function, not a list, so it can ask for the sessions open at
    // a later time. It has no parent yet; addTab takes it over.
    auto* tab = new SessionTab(
        std::move(session), connection, [this] { return open_targets(); }, nullptr,
        tab_poll_interval_);
    connect(tab, &SessionTab::sample_ready, this, &MainWorkspace::_on_sample);
    connect(tab, &SessionTab::alerts_requested, this, &MainWorkspace::open_alerts);
    // Only the AI sections ask for Settings from a tab: open it at their card.
    connect(tab, &SessionTab::settings_requested, this, [this] {
        _show_settings();
        settings_screen_->show_ai_card();
    });
    connect(tab, &SessionTab::monitor_stopped, this, &MainWorkspace::_on_monitor_stopped);
    // Both are filled before addTab, which makes a first tab current at once and so runs
    // _on_tab_changed and _sync_top_bar.
    tabs_by_id_.insert(connection_id, tab);
    tab_order_.append(connection_id);
    alert_manager_->register_server(connection_id, display_name(connection), connection.host);

    const int index = tabs_->addTab(tab, display_name(connection));
    tabs_->setTabToolTip(index, plain_tooltip(address_text(connection)));
    stack_->setCurrentIndex(_PAGE_TABS);
    tabs_->setCurrentWidget(tab);

    // take also removes the entry, so the next connect to this server does not open the section
    // again.
    const QString section = pending_section_.take(connection_id);
    if (!section.isEmpty()) tab->navigate(section);

    _refresh_servers();
    rail_->set_active_id(connection_id);
    _sync_top_bar();
    // Its name, not its address: two servers may share one address.
    show_toast(window(),
               i18n::tr("connections.toast_connected", {{"name", display_name(connection)}}),
               "success");
    heap_trim_->schedule();
}

// ---- closing ----

void MainWorkspace::_request_close(const QString& connection_id) {
    if (!tab_for(connection_id)) return;
    if (!ask_yes_no(this, i18n::tr("main.confirm_disconnect"))) return;
    // The question runs its own event loop, in which the tab may close by another way;
    // _close_tab_for then finds nothing and returns.
    _close_tab_for(connection_id);
}

void MainWorkspace::_close_tab_for(const QString& connection_id) {
    // Taken out of the map first, so a repeated call ends here and the signal sent by removeTab
    // meets a state without this tab.
    SessionTab* tab = tabs_by_id_.take(connection_id);
    if (!tab) return;
    tab_order_.removeAll(connection_id);
    const int index = tabs_->indexOf(tab);
    // removeTab does not delete the page; deleteLater below does, after handlers still running for
    // this tab have returned.
    if (index >= 0) tabs_->removeTab(index);
    alert_manager_->unregister(connection_id);
    tab->close_session();
    tab->deleteLater();
    auto it = health_.find(connection_id);
    // The headline stays but is no longer live, so push_health counts it when it sets the stale
    // timer.
    if (it != health_.end()) it->live = false;
    // While the workspace closes, the lists and pages need no update.
    if (closing_) return;
    heap_trim_->schedule();
    _refresh_servers();
    if (tabs_by_id_.isEmpty()) {
        _show_overview();
    } else {
        _on_tab_changed();
    }
}

// closing_ is set first: it makes a second call return, keeps _close_tab_for from refreshing, and
// makes the handlers in the constructor close late sessions and drop questions.
void MainWorkspace::close_all() {
    if (closing_) return;
    closing_ = true;
    // The loop needs a copy, because _close_tab_for removes each id from tab_order_.
    for (const QString& id : QStringList(tab_order_))
        _close_tab_for(id);
    flow_->finish();
}

}  // namespace tv
