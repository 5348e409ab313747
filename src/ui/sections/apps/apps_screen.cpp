/*
 * Shows the packages of the connected server and offers to install, upgrade, remove or repair
 * them. A ready session starts a chain: _probe finds the package manager, _load_inventory reads
 * what is installed, and _on_inventory refills both tables, the status line and the buttons.
 * Server calls go through _pool, and their replies are dropped when _generation has moved on since
 * they were started. _inventory is the shared state: the curated list, the search results and the
 * installed tab are all marked from it. Buttons are recomputed from state through _ready() rather
 * than switched one by one.
 */
#include "ui/sections/apps/apps_screen.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/sections/apps/apps_texts.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_kit.h"

namespace tv {

namespace {

constexpr int BUTTON_ICON = 14;
constexpr int FILTER_WIDTH = 420;

// The style argument becomes the object name, which a Qt style sheet can select, so passing
// another name changes the button's look and not its behaviour.
QPushButton* button(QWidget* parent, const QString& text, const char* style) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(style));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// Plain text matters here: these labels show package names, search words and server errors, and
// Qt's automatic detection could otherwise read a piece of such text as markup.
QLabel* caption(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Sorting stays off because the fill loops write cells by row number; with sorting on, setting one
// cell could move the row before its other cells are written. Whole rows are selected, which
// selected() relies on when it asks for selected rows.
QTableWidget* package_table(QWidget* parent, const QStringList& headers) {
    auto* t = new QTableWidget(0, int(headers.size()), parent);
    t->setHorizontalHeaderLabels(headers);
    t->setSortingEnabled(false);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::ExtendedSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->verticalHeader()->hide();
    t->horizontalHeader()->setStretchLastSection(true);
    t->setWordWrap(false);
    return t;
}

// Sized to their contents except the column that stretches to the table's
// edge (the last, unless one is set to stretch).
void fit_columns(QTableWidget* table) {
    // In the catalog, column 2 is set to stretch and the last-section stretch is off, so columns
    // 0, 1 and 3 are sized. In the installed table nothing is set to stretch but the last section
    // does, so columns 0 to 3 are sized and 4 takes the rest.
    const QHeaderView* header = table->horizontalHeader();
    const int last = table->columnCount() - 1;
    for (int c = 0; c <= last; ++c) {
        if (header->sectionResizeMode(c) == QHeaderView::Stretch) continue;
        if (c == last && header->stretchLastSection()) continue;
        table->resizeColumnToContents(c);
    }
}

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setToolTip(QString());
    return item;
}

// Falls back from the readable name to the id and then to a question mark, so the translated
// sentences never get an empty distro.
QString distro_of(const packages::ServerProfile& profile) {
    if (!profile.distro_name.isEmpty()) return profile.distro_name;
    if (!profile.distro_id.isEmpty()) return profile.distro_id;
    return QStringLiteral("?");
}

QString detected_text(const packages::ServerProfile& profile) {
    return i18n::tr("apps.mgr_detected",
                    {{"distro", distro_of(profile)}, {"mgr", profile.label()}});
}

// The order of the tests decides what is shown: a broken package says so even if an update exists,
// and an installed package with an update shows the new version instead of plain "installed".
QString state_text(const packages::Package& p) {
    if (p.broken) return i18n::tr("apps.state_broken");
    if (!p.upgrade_to.isEmpty()) return i18n::tr("apps.state_update", {{"version", p.upgrade_to}});
    if (p.installed) return i18n::tr("apps.state_installed");
    return i18n::tr("apps.state_available");
}

}  // namespace

// The three dialogs are held as callable members, so code that needs an answer goes through them
// and they can be replaced. They are set before init_content() so that they exist by the time the
// page's content does.
AppsScreen::AppsScreen(QWidget* parent) : SessionPage(parent), _pool(new WorkerPool(this)) {
    // Package values are stored in table cells as QVariant and read back by selected();
    // registering the type also lets it pass through queued signals.
    qRegisterMetaType<tv::packages::Package>();
    ask_confirm = [this](const QString& title, const QString& message, const ConfirmArgs& args) {
        return confirm(this, title, message, args);
    };
    // A cancelled dialog gives nullopt, while an accepted one gives the text even when it is
    // empty, so a caller can tell "no answer" from "empty answer".
    ask_password = [this]() -> std::optional<QString> {
        QInputDialog dialog(this);
        dialog.setWindowTitle(i18n::tr("common.app_name"));
        dialog.setLabelText(i18n::tr("apps.sudo_prompt"));
        dialog.setTextEchoMode(QLineEdit::Password);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.textValue();
    };
    show_info = [this](const QString& text) {
        QMessageBox box(QMessageBox::Information, i18n::tr("common.app_name"), text,
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    init_content();
}

// The body runs before the members and child widgets are destroyed, so cancelling still finds them
// in place.
AppsScreen::~AppsScreen() {
    _cancel_all();
}

// The page is constructed before its provider arrives, so the target list is read again here, once
// there is something to ask.
void AppsScreen::set_fleet_provider(TargetsProvider provider) {
    _fleet_provider = std::move(provider);
    _reload_targets();
}

QWidget* AppsScreen::build_content() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page, theme::SPACE_12);
    QHBoxLayout* header = add_page_header(column, page, i18n::tr("apps.title")).row;
    refresh_index_ = header_button(page, i18n::tr("apps.refresh_index"), "Ghost");
    refresh_index_->setToolTip(i18n::tr("apps.refresh_index_hint"));
    // Index refresh, full upgrade and repair act on the whole system, so they pass an empty name
    // list; the tab buttons pass the names picked in their table.
    connect(refresh_index_, &QPushButton::clicked, this,
            [this] { _start(QString::fromLatin1(packages::REFRESH), {}); });
    header->addWidget(refresh_index_);
    upgrade_all_ = header_button(page, i18n::tr("apps.upgrade_all"), "Ghost");
    connect(upgrade_all_, &QPushButton::clicked, this,
            [this] { _start(QString::fromLatin1(packages::UPGRADE_ALL), {}); });
    header->addWidget(upgrade_all_);
    reload_ = header_button(page, i18n::tr("apps.reload"), "Ghost", "download");
    // Passes force, unlike the probe made when a session becomes ready, so the user can ask for a
    // new detection.
    connect(reload_, &QPushButton::clicked, this, [this] { _probe(true); });
    header->addWidget(reload_);

    auto* status_row = new QHBoxLayout();
    status_ = caption(page, "Subtitle");
    // The text is kept in _status_text as well as in the label, because _sync_all_actions at the
    // end of this method rebuilds the label from that member.
    _status_text = i18n::tr("apps.detecting");
    status_->setText(_status_text);
    status_row->addWidget(status_, 1);
    // This button and Repair start hidden; _sync_sudo_button decides from the profile and the
    // inventory when they appear.
    sudo_ = button(page, i18n::tr("apps.enter_sudo"), "Primary");
    sudo_->hide();
    connect(sudo_, &QPushButton::clicked, this, &AppsScreen::_ask_sudo_password);
    status_row->addWidget(sudo_, 0, Qt::AlignRight | Qt::AlignTop);
    repair_ = button(page, i18n::tr("apps.repair"), "Primary");
    repair_->setToolTip(i18n::tr("apps.repair_hint"));
    repair_->hide();
    connect(repair_, &QPushButton::clicked, this,
            [this] { _start(QString::fromLatin1(packages::REPAIR), {}); });
    status_row->addWidget(repair_, 0, Qt::AlignRight | Qt::AlignTop);
    column->addLayout(status_row);

    tabs_ = new QTabWidget(page);
    tabs_->setDocumentMode(true);
    // The document-mode base line is drawn in the light frame colour, a
    // white stripe across the dark page.
    tabs_->tabBar()->setDrawBase(false);
    // The position of the tabs carries meaning: the handler below compares the current index with
    // _FLEET_TAB, so moving a tab means checking that constant too.
    tabs_->addTab(build_catalog_tab(), i18n::tr("apps.tab_catalog"));
    tabs_->addTab(build_installed_tab(), i18n::tr("apps.tab_installed"));
    tabs_->addTab(build_fleet_tab(), i18n::tr("apps.tab_fleet"));
    // Targets are read again on entering the fleet tab, since the open sessions may have changed
    // meanwhile. While _fleet_active is set the list is left alone.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index == _FLEET_TAB && !_fleet_active) _reload_targets();
    });
    column->addWidget(tabs_, 1);
    column->addWidget(build_operation_panel());
    // Has to come after the three tabs and the operation panel are built, because it touches
    // widgets that those builders create.
    _sync_all_actions();
    return page;
}

QWidget* AppsScreen::build_catalog_tab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, theme::SPACE_12, 0, 0);
    auto* row = new QHBoxLayout();
    search_field_ = new QLineEdit(tab);
    search_field_->setObjectName("SearchField");
    search_field_->setPlaceholderText(i18n::tr("apps.search_placeholder"));
    connect(search_field_, &QLineEdit::returnPressed, this, &AppsScreen::_search);
    row->addWidget(search_field_, 1);
    search_button_ = button(tab, i18n::tr("apps.search"), "Primary");
    search_button_->setIcon(nav_icon("search", theme::ACCENT_ON, BUTTON_ICON));
    connect(search_button_, &QPushButton::clicked, this, &AppsScreen::_search);
    row->addWidget(search_button_);
    popular_ = button(tab, i18n::tr("apps.show_popular"), "Ghost");
    connect(popular_, &QPushButton::clicked, this, &AppsScreen::_show_curated);
    row->addWidget(popular_);
    layout->addLayout(row);
    catalog_hint_ = caption(tab, "Caption");
    catalog_hint_->setText(i18n::tr("apps.popular_hint"));
    layout->addWidget(catalog_hint_);
    catalog_ = package_table(tab, {i18n::tr("apps.col_name"), i18n::tr("apps.col_version"),
                                   i18n::tr("apps.col_description"), i18n::tr("apps.col_state")});
    // The state shows whole; the description gives way where the row is narrow.
    catalog_->horizontalHeader()->setStretchLastSection(false);
    catalog_->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    // Signals from this table are blocked while it is refilled, so this connection serves the
    // user's own selection changes; _populate_catalog calls the same method itself afterwards.
    connect(catalog_, &QTableWidget::itemSelectionChanged, this,
            &AppsScreen::_sync_catalog_actions);
    layout->addWidget(catalog_, 1);
    auto* actions = new QHBoxLayout();
    cat_install_ = button(tab, i18n::tr("apps.install"), "Primary");
    cat_upgrade_ = button(tab, i18n::tr("apps.upgrade"), "Ghost");
    cat_remove_ = button(tab, i18n::tr("apps.remove"), "Danger");
    // A selection may mix states, so each handler picks the rows its operation fits. With one
    // available and one installed package selected, Install passes just the first name and Remove
    // just the second. These tests match the ones in _sync_catalog_actions; change them together,
    // or a button could be enabled and then start with no names.
    connect(cat_install_, &QPushButton::clicked, this, [this] {
        QStringList names;
        for (const auto& p : selected(catalog_))
            if (!p.installed && !p.broken) names << p.name;
        _start(QString::fromLatin1(packages::INSTALL), names);
    });
    connect(cat_upgrade_, &QPushButton::clicked, this, [this] {
        QStringList names;
        for (const auto& p : selected(catalog_))
            if (!p.upgrade_to.isEmpty()) names << p.name;
        _start(QString::fromLatin1(packages::UPGRADE), names);
    });
    connect(cat_remove_, &QPushButton::clicked, this, [this] {
        QStringList names;
        for (const auto& p : selected(catalog_))
            if (p.installed || p.broken) names << p.name;
        _start(QString::fromLatin1(packages::REMOVE), names);
    });
    for (QPushButton* b : {cat_install_, cat_upgrade_, cat_remove_}) {
        b->setEnabled(false);
        actions->addWidget(b);
    }
    actions->addStretch(1);
    layout->addLayout(actions);
    return tab;
}

QWidget* AppsScreen::build_installed_tab() {
    auto* tab = new QWidget(this);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, theme::SPACE_12, 0, 0);
    auto* row = new QHBoxLayout();
    filter_ = new QLineEdit(tab);
    filter_->setObjectName("SearchField");
    filter_->setPlaceholderText(i18n::tr("apps.filter_placeholder"));
    filter_->setMaximumWidth(FILTER_WIDTH);
    // Filtering works on the inventory already in memory, so typing refills the table without a
    // call to the server.
    connect(filter_, &QLineEdit::textChanged, this, &AppsScreen::_populate_installed);
    row->addWidget(filter_, 1);
    manual_only_ = new QCheckBox(i18n::tr("apps.manual_only"), tab);
    // Checked before the connect below. In the other order, toggled would run _populate_installed
    // while updates_only_, installed_hint_ and installed_ have not been created yet.
    manual_only_->setChecked(true);
    connect(manual_only_, &QCheckBox::toggled, this, &AppsScreen::_populate_installed);
    row->addWidget(manual_only_);
    updates_only_ = new QCheckBox(i18n::tr("apps.updates_only"), tab);
    connect(updates_only_, &QCheckBox::toggled, this, &AppsScreen::_populate_installed);
    row->addWidget(updates_only_);
    row->addStretch(1);
    layout->addLayout(row);
    installed_hint_ = caption(tab, "Caption");
    layout->addWidget(installed_hint_);
    installed_ = package_table(
        tab, {i18n::tr("apps.col_name"), i18n::tr("apps.col_version"), i18n::tr("apps.col_update"),
              i18n::tr("apps.col_size"), i18n::tr("apps.col_description")});
    connect(installed_, &QTableWidget::itemSelectionChanged, this,
            &AppsScreen::_sync_installed_actions);
    layout->addWidget(installed_, 1);
    auto* actions = new QHBoxLayout();
    inst_upgrade_ = button(tab, i18n::tr("apps.upgrade"), "Primary");
    inst_remove_ = button(tab, i18n::tr("apps.remove"), "Danger");
    connect(inst_upgrade_, &QPushButton::clicked, this, [this] {
        QStringList names;
        for (const auto& p : selected(installed_))
            if (!p.upgrade_to.isEmpty()) names << p.name;
        _start(QString::fromLatin1(packages::UPGRADE), names);
    });
    // No state test is needed here, unlike in the catalog: the rows come from the inventory, and
    // both installed and half-installed packages can be removed.
    connect(inst_remove_, &QPushButton::clicked, this, [this] {
        QStringList names;
        for (const auto& p : selected(installed_))
            names << p.name;
        _start(QString::fromLatin1(packages::REMOVE), names);
    });
    for (QPushButton* b : {inst_upgrade_, inst_remove_}) {
        b->setEnabled(false);
        actions->addWidget(b);
    }
    actions->addStretch(1);
    layout->addLayout(actions);
    return tab;
}

// Builds the card under the tabs: a line of text with Cancel and the details switch, then the
// progress bar, the failure box and the log. The last three and Cancel start hidden, so an idle
// page shows a single row.
QWidget* AppsScreen::build_operation_panel() {
    auto* card = new QFrame(this);
    card->setObjectName("Card");
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 12);
    auto* row = new QHBoxLayout();
    op_text_ = caption(card, "");
    op_text_->setText(i18n::tr("apps.idle"));
    row->addWidget(op_text_, 1);
    cancel_ = button(card, i18n::tr("apps.cancel"), "Ghost");
    cancel_->hide();
    connect(cancel_, &QPushButton::clicked, this, &AppsScreen::_cancel);
    row->addWidget(cancel_);
    details_ = button(card, i18n::tr("apps.details_show"), "Ghost");
    details_->setCheckable(true);
    connect(details_, &QPushButton::toggled, this, &AppsScreen::_toggle_details);
    row->addWidget(details_);
    layout->addLayout(row);
    bar_ = new QProgressBar(card);
    bar_->setRange(0, 100);
    bar_->setTextVisible(false);
    bar_->hide();
    layout->addWidget(bar_);
    failure_ = caption(card, "");
    // The first arg fills both places marked %1, so text and border share the danger colour; the
    // second gives the corner radius.
    failure_->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; border: 1px solid %1; "
                       "border-radius: %2px; padding: 10px;")
            .arg(theme::DANGER)
            .arg(theme::RADIUS_SM));
    failure_->hide();
    layout->addWidget(failure_);
    log_view_ = new QPlainTextEdit(card);
    log_view_->setReadOnly(true);
    log_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Once the limit is reached the oldest lines fall out of the view, which bounds the memory a
    // long operation's output can take here.
    log_view_->setMaximumBlockCount(_VIEW_LIMIT);
    log_view_->setUndoRedoEnabled(false);
    // The font is set before the height is worked out, since the height comes from its line
    // spacing. With a spacing of 15, a frame of 1 and a document margin of 4, the result is 6 * 15
    // + 2 * 1 + 2 * 4 = 100 pixels.
    theme::set_mono_font(log_view_, theme::FONT_SM);
    // Six lines: at the window's first size a taller log left the lists
    // above it two rows.
    log_view_->setFixedHeight(log_view_->fontMetrics().lineSpacing() * 6 +
                              2 * log_view_->frameWidth() +
                              static_cast<int>(2 * log_view_->document()->documentMargin()));
    log_view_->hide();
    layout->addWidget(log_view_);
    return card;
}

void AppsScreen::on_session_ready() {
    // Replies still on their way from an earlier session carry the old number and are dropped on
    // arrival, so they cannot fill this session's tables.
    ++_generation;
    // These flags describe the previous session. A leftover _sudo_refused, _awaiting_states or
    // _stopping would make _ready() refuse and keep the buttons disabled on the new server.
    _offer_sudo = false;
    _sudo_refused = false;
    _checking_repair = false;
    _awaiting_states = false;
    _stopping = nullptr;
    _probe(false);
}

void AppsScreen::on_session_cleared() {
    // Raised before the cancel and the wait, so a reply that arrives during or after them is
    // already out of date.
    ++_generation;
    _cancel_all();
    _pool->wait_all(WAIT_MS);
    // Dropped replies return before they count _loads down or clear _searching, so the counter and
    // the flags are reset here. Otherwise Reload and Search could stay disabled in the next
    // session.
    _loads = 0;
    _awaiting_states = false;
    _searching = false;
    _planning = false;
    _fleet_preparing = false;
    _sync_all_actions();
}

// First step of the chain. A usable profile leads on to the inventory; an unusable one ends here
// with a message, and the action buttons stay off because _ready() asks for a usable profile.
void AppsScreen::_probe(bool force) {
    const auto s = session();
    if (!s) return;
    _set_status(i18n::tr("apps.detecting"));
    // _loads counts reads under way, and Reload is enabled again at zero. The probe takes it from
    // 0 to 1, its reply back to 0, and _load_inventory to 1 again at once, so the button stays
    // disabled through the whole chain.
    ++_loads;
    reload_->setEnabled(false);
    const int generation = _generation;
    _pool->run([s, force] { return packages::profile_for(*s, force); },
               [this, generation](packages::ServerProfile profile) {
                   if (generation != _generation) return;  // counted off when cleared
                   --_loads;
                   _profile = std::move(profile);
                   if (!_profile.usable()) {
                       reload_->setEnabled(_loads == 0);
                       _set_status(i18n::tr("apps.mgr_unknown"));
                       _sync_all_actions();
                       return;
                   }
                   _set_status(detected_text(_profile));
                   _load_inventory();
               },
               [this, generation](const QString& error) {
                   if (generation != _generation) return;
                   --_loads;
                   _on_failed_call(error);
               });
}

// Shared end of the failed reads. Callers count _loads down first, since Reload is enabled here
// from that number.
void AppsScreen::_on_failed_call(const QString& error) {
    reload_->setEnabled(_loads == 0);
    _set_status(i18n::tr("apps.probe_failed", {{"error", error}}));
    _sync_all_actions();
}

// Tells whether a read is at least as new as the one on screen, and records it if so. If reads 4
// and 5 are under way and 5 lands first, _shown_serial becomes 5 and the late 4 is refused, so
// older data does not replace newer.
bool AppsScreen::_fresher(int serial) {
    if (serial < _shown_serial) return false;
    _shown_serial = serial;
    return true;
}

void AppsScreen::_load_inventory() {
    const auto s = session();
    if (!s || !_profile.usable()) return;
    ++_loads;
    reload_->setEnabled(false);
    const int generation = _generation;
    // Taken when the read starts, so reads are ranked by their start and not by how soon they
    // finish.
    const int serial = ++_read_serial;
    // The task gets its own copy, because _profile may be replaced by another probe while the task
    // is running.
    const packages::ServerProfile profile = _profile;
    _pool->run([s, profile] { return packages::load_inventory(*s, profile); },
               [this, generation, serial](packages::Inventory inventory) {
                   if (generation != _generation) return;
                   --_loads;
                   if (_fresher(serial))
                       _on_inventory(std::move(inventory));
                   else
                       reload_->setEnabled(_loads == 0);
               },
               [this, generation](const QString& error) {
                   if (generation != _generation) return;
                   --_loads;
                   _on_failed_call(error);
               });
}

// Reads package states alone and merges them into the inventory at hand, with the asked names
// telling merge_states which packages were in question. The callback then runs after success,
// after failure and when there is nothing to read from, but not when the session has changed
// meanwhile.
void AppsScreen::_read_states(const QStringList& asked, std::function<void()> then) {
    const auto s = session();
    if (!s || !_profile.usable()) {
        // Without a read no reply will come to clear this flag, so it is cleared here; left set,
        // it would block _ready().
        _awaiting_states = false;
        if (then) then();
        return;
    }
    ++_loads;
    reload_->setEnabled(false);
    const int generation = _generation;
    const int serial = ++_read_serial;
    const packages::ServerProfile profile = _profile;
    _pool->run([s, profile] { return packages::load_states(*s, profile); },
               [this, generation, serial, asked, then](packages::Inventory states) {
                   if (generation != _generation) return;
                   --_loads;
                   if (_fresher(serial))
                       _on_inventory(packages::merge_states(_inventory, std::move(states), asked));
                   else
                       reload_->setEnabled(_loads == 0);
                   if (then) then();
               },
               [this, generation, then](const QString& error) {
                   if (generation != _generation) return;
                   --_loads;
                   // What was read before stays; the status says the read failed.
                   _awaiting_states = false;
                   // The waiting flag is cleared before this call, because the call recomputes the
                   // buttons through _ready(), which refuses as long as the flag is set.
                   _on_failed_call(error);
                   if (then) then();
               });
}

// Follows a change on the server in two steps: the quick states first, then the full inventory.
// The waiting flag keeps the modifying buttons off until the states are in, so a new operation is
// not chosen from rows that are out of date.
void AppsScreen::_read_after_change(const QStringList& asked) {
    _awaiting_states = true;
    // The full read's apt-get takes seconds of processor time on the server:
    // it starts once the states are shown, not beside their read.
    const int generation = _generation;
    _read_states(asked, [this, generation] {
        if (generation == _generation) _load_inventory();
    });
    // The read above normally returns before its reply is in, so this is what disables the buttons
    // for the wait.
    _sync_all_actions();
}

// Every accepted read, full or merged, ends here. The inventory is replaced and the waiting flag
// cleared first, because the tables, the status notes and the buttons below are all worked out
// from them.
void AppsScreen::_on_inventory(packages::Inventory inventory) {
    _inventory = std::move(inventory);
    _awaiting_states = false;
    if (_checking_repair) {
        // What the repair could not mend is said, not "done".
        _checking_repair = false;
        if (!_inventory.broken.empty()) {
            op_text_->setText(
                i18n::tr("apps.repair_left", {{"names", _inventory.broken_names().join(", ")}}));
        }
    }
    reload_->setEnabled(_loads == 0);
    _populate_installed();
    // The curated list is built when nothing has been shown or searched yet. Otherwise the rows
    // stay and just their marks are renewed, so a reload does not throw away a search, not even
    // one that found nothing: its _query is still set.
    if (_results.empty() && _query.isEmpty())
        _show_curated();
    else
        _rematch_catalog();
    _set_status(i18n::tr("apps.summary", {{"distro", distro_of(_profile)},
                                          {"mgr", _profile.label()},
                                          {"installed", qsizetype(_inventory.installed.size())},
                                          {"updates", qsizetype(_inventory.upgradable.size())}}));
    _sync_all_actions();
}

// Keeps the bare text in _status_text and adds the notes to a separate copy. _sync_all_actions
// passes the bare text in again, so the notes follow the current state and do not pile up.
void AppsScreen::_set_status(const QString& base) {
    _status_text = base;
    QString text = base;
    const auto s = session();
    if (_profile.usable() && s && (!_profile.can_modify(*s) || _sudo_refused))
        text += QStringLiteral("  ") + i18n::tr("apps.needs_root");
    if (!_inventory.broken.empty()) {
        const QStringList names = _inventory.broken_names();
        const qsizetype n = names.size();
        // The number is passed twice: once to choose the plural form and once to fill the
        // placeholder.
        text += QStringLiteral("  ") +
                i18n::tr_plural("apps.broken_note", n, {{"n", n}, {"names", names.join(", ")}});
    }
    status_->setText(text);
}

void AppsScreen::_show_curated() {
    // An empty _query is what marks the curated list; _rematch_catalog tests it to decide where
    // versions come from.
    _query.clear();
    search_field_->clear();
    _results.clear();
    for (const auto& [app, package] : packages::curated_for(_profile.manager)) {
        packages::Package row;
        row.name = package;
        row.summary =
            QString::fromUtf8(app->name) + QStringLiteral(" — ") + i18n::tr(app->desc_key);
        // A package found in by_name counts as installed, and the broken list is asked just for
        // the others, so a row is never marked both ways.
        const auto it = _inventory.by_name.constFind(package);
        if (it != _inventory.by_name.constEnd()) {
            row.installed = true;
            row.version = it->version;
            row.size = it->size;
            // value() gives an empty string for a name that is not in the map, and an empty
            // upgrade_to means there is no update.
            row.upgrade_to = _inventory.upgradable.value(package);
        } else if (const packages::Package* half = _inventory.broken_named(package)) {
            row.broken = true;
            row.version = half->version;
        }
        _results.push_back(std::move(row));
    }
    catalog_hint_->setText(i18n::tr("apps.popular_hint"));
    _populate_catalog();
}

// Renews the marks in place after a new inventory, keeping the order and descriptions of the rows.
// Marks are cleared as well as set: after an upgrade the name has left upgradable, so upgrade_to
// becomes empty and the update offer goes away.
void AppsScreen::_rematch_catalog() {
    const bool popular = _query.isEmpty();
    for (packages::Package& row : _results) {
        const auto it = _inventory.by_name.constFind(row.name);
        const bool held = it != _inventory.by_name.constEnd();
        const packages::Package* half = held ? nullptr : _inventory.broken_named(row.name);
        row.installed = held;
        row.broken = half != nullptr;
        row.upgrade_to = held ? _inventory.upgradable.value(row.name) : QString();
        // Curated rows have no version but the server's own, so it is emptied once the package is
        // gone. Search rows keep the version the search gave: a row found as 2.0 stays 2.0 while
        // 1.0 is installed, and just an empty version is filled in.
        if (popular) {
            row.version = held ? it->version : half ? half->version : QString();
        } else if (held && row.version.isEmpty()) {
            row.version = it->version;
        }
    }
    _populate_catalog();
}

void AppsScreen::_search() {
    const QString text = search_field_->text().trimmed();
    const auto s = session();
    if (text.isEmpty() || !s || !_profile.usable()) return;
    // Set before the results arrive, so an inventory that lands in between does not take the page
    // for an unused one and build the curated list.
    _query = text;
    catalog_hint_->setText(i18n::tr("apps.searching", {{"query", text}}));
    _searching = true;
    search_button_->setEnabled(false);
    const int generation = _generation;
    const packages::ServerProfile profile = _profile;
    _pool->run([s, profile, text] { return packages::search(*s, profile, text); },
               [this, generation, text](std::vector<packages::Package> rows) {
                   if (generation != _generation) return;
                   // Cleared before the table is filled, because _populate_catalog ends in
                   // _sync_catalog_actions, which enables Search again from this flag.
                   _searching = false;
                   // The found rows are marked from the inventory held now, not the one held when
                   // the search began, so a read that finished in between is taken into account.
                   for (packages::Package& row : rows) {
                       const auto it = _inventory.by_name.constFind(row.name);
                       if (it == _inventory.by_name.constEnd()) {
                           // Half-installed reads the same here as on the installed tab.
                           row.broken = _inventory.broken_named(row.name) != nullptr;
                           if (row.broken) row.installed = false;
                           continue;
                       }
                       row.installed = true;
                       row.upgrade_to = _inventory.upgradable.value(row.name);
                       if (row.version.isEmpty()) row.version = it->version;
                   }
                   _results = std::move(rows);
                   _populate_catalog();
                   // The count is taken from _results, since rows has been moved from and its size
                   // no longer tells anything.
                   catalog_hint_->setText(
                       _results.empty()
                           ? i18n::tr("apps.search_empty", {{"query", text}})
                           : i18n::tr("apps.search_results",
                                      {{"query", text}, {"n", qsizetype(_results.size())}}));
                   _sync_catalog_actions();
               },
               [this, generation](const QString& error) {
                   if (generation != _generation) return;
                   _searching = false;
                   catalog_hint_->setText(i18n::tr("apps.search_failed", {{"error", error}}));
                   _sync_catalog_actions();
               });
}

void AppsScreen::_populate_catalog() {
    // Clearing the selection and changing the rows would emit itemSelectionChanged on half-filled
    // contents; the buttons are updated once at the end instead.
    const QSignalBlocker block(catalog_);
    catalog_->clearSelection();
    catalog_->setRowCount(int(_results.size()));
    for (int r = 0; r < int(_results.size()); ++r) {
        const packages::Package& p = _results[size_t(r)];
        auto* first = cell(p.name);
        // The name cell carries a copy of the whole package, which selected() reads back. Handlers
        // therefore need no row numbers into _results and are not affected when it changes.
        first->setData(Qt::UserRole, QVariant::fromValue(p));
        catalog_->setItem(r, 0, first);
        catalog_->setItem(r, 1, cell(p.version));
        catalog_->setItem(r, 2, cell(p.summary));
        catalog_->setItem(r, 3, cell(state_text(p)));
    }
    fit_columns(catalog_);
    _sync_catalog_actions();
}

// Refills the table from the inventory through the two boxes and the filter text. It runs on each
// of their changes as well as after a read, so it has to work from memory alone.
void AppsScreen::_populate_installed() {
    const apps::InstalledFilter filter{manual_only_->isChecked(), updates_only_->isChecked(),
                                       filter_->text()};
    const auto rows = apps::visible_installed(_inventory, filter);
    const texts::SizeWords words;
    {
        // The blocker lives just for this inner scope, so signals are on again before the hint and
        // the buttons are updated. Painting is held back as well, so a long list is drawn once and
        // not cell by cell.
        const QSignalBlocker block(installed_);
        installed_->setUpdatesEnabled(false);
        installed_->clearSelection();
        installed_->setRowCount(int(rows.size()));
        for (int r = 0; r < int(rows.size()); ++r) {
            const packages::Package& p = *rows[size_t(r)];
            auto* first = cell(p.name);
            first->setData(Qt::UserRole, QVariant::fromValue(p));
            installed_->setItem(r, 0, first);
            installed_->setItem(r, 1, cell(p.version));
            installed_->setItem(r, 2,
                                cell(p.broken ? i18n::tr("apps.state_broken") : p.upgrade_to));
            installed_->setItem(r, 3, cell(apps::human_size(p.size, words)));
            installed_->setItem(r, 4, cell(p.summary));
        }
        fit_columns(installed_);
        installed_->setUpdatesEnabled(true);
    }
    const bool unsupported = !_inventory.manual_known && manual_only_->isChecked();
    manual_only_->setEnabled(!unsupported);
    // The total counts half-installed packages too, since they are listed here: with 200
    // installed, 2 broken and 30 rows passing the filter, the hint gets 30 shown of 202.
    installed_hint_->setText(
        unsupported
            ? i18n::tr("apps.manual_unsupported")
            : i18n::tr("apps.installed_hint", {{"shown", qsizetype(rows.size())},
                                               {"total", qsizetype(_inventory.installed.size() +
                                                                   _inventory.broken.size())}}));
    _sync_installed_actions();
}

// Asks for the selected rows by their column 0 index, because that is the cell the fill loops
// store the package in; data placed in another column would not be found.
std::vector<packages::Package> AppsScreen::selected(QTableWidget* table) const {
    std::vector<packages::Package> out;
    for (const QModelIndex& index : table->selectionModel()->selectedRows(0)) {
        const QVariant v = index.data(Qt::UserRole);
        if (v.canConvert<packages::Package>()) out.push_back(v.value<packages::Package>());
    }
    return out;
}

// The common gate for operations that change the server: a usable profile, a session, nothing
// running, stopping, planned or awaited, and the rights to modify. A new state that must hold
// operations back belongs here, so that both tabs, the header buttons and Repair obey it.
bool AppsScreen::_ready() const {
    const auto s = session();
    return _profile.usable() && s && !_worker && !_stopping && !_awaiting_states && !_planning &&
           !_sudo_refused && _profile.can_modify(*s);
}

void AppsScreen::_sync_catalog_actions() {
    const bool ready = _ready();
    // One fitting row is enough to enable a button, because the click handlers leave out the rows
    // that do not fit.
    bool any_missing = false, any_update = false, any_installed = false;
    for (const auto& p : selected(catalog_)) {
        // A half-installed package mends through Repair, not a new install.
        any_missing |= !p.installed && !p.broken;
        any_update |= !p.upgrade_to.isEmpty();
        any_installed |= p.installed || p.broken;
    }
    cat_install_->setEnabled(ready && any_missing);
    cat_upgrade_->setEnabled(ready && any_update);
    cat_remove_->setEnabled(ready && any_installed);
    // Searching changes nothing on the server, so it does not go through _ready() and works
    // without root rights; it still waits for a running operation or search.
    search_button_->setEnabled(_profile.usable() && !_worker && !_searching);
}

void AppsScreen::_sync_installed_actions() {
    const bool ready = _ready();
    const auto rows = selected(installed_);
    bool any_update = false;
    for (const auto& p : rows)
        any_update |= !p.upgrade_to.isEmpty();
    inst_upgrade_->setEnabled(ready && any_update);
    inst_remove_->setEnabled(ready && !rows.empty());
}

// The password button needs a sudo binary on the server and shows when rights are missing or
// _offer_sudo asks for it. Once sudo has been refused it stays hidden, since _sudo_refused also
// closes _ready().
void AppsScreen::_sync_sudo_button() {
    const auto s = session();
    const bool show = _profile.usable() && s && _profile.has_sudo_binary && !_sudo_refused &&
                      (!_profile.can_modify(*s) || _offer_sudo);
    sudo_->setVisible(show);
    // Visibility and enabling are separate for Repair: it appears as soon as there is something to
    // mend, but stays disabled until _ready() agrees, for instance while the password is still to
    // be entered.
    repair_->setVisible(packages::supports_repair(_profile) && s && !_sudo_refused &&
                        (_inventory.interrupted || !_inventory.broken.empty()));
    repair_->setEnabled(_ready());
}

// Recomputes everything that depends on the page's state; call it after changing a flag that
// _ready() reads. It does nothing until the catalog table exists.
void AppsScreen::_sync_all_actions() {
    if (!catalog_) return;
    _sync_catalog_actions();
    _sync_installed_actions();
    const bool ready = _ready();
    refresh_index_->setEnabled(ready);
    upgrade_all_->setEnabled(ready);
    reload_->setEnabled(_loads == 0);
    _reload_targets();
    _sync_sudo_button();
    // The notes about root rights and broken packages depend on the same state as the buttons, so
    // the status line is rebuilt along with them.
    _set_status(_status_text);
}

// The page is created with the context's parent, which under Qt's ownership rules deletes it, so
// the caller must not delete it a second time.
SessionPage* make_apps_page(const SectionContext& context) {
    auto* page = new AppsScreen(context.parent);
    page->set_fleet_provider(context.open_targets);
    return page;
}

}  // namespace tv
