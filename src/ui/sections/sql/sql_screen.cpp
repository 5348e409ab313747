/*
 * Connects to a MySQL/MariaDB or PostgreSQL database, lists its databases and tables, runs
 * statements from an editor and shows their results and a history per server. Queries go through
 * start(), which lets gate_ run one job at a time; a job works on captured copies, and its
 * handlers update the widgets. A successful connection leads on to list_databases() and from there
 * to list_tables(). db_ is the open session, null while disconnected; jobs hold their own
 * reference to it. The server id is the key for profile, password and history.
 */
#include "ui/sections/sql/sql_screen.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTextCursor>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/sql/split_statements.h"
#include "core/sql/sql_history.h"
#include "core/sql/sql_profiles.h"
#include "theme/theme.h"
#include "ui/sections/sql/sql_connect_dialog.h"
#include "ui/sections/sql/sql_result_model.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/page_kit.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/sql_highlighter.h"
#include "ui/widgets/toast.h"

namespace tv {

namespace {

// Longest statement text shown in a history line, in characters; a statement of 200 is cut to 160
// plus an ellipsis, while the item keeps the full text.
constexpr int HISTORY_LINE = 160;
constexpr int SIZE_PRECISION_ROWS = 200;  // rows sampled when sizing columns

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A failure's text: the server's own words, or a code of the client.
QString server_text(const QString& message) {
    return message == sql::COPY_NOT_SUPPORTED ? i18n::tr("sql.copy_unsupported") : message;
}

// Returns the frame for the splitter and hands its layout back through `body`, to which the caller
// adds the content. The frame belongs to `parent`.
QWidget* card(const QString& title, QWidget* parent, QVBoxLayout*& body) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("Card");
    apply_card_shadow(frame, "rest");
    body = new QVBoxLayout(frame);
    body->setContentsMargins(theme::SPACE_16, theme::SPACE_12, theme::SPACE_16, theme::SPACE_12);
    body->setSpacing(theme::SPACE_8);
    auto* header = new QLabel(title, frame);
    header->setObjectName("SectionHeader");
    body->addWidget(header);
    return frame;
}

}  // namespace

SQLScreen::SQLScreen(QWidget* parent) : SessionPage(parent) {
    gate_ = new JobGate(this);
    // Dialogs are held as callables, so they can be replaced without touching the code that asks.
    // A kind other than "critical" or "warning" shows as information.
    show_box = [this](const QString& kind, const QString& text) {
        QMessageBox b(kind == "critical"  ? QMessageBox::Critical
                      : kind == "warning" ? QMessageBox::Warning
                                          : QMessageBox::Information,
                      i18n::tr("common.app_name"), text, QMessageBox::Ok, this);
        // Server messages may contain angle brackets, which Qt's automatic format detection could
        // take for markup.
        b.setTextFormat(Qt::PlainText);
        // Warnings and failures carry the server's own text, whose lines (a
        // PostgreSQL caret under its column) only line up in a fixed pitch.
        if (kind != "information") {
            // The name is that of a label inside Qt's own message box; if it is not found, the box
            // simply keeps its normal font.
            if (auto* label = b.findChild<QLabel*>("qt_msgbox_label")) theme::set_mono_font(label);
        }
        b.exec();
    };
    ask_yes_no = [this](const QString& text) {
        QMessageBox b(QMessageBox::Question, i18n::tr("common.app_name"), text,
                      QMessageBox::Yes | QMessageBox::No, this);
        b.setTextFormat(Qt::PlainText);
        // Closing the box without a choice counts as no.
        return b.exec() == QMessageBox::Yes;
    };
    run_connect_dialog = [this](const std::optional<sql::SQLParams>& profile,
                                bool remember) -> std::optional<std::pair<sql::SQLParams, bool>> {
        // The dialog lives on the stack, so its values are copied out before it goes; cancelling
        // yields nullopt.
        SQLConnectDialog dialog(profile, remember, this);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return std::make_pair(dialog.params(), dialog.remember_password());
    };
    init_content();
}

// Cancels a running statement and closes the session only when no job is using it; otherwise the
// job's own reference keeps the session alive. Dropping the gate's outcome comes last but is
// essential, because the handlers capture this screen.
SQLScreen::~SQLScreen() {
    if (db_) {
        db_->cancel();
        if (!gate_->busy()) db_->close();
    }
    gate_->drop();
}

// Creates the widgets and their connections without needing a database. The member pointers do not
// own anything; the Qt parents do.
QWidget* SQLScreen::build_content() {
    auto* page = new QWidget(this);
    QVBoxLayout* column = page_column(page);
    QHBoxLayout* header = add_page_header(column, page, i18n::tr("sql.title")).row;
    connect_button_ = header_button(page, i18n::tr("sql.connect_db_button"), "Primary");
    connect(connect_button_, &QPushButton::clicked, this, &SQLScreen::open_connect);
    header->addWidget(connect_button_);
    disconnect_button_ = header_button(page, i18n::tr("sql.disconnect"), "Ghost");
    disconnect_button_->hide();
    connect(disconnect_button_, &QPushButton::clicked, this, &SQLScreen::disconnect_db);
    header->addWidget(disconnect_button_);

    status_ = new Badge(i18n::tr("sql.not_connected_badge"), "neutral", page);
    status_->setToolTip(i18n::tr("sql.no_connection"));
    column->addWidget(status_, 0, Qt::AlignLeft);

    auto* splitter = new QSplitter(Qt::Horizontal, page);
    splitter->setHandleWidth(theme::SPACE_8);
    splitter->setChildrenCollapsible(false);

    QVBoxLayout* schema = nullptr;
    QWidget* schema_card = card(i18n::tr("sql.schema_header"), splitter, schema);
    database_box_ = new QComboBox(schema_card);
    database_box_->setToolTip(i18n::tr("sql.database"));
    // activated fires on a choice by the user, not on changes from code, so filling the box or
    // setting it back does not start another switch.
    connect(database_box_, &QComboBox::activated, this,
            [this](int index) { pick_database(database_box_->itemText(index)); });
    schema->addWidget(database_box_);
    table_filter_ = new QLineEdit(schema_card);
    table_filter_->setObjectName("SearchField");
    table_filter_->setPlaceholderText(i18n::tr("sql.filter_tables"));
    connect(table_filter_, &QLineEdit::textChanged, this, &SQLScreen::apply_filter);
    schema->addWidget(table_filter_);
    table_list_ = new QListWidget(schema_card);
    table_list_->setAlternatingRowColors(true);
    table_list_->setUniformItemSizes(true);
    table_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table_list_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        run_in_editor("SELECT * FROM " + quoted(item->text()) + " LIMIT 100;");
    });
    connect(table_list_, &QListWidget::customContextMenuRequested, this, &SQLScreen::table_menu);
    schema->addWidget(table_list_, 1);
    count_caption_ = new QLabel(schema_card);
    count_caption_->setObjectName("Caption");
    schema->addWidget(count_caption_);

    QVBoxLayout* query = nullptr;
    QWidget* query_card = card(i18n::tr("sql.editor_header"), splitter, query);
    editor_ = new QPlainTextEdit(query_card);
    editor_->setFont(theme::mono_font(theme::FONT_BASE));
    editor_->setPlaceholderText("SELECT * FROM ...");
    editor_->setMinimumHeight(110);
    // Tab leaves the editor instead of inserting a character; the tab width below matters for tabs
    // that arrive in pasted or loaded text.
    editor_->setTabChangesFocus(true);
    editor_->setTabStopDistance(editor_->fontMetrics().horizontalAdvance(' ') * 4);
    new SQLHighlighter(editor_->document());
    // Qt treats the main Return key and the keypad's Enter as different keys, so both are bound.
    // The widget context limits them to the focused editor.
    for (const char* keys : {"Ctrl+Return", "Ctrl+Enter"}) {
        auto* shortcut = new QShortcut(QKeySequence(keys), editor_);
        shortcut->setContext(Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, &SQLScreen::run_query);
    }
    query->addWidget(editor_, 2);

    auto* controls = new QHBoxLayout();
    run_button_ = new QPushButton(std_icon("play"), i18n::tr("sql.run"), query_card);
    run_button_->setObjectName("Primary");
    connect(run_button_, &QPushButton::clicked, this, &SQLScreen::run_query);
    controls->addWidget(run_button_);
    controls->addWidget(new QLabel(i18n::tr("sql.max_rows"), query_card));
    max_rows_ = new QSpinBox(query_card);
    // The lower bound of 1 keeps a zero limit from reaching execute().
    max_rows_->setRange(1, 100000);
    max_rows_->setValue(sql::DEFAULT_MAX_ROWS);
    max_rows_->setToolTip(i18n::tr("sql.max_rows_hint"));
    controls->addWidget(max_rows_);
    controls->addStretch(1);
    result_caption_ = new QLabel(query_card);
    result_caption_->setObjectName("Caption");
    // Captions can include table names, which must not be read as markup.
    result_caption_->setTextFormat(Qt::PlainText);
    controls->addWidget(result_caption_);
    query->addLayout(controls);

    tabs_ = new QTabWidget(query_card);
    tabs_->setDocumentMode(true);
    // The order of pages matters: clear_result() selects page 0, the empty message, and
    // show_rows() selects the table. Likewise the result tab must stay the first tab, since other
    // methods open it by index 0.
    result_stack_ = new QStackedWidget(tabs_);
    auto* empty = new QLabel(i18n::tr("sql.result_empty"), result_stack_);
    empty->setObjectName("Subtitle");
    empty->setAlignment(Qt::AlignCenter);
    result_stack_->addWidget(empty);
    result_view_ = new QTableView(result_stack_);
    model_ = new SQLResultModel(result_view_);
    result_view_->setModel(model_);
    result_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    result_view_->setAlternatingRowColors(true);
    result_view_->setSelectionMode(QAbstractItemView::SingleSelection);
    result_view_->setSelectionBehavior(QAbstractItemView::SelectItems);
    result_view_->horizontalHeader()->setHighlightSections(false);
    result_view_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    // Limits the work of resizeColumnsToContents() when a result has many rows; a wide value
    // outside the sample does not widen its column.
    result_view_->horizontalHeader()->setResizeContentsPrecision(SIZE_PRECISION_ROWS);
    result_view_->setFont(theme::mono_font(theme::FONT_SM));
    result_view_->setShowGrid(false);
    result_view_->verticalHeader()->setDefaultSectionSize(26);
    result_view_->verticalHeader()->setFixedWidth(44);
    result_view_->setWordWrap(false);
    result_view_->setCornerButtonEnabled(false);
    result_stack_->addWidget(result_view_);
    tabs_->addTab(result_stack_, i18n::tr("sql.tab_result"));

    auto* history = new QWidget(tabs_);
    auto* history_column = new QVBoxLayout(history);
    history_column->setContentsMargins(0, 8, 0, 0);
    auto* search_row = new QHBoxLayout();
    history_search_ = new QLineEdit(history);
    history_search_->setObjectName("SearchField");
    history_search_->setPlaceholderText(i18n::tr("sql.history_search"));
    connect(history_search_, &QLineEdit::textChanged, this, &SQLScreen::reload_history);
    search_row->addWidget(history_search_, 1);
    auto* clear = new QPushButton(nav_icon("close", theme::TEXT_DIM, 14),
                                  i18n::tr("sql.history_clear"), history);
    clear->setObjectName("Ghost");
    connect(clear, &QPushButton::clicked, this, &SQLScreen::clear_history);
    search_row->addWidget(clear);
    history_column->addLayout(search_row);
    history_list_ = new QListWidget(history);
    history_list_->setFont(theme::mono_font(theme::FONT_SM));
    history_list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(history_list_, &QListWidget::itemDoubleClicked, this, &SQLScreen::use_history);
    connect(history_list_, &QListWidget::customContextMenuRequested, this,
            &SQLScreen::history_menu);
    history_column->addWidget(history_list_, 1);
    auto* hint = new QLabel(i18n::tr("sql.history_hint"), history);
    hint->setObjectName("Caption");
    hint->setWordWrap(true);
    history_column->addWidget(hint);
    tabs_->addTab(history, i18n::tr("sql.tab_history"));
    query->addWidget(tabs_, 3);

    splitter->addWidget(schema_card);
    splitter->addWidget(query_card);
    // Extra width goes to the query side, while the table list keeps the width the user gave it.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({260, 900});
    column->addWidget(splitter, 1);
    return page;
}

// Switches the key for stored data and loads the matching history. With an empty id
// reload_history() returns at once and statements are not recorded.
void SQLScreen::set_server_id(const QString& id) {
    server_id_ = id;
    reload_history();
}

void SQLScreen::on_session_ready() {
    reload_history();
}

// Tears the connection down when the SSH session goes away. The order matters: cancel, wait for a
// bounded time, drop the outcome, and only then clear the screen.
void SQLScreen::on_session_cleared() {
    bool ended = true;
    if (gate_->busy()) {
        // The running statement is cancelled on the server first, so the
        // wait normally ends at once rather than after its full bound.
        if (db_) db_->cancel();
        ended = gate_->wait(TEARDOWN_WAIT_MS);
    }
    gate_->drop();
    // A job still running holds its own reference to the database session,
    // which closes when that job ends; its outcome is dropped.
    if (!ended) db_.reset();
    // If the job outlived the wait, db_ is already null here, so this clears the widgets without
    // calling close() on a session in use.
    disconnect_db();
    // The handlers of a dropped job do not run, so the Run button it may have disabled is released
    // here.
    set_busy(false);
}

// Hands a job to the gate and wraps its handlers so that the buttons are released in both
// outcomes. Returns false after a toast if another job is running, which lets the caller undo what
// it has already changed on screen. With `busy` false the Run button stays enabled during the job,
// and run_text() answers a click with the same toast.
template <typename F>
bool SQLScreen::start(F job, ResultHandler<F> done, Failed failed, bool busy) {
    if (gate_->busy()) {
        show_toast(window(), i18n::tr("sql.busy"), "info");
        return false;
    }
    // Connecting and disconnecting stay blocked for the length of any job, so the user cannot
    // replace the session under it.
    connect_button_->setEnabled(false);
    disconnect_button_->setEnabled(false);
    if (busy) set_busy(true);
    // Runs only for the current job: the gate drops older outcomes.
    auto finish = [this, busy] {
        if (busy) set_busy(false);
        connect_button_->setEnabled(true);
        disconnect_button_->setEnabled(true);
    };
    // The variadic handler serves jobs that return a value as well as those that return nothing,
    // such as the one in pick_database().
    return gate_->run(
        std::move(job),
        [finish, done = std::move(done)](auto&&... result) {
            // The buttons are released before `done` runs, because `done` may start the next job,
            // as connecting does with list_databases(). In the reverse order they would be enabled
            // while that job runs.
            finish();
            done(std::forward<decltype(result)>(result)...);
        },
        [finish, failed = std::move(failed)](const QString& message) {
            finish();
            failed(message);
        });
}

void SQLScreen::set_busy(bool busy) {
    run_button_->setEnabled(!busy);
    // An idle gate is required too, so ending the busy state does not enable Connect while a job
    // is still running.
    connect_button_->setEnabled(!busy && !gate_->busy());
}

void SQLScreen::set_status(const QString& text, const QString& kind) {
    status_->set_text(text);
    status_->set_kind(kind);
    status_->setToolTip(text);
}

void SQLScreen::box(const QString& kind, const QString& text) {
    if (show_box) show_box(kind, text);
}

// Prefills the dialog from the stored profile, or from defaults if there is none. The password
// comes from a separate store, and finding one there also decides whether the remember box starts
// checked.
void SQLScreen::open_connect() {
    auto profile = sql::profiles::load(server_id_);
    if (!profile) profile = sql::SQLParams{};
    QString remembered;
    if (sql::profiles::password_available()) {
        remembered = sql::profiles::load_password(server_id_);
        profile->password = remembered.toStdString();
    }
    auto chosen = run_connect_dialog(profile, !remembered.isEmpty());
    // This copy of the password is cleared on cancel as well, hence before `chosen` is tested.
    wipe(profile->password);
    if (!chosen) return;
    connect_with(std::move(chosen->first), chosen->second);
}

// Stores the choices, ends the current connection and opens the new one. A tunnel without an SSH
// session is refused first, before anything is saved or closed.
void SQLScreen::connect_with(sql::SQLParams params, bool remember) {
    if (params.use_tunnel && !session()) {
        box("information", i18n::tr("sql.tunnel_needs_ssh"));
        return;
    }
    // The profile is saved from a copy without the password, which goes to its own store or is
    // removed from there. Saving comes before the attempt, so the form shows the same entries
    // again after a failure.
    sql::SQLParams stored = params;
    wipe(stored.password);
    sql::profiles::save(server_id_, stored);
    if (remember) {
        sql::profiles::save_password(server_id_, QString::fromStdString(params.password));
    } else {
        sql::profiles::forget_password(server_id_);
    }
    // start() makes the same test, but only after disconnect_db() would have thrown away the
    // current session.
    if (gate_->busy()) {
        show_toast(window(), i18n::tr("sql.busy"), "info");
        return;
    }
    disconnect_db();
    set_status(i18n::tr("sql.connecting"), "warning");
    auto ssh = session();
    // Shared between the job and the failure handler, so that both reach the same password to
    // clear it, and the handler can still name host and port.
    auto shared = std::make_shared<sql::SQLParams>(std::move(params));
    start(
        [shared, ssh] {
            auto s = std::make_shared<sql::SQLSession>(*shared, ssh);
            // Not reached when opening the session throws; the failure handler clears the password
            // in that case.
            wipe(shared->password);
            return s;
        },
        [this](const std::shared_ptr<sql::SQLSession>& result) {
            db_ = result;
            const auto& p = db_->params();
            current_db_ = qs(db_->connection()->params().database);
            const QString version = db_->version().empty() ? "?" : qs(db_->version());
            // A local port is present when the connection runs through a tunnel, and it is shown
            // in the status.
            const QString via = db_->local_port()
                                    ? i18n::tr("sql.via_tunnel", {{"port", *db_->local_port()}})
                                    : i18n::tr("sql.via_direct");
            set_status(i18n::tr("sql.connected_status_v2", {{"engine", qs(p.engine)},
                                                            {"version", version},
                                                            {"host", qs(p.host)},
                                                            {"port", p.port},
                                                            {"via", via}}),
                       "success");
            disconnect_button_->show();
            connect_button_->setText(i18n::tr("sql.reconnect_db_button"));
            list_databases();
        },
        [this, shared](const QString& message) {
            wipe(shared->password);
            set_status(i18n::tr("sql.not_connected_badge"), "danger");
            // This message is a code of the client, not text for the user, so it is replaced by a
            // translated sentence.
            if (message == sql::TUNNEL_REQUIRES_SSH) {
                box("critical",
                    i18n::tr("sql.connect_failed", {{"error", i18n::tr("sql.tunnel_needs_ssh")}}));
                return;
            }
            // The server's words, then what they point at.
            QString text = i18n::tr("sql.connect_failed", {{"error", message}});
            // The kind selects an extra hint under the key "sql.check_" plus its name, so a new
            // kind needs a text under that key. An empty kind adds nothing.
            const std::string kind = sql::connect_failure_kind(message.toStdString());
            if (!kind.empty()) {
                text += QStringLiteral("\n\n") +
                        i18n::tr("sql.check_" + kind,
                                 {{"host", qs(shared->host)}, {"port", shared->port}});
            }
            box("critical", text);
        },
        true);
}

// Resets the screen to the disconnected state. It also works without a session, which
// connect_with() relies on for the first connection.
void SQLScreen::disconnect_db() {
    if (db_) {
        // Never closed under a running job: that job's reference closes it.
        if (!gate_->busy()) db_->close();
        db_.reset();
    }
    table_list_->clear();
    tables_.clear();
    database_box_->clear();
    clear_result();
    count_caption_->clear();
    current_db_.clear();
    set_status(i18n::tr("sql.not_connected_badge"), "neutral");
    disconnect_button_->hide();
    connect_button_->setText(i18n::tr("sql.connect_db_button"));
}

void SQLScreen::list_databases() {
    // The job captures this copy rather than reading db_, so the session survives even if db_ is
    // reset in the meantime.
    auto db = db_;
    start([db] { return db->connection()->list_databases(); },
          [this](const std::vector<std::string>& names) {
              const QSignalBlocker block(database_box_);
              database_box_->clear();
              for (const auto& n : names)
                  database_box_->addItem(qs(n));
              // A connection without a database stays without one until the
              // user picks it.
              database_box_->setCurrentIndex(database_box_->findText(current_db_));
              // Follows from the success handler because the gate takes one job at a time.
              list_tables();
          },
          [this](const QString& message) { box("warning", message); }, false);
}

void SQLScreen::list_tables() {
    if (!db_) return;
    // MySQL without a chosen database has no tables to list. For PostgreSQL an empty name does not
    // stop the query, since its connection is bound to a database.
    if (current_db_.isEmpty() && db_->params().engine == sql::MYSQL) {
        tables_.clear();
        apply_filter();
        // apply_filter() has just written "no tables" for the empty list, which would be
        // misleading while no database is chosen.
        count_caption_->clear();
        return;
    }
    auto db = db_;
    const std::string name = current_db_.toStdString();
    start([db, name] { return db->connection()->list_tables(name); },
          [this](const std::vector<std::string>& result) {
              tables_.clear();
              for (const auto& n : result) {
                  tables_ << qs(n);
              }
              apply_filter();
          },
          [this](const QString& message) {
              box("warning", message == sql::POSTGRES_NEEDS_RECONNECT
                                 ? i18n::tr("sql.postgres_needs_reconnect")
                                 : message);
          },
          false);
}

// Rebuilds the visible list from tables_ without asking the server. The match ignores case and may
// sit anywhere in the name: with Orders and users, "ord" shows Orders and a count of 1. If nothing
// matches the count is 0; the "no tables" text is kept for an empty tables_.
void SQLScreen::apply_filter() {
    table_list_->clear();
    if (!db_) return;
    const QString needle = table_filter_->text().trimmed().toLower();
    int shown = 0;
    for (const auto& name : tables_) {
        if (needle.isEmpty() || name.toLower().contains(needle)) {
            auto* item = new QListWidgetItem(name, table_list_);
            item->setToolTip(name);
            ++shown;
        }
    }
    count_caption_->setText(tables_.isEmpty() ? i18n::tr("sql.no_tables")
                                              : i18n::tr("sql.tables_count", {{"count", shown}}));
}

void SQLScreen::pick_database(const QString& name) {
    if (!db_ || name.isEmpty() || name == current_db_) return;
    // A PostgreSQL connection cannot change its database, so the user is told to reconnect and the
    // box goes back to the current one.
    if (db_->params().engine != sql::MYSQL) {
        box("information", i18n::tr("sql.postgres_needs_reconnect"));
        database_box_->setCurrentIndex(database_box_->findText(current_db_));
        return;
    }
    auto db = db_;
    const std::string target = name.toStdString();
    // current_db_ changes only once the server has accepted the switch. The box has already moved
    // to the new name, so a failure and a refused start both set it back.
    const bool started =
        start([db, target] { db->connection()->use_database(target); },
              [this, name]() {
                  current_db_ = name;
                  list_tables();
              },
              [this](const QString& message) {
                  database_box_->setCurrentIndex(database_box_->findText(current_db_));
                  box("warning", message);
              },
              false);
    if (!started) database_box_->setCurrentIndex(database_box_->findText(current_db_));
}

// Quotes a table name in the style of the connected engine, normally backticks for MySQL and
// double quotes for PostgreSQL. MySQL is assumed when there is no connection.
QString SQLScreen::quoted(const QString& table) const {
    const std::string engine = db_ ? db_->params().engine : std::string(sql::MYSQL);
    return qs(sql::quote_ident(table.toStdString(), engine));
}

void SQLScreen::table_menu(const QPoint& pos) {
    QListWidgetItem* item = table_list_->itemAt(pos);
    if (!item || !db_) return;
    // The actions capture the name instead of the item, so they do not depend on the list staying
    // unchanged.
    const QString name = item->text();
    QMenu menu(this);
    menu.addAction(i18n::tr("sql.menu_select"), this, [this, name] {
        run_in_editor("SELECT * FROM " + quoted(name) + " LIMIT 100;");
    });
    menu.addAction(i18n::tr("sql.menu_count"), this,
                   [this, name] { run_in_editor("SELECT COUNT(*) FROM " + quoted(name) + ";"); });
    menu.addAction(i18n::tr("sql.menu_structure"), this, [this, name] { show_structure(name); });
    // Item views report the position relative to their viewport, so it must be mapped from there,
    // not from the list widget.
    menu.exec(table_list_->viewport()->mapToGlobal(pos));
}

// Shows a table's columns in the result grid by turning each name and type pair into a row of two
// text cells; a column id of type int becomes the row "id", "int".
void SQLScreen::show_structure(const QString& table) {
    if (!db_) return;
    auto db = db_;
    const std::string t = table.toStdString(), d = current_db_.toStdString();
    start([db, t, d] { return db->connection()->table_columns(t, d); },
          [this, table](const std::vector<std::pair<std::string, std::string>>& result) {
              std::vector<sql::Row> rows;
              for (const auto& [name, type] : result) {
                  rows.push_back({{sql::ValueKind::Text, name}, {sql::ValueKind::Text, type}});
              }
              show_rows({i18n::tr("sql.col_column").toStdString(),
                         i18n::tr("sql.col_type").toStdString()},
                        std::move(rows));
              // Set after the rows are in, replacing the caption of an earlier query.
              result_caption_->setText(i18n::tr("sql.structure_of", {{"table", table}}));
              tabs_->setCurrentIndex(0);
          },
          [this](const QString& message) { box("warning", message); }, false);
}

// Runs the selection if there is one, otherwise the whole text.
void SQLScreen::run_query() {
    QTextCursor cursor = editor_->textCursor();
    QString text = cursor.hasSelection() ? cursor.selectedText() : editor_->toPlainText();
    // Qt separates the lines of a selection with U+2029. Without real line breaks a "--" comment
    // would swallow the lines after it.
    text.replace(QChar(0x2029), '\n');
    run_text(text);
}

// Puts the statement into the editor first, so the user can see and edit what is being run.
void SQLScreen::run_in_editor(const QString& statement) {
    editor_->setPlainText(statement);
    run_text(statement);
}

// Splits the text into statements and runs them in order in one job. Each statement is recorded in
// the history, but only the result of the last one is shown.
void SQLScreen::run_text(const QString& text) {
    if (!db_) {
        box("information", i18n::tr("sql.connect_first"));
        return;
    }
    if (text.trimmed().isEmpty()) return;
    const QStringList pieces = sql::split_statements(text);
    if (pieces.isEmpty()) return;
    // Tested here because start() would refuse only after the busy state and the "running" caption
    // had already been set.
    if (gate_->busy()) {
        show_toast(window(), i18n::tr("sql.busy"), "info");
        return;
    }
    std::vector<std::string> statements;
    for (const auto& p : pieces)
        statements.push_back(p.toStdString());
    // Widget values are read before the job starts, which then uses these copies.
    const int limit = max_rows_->value();
    auto db = db_;
    const std::string server = server_id_.toStdString();
    const std::string engine = db_->params().engine;
    const std::string database = current_db_.toStdString();
    set_busy(true);
    result_caption_->setText(i18n::tr("sql.running"));
    start(
        [db, statements, limit, server, engine, database] {
            // A history that cannot be written must not turn a statement that ran into a failed
            // one, so its exceptions end here. Without a server id nothing is recorded.
            auto record = [&](const std::string& sql, const sql::AppendOptions& o) {
                if (server.empty()) return;
                try {
                    auto opts = o;
                    opts.engine = engine;
                    opts.database = database;
                    sql::get_history().append(server, sql, opts);
                } catch (const std::exception&) {
                }
            };
            sql::QueryResult last;
            for (const auto& statement : statements) {
                try {
                    last = db->connection()->execute(statement, limit);
                } catch (const std::exception& e) {
                    sql::AppendOptions failed;
                    failed.ok = false;
                    failed.error = e.what();
                    record(statement, failed);
                    // Passing the exception on skips the remaining statements and leads to the
                    // failure handler. If the second of three fails, the first has run and is
                    // recorded, the second is recorded with its error, and the third is not run.
                    throw;
                }
                // For a select this counts the rows received, which the limit may have cut. A
                // negative count of affected rows is recorded as 0.
                const long long rows = last.is_select() ? static_cast<long long>(last.rows.size())
                                                        : std::max(last.affected, 0LL);
                sql::AppendOptions done;
                done.duration = last.duration;
                done.rows = rows;
                record(statement, done);
            }
            return last;
        },
        [this, limit](const sql::QueryResult& r) {
            show_result(r);
            // The duration is in seconds, so 0.0127 is shown as 12 ms. With several statements it
            // is that of the last one.
            const long long ms = static_cast<long long>(r.duration * 1000);
            QString caption;
            if (r.is_select()) {
                caption = i18n::tr("sql.rows_returned_v2",
                                   {{"count", static_cast<long long>(r.rows.size())}, {"ms", ms}});
                if (r.truncated) caption += "  " + i18n::tr("sql.truncated", {{"limit", limit}});
            } else {
                caption = i18n::tr("sql.rows_changed_v2",
                                   {{"count", std::max(r.affected, 0LL)}, {"ms", ms}});
            }
            result_caption_->setText(caption);
            tabs_->setCurrentIndex(0);
            reload_history();
        },
        [this](const QString& message) {
            result_caption_->setText(i18n::tr("sql.query_failed_short"));
            // Reloaded before the modal box opens, so the failed statement is already in the list
            // while the message is shown.
            reload_history();
            box("warning", i18n::tr("sql.query_failed", {{"error", server_text(message)}}));
        },
        true);
}

// A statement without a result set empties the grid, so rows of an earlier query do not seem to
// belong to it.
void SQLScreen::show_result(const sql::QueryResult& r) {
    if (!r.is_select()) {
        clear_result();
        return;
    }
    show_rows(r.columns, r.rows);
}

// Fills the grid and sizes its columns. Painting is off meanwhile, which avoids showing the widths
// before they are settled.
void SQLScreen::show_rows(std::vector<std::string> columns, std::vector<sql::Row> rows) {
    result_view_->setUpdatesEnabled(false);
    model_->set_result(std::move(columns), std::move(rows));
    result_view_->resizeColumnsToContents();
    auto* header = result_view_->horizontalHeader();
    for (int i = 0; i < model_->columnCount(); ++i) {
        // Caps a column that long values would stretch; the user can still drag it wider.
        if (header->sectionSize(i) > MAX_COLUMN_WIDTH) header->resizeSection(i, MAX_COLUMN_WIDTH);
    }
    result_view_->setUpdatesEnabled(true);
    result_stack_->setCurrentWidget(result_view_);
}

void SQLScreen::clear_result() {
    model_->clear();
    result_stack_->setCurrentIndex(0);
}

// Reads up to 200 records of this server that fit the search text. Runs on each edit of the search
// field and after each query.
void SQLScreen::reload_history() {
    if (server_id_.isEmpty()) return;
    std::vector<sql::QueryRecord> records;
    try {
        records = sql::get_history().recent(server_id_.toStdString(), 200,
                                            history_search_->text().toStdString());
    } catch (const std::exception&) {
        // The list is cleared only after a successful read, so a failure leaves the old entries in
        // place.
        return;
    }
    history_list_->clear();
    for (const auto& r : records) {
        // Line breaks and runs of spaces shrink to single spaces, so a statement takes one line.
        QString line = qs(r.sql).simplified();
        if (line.size() > HISTORY_LINE) line = line.left(HISTORY_LINE) + "…";
        // The timestamp is in seconds, Qt expects milliseconds.
        const QString when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(r.ts * 1000))
                                 .toString("dd.MM HH:mm");
        auto* item = new QListWidgetItem(when + "  " + (r.ok ? "" : "✕ ") + line, history_list_);
        // The full statement travels with the item, since the visible line has a date in front and
        // may be cut.
        item->setData(Qt::UserRole, qs(r.sql));
        // Errors are stored as raw messages, so a client code becomes readable text only here.
        item->setToolTip(
            !r.error.empty()
                ? server_text(qs(r.error))
                : i18n::tr("sql.history_tooltip",
                           {{"ms", static_cast<long long>(r.duration * 1000)}, {"rows", r.rows}}));
        if (!r.ok) item->setForeground(QColor(theme::DANGER));
    }
}

// Puts a past statement back into the editor without running it, ready to be changed first.
void SQLScreen::use_history(QListWidgetItem* item) {
    if (!item) return;
    editor_->setPlainText(item->data(Qt::UserRole).toString());
    tabs_->setCurrentIndex(0);
    editor_->setFocus();
}

void SQLScreen::history_menu(const QPoint& pos) {
    QListWidgetItem* item = history_list_->itemAt(pos);
    if (!item) return;
    QMenu menu(this);
    menu.addAction(i18n::tr("sql.history_use"), this, [this, item] { use_history(item); });
    menu.addAction(i18n::tr("sql.history_copy"), this, [this, item] {
        // Copies the stored statement, not the shortened line with its date.
        QApplication::clipboard()->setText(item->data(Qt::UserRole).toString());
        show_toast(window(), i18n::tr("sql.copied"), "info");
    });
    menu.exec(history_list_->viewport()->mapToGlobal(pos));
}

// Deletes the history of the current server after a confirmation; if no question can be asked,
// nothing is deleted. A failure to clear leaves the list as it was.
void SQLScreen::clear_history() {
    if (server_id_.isEmpty()) return;
    if (!ask_yes_no || !ask_yes_no(i18n::tr("sql.history_clear_confirm"))) return;
    try {
        sql::get_history().clear(server_id_.toStdString());
    } catch (const std::exception&) {
        return;
    }
    reload_history();
}

SessionPage* make_sql_page(const SectionContext& context) {
    auto* page = new SQLScreen(context.parent);
    // Set after construction, because loading the history fills widgets that must exist by then.
    page->set_server_id(context.connection_id());
    return page;
}

}  // namespace tv
