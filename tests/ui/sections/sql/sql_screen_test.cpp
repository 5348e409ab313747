// The SQL console page against the test databases, through the test sshd, and
// its connect dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTableView>
#include <functional>

#include "core/i18n.h"
#include "core/sql/split_statements.h"
#include "core/sql/sql_history.h"
#include "core/sql/sql_profiles.h"
#include "support/modal_driver.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/sql/sql_connect_dialog.h"
#include "ui/sections/sql/sql_result_model.h"
#include "ui/sections/sql/sql_screen.h"
#include "ui/widgets/small_widgets.h"

namespace tv {
namespace {

using test::server_env;

// Ports and credentials come from the environment, and the host keeps its default. Any engine
// other than MySQL gets the PostgreSQL port, and std::stoi throws if the variable holds no number.
sql::SQLParams db_params(const std::string& engine, bool tunnel) {
    sql::SQLParams p;
    p.engine = engine;
    p.port = std::stoi(server_env(engine == sql::MYSQL ? "TV_MYSQL_PORT" : "TV_PG_PORT"));
    p.user = server_env("TV_DB_USER");
    p.password = server_env("TV_DB_PASSWORD");
    p.database = server_env("TV_DB_NAME");
    p.use_tunnel = tunnel;
    return p;
}

// A direct connection of the test's own, to look at the server.
std::vector<std::string> server_column(const std::string& engine, const std::string& sql) {
    auto p = db_params(engine, false);
    sql::SQLSession s(p, nullptr);
    std::vector<std::string> out;
    for (const auto& stmt : sql::split_statements(QString::fromStdString(sql))) {
        // Cleared before each statement, so a script returns the first column of its last
        // statement only. A script that ends in a statement without rows returns an empty list.
        out.clear();
        for (const auto& row : s.connection()->execute(stmt.toStdString()).rows) {
            out.push_back(row.at(0).data);
        }
    }
    return out;
}

// Runs each test once per engine on a page already connected through the tunnel. Connecting and
// querying are jobs that finish while the event loop runs, so tests start them and then spin until
// the page is idle.
class Screen : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        // The table is rebuilt for every test over a separate direct connection, before the page
        // connects. Its eleven rows are one more than the row limit of 10 used later.
        server_column(
            GetParam(),
            "DROP TABLE IF EXISTS tv_screen;\nCREATE TABLE tv_screen (n INT);\n"
            "INSERT INTO tv_screen VALUES (1),(2),(3),(4),(5),(6),(7),(8),(9),(10),(11);");
        ssh_ = test::session_for("TV_USER_NOPASSWD");
        // Messages are collected instead of opening a modal box, which would block the test until
        // someone closed it.
        screen_.show_box = [this](const QString& kind, const QString& text) {
            boxes_.push_back({kind, text});
        };
        screen_.set_server_id(server_id_);
        screen_.set_session(ssh_);
        screen_.connect_with(db_params(GetParam(), true), false);
        // Being connected is not enough: a job may still be running, and a query started then
        // would be turned away by the one-job gate.
        ASSERT_TRUE(test::spin_until([&] { return screen_.connected() && idle(); }, 10000))
            << (boxes_.empty() ? "" : boxes_.back().second.toStdString());
    }
    void TearDown() override {
        // The session is dropped first, so no job is left on the page when its history is cleared.
        screen_.set_session(nullptr);
        sql::get_history().clear(server_id_.toStdString());
    }
    bool idle() const { return !screen_.job_running(); }
    // Runs a script and waits for its end. A time-out here is recorded as a failure but returns
    // only from this helper, so the calling test goes on with its own checks.
    void run(const QString& text) {
        screen_.editor()->setPlainText(text);
        screen_.run_query();
        ASSERT_TRUE(test::spin_until([&] { return idle(); }, 15000));
    }
    bool mysql() const { return GetParam() == sql::MYSQL; }

    test::TempAppDir dir_;
    // The process id keeps the profile and history of parallel runs apart.
    QString server_id_ = "screen-" + QString::number(::getpid());
    std::shared_ptr<SSHSession> ssh_;
    SQLScreen screen_;
    std::vector<std::pair<QString, QString>> boxes_;
};

TEST_P(Screen, ConnectsThroughTheTunnelAndListsTables) {
    EXPECT_TRUE(screen_.status()->caption()->text().contains("through an SSH tunnel"))
        << screen_.status()->caption()->text().toStdString();
    EXPECT_FALSE(screen_.disconnect_button()->isHidden());
    EXPECT_EQ(screen_.current_database(), "tvtest");
    EXPECT_EQ(screen_.database_box()->currentText(), "tvtest");
    ASSERT_TRUE(test::spin_until([&] { return screen_.table_list()->count() > 0 && idle(); }));
    // The filter ignores case and the spaces around the text, so this still finds tv_screen.
    screen_.table_filter()->setText("  TV_SCR ");
    ASSERT_EQ(screen_.table_list()->count(), 1);
    EXPECT_EQ(screen_.count_caption()->text(), "Tables: 1");
    screen_.table_filter()->setText("zzz");
    EXPECT_EQ(screen_.count_caption()->text(), "Tables: 0");
    // The profile is stored without its password.
    const auto stored = sql::profiles::load(server_id_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->engine, GetParam());
    EXPECT_TRUE(stored->password.empty());
}

TEST_P(Screen, ScriptsRecordEachStatementAndStopAtAFailure) {
    // Starting from an empty history makes the record counts below exact.
    sql::get_history().clear(server_id_.toStdString());
    // The first statement yields two rows and the second eleven rows of two columns. The model
    // holds the result of the last one, while the history gets an entry for each.
    run("SELECT n FROM tv_screen WHERE n < 3;\nSELECT n, NULL AS z FROM tv_screen ORDER BY n;");
    EXPECT_EQ(screen_.result_model()->rowCount(), 11);
    EXPECT_EQ(screen_.result_model()->columnCount(), 2);
    const auto null_cell = screen_.result_model()->index(0, 1);
    EXPECT_EQ(null_cell.data().toString(), "NULL");
    // The italic font tells a real NULL from a text cell that happens to contain the word.
    EXPECT_TRUE(null_cell.data(Qt::FontRole).value<QFont>().italic());
    EXPECT_EQ(screen_.history_list()->count(), 2);

    screen_.max_rows_box()->setValue(10);
    run("SELECT n FROM tv_screen ORDER BY n");
    EXPECT_EQ(screen_.result_model()->rowCount(), 10);
    EXPECT_TRUE(screen_.result_caption()->text().contains("Showing the first 10"));

    boxes_.clear();
    // The failure in the middle stops the script: 100 stays in the table and 200 is never sent, so
    // the count on the server is 1 rather than 0 or 2.
    run("INSERT INTO tv_screen VALUES (100);\nSELECT * FROM tv_no_such_table;\n"
        "INSERT INTO tv_screen VALUES (200);");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].first, "warning");
    EXPECT_TRUE(boxes_[0].second.contains("tv_no_such_table"));
    EXPECT_EQ(screen_.result_caption()->text(), "The query failed");
    EXPECT_EQ(server_column(GetParam(), "SELECT COUNT(*) FROM tv_screen WHERE n >= 100"),
              std::vector<std::string>{"1"});
    const auto records = sql::get_history().recent(server_id_.toStdString());
    // Two records from the first script, one from the limited query and two from the last script.
    // The statement that was never sent leaves no record, and the newest comes first, so the
    // failure is at index 0.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_FALSE(records[0].ok);
    EXPECT_TRUE(records[1].ok);
    EXPECT_EQ(records[1].sql, "INSERT INTO tv_screen VALUES (100)");
    EXPECT_EQ(records[0].database, "tvtest");
    EXPECT_EQ(records[0].engine, GetParam());
    EXPECT_TRUE(screen_.history_list()->item(0)->text().contains("✕ SELECT * FROM tv_no"));
}

TEST_P(Screen, TeardownCancelsARunningStatement) {
    screen_.editor()->setPlainText(mysql() ? "SELECT SLEEP(10)" : "SELECT pg_sleep(10)");
    screen_.run_query();
    ASSERT_TRUE(screen_.job_running());
    // Both buttons stay disabled while a job runs, so the connection cannot be replaced or closed
    // under it from the page.
    EXPECT_FALSE(screen_.connect_button()->isEnabled());
    EXPECT_FALSE(screen_.disconnect_button()->isEnabled());
    // A second request meets the one-job gate and changes nothing.
    screen_.run_query();
    EXPECT_TRUE(screen_.connected());
    // The condition is never true, so this only runs the event loop for 300 ms and gives the
    // statement time to reach the server.
    test::spin_until([] { return false; }, 300);
    QElapsedTimer t;
    t.start();
    screen_.set_session(nullptr);
    EXPECT_LT(t.elapsed(), 8000);  // not the 10 s the statement sleeps
    EXPECT_FALSE(screen_.connected());
    // The server is asked over a separate connection whether the statement really ended. The probe
    // starts with SELECT COUNT, so it does not match its own pattern. PostgreSQL keeps showing the
    // last query of an idle connection, hence the extra test for the active state.
    EXPECT_EQ(server_column(GetParam(),
                            mysql() ? "SELECT COUNT(*) FROM information_schema.processlist "
                                      "WHERE info LIKE 'SELECT SLEEP%'"
                                    : "SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE "
                                      "'SELECT pg_sleep%' AND state = 'active'"),
              std::vector<std::string>{"0"});
}

// The history keeps the statement with its password hidden, while the server
// got what was typed: the new user logs in with it.
TEST_P(Screen, PasswordsAreHiddenInTheHistoryOnly) {
    // Users belong to the whole database server, so the process id keeps the names of parallel
    // runs from clashing.
    const std::string user = "tv_redact_" + std::to_string(::getpid());
    const QString typed = "Typed-pw-" + QString::number(::getpid());
    const QString create = mysql() ? QString("CREATE USER '%1'@'127.0.0.1' IDENTIFIED BY '%2'")
                                         .arg(QString::fromStdString(user), typed)
                                   : QString("CREATE ROLE %1 LOGIN PASSWORD '%2'")
                                         .arg(QString::fromStdString(user), typed);
    run(create);
    ASSERT_TRUE(boxes_.empty()) << boxes_.back().second.toStdString();
    const auto records = sql::get_history().recent(server_id_.toStdString());
    ASSERT_FALSE(records.empty());
    // Comparing the full statement shows that only the password was replaced and the rest is kept
    // word for word.
    EXPECT_EQ(QString::fromStdString(records[0].sql), QString(create).replace(typed, "***"));
    ASSERT_GT(screen_.history_list()->count(), 0);
    EXPECT_FALSE(screen_.history_list()->item(0)->text().contains(typed));
    // The data kept with the item must hide the password as well as the visible text does.
    EXPECT_FALSE(screen_.history_list()->item(0)->data(Qt::UserRole).toString().contains(typed));

    auto login = db_params(GetParam(), false);
    login.user = user;
    login.password = typed.toStdString();
    // A new MySQL user has no rights on any test database, so it logs in without choosing one. A
    // new PostgreSQL role may connect to tvtest by default.
    login.database = mysql() ? "" : "tvtest";
    EXPECT_NO_THROW(sql::SQLSession(login, nullptr));
    // The temporary directory does not cover the server, so the user has to be dropped explicitly.
    server_column(GetParam(),
                  mysql() ? "DROP USER '" + user + "'@'127.0.0.1'" : "DROP ROLE " + user);
}

// A refused connect through the tunnel keeps the server's words and says
// what they point at: the login, or the database.
TEST_P(Screen, RefusedConnectSaysWhatToCheck) {
    // Each case starts from working parameters and breaks one of them through spoil. The message
    // must contain the server's own words for the engine and end with the translated hint.
    struct Case {
        const char* what;
        std::function<void(sql::SQLParams&)> spoil;
        const char* hint;
        const char* words;  // of the server, per engine
        const char* pg_words;
    };
    const Case cases[] = {
        {"password", [](sql::SQLParams& p) { p.password = "wrong"; }, "sql.check_auth",
         "Access denied for user", "password authentication failed"},
        {"database", [](sql::SQLParams& p) { p.database = "no_such_db"; }, "sql.check_database",
         "no_such_db", "no_such_db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = db_params(GetParam(), true);
        c.spoil(p);
        // Emptied before each attempt, so the wait below can only be ended by a message from this
        // case.
        boxes_.clear();
        screen_.connect_with(p, false);
        ASSERT_TRUE(test::spin_until([&] { return idle() && !boxes_.empty(); }, 15000));
        // The page was connected by SetUp, so a refused attempt also leaves the earlier connection
        // closed.
        EXPECT_FALSE(screen_.connected());
        const QString text = boxes_.back().second;
        EXPECT_EQ(boxes_.back().first, "critical");
        EXPECT_TRUE(text.contains(mysql() ? c.words : c.pg_words)) << text.toStdString();
        EXPECT_TRUE(text.endsWith(i18n::tr(c.hint))) << text.toStdString();
    }
}

// The engine name becomes part of the test name, so it may hold only characters that are valid
// there, and the two must differ.
INSTANTIATE_TEST_SUITE_P(Sql, Screen, ::testing::Values(sql::MYSQL, sql::POSTGRES),
                         [](const auto& p) { return p.param; });

TEST(SqlScreenAlone, PostgresWithoutDatabaseAndRefusals) {
    test::TempAppDir dir;
    SQLScreen screen;
    std::vector<QString> boxes;
    screen.show_box = [&](const QString&, const QString& text) { boxes.push_back(text); };
    screen.set_server_id("alone");
    // Without a connection the refusal comes at once and no job starts, so the message is checked
    // without spinning.
    screen.run_text("SELECT 1");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], i18n::tr("sql.connect_first"));
    screen.connect_with(db_params(sql::MYSQL, true), false);  // no SSH session
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1], i18n::tr("sql.tunnel_needs_ssh"));

    auto p = db_params(sql::POSTGRES, false);
    // With no database named, the page ends up in "postgres", and both the current name and the
    // box must say so.
    p.database.clear();
    screen.connect_with(p, false);
    ASSERT_TRUE(test::spin_until(
        [&] {
            return screen.connected() && !screen.job_running() &&
                   screen.database_box()->count() > 0;
        },
        10000));
    // Filling the database list may be followed by another job, so the page has to be idle before
    // the next step.
    test::spin_until([&] { return !screen.job_running(); });
    EXPECT_EQ(screen.current_database(), "postgres");
    EXPECT_EQ(screen.database_box()->currentText(), "postgres");
    // A PostgreSQL connection is bound to one database. The choice is answered with a message and
    // the box goes back to the database still in use.
    screen.pick_database("tvtest");
    EXPECT_EQ(boxes.back(), i18n::tr("sql.postgres_needs_reconnect"));
    EXPECT_EQ(screen.database_box()->currentText(), "postgres");

    // A wrong password: "danger" and the library's text.
    screen.disconnect_db();
    auto wrong = db_params(sql::MYSQL, false);
    wrong.password = "nope";
    screen.connect_with(wrong, false);
    ASSERT_TRUE(test::spin_until([&] { return !screen.job_running(); }, 10000));
    EXPECT_FALSE(screen.connected());
    EXPECT_TRUE(boxes.back().contains("Access denied")) << boxes.back().toStdString();
    EXPECT_TRUE(boxes.back().endsWith(i18n::tr("sql.check_auth"))) << boxes.back().toStdString();
    // Filtering must also work with no connection, when there are no tables to show.
    screen.table_filter()->setText("x");
    EXPECT_EQ(screen.table_list()->count(), 0);
}

TEST(SqlResultCells, TextsAndAlignment) {
    using K = sql::ValueKind;
    SQLResultModel model;
    // One row with a cell of each kind. The bytes are three zero characters, so the "<3 bytes>"
    // text has to come from the length of the string and not from a terminator.
    model.set_result({"a", "b", "c", "d", "e"}, {{{K::Null, ""},
                                                  {K::Bytes, std::string(3, '\0')},
                                                  {K::Bool, "t"},
                                                  {K::Int, "5"},
                                                  {K::Decimal, "1.50"}}});
    const auto cell = [&](int c) { return model.index(0, c); };
    EXPECT_EQ(cell(0).data().toString(), "NULL");
    EXPECT_EQ(cell(1).data().toString(), "<3 bytes>");
    EXPECT_EQ(cell(2).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
    EXPECT_EQ(cell(3).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    // An invalid value means the model has no opinion, and the view uses its default alignment.
    // The decimal is shown as the server sent it, with its trailing zero.
    EXPECT_FALSE(cell(4).data(Qt::TextAlignmentRole).isValid());
    EXPECT_EQ(cell(4).data().toString(), "1.50");
}

TEST(SqlConnectDialog, PortsHostPasswordAndHint) {
    sql::SQLParams p;
    // An engine the dialog does not know falls back to PostgreSQL instead of being passed through.
    p.engine = "oracle";
    SQLConnectDialog unknown(p);
    EXPECT_EQ(unknown.params().engine, sql::POSTGRES);

    SQLConnectDialog d(std::nullopt);
    EXPECT_TRUE(d.tunnel_button()->isChecked());
    EXPECT_EQ(d.hint()->text(), i18n::tr("sql.mode_tunnel_hint"));
    d.direct_button()->setChecked(true);
    EXPECT_EQ(d.hint()->text(), i18n::tr("sql.mode_direct_hint"));
    // Index 0 is MySQL and index 1 PostgreSQL. The port follows the engine while it holds a
    // default, 3306 or 5432, but a port the user typed, such as 3307, survives the change.
    d.engine_box()->setCurrentIndex(1);
    EXPECT_EQ(d.port_box()->value(), 5432);
    d.engine_box()->setCurrentIndex(0);
    EXPECT_EQ(d.port_box()->value(), 3306);
    d.port_box()->setValue(3307);
    d.engine_box()->setCurrentIndex(1);
    EXPECT_EQ(d.port_box()->value(), 3307);
    // A blank host becomes the loopback address and the user name is trimmed. The password is kept
    // exactly as typed, since spaces can be part of it.
    d.host_edit()->setText("   ");
    d.password_edit()->setText(" pw ");
    d.user_edit()->setText(" u ");
    const auto out = d.params();
    EXPECT_EQ(out.host, "127.0.0.1");
    EXPECT_EQ(out.password, " pw ");
    EXPECT_EQ(out.user, "u");
    EXPECT_FALSE(out.use_tunnel);
}

// The page's teardown and its destructor while a statement waits behind a
// relay that went silent, as over a dead link: neither waits on the network.
TEST(SqlScreenAlone, TeardownOverADeadLinkReturnsQuickly) {
    for (const std::string engine : {sql::MYSQL, sql::POSTGRES}) {
        SCOPED_TRACE(engine);
        // The first pass ends the job by dropping the session, the second by destroying the page
        // while the statement is still waiting.
        for (const bool destroy : {false, true}) {
            test::TempAppDir dir;
            auto params = db_params(engine, false);
            // The relay is given the real port, and the page is then pointed at the relay's own
            // port, so the test controls the link between them.
            test::TcpProxy relay(params.port);
            params.port = relay.port();
            auto screen = std::make_unique<SQLScreen>();
            std::vector<QString> boxes;
            screen->show_box = [&](const QString&, const QString& text) { boxes.push_back(text); };
            screen->set_session(test::session_for("TV_USER_NOPASSWD"));
            screen->connect_with(params, false);
            ASSERT_TRUE(test::spin_until(
                [&] { return screen->connected() && !screen->job_running(); }, 10000))
                << (boxes.empty() ? "" : boxes.back().toStdString());
            // These texts do not begin like the ones TeardownCancelsARunningStatement searches
            // for, so a statement left behind on the server by the dead link is not counted there.
            screen->run_text(engine == sql::MYSQL ? "SELECT 1 FROM (SELECT SLEEP(8)) AS tv_dead"
                                                  : "SELECT 1 FROM pg_sleep(8) AS tv_dead");
            ASSERT_TRUE(screen->job_running());
            // Lets the statement pass through the relay before it goes silent. Held any earlier,
            // the query might never reach the server.
            test::spin_until([] { return false; }, 300);
            relay.hold();
            QElapsedTimer t;
            t.start();
            if (destroy) {
                screen.reset();
            } else {
                screen->set_session(nullptr);
                EXPECT_FALSE(screen->connected());
            }
            // At most the teardown's own wait for the job, with a wide margin.
            EXPECT_LT(t.elapsed(), 10 * SQLScreen::TEARDOWN_WAIT_MS)
                << (destroy ? "destructor" : "teardown");
            // Destroys the page while boxes still exists, because its callback refers to that
            // vector, which is declared later and would otherwise go first. After the destructor
            // pass the pointer is already empty and this does nothing.
            screen.reset();
        }
    }
}

// A server's error is shown in a fixed pitch, so PostgreSQL's caret stands
// under its column; a COPY with the client's data is named as such.
TEST(SqlScreenAlone, ServerErrorsInMonospaceAndCopyNamed) {
    test::TempAppDir dir;
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    SQLScreen screen;
    // show_box is left alone here, so the failed query opens a real message box whose font can be
    // examined.
    screen.connect_with(db_params(sql::POSTGRES, false), false);
    ASSERT_TRUE(
        test::spin_until([&] { return screen.connected() && !screen.job_running(); }, 10000));
    QString text;
    bool fixed = false;
    test::ModalDriver driver;
    driver.then([&](QWidget* dialog) {
        // This is the object name Qt gives the text label inside a QMessageBox.
        auto* label = dialog->findChild<QLabel*>("qt_msgbox_label");
        if (label) {
            text = label->text();
            // QFontInfo describes the font actually in use, while the QFont itself holds only what
            // was requested.
            fixed = QFontInfo(label->font()).fixedPitch();
        }
        // The box must be closed from here, or its modal loop would keep the test waiting.
        qobject_cast<QDialog*>(dialog)->accept();
    });
    screen.run_text("SELEC 1");
    ASSERT_TRUE(test::spin_until([&] { return driver.done() && !screen.job_running(); }, 10000));
    EXPECT_TRUE(text.contains("LINE 1: SELEC 1") && text.contains("^")) << text.toStdString();
    EXPECT_TRUE(fixed);
    qApp->setStyleSheet(sheet);

    std::vector<QString> boxes;
    // From here on messages are collected again, so the count covers only the COPY and the
    // statement after it.
    screen.show_box = [&](const QString&, const QString& t) { boxes.push_back(t); };
    screen.run_text("COPY (SELECT 1) TO STDOUT");
    ASSERT_TRUE(test::spin_until([&] { return !screen.job_running(); }, 10000));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0],
              i18n::tr("sql.query_failed", {{"error", i18n::tr("sql.copy_unsupported")}}));
    // The connection must still be usable after the refused COPY: the plain query returns its row
    // and adds no message.
    screen.run_text("SELECT 1");
    ASSERT_TRUE(test::spin_until([&] { return !screen.job_running(); }, 10000));
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(screen.result_model()->rowCount(), 1);
}

// The chosen mode's radio button keeps its size, so its label is never cut
// after a change of mode, and it is drawn with a dot in the accent colour.
TEST(SqlConnectDialog, ChosenModeHasADotAndAWholeLabel) {
    // The dialog opens in direct mode, so checking the tunnel button below is a real change of
    // mode.
    sql::SQLParams direct;
    direct.use_tunnel = false;
    SQLConnectDialog d(direct);
    d.setStyleSheet(theme::build_stylesheet());
    d.show();
    // Events are processed so that the style sheet and layout have taken effect before anything is
    // measured.
    QApplication::processEvents();
    auto* tunnel = d.tunnel_button();
    tunnel->setChecked(true);
    QApplication::processEvents();
    // The label starts where it started before the change, and still fits.
    auto rect = [&](QStyle::SubElement element, QStyle::StateFlag state) {
        QStyleOptionButton option;
        option.initFrom(tunnel);
        option.state = (option.state & ~(QStyle::State_On | QStyle::State_Off)) | state;
        // initFrom copies only the general widget settings, so the label has to be filled in by
        // hand.
        option.text = tunnel->text();
        return tunnel->style()->subElementRect(element, &option, tunnel);
    };
    const QRect indicator = rect(QStyle::SE_RadioButtonIndicator, QStyle::State_On);
    EXPECT_EQ(indicator, rect(QStyle::SE_RadioButtonIndicator, QStyle::State_Off));
    const QRect label = rect(QStyle::SE_RadioButtonContents, QStyle::State_On);
    EXPECT_EQ(label, rect(QStyle::SE_RadioButtonContents, QStyle::State_Off));
    // The left edge of the label plus the width of its text must not pass the right edge of the
    // button.
    EXPECT_LE(label.left() + tunnel->fontMetrics().horizontalAdvance(tunnel->text()),
              tunnel->width());

    const QImage image = tunnel->grab().toImage();
    const QColor centre = image.pixelColor(indicator.center());
    const QColor accent(theme::ACCENT);
    // The differences of the three colour channels are added up, which leaves room for smoothing
    // at the edges. Ten off in each gives 30 and passes, while fourteen off in each gives 42 and
    // fails.
    EXPECT_LT(std::abs(centre.red() - accent.red()) + std::abs(centre.green() - accent.green()) +
                  std::abs(centre.blue() - accent.blue()),
              40)
        << centre.name().toStdString();
}

}  // namespace
}  // namespace tv
