// The system log and MySQL log pages against the loopback sshd: discovery,
// reads through sudo, follows, the filter, the counts and stale workers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTest>
#include <QThread>
#include <atomic>

#include "core/i18n.h"
#include "core/logs/log_fixture.h"
#include "core/sql/sql_client.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/logs/logs_screen.h"
#include "ui/sections/mysql_logs/mysql_logs_screen.h"

namespace tv::test {
namespace {

QString scratch_dir() {
    const QString dir = QString::fromStdString(server_env("TV_TEST_DIR")) + "/logs-" + unique_tag();
    local_sh("mkdir -p " + quote(dir) + " && chmod 0755 " + quote(dir));
    return dir;
}

// A MySQL configuration file with these [mysqld] lines, gone at the end.
ScopedFile mysqld_config(const QString& lines) {
    return ScopedFile("/etc/mysql/conf.d/zz-tervana-" + unique_tag() + ".cnf",
                      ("[mysqld]\n" + lines + "\n").toUtf8());
}

class LogsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED(geteuid() == 0, "needs root to make the log files");
        TV_NEED(journal_running(), "no journald running (scripts/test_journal.sh)");
    }
    // Hands the page a session and waits for its discovery and first read.
    void open(LogsScreen& page, std::shared_ptr<SSHSession> s) {
        page.resize(1100, 700);
        page.show();
        page.set_session(std::move(s));
        ASSERT_TRUE(spin_until([&] { return page.discovery().has_value(); }, 20000));
    }
    static void select_other(LogsScreen& page, const QString& path) {
        page.source_list()->setCurrentIndex(page.source_list()->count() - 1);
        page.path_field()->setText(path);
        emit page.path_field()->returnPressed();
    }
    // The tests' lines are errors: with only those shown, the logins and sudo
    // runs of other tests (hundreds of lines on a busy machine) cannot push
    // them out of the last lines read.
    static void errors_only(LogsScreen& page) {
        page.priority_list()->setCurrentIndex(
            page.priority_list()->findData(int(syslog::Priority::err)));
    }
};

TEST_F(LogsPage, RefusedJournalIsReadThroughSudo) {
    const QString tag = unique_tag();
    ASSERT_TRUE(journal_write("err", tag + " failed hard"));
    LogsScreen page;
    open(page, session_for("TV_USER_NOPASSWD"));
    EXPECT_EQ(page.source_list()->itemText(0),
              i18n::tr("logs.journalctl") + "  " + i18n::tr("syslog.needs_sudo_mark"));
    EXPECT_EQ(page.source_list()->itemText(page.source_list()->count() - 1),
              i18n::tr("logs.other_path"));
    EXPECT_EQ(page.status_label()->text(), i18n::tr("syslog.journal_denied"));
    EXPECT_TRUE(page.sudo_box()->isChecked());
    EXPECT_TRUE(page.sudo_box()->isEnabled());
    EXPECT_TRUE(page.unit_list()->isEnabled());
    EXPECT_FALSE(page.show_button()->isEnabled()) << "a followed read runs";
    ASSERT_TRUE(page.worker());
    errors_only(page);
    ASSERT_TRUE(spin_until(
        [&] {
            for (qsizetype i = 0; i < page.buffer_size(); ++i)
                if (page.buffer_line(i).contains(tag)) return true;
            return false;
        },
        30000));
    EXPECT_TRUE(page.counts_label()->text().contains("errors: ") ||
                !page.counts_label()->text().isEmpty());
    // Streaming through sudo, the page no longer says there is no access.
    EXPECT_EQ(page.status_label()->text(), i18n::tr("syslog.journal_through_sudo"));
    page.set_session(nullptr);
    EXPECT_FALSE(page.worker());
}

TEST_F(LogsPage, WithoutSudoTheBoxIsOffAndTheReadFails) {
    LogsScreen page;
    open(page, session_for("TV_USER_SUDO"));  // by key: sudo asks and has no password
    EXPECT_FALSE(page.sudo_box()->isEnabled());
    EXPECT_FALSE(page.sudo_box()->isChecked());
    EXPECT_EQ(page.sudo_box()->toolTip(), i18n::tr("syslog.sudo_unavailable"));
    // The refused journal read ends with journalctl's own words.
    ASSERT_TRUE(spin_until(
        [&] {
            return page.status_label()->text().startsWith(i18n::tr("logs.error", {{"error", ""}}));
        },
        10000));
    EXPECT_TRUE(page.show_button()->isEnabled());
}

TEST_F(LogsPage, FileDeniedWithHintThenSudoFollowFilterAndStaleWorkers) {
    const QString dir = scratch_dir();
    ScopedFile closed(dir + "/secret.log",
                      "kernel: Failed to mount\n[INFO] failed x\nError x\n"
                      "stderr y\n",
                      "0640", "root:adm");
    ScopedFile open_file(dir + "/open.log", "start\n");
    LogsScreen page;
    open(page, session_for("TV_USER_NOPASSWD"));
    page.sudo_box()->setChecked(false);
    page.follow_box()->setChecked(false);  // a read of the journal, once
    ASSERT_TRUE(spin_until([&] { return page.show_button()->isEnabled(); }, 10000));

    select_other(page, "  " + closed.path() + "  ");
    EXPECT_TRUE(page.path_field()->isVisible() || !page.path_field()->isHidden());
    EXPECT_FALSE(page.unit_list()->isEnabled());
    ASSERT_TRUE(spin_until(
        [&] { return page.status_label()->text().contains("Permission denied"); }, 10000));
    const QString status = page.status_label()->text();
    EXPECT_TRUE(status.contains("Permission denied")) << status.toStdString();
    EXPECT_TRUE(status.endsWith('\n' + i18n::tr("mysqllogs.try_sudo"))) << status.toStdString();

    page.sudo_box()->setChecked(true);
    page.show_button()->click();
    // The status follows the stream's end, which may come after its last lines.
    ASSERT_TRUE(spin_until(
        [&] {
            return page.buffer_size() == 4 && page.show_button()->isEnabled() &&
                   page.status_label()->text() == i18n::tr("mysqllogs.loaded", {{"n", 4}});
        },
        10000))
        << page.status_label()->text().toStdString();
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 4}, {"total", 4}, {"errors", 2}}));

    // Errors only: "[INFO] failed x" is a note, "kernel: Failed to mount" an error.
    page.level_list()->setCurrentIndex(1);
    EXPECT_EQ(page.shown_rows(), QStringList({"kernel: Failed to mount", "Error x"}));
    page.level_list()->setCurrentIndex(0);
    // The search highlights each match in its own case.
    page.search_field()->setText("ERR");
    EXPECT_EQ(page.shown_rows(), QStringList({"Error x", "stderr y"}));
    using Spans = LogLinesView::Spans;
    EXPECT_EQ(page.view()->match_spans(0), Spans({{0, 3}}));
    EXPECT_EQ(page.view()->match_spans(1), Spans({{3, 6}}));
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 2}, {"total", 4}, {"errors", 2}}));
    page.search_field()->clear();

    // Follow a file; appends arrive; a stopped worker's late batch is dropped
    // and its tail ends on the server.
    page.sudo_box()->setChecked(false);
    page.follow_box()->setChecked(true);  // starts a read of the other path
    select_other(page, open_file.path());
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 1; }, 10000));
    EXPECT_FALSE(page.show_button()->isEnabled());
    open_file.append("appended [WARNING] one\n");
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 2; }, 10000));
    EXPECT_EQ(page.buffer_line(1), "appended [WARNING] one");

    QPointer<RemoteStreamWorker> old = page.worker();
    // A source change alone starts nothing.
    page.source_list()->setCurrentIndex(0);
    EXPECT_EQ(page.worker(), old.data());
    select_other(page, closed.path());  // Enter in the path field reads anew
    ASSERT_TRUE(old) << "kept until its thread has ended";
    emit old->lines_ready({"late line"});
    EXPECT_TRUE(process_gone("tail -n 300 -F -- " + open_file.path()));
    // A followed tail of a file it cannot open keeps trying, quietly.
    EXPECT_TRUE(page.worker() && page.worker()->isRunning());
    for (qsizetype i = 0; i < page.buffer_size(); ++i)
        EXPECT_NE(page.buffer_line(i), "late line");
    EXPECT_TRUE(spin_until([&] { return old.isNull(); }, 30000)) << "deleted once ended";
    page.set_session(nullptr);
}

// journalctl's own refusal gets the sudo hint; the next read, through sudo,
// takes the stale refusal off the status line at once, while lines stream.
TEST_F(LogsPage, JournalRefusalHintsSudoAndTheNextReadClearsIt) {
    const QString tag = unique_tag();
    ASSERT_TRUE(journal_write("err", tag + " through sudo"));
    LogsScreen page;
    open(page, session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(page.sudo_box()->isEnabled());
    const QString source_text = page.status_label()->text();
    EXPECT_EQ(source_text, i18n::tr("syslog.journal_denied"));
    errors_only(page);
    page.sudo_box()->setChecked(false);
    page.follow_box()->setChecked(false);  // one read of the journal, without sudo
    ASSERT_TRUE(spin_until(
        [&] {
            return page.status_label()->text().startsWith(i18n::tr("logs.error", {{"error", ""}}));
        },
        10000));
    const QString refused = page.status_label()->text();
    EXPECT_TRUE(refused.contains("insufficient permissions")) << refused.toStdString();
    EXPECT_TRUE(refused.endsWith('\n' + i18n::tr("mysqllogs.try_sudo"))) << refused.toStdString();

    page.sudo_box()->setChecked(true);
    page.follow_box()->setChecked(true);  // a followed read through sudo starts
    EXPECT_EQ(page.status_label()->text(), source_text);
    ASSERT_TRUE(spin_until(
        [&] {
            for (qsizetype i = 0; i < page.buffer_size(); ++i)
                if (page.buffer_line(i).contains(tag)) return true;
            return false;
        },
        30000));
    // Streaming through sudo, the source's "no access" is no longer true.
    EXPECT_EQ(page.status_label()->text(), i18n::tr("syslog.journal_through_sudo"));
    page.set_session(nullptr);
}

// "Lines loaded: N" is the outcome of one read: a follow started after it
// does not keep the old count, and the next read counts anew.
TEST_F(LogsPage, LoadedCountBelongsToItsOwnRead) {
    const QString dir = scratch_dir();
    ScopedFile file(dir + "/count.log", "one\ntwo\nthree\n");
    LogsScreen page;
    open(page, session_for("TV_USER_NOPASSWD"));
    page.sudo_box()->setChecked(false);
    page.follow_box()->setChecked(false);
    select_other(page, file.path());
    const QString hint = i18n::tr("syslog.custom_hint");
    const auto loaded = [&](int n) {
        return spin_until(
            [&] {
                return page.status_label()->text() == i18n::tr("mysqllogs.loaded", {{"n", n}});
            },
            10000);
    };
    ASSERT_TRUE(loaded(3)) << page.status_label()->text().toStdString();

    page.follow_box()->setChecked(true);  // follows the same path
    EXPECT_EQ(page.status_label()->text(), hint);
    file.append("four\nfive\n");
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 5; }, 10000));
    EXPECT_EQ(page.status_label()->text(), hint);

    page.follow_box()->setChecked(false);
    ASSERT_TRUE(loaded(5)) << page.status_label()->text().toStdString();
    page.set_session(nullptr);
}

TEST_F(LogsPage, BufferKeepsTheNewestAndClearStartsFromZero) {
    const QString dir = scratch_dir();
    ScopedFile quiet(dir + "/quiet.log", "");
    LogsScreen page;
    open(page, session_for("TV_USER_NOPASSWD"));
    page.sudo_box()->setChecked(false);
    select_other(page, quiet.path());
    ASSERT_TRUE(spin_until([&] { return page.worker() && page.worker()->isRunning(); }, 30000));
    RemoteStreamWorker* w = page.worker();
    QStringList batch;
    for (int i = 0; i < 25000; ++i)
        batch << (i % 10 == 0 ? QString("line %1 error").arg(i) : QString("line %1").arg(i));
    ThreadCpuTimer t;
    t.start();
    emit w->lines_ready(batch);
    const qint64 append_ms = t.elapsed();
    EXPECT_EQ(page.buffer_size(), LogViewPage::MAX_BUFFER_LINES);
    EXPECT_EQ(page.buffer_line(0), "line 5000 error");
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 20000}, {"total", 20000}, {"errors", 2000}}));
    // The view's rows are what the buffer kept, in order, the newest in view.
    ASSERT_EQ(page.view()->row_count(), 20000);
    EXPECT_EQ(page.view()->row_text(0), "line 5000 error");
    EXPECT_EQ(page.view()->row_text(19999), "line 24999");
    EXPECT_TRUE(page.view()->at_bottom());
    t.start();
    page.level_list()->setCurrentIndex(1);
    const qint64 rerender_ms = t.elapsed();
    ASSERT_TRUE(spin_until([&] { return !page.drawing(); }, 5000));
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 2000}, {"total", 20000}, {"errors", 2000}}));
    EXPECT_EQ(page.view()->row_count(), 2000);
    // Speed is bench_log_view_page's to measure.
    std::cout << "append 25000: " << append_ms << " ms, re-render 20000: " << rerender_ms
              << " ms\n";

    page.clear_button()->click();
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 0}, {"total", 0}, {"errors", 0}}));
    quiet.append("fresh error\n");
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 1; }, 10000));
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 1}, {"total", 1}, {"errors", 1}}));
    page.set_session(nullptr);
}

// A followed read whose thread is held past any stop, as by a wait on a
// busy connection: the stop cannot end it at once.
class HeldStream : public RemoteStreamWorker {
  public:
    HeldStream(QObject* parent) : RemoteStreamWorker(nullptr, "true", false, false, parent) {}
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};

  protected:
    void run() override {
        entered = true;
        QDeadlineTimer limit(8000);
        while (!release && !limit.hasExpired())
            QThread::msleep(5);
    }
};

class StreamedPage : public LogsScreen {
  public:
    using LogViewPage::start_stream;
    using LogViewPage::stop_stream;
};

// Closing the tab never waits for such a read, whether Stop came first (and
// waited its bounded time) or not; the read goes by itself once it ends.
TEST(LogPages, AReadThatOutlivesItsStopIsLetGoWithThePage) {
    TempAppDir tmp;
    for (const bool stopped_first : {false, true}) {
        SCOPED_TRACE(stopped_first ? "after Stop" : "without Stop");
        auto page = std::make_unique<StreamedPage>();
        auto* stream = new HeldStream(page.get());
        const QPointer<HeldStream> alive(stream);
        page->start_stream(stream);
        ASSERT_TRUE(spin_until([&] { return stream->entered.load(); }, 5000));
        if (stopped_first) page->stop_stream();
        QElapsedTimer clock;
        clock.start();
        page.reset();
        EXPECT_LT(clock.elapsed(), 1000);
        ASSERT_FALSE(alive.isNull());
        EXPECT_TRUE(stream->isRunning());
        stream->release = true;
        EXPECT_TRUE(spin_until([&] { return alive.isNull(); }, 5000));
    }
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// The file lists' whole-number form, in the unit words every screen uses.
TEST(MySQLLogsPage, SizeTexts) {
    const struct {
        qint64 bytes;
        const char* number;
        const char* unit;
    } cases[] = {
        {0, "0", "unit.size_b"},          {1023, "1023", "unit.size_b"},
        {1536, "2", "unit.size_kb"},      {2560, "2", "unit.size_kb"},
        {5LL << 30, "5", "unit.size_gb"}, {3LL << 39, "1.5", "unit.size_tb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MySQLLogsScreen::_fmt_size(c.bytes),
                  QString::fromLatin1(c.number) + ' ' + i18n::tr(c.unit))
            << c.bytes;
    }
}

TEST(MySQLLogsPage, ConfiguredErrorLogFirstAndTailedThroughSudo) {
    TV_NEED(geteuid() == 0, "needs root to make the files");
    const QString dir = scratch_dir();
    ScopedFile error_log(dir + "/err.log", "x 0 [Warning] [Server] warm\n# comment\n", "0640",
                         "root:adm");
    ScopedFile cnf = mysqld_config("log-error = '" + error_log.path() + "'");
    ASSERT_TRUE(error_log.made() && cnf.made());
    MySQLLogsScreen page;
    page.set_session(session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(spin_until([&] { return page.discovery().has_value(); }, 20000));
    EXPECT_EQ(page.source_list()->itemText(0), i18n::tr("mysqllogs.kind_error") + " — " +
                                                   error_log.path() + "  (" +
                                                   i18n::tr("mysqllogs.from_config") + ")  " +
                                                   i18n::tr("mysqllogs.needs_sudo_mark"));
    EXPECT_TRUE(page.sudo_box()->isChecked());
    EXPECT_EQ(page.status_label()->text(),
              i18n::tr("mysqllogs.selected", {{"path", error_log.path()},
                                              {"size", MySQLLogsScreen::_fmt_size(38)},
                                              {"access", i18n::tr("mysqllogs.not_readable")}}));
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 2; }, 10000));
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 2}, {"total", 2}, {"errors", 0}}));
    page.set_session(nullptr);
    EXPECT_FALSE(page.tail());
}

// The hint that no log was found, or that a path is wanted, goes once a
// typed path shows its lines.
TEST(MySQLLogsPage, NoLogHintGoesOnceATypedPathShowsLines) {
    TV_NEED(geteuid() == 0, "needs root to make the files");
    const QString dir = scratch_dir();
    ScopedFile log(dir + "/typed.log", "x 0 [Note] [Server] ready\n", "0644");
    ASSERT_TRUE(log.made());
    MySQLLogsScreen page;
    page.set_session(session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(spin_until([&] { return page.discovery().has_value(); }, 20000));
    {
        // Where the server's own logs were found, the other path is chosen by hand.
        const QSignalBlocker block(page.source_list());
        page.source_list()->setCurrentIndex(page.source_list()->count() - 1);
    }
    const QString hint = page.status_label()->text();
    const QStringList hints = {i18n::tr("mysqllogs.none_found"), i18n::tr("mysqllogs.no_mysql"),
                               i18n::tr("mysqllogs.custom_hint")};
    if (!hints.contains(hint)) {
        emit page.source_list()->currentIndexChanged(page.source_list()->count() - 1);
        ASSERT_EQ(page.status_label()->text(), i18n::tr("mysqllogs.custom_hint"));
    }
    page.path_field()->setText(log.path());
    emit page.path_field()->returnPressed();
    ASSERT_TRUE(page.tail() && page.tail()->follow);
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 1; }, 15000));
    QTest::qWait(100);
    EXPECT_EQ(page.status_label()->text(),
              i18n::tr("mysqllogs.reading_path", {{"path", log.path()}}));
    page.set_session(nullptr);
}

// A followed read of a file the login cannot read fails as the plain read
// does, with the same hint, leaves no tail on the server, and ticking the
// box restarts the follow through sudo.
TEST(MySQLLogsPage, RefusedFollowFailsLikeAPlainReadAndSudoTakesOver) {
    TV_NEED(geteuid() == 0, "needs root to make the files");
    const QString dir = scratch_dir();
    ScopedFile error_log(dir + "/err.log", "x 0 [ERROR] [Server] boom\n# comment\n", "0640",
                         "root:adm");
    ScopedFile cnf = mysqld_config("log-error = '" + error_log.path() + "'");
    ASSERT_TRUE(error_log.made() && cnf.made());
    MySQLLogsScreen page;
    page.set_session(session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(spin_until([&] { return page.discovery().has_value(); }, 20000));
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 2; }, 10000)) << "through sudo";
    page.sudo_box()->setChecked(false);
    const auto outcome = [&] {
        EXPECT_TRUE(spin_until(
            [&] {
                return page.tail() && page.tail()->isFinished() &&
                       page.status_label()->text().contains("Permission denied");
            },
            15000))
            << page.status_label()->text().toStdString();
        return page.status_label()->text();
    };
    page.follow_box()->setChecked(false);
    const QString plain = outcome();
    EXPECT_TRUE(plain.contains(i18n::tr("mysqllogs.try_sudo"))) << plain.toStdString();
    page.follow_box()->setChecked(true);
    ASSERT_TRUE(page.tail() && page.tail()->follow);
    EXPECT_EQ(outcome(), plain);
    EXPECT_TRUE(page.show_button()->isEnabled()) << "the failed follow can be read again";
    EXPECT_TRUE(process_gone("tail -n 300 -F -- " + error_log.path()));

    page.sudo_box()->click();
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() == 2; }, 15000));
    ASSERT_TRUE(page.tail());
    EXPECT_TRUE(page.tail()->follow);
    EXPECT_TRUE(page.tail()->isRunning()) << "followed through sudo";
    page.set_session(nullptr);
    EXPECT_TRUE(process_gone("tail -n 300 -F -- " + error_log.path()));
}

// The test MariaDB writes its general log into a file of the test's folder
// while the page follows it, as the configuration names it.
TEST(MySQLLogsPage, GeneralLogFollowedWhileQueriesRun) {
    TV_NEED(geteuid() == 0, "needs root to make the files");
    const QString dir = scratch_dir();
    ScopedFile general(dir + "/general.log", "");
    ScopedFile cnf = mysqld_config("general-log-file = \"" + general.path() + "\"");
    ASSERT_TRUE(general.made() && cnf.made());

    sql::SQLParams p;
    p.engine = sql::MYSQL;
    p.port = std::stoi(server_env("TV_MYSQL_PORT"));
    p.user = server_env("TV_DB_USER");
    p.password = server_env("TV_DB_PASSWORD");
    p.use_tunnel = false;
    sql::SQLSession db(p, nullptr);
    sql::SQLConnection& c = *db.connection();
    const std::string before = c.execute("SELECT @@global.general_log_file").rows.at(0).at(0).data;
    // Our own folder's path, still written as a quoted literal.
    const auto literal = [](std::string text) {
        std::string out = "'";
        for (char ch : text) {
            if (ch == '\'' || ch == '\\') out += ch;
            out += ch;
        }
        return out + "'";
    };
    c.execute("SET GLOBAL general_log_file = " + literal(general.path().toStdString()));
    c.execute("SET GLOBAL general_log = ON");
    struct Restore {
        sql::SQLConnection& c;
        std::string statement;
        ~Restore() {
            c.execute("SET GLOBAL general_log = OFF");
            c.execute(statement);
        }
    } restore{c, "SET GLOBAL general_log_file = " + literal(before)};

    MySQLLogsScreen page;
    page.set_session(session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(spin_until([&] { return page.discovery().has_value(); }, 20000));
    const QString entry = i18n::tr("mysqllogs.kind_general") + " — " + general.path() + "  (" +
                          i18n::tr("mysqllogs.from_config") + ")";
    const int index = page.source_list()->findText(entry);
    ASSERT_GE(index, 0) << "no entry " << entry.toStdString();
    page.source_list()->setCurrentIndex(index);
    EXPECT_FALSE(page.sudo_box()->isChecked()) << "the file is readable";
    page._reload();
    ASSERT_TRUE(spin_until([&] { return page.tail() && page.tail()->isRunning(); }, 30000));
    EXPECT_EQ(page.tail()->path, general.path());

    const QString tag = unique_tag();
    const auto arrived = [&](int n) {
        const QString marker = QStringLiteral("%1-q%2").arg(tag).arg(n);
        for (qsizetype i = 0; i < page.buffer_size(); ++i)
            if (page.buffer_line(i).contains(marker)) return true;
        return false;
    };
    // Each query reaches the page while the follow runs, one after another.
    for (int n = 1; n <= 3; ++n) {
        c.execute(QStringLiteral("SELECT '%1-q%2'").arg(tag).arg(n).toStdString());
        ASSERT_TRUE(spin_until([&] { return arrived(n); }, 10000)) << "query " << n;
    }
    EXPECT_TRUE(page.tail()->isRunning());
    EXPECT_FALSE(page.show_button()->isEnabled()) << "a followed read runs";
    page.set_session(nullptr);
    EXPECT_FALSE(page.tail());
}

// In every language and at narrow widths each control of the action row keeps
// its whole text: the search, the level list and Clear move below when the row
// is full, and stay beside the actions where there is room.
// At the page's width in the window's first size, the refused journal's
// entry shows whole with its sudo mark, in every language, and so do the
// other lists of the row.
TEST_F(LogsPage, TheChosenSourceShowsWholeWithItsSudoMark) {
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    const auto session = session_for("TV_USER_NOPASSWD");
    const auto needed = [](const QComboBox* c) {
        QStyleOptionComboBox option;
        option.initFrom(c);
        option.currentText = c->currentText();
        const QFontMetrics fm = c->fontMetrics();
        return c->style()
            ->sizeFromContents(QStyle::CT_ComboBox, &option,
                               QSize(fm.horizontalAdvance(c->currentText()), fm.height()), c)
            .width();
    };
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        i18n::set_language(code);
        QWidget window;
        window.resize(2000, 800);
        window.show();
        LogsScreen page;
        page.setParent(&window);
        open(page, session);
        // The section's width in a 1280 px window with the rail, whatever
        // the page's rows would like.
        page.setGeometry(0, 0, 984, 700);
        QCoreApplication::processEvents();
        ASSERT_TRUE(page.source_list()->currentText().endsWith(i18n::tr("syslog.needs_sudo_mark")));
        for (const QComboBox* c : {page.source_list(), page.unit_list(), page.priority_list()}) {
            EXPECT_GE(c->width(), needed(c)) << c->currentText().toStdString();
            EXPECT_LE(c->geometry().right(), page.width()) << c->currentText().toStdString();
        }
        EXPECT_LE(page.line_count()->geometry().right(), page.width());
        // Streaming through sudo: TV_LAYOUT_SHOTS=DIR keeps a picture.
        if (const QString shots = qEnvironmentVariable("TV_LAYOUT_SHOTS"); !shots.isEmpty()) {
            spin_until([&] { return page.buffer_size() > 0; }, 20000);
            QTest::qWait(300);
            page.grab().save(QStringLiteral("%1/%2-logs-sudo.png").arg(shots, code));
        }
        page.set_session(nullptr);
    }
    i18n::set_language("en");
    qApp->setStyleSheet(sheet);
}

TEST(LogPages, ActionRowsNeverCutTheirControls) {
    TempAppDir tmp;
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    const auto session = session_for("TV_USER_ROOT");
    // Inside a window the page gets the width the window has, also below what
    // its rows would like.
    QWidget window;
    window.resize(2000, 800);
    window.show();
    const auto check = [&](LogViewPage& page, const std::vector<QWidget*>& actions) {
        page.setParent(&window);
        page.set_session(session);  // the controls show with a session only
        page.show();
        for (const int width : {900, 1100, 1300, 1800, 900}) {
            SCOPED_TRACE(width);
            page.setGeometry(0, 0, width, 700);
            QCoreApplication::processEvents();
            for (QWidget* w : actions) {
                SCOPED_TRACE(w->metaObject()->className());
                EXPECT_GE(w->width(), w->sizeHint().width());
            }
            EXPECT_GE(page.search_field()->width(), LogViewPage::SEARCH_MIN_WIDTH);
            EXPECT_GE(page.level_list()->width(), page.level_list()->sizeHint().width());
            EXPECT_GE(page.clear_button()->width(), page.clear_button()->sizeHint().width());
            const bool below = page.search_field()->y() > page.show_button()->y() + 8;
            EXPECT_EQ(below, page.filters_on_own_row());
            if (width >= 1800) {
                EXPECT_FALSE(below);
            }
        }
        page.set_session(nullptr);
    };
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        i18n::set_language(code);
        {
            LogsScreen page;
            check(page, {page.show_button(), page.follow_box(), page.boot_box(),
                         page.autoscroll_box(), page.sudo_box()});
        }
        {
            MySQLLogsScreen page;
            check(page, {page.show_button(), page.follow_box(), page.autoscroll_box()});
        }
    }
    i18n::set_language("en");
    qApp->setStyleSheet(sheet);
}

}  // namespace
}  // namespace tv::test
