/*
 * Shows a server's accounts in a filterable table and runs the changes chosen there. A pool job
 * loads the inventory, on_loaded() keeps it, and fill_table() hands the matching accounts to the
 * table model. The actions ask for input, prepare commands, have them confirmed and pass them to
 * run_batch(), which applies them in a job and then reloads, whether they worked or not. The
 * action buttons stay off while a batch is counted as running, and the last failure is kept so
 * that the reload after it does not wipe it from the status line.
 */
#include "ui/sections/users/users_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <numeric>

#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "theme/theme.h"
#include "ui/widgets/command_worker.h"
#include "ui/widgets/header_fit.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

// Indexed by column number, so the order must follow the model's column constants. These are keys,
// not words; headerData() translates them when asked.
constexpr const char* HEADER_KEYS[UsersTableModel::COLUMNS] = {
    "users.col_name",  "users.col_uid",  "users.col_sudo", "users.col_groups",
    "users.col_shell", "users.col_home", "users.col_state"};

QString joined_or_dash(const QStringList& names) {
    return names.isEmpty() ? QStringLiteral("—") : names.join(QStringLiteral(", "));
}

// For display only: the confirmation shows these lines, while run_batch() is given the ones
// without the prefix.
QStringList with_sudo(const QStringList& lines) {
    QStringList shown;
    for (const QString& line : lines)
        shown << QStringLiteral("sudo ") + line;
    return shown;
}

// What a batch job hands back. Status 0 is success; otherwise error holds what was said, and when
// that is blank fail() puts its own words in.
struct BatchOutcome {
    int status = 0;
    QString error;
};

}  // namespace

// ---- the table ----

UsersTableModel::UsersTableModel(QObject* parent)
    : QAbstractTableModel(parent), sudo_yes_(i18n::tr("users.sudo_yes")) {}

// The primary group comes first and is taken out of the rest, so it is not named twice: primary
// web with groups web, dev, docker gives "web  +dev, docker".
QString UsersTableModel::groups_text(const users::User& user) {
    QStringList others = user.groups;
    others.removeAll(user.primary_group);
    QString text = user.primary_group;
    if (!others.isEmpty()) text += QStringLiteral("  +") + others.join(QStringLiteral(", "));
    return text;
}

namespace {
// The locked flag has three states: yes, no and not read. A known unlocked account that can log in
// gives an empty text, an unread one a dash, and an unread one that cannot log in only the nologin
// word.
QString state_of(const users::User& user, const QString& locked, const QString& nologin) {
    QStringList parts;
    // An optional without a value never equals true, so a state that was not read is not shown as
    // locked.
    if (user.locked == true) parts << locked;
    if (!user.can_login()) parts << nologin;
    // The dash of a state not read stands alone, never as a word of a list.
    if (parts.isEmpty() && !user.locked.has_value()) return QStringLiteral("—");
    return parts.join(QStringLiteral(", "));
}
}  // namespace

QString UsersTableModel::state_text(const users::User& user) {
    return state_of(user, i18n::tr("users.state_locked"), i18n::tr("users.state_nologin"));
}

// The group and state texts are made once here because data() and sort() ask for them again and
// again. groups_ and states_ must stay parallel to rows_: one row number indexes all three.
void UsersTableModel::set_rows(std::vector<users::User> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    groups_.clear();
    states_.clear();
    groups_.reserve(rows_.size());
    states_.reserve(rows_.size());
    // The two translated words are looked up once, not once per row.
    const QString locked = i18n::tr("users.state_locked");
    const QString nologin = i18n::tr("users.state_nologin");
    for (const users::User& u : rows_) {
        groups_.push_back(groups_text(u));
        states_.push_back(state_of(u, locked, nologin));
    }
    endResetModel();
}

// A valid parent is a cell, and the cells of a flat table have no children.
int UsersTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int UsersTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMNS;
}

QVariant UsersTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
    const size_t row = size_t(index.row());
    const users::User& u = rows_[row];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case NAME:
                return u.name;
            case UID:
                return qlonglong(u.uid);
            case SUDO:
                return u.is_sudoer() ? sudo_yes_ : QString();
            case GROUPS:
                return groups_[row];
            case SHELL:
                return u.shell;
            case HOME:
                return u.home;
            case STATE:
                return states_[row];
            default:
                return {};
        }
    }
    if (role == Qt::ForegroundRole && index.column() == SUDO && u.is_sudoer())
        return QColor(theme::WARNING);
    // The column is held to a bounded width by fit_columns(), so the tooltip gives the whole list.
    if (role == Qt::ToolTipRole && index.column() == GROUPS) return plain_tooltip(groups_[row]);
    return {};
}

QVariant UsersTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= COLUMNS)
        return {};
    return i18n::tr(HEADER_KEYS[section]);
}

// Sorts row numbers first and then moves the three parallel vectors to match. Column -1, which the
// header holds until one is clicked, returns here and leaves the uid order of fill_table().
void UsersTableModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= COLUMNS || rows_.empty()) return;
    std::vector<size_t> perm(rows_.size());
    std::iota(perm.begin(), perm.end(), size_t(0));
    // The text a row is compared by. UID is compared as a number below and does not come here, so
    // the default case is the state column.
    const auto text = [&](size_t r) -> QString {
        const users::User& u = rows_[r];
        switch (column) {
            case NAME:
                return u.name;
            case SUDO:
                return u.is_sudoer() ? sudo_yes_ : QString();
            case GROUPS:
                return groups_[r];
            case SHELL:
                return u.shell;
            case HOME:
                return u.home;
            default:
                return states_[r];
        }
    };
    std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) {
        const bool less = column == UID ? rows_[a].uid < rows_[b].uid
                                        : text(a).compare(text(b), Qt::CaseInsensitive) < 0;
        const bool greater = column == UID ? rows_[b].uid < rows_[a].uid
                                           : text(b).compare(text(a), Qt::CaseInsensitive) < 0;
        // Descending swaps the operands instead of negating less. A negation would put equal rows
        // before each other both ways, which breaks the strict ordering std::stable_sort requires;
        // with the swap, ties keep their earlier order in both directions.
        return order == Qt::AscendingOrder ? less : greater;
    });
    // Has to be sent before the rows move, so that views can take note of the indexes they hold
    // while those still point at the old places.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> new_row(rows_.size());
    std::vector<users::User> rows;
    std::vector<QString> groups;
    std::vector<QString> states;
    rows.reserve(rows_.size());
    for (size_t i = 0; i < perm.size(); ++i) {
        // perm tells which old row lands at place i; new_row is the inverse. With perm 2, 0, 1 the
        // old row 2 comes first and new_row becomes 1, 2, 0.
        new_row[perm[i]] = int(i);
        // Each old row occurs once in perm, so it can be moved out instead of copied.
        rows.push_back(std::move(rows_[perm[i]]));
        groups.push_back(std::move(groups_[perm[i]]));
        states.push_back(std::move(states_[perm[i]]));
    }
    rows_ = std::move(rows);
    groups_ = std::move(groups);
    states_ = std::move(states);
    // Carries the persistent indexes to the new rows before layoutChanged, so the selection stays
    // on the same account and not on the same row number.
    const QModelIndexList old = persistentIndexList();
    QModelIndexList moved;
    for (const QModelIndex& i : old)
        moved << index(new_row[size_t(i.row())], i.column());
    changePersistentIndexList(old, moved);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// ---- the page ----

UsersScreen::UsersScreen(QWidget* parent) : SessionPage(parent), pool_(new WorkerPool(this)) {
    // The actions ask through these callables instead of opening dialogs themselves, so replacing
    // one changes how a question is answered without touching the action.
    ask_confirm = [this](const QString& title, const QString& message, const ConfirmArgs& args) {
        return confirm(this, title, message, args);
    };
    ask_new_user = [this](const users::Inventory& inventory) -> std::optional<users::NewUser> {
        NewUserDialog dialog(inventory, this);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.account();
    };
    // A cancelled dialog and an empty password both come back as an empty string, which
    // change_password() takes as nothing to do.
    ask_password = [this](const QString& account) {
        PasswordDialog dialog(account, this);
        return dialog.exec() == QDialog::Accepted ? dialog.password() : QString();
    };
    ask_groups = [this](const users::User& user,
                        const users::Inventory& inventory) -> std::optional<GroupChanges> {
        GroupsDialog dialog(user, inventory, this);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.changes();
    };
    init_content();
}

QWidget* UsersScreen::build_content() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page);
    const PageHeader header = add_page_header(column, page, i18n::tr("users.title"));
    filter_ = new QLineEdit(page);
    filter_->setObjectName("SearchField");
    filter_->setPlaceholderText(i18n::tr("users.filter_placeholder"));
    filter_->setClearButtonEnabled(true);
    fit_placeholder(filter_, 200, 220);
    system_ = new QCheckBox(i18n::tr("users.show_system"), page);
    refresh_ = header_button(page, i18n::tr("users.refresh"), "Ghost", QStringLiteral("users"));
    header.row->addWidget(refresh_);
    // The search and its check box under the title: beside it the longer
    // words of some languages left the title no room.
    auto* filters = new QHBoxLayout();
    filters->setSpacing(8);
    filters->addWidget(filter_);
    filters->addWidget(system_);
    filters->addStretch(1);
    column->addLayout(filters);
    connect(refresh_, &QPushButton::clicked, this, [this] {
        // A reload the user asks for is the next action: the last failure goes.
        failure_.clear();
        refresh();
    });
    connect(filter_, &QLineEdit::textChanged, this, &UsersScreen::fill_table);
    connect(system_, &QCheckBox::toggled, this, &UsersScreen::fill_table);

    status_ = add_status_row(column, page, i18n::tr("users.loading"));

    model_ = new UsersTableModel(this);
    table_ = new QTableView(page);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->setVisible(false);
    table_->setWordWrap(false);
    QHeaderView* h = table_->horizontalHeader();
    h->setSectionResizeMode(QHeaderView::Interactive);
    h->setStretchLastSection(true);
    h->resizeSection(UsersTableModel::NAME, 160);
    h->setSectionResizeMode(UsersTableModel::UID, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(UsersTableModel::SUDO, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(UsersTableModel::SHELL, QHeaderView::ResizeToContents);
    h->setSectionResizeMode(UsersTableModel::STATE, QHeaderView::ResizeToContents);
    // No column is sorted until one is clicked: the rows keep their uid order.
    h->setSortIndicator(-1, Qt::AscendingOrder);
    // Enabling sorts at once by the header's current section; as that was set to -1 first, the
    // model's sort() returns without moving a row.
    table_->setSortingEnabled(true);
    // Whole headers from the first paint, before any list arrives, and with
    // the arrow of the column sorted by.
    fit_columns();
    connect(h, &QHeaderView::sortIndicatorChanged, this, [this] { fit_columns(); });
    column->addWidget(table_, 1);
    // Connected after setModel(), which gives the view a new selection model; a connection made
    // earlier would hang on the replaced one.
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &UsersScreen::sync_buttons);

    auto* actions = new QHBoxLayout();
    actions->setSpacing(8);
    add_ = header_button(page, i18n::tr("users.add"), "Primary");
    password_ = header_button(page, i18n::tr("users.set_password"), "Ghost");
    password_->setObjectName(QString());
    groups_ = header_button(page, i18n::tr("users.manage_groups"), "Ghost");
    groups_->setObjectName(QString());
    lock_ = header_button(page, i18n::tr("users.lock"), "Ghost");
    lock_->setObjectName(QString());
    delete_ = header_button(page, i18n::tr("users.delete_selected"), "Danger");
    for (QPushButton* b : {add_, password_, groups_, lock_, delete_})
        actions->addWidget(b);
    actions->addStretch(1);
    column->addLayout(actions);
    connect(add_, &QPushButton::clicked, this, &UsersScreen::add_user);
    connect(password_, &QPushButton::clicked, this, &UsersScreen::change_password);
    connect(groups_, &QPushButton::clicked, this, &UsersScreen::manage_groups);
    connect(lock_, &QPushButton::clicked, this, &UsersScreen::toggle_lock);
    connect(delete_, &QPushButton::clicked, this, &UsersScreen::delete_selected);

    auto* who_title = new QLabel(i18n::tr("users.active_sessions"), page);
    who_title->setObjectName("SectionHeader");
    column->addWidget(who_title);
    who_ = new QPlainTextEdit(page);
    who_->setReadOnly(true);
    who_->setFont(theme::mono_font(theme::FONT_SM));
    who_->setMaximumHeight(96);
    column->addWidget(who_);

    // Sets the state before any list arrives: with no row selected the account actions are off,
    // while Add is on.
    sync_buttons();
    return page;
}

void UsersScreen::on_session_ready() {
    refresh();
}

// Gives running jobs up to TEARDOWN_WAIT_MS to end. They hold their own shared pointer to the
// session, so the object lives on for a job that takes longer.
void UsersScreen::on_session_cleared() {
    pool_->wait_all(TEARDOWN_WAIT_MS);
}

void UsersScreen::refresh() {
    // The job captures this shared pointer by value, which keeps the session object alive while
    // loading even if the page lets go of it.
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    refresh_->setEnabled(false);
    status_->setText(i18n::tr("users.loading"));
    // Each load lowers the count once: on_loaded() does it for a result, the error callback for a
    // failure.
    ++loads_;
    // The first function does the remote work with only the captured session; the other two touch
    // the page, one with the result and one with an error message.
    pool_->run(
        [current] {
            users::Inventory inventory = users::load_inventory(*current);
            return users::load_lock_states(*current, std::move(inventory));
        },
        [this](users::Inventory inventory) { on_loaded(std::move(inventory)); },
        [this](const QString& message) {
            // inventory_ and the table are left alone, so after a failed reload the last list
            // stays on screen under the error.
            --loads_;
            refresh_->setEnabled(true);
            status_->setText(i18n::tr("users.error", {{"error", message}}));
        });
}

void UsersScreen::on_loaded(users::Inventory inventory) {
    --loads_;
    refresh_->setEnabled(true);
    inventory_ = std::move(inventory);
    // From now on the Add button depends on what the server can do; until here sync_buttons()
    // keeps it on.
    loaded_ = true;
    // Comes after inventory_ is replaced, since the table is filled from it.
    fill_table();
    who_->setPlainText(inventory_.logged_in.isEmpty() ? i18n::tr("users.nobody")
                                                      : inventory_.logged_in);
    // Counted over the whole inventory, so the summary does not change with the search or the
    // system check box.
    long long humans = 0;
    long long sudoers = 0;
    for (const users::User& u : inventory_.users) {
        if (u.is_human()) ++humans;
        if (u.is_sudoer()) ++sudoers;
    }
    QString text = i18n::tr(
        "users.summary",
        {{"total", qlonglong(inventory_.users.size())}, {"humans", humans}, {"sudoers", sudoers}});
    if (!inventory_.can_manage()) text += QStringLiteral("  ") + i18n::tr("users.no_tools");
    if (!inventory_.shadow_read) text += QStringLiteral("  ") + i18n::tr("users.no_shadow");
    // The last change's failure stays in the server's words until the next action.
    if (!failure_.isEmpty())
        text += '\n' + i18n::tr("users.error", {{"error", server_words(failure_)}});
    status_->setText(text);
    sync_buttons();
}

void UsersScreen::_show_inventory(users::Inventory inventory) {
    // on_loaded() lowers the count, so it is raised here to stay balanced when an inventory comes
    // in without a load.
    ++loads_;
    on_loaded(std::move(inventory));
}

// Rebuilds the rows from inventory_ each time instead of narrowing the current ones, so loosening
// the search brings accounts back.
void UsersScreen::fill_table() {
    // Taken as a copy before the reset below, which drops the table's selection.
    const std::optional<users::User> keep = selected_user();
    const QString needle = filter_->text().trimmed().toLower();
    const bool system = system_->isChecked();
    std::vector<users::User> rows;
    rows.reserve(inventory_.users.size());
    for (const users::User& u : inventory_.users) {
        if (!system && !u.is_human()) continue;
        // The search looks in the name, the full name and the groups: "dock" also finds the
        // accounts that list the group docker. The loop over groups stops at the first hit.
        if (!needle.isEmpty()) {
            bool hit = u.name.toLower().contains(needle) || u.gecos.toLower().contains(needle);
            for (qsizetype i = 0; !hit && i < u.groups.size(); ++i)
                hit = u.groups[i].toLower().contains(needle);
            if (!hit) continue;
        }
        rows.push_back(u);
    }
    // The base order by uid. The model's sort is stable, so rows with equal text in a clicked
    // column stay in uid order on a fresh list.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const users::User& a, const users::User& b) { return a.uid < b.uid; });
    table_->setSortingEnabled(false);
    model_->set_rows(std::move(rows));
    // Turning sorting on again applies the clicked column to the new rows; without it they would
    // stand in uid order under an arrow that names another column.
    table_->setSortingEnabled(true);
    fit_columns();
    // Found again by name because row numbers shift with the filter and the sort. If the account
    // is filtered out, nothing is selected.
    if (keep) select_account(keep->name);
    // A model reset clears the selection without a selectionChanged signal, so the buttons have to
    // be brought in step here.
    sync_buttons();
}

void UsersScreen::fit_columns() {
    // Groups and the home folder take their words up to a bound and never
    // less than their headers; the last column takes what is left.
    QHeaderView* h = table_->horizontalHeader();
    for (const auto& [column, most] : {std::pair{int(UsersTableModel::GROUPS), 160},
                                       std::pair{int(UsersTableModel::HOME), 200}}) {
        fit_column(table_, h, column);
        // The fitted width is cut to the bound, but the header's own width wins. For Groups, 300
        // becomes 160 and 120 stays 120; a header that needs 170 makes it 170.
        h->resizeSection(column, std::max(header_section_width(h, column),
                                          std::min(h->sectionSize(column), most)));
    }
}

// Hands back a copy, so an action keeps its account while a dialog is open even if a reload
// replaces the rows meanwhile.
std::optional<users::User> UsersScreen::selected_user() const {
    if (!table_ || !table_->selectionModel()) return std::nullopt;
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return std::nullopt;
    return model_->user(rows.first().row());
}

// Model rows are used as view rows, which holds because no proxy model sits between them. False
// when the account is not among the rows now shown.
bool UsersScreen::select_account(const QString& name) {
    for (int r = 0; r < model_->rowCount(); ++r) {
        if (model_->user(r).name != name) continue;
        table_->selectRow(r);
        return true;
    }
    return false;
}

void UsersScreen::set_actions_enabled(bool on) {
    for (QPushButton* b : {add_, password_, groups_, lock_, delete_})
        b->setEnabled(on);
}

void UsersScreen::sync_buttons() {
    if (!lock_) return;
    // Selecting another row during a batch also ends up here and must not turn the buttons on
    // again.
    if (batches_ > 0) {
        set_actions_enabled(false);
        return;
    }
    const std::optional<users::User> user = selected_user();
    const bool manage = inventory_.can_manage();
    const bool on = user && manage;
    password_->setEnabled(on && inventory_.has_chpasswd);
    groups_->setEnabled(on);
    // The order of the tests matters: on is true only with a selected user, so *user is not read
    // when there is none.
    lock_->setEnabled(on && !users::is_protected(*user) && inventory_.has_usermod);
    delete_->setEnabled(on && !users::is_protected(*user));
    // Only a state known to be locked offers unlocking; an unread one offers Lock, the same choice
    // toggle_lock() makes.
    lock_->setText(i18n::tr(user && user->locked == true ? "users.unlock" : "users.lock"));
    // Before the first load the button is on and does nothing.
    add_->setEnabled(manage || !loaded_);
}

// Runs a command builder and turns its UsersError into a toast and false, so that the caller stops
// before anything is confirmed. Codes without a translated text show the exception's own message.
// The caller's line list may be half filled by then and must not be used.
bool UsersScreen::build(const std::function<void()>& builder) {
    try {
        builder();
        return true;
    } catch (const users::UsersError& e) {
        QString text = e.message();
        if (e.code() == users::UsersError::Code::invalid_name) {
            text = i18n::tr("users.invalid_name");
        } else if (e.code() == users::UsersError::Code::unsafe_name) {
            text = i18n::tr("users.unsafe_name");
        } else if (e.code() == users::UsersError::Code::invalid_value) {
            text = i18n::tr("users.invalid_value");
        } else if (e.code() == users::UsersError::Code::no_tool) {
            text = i18n::tr("users.no_tools");
        }
        show_toast(window(), text, "error");
        return false;
    }
}

void UsersScreen::add_user() {
    if (!session() || !inventory_.can_manage()) return;
    const std::optional<users::NewUser> account = ask_new_user(inventory_);
    if (!account || account->name.isEmpty()) return;
    QStringList lines;
    if (!build([&] {
            // The follow-ups act on the new account, so they come after the command that creates
            // it.
            lines << users::create_user_command(inventory_, *account);
            lines += users::create_user_followups(inventory_, *account);
        }))
        return;
    ConfirmArgs args;
    args.commands = with_sudo(lines);
    if (account->sudo) args.warning = i18n::tr("users.warn_sudo_grant");
    args.confirm_label = i18n::tr("users.create");
    // The password travels beside the commands, not in them, so the confirmation does not show it.
    // run_batch() sets it after the lines have succeeded, or skips that step when it is empty.
    confirm_and_run(i18n::tr("users.confirm_create_title"),
                    i18n::tr("users.confirm_create_body", {{"name", account->name}}), args, lines,
                    account->name, account->password,
                    i18n::tr("users.created", {{"name", account->name}}));
}

void UsersScreen::change_password() {
    const std::optional<users::User> user = selected_user();
    if (!session() || !user) return;
    const QString password = ask_password(user->name);
    if (password.isEmpty()) return;
    // No command builder runs on this path, so the name is checked here instead of through
    // build().
    if (!users::valid_existing_name(user->name)) {
        show_toast(window(), i18n::tr("users.unsafe_name"), "error");
        return;
    }
    ConfirmArgs args;
    // A line to show, not to run: the account stands after the # as a remark, and the password is
    // left out.
    args.commands = {QStringLiteral("sudo chpasswd  # ") + user->name};
    if (users::is_current_user(*session(), user->name))
        args.warning = i18n::tr("users.warn_password_self");
    args.confirm_label = i18n::tr("users.set_password");
    // The empty command list leaves run_batch() with just the password step to do.
    confirm_and_run(i18n::tr("users.confirm_password_title"),
                    i18n::tr("users.confirm_password_body", {{"name", user->name}}), args, {},
                    user->name, password,
                    i18n::tr("users.password_changed", {{"name", user->name}}));
}

void UsersScreen::manage_groups() {
    const std::optional<users::User> user = selected_user();
    if (!session() || !user) return;
    const std::optional<GroupChanges> changes = ask_groups(*user, inventory_);
    // Pressing Apply with the ticks as they were ends here, without an empty confirmation.
    if (!changes || changes->empty()) return;
    QStringList lines;
    if (!build([&] {
            for (const QString& g : changes->added)
                lines << users::add_to_group_command(inventory_, user->name, g);
            for (const QString& g : changes->removed)
                lines << users::remove_from_group_command(inventory_, user->name, g);
        }))
        return;
    // Losing sudo through any of the root groups warns, not only through the
    // server's sudo group.
    users::User after = *user;
    // Plays the change through on a copy so that is_sudoer() judges the groups as they would stand
    // afterwards. loses is true only for a sudoer who would stop being one.
    for (const QString& g : changes->removed)
        after.groups.removeAll(g);
    after.groups += changes->added;
    const bool loses = user->is_sudoer() && !after.is_sudoer();
    const QString sudo_group = users::sudo_group_for(inventory_);
    const bool self = users::is_current_user(*session(), user->name);
    ConfirmArgs args;
    args.commands = with_sudo(lines);
    // There is room for one warning, and a grant goes first: adding the sudo group while dropping
    // another root group warns about the grant. Dropping the server's sudo group warns even when
    // another group keeps the rights.
    if (!sudo_group.isEmpty() && changes->added.contains(sudo_group)) {
        args.warning = i18n::tr("users.warn_sudo_grant");
    } else if (loses || (!sudo_group.isEmpty() && changes->removed.contains(sudo_group))) {
        args.warning = self ? i18n::tr("users.warn_sudo_revoke_self")
                            : i18n::tr("users.warn_sudo_revoke", {{"name", user->name}});
    }
    args.confirm_label = i18n::tr("users.apply");
    confirm_and_run(
        i18n::tr("users.confirm_groups_title"),
        i18n::tr("users.confirm_groups_body", {{"name", user->name},
                                               {"added", joined_or_dash(changes->added)},
                                               {"removed", joined_or_dash(changes->removed)}}),
        args, lines, user->name, {}, i18n::tr("users.groups_changed", {{"name", user->name}}));
}

void UsersScreen::toggle_lock() {
    const std::optional<users::User> user = selected_user();
    if (!session() || !user || users::is_protected(*user)) return;
    // A state that was not read counts as not locked, so the action then locks, as the button's
    // text says.
    const bool lock = user->locked != true;
    QString line;
    if (!build([&] { line = users::lock_command(user->name, lock); })) return;
    ConfirmArgs args;
    args.commands = with_sudo({line});
    args.details =
        i18n::tr(lock ? "users.lock_explains_password" : "users.unlock_explains_password");
    if (lock && users::is_current_user(*session(), user->name))
        args.warning = i18n::tr("users.warn_lock_self");
    args.confirm_label = i18n::tr(lock ? "users.lock" : "users.unlock");
    confirm_and_run(i18n::tr(lock ? "users.confirm_lock_title" : "users.confirm_unlock_title"),
                    i18n::tr(lock ? "users.confirm_lock_body" : "users.confirm_unlock_body",
                             {{"name", user->name}}),
                    args, {line}, user->name, {},
                    i18n::tr("users.lock_changed", {{"name", user->name}}));
}

void UsersScreen::delete_selected() {
    const std::optional<users::User> user = selected_user();
    if (!session() || !user) return;
    if (users::is_protected(*user)) {
        show_toast(window(), i18n::tr("users.protected"), "error");
        return;
    }
    QString plain;
    // Built before the question so that a refused name or a missing tool ends the action with a
    // toast and no dialog opens.
    if (!build([&] { plain = users::delete_user_command(inventory_, user->name); })) return;
    // The builder needs only which tool deletes, not the whole inventory.
    users::Inventory inventory;
    inventory.has_userdel = inventory_.has_userdel;
    const QString name = user->name;
    ConfirmArgs args;
    args.commands = with_sudo({plain});
    // Makes the shown command again from the dialog's options, so ticking the home folder changes
    // the line on screen. It captures copies and so does not depend on the page's current
    // inventory.
    args.command_builder = [inventory, name](const OptionStates& options) {
        return with_sudo(
            {users::delete_user_command(inventory, name, options.value("remove_home"))});
    };
    args.options = {{"remove_home", i18n::tr("users.remove_home", {{"home", user->home}}), false}};
    args.details = i18n::tr("users.confirm_delete_details", {{"home", user->home}});
    args.warning = users::is_current_user(*session(), name) ? i18n::tr("users.warn_delete_self")
                                                            : i18n::tr("users.warn_delete");
    // The confirming text is this one account's name, so the answer is tied to the account being
    // deleted.
    args.require_text = name;
    args.confirm_label = i18n::tr("users.delete");
    // Asks directly instead of through confirm_and_run(), because the command depends on the
    // options in the answer.
    const ConfirmResult answer =
        ask_confirm(i18n::tr("users.confirm_delete_title"),
                    i18n::tr("users.confirm_delete_body", {{"name", name}}), args);
    if (!answer.accepted) return;
    // Built again because the option may have been ticked after the first line was made.
    const QString line =
        users::delete_user_command(inventory_, name, answer.options.value("remove_home"));
    run_batch({line}, name, {}, i18n::tr("users.deleted", {{"name", name}}));
}

// What is shown comes from args.commands and what runs comes from lines, so callers must keep the
// two in step. A declined question changes nothing.
void UsersScreen::confirm_and_run(const QString& title, const QString& message, ConfirmArgs args,
                                  const QStringList& lines, const QString& account,
                                  const QString& password, const QString& success) {
    if (!ask_confirm(title, message, args).accepted) return;
    run_batch(lines, account, password, success);
}

void UsersScreen::run_batch(const QStringList& lines, const QString& account,
                            const QString& password, const QString& success) {
    // Fetched again because the session can end while the dialogs are open.
    std::shared_ptr<SSHSession> current = session();
    if (!current) return;
    const bool self = users::is_current_user(*current, account);
    // A new action replaces the last failure, which on_loaded() would otherwise add to the status
    // line again.
    failure_.clear();
    status_->setText(i18n::tr("users.applying"));
    // Raised before the job starts and lowered once by whichever of the two callbacks runs.
    ++batches_;
    set_actions_enabled(false);
    pool_->run(
        [current, lines, account, password, self] {
            const users::ApplyResult applied = users::apply(*current, lines);
            BatchOutcome outcome{applied.status, applied.error};
            // A failed command ends the batch before the password step, so no password is set for
            // an account whose creation failed. Without a password the commands' result is the
            // outcome.
            if (applied.status != 0 || password.isEmpty()) return outcome;
            const ExecResult r = users::set_password(*current, account, password);
            // The error output is preferred; the normal output stands in when the former is blank.
            QString said = r.err.trimmed().isEmpty() ? r.out.trimmed() : r.err.trimmed();
            if (said.isEmpty() && r.status != 0) said = QStringLiteral("chpasswd failed");
            outcome = BatchOutcome{r.status, said};
            // Only after a success: when the change fails the old password still holds, and the
            // session must go on using it.
            if (r.status == 0 && self) {
                // The login's own password changed: later sudo commands of the
                // tab must give the new one.
                const std::string changed = password.toStdString();
                current->set_login_password(changed);
                current->set_sudo_password(changed);
            }
            return outcome;
        },
        [this, success](BatchOutcome outcome) {
            // Lowered before the reload, so that sync_buttons() at the end of on_loaded() finds no
            // batch running and can turn the buttons on.
            --batches_;
            const bool ok = outcome.status == 0;
            if (ok) {
                show_toast(window(), success, "success");
            } else {
                fail(outcome.error);
            }
            // Listeners are told before the reload, so inventory_ still holds the accounts as they
            // were before the change.
            emit batch_finished(ok);
            // Reloads after a failure too, because some lines of the batch may have taken effect
            // before one failed.
            refresh();
        },
        [this](const QString& message) {
            // Reached when the job ends with an error message instead of an outcome; the count has
            // to come down here as well or the buttons would stay off.
            --batches_;
            fail(message);
            emit batch_finished(false);
            refresh();
        });
}

// Keeps the failure as well as showing it: the reload that follows overwrites the status line, and
// on_loaded() adds failure_ to the new text.
void UsersScreen::fail(const QString& said) {
    failure_ = said.trimmed().isEmpty() ? i18n::tr("users.action_failed") : said;
    status_->setText(i18n::tr("users.error", {{"error", server_words(failure_)}}));
    show_toast(window(),
               i18n::tr("users.action_failed_said", {{"error", server_words(failure_, 1, 200)}}),
               "error");
}

// The page is a child of context.parent, so Qt deletes it together with that parent.
SessionPage* make_users_page(const SectionContext& context) {
    return new UsersScreen(context.parent);
}

}  // namespace tv
