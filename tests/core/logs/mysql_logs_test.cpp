// The MySQL/MariaDB log module: the discovery reply, the script, line
// levels, and a real discovery and tail through the loopback sshd.

#include "core/logs/mysql_logs.h"
#include "core/logs/log_sections.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/logs/log_fixture.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

// Flattens each file to one line, such as "slow /var/log/mysql/mysql-slow.log config exists r", so
// that a single comparison covers order, source and access.
QStringList listing(const mysql_logs::Discovery& d) {
    QStringList out;
    for (const auto& f : d.files)
        out << QString("%1 %2 %3 %4 %5")
                   .arg(f.kind, f.path, f.source)
                   .arg(f.exists ? "exists" : "missing")
                   .arg(f.readable ? "r" : "-");
    return out;
}

TEST(MysqlDiscovery, ParsesCannedReplies) {
    // The first log-error wins, and hyphens and underscores name the same key, so the second path
    // is dropped, as is the empty slow-log value. Configured files are listed even without a STAT
    // line; guessed ones need a valid line. A size of x or a line with two fields is skipped, but
    // an empty size counts as 0. One path may appear under two kinds, as error.log does.
    const mysql_logs::Discovery d = mysql_logs::parse_discovery(sectioned_reply({
        {"PRESENT", "/usr/sbin/mariadbd"},
        {"CONFIG",
         "log-error = '/srv/db/mysqld.err'\nlog_error=/second/ignored.err\n"
         "slow_query_log_file = \"/var/log/mysql/mysql-slow.log\"\n"
         "general-log-file=/var/log/mysql/error.log\n  log_slow_query_file =  \n"},
        {"DATADIR", "datadir = \"/srv/db/data\""},
        {"STAT",
         "/var/log/mysql/error.log|100|1\n/var/log/mysqld.log|x|1\n"
         "/var/log/mysql/mysql-slow.log|1536|0\n/var/log/mysql/mysql-slow.log|2048|1\n"
         "/var/log/mariadb/mariadb.log||0\nshort|1"},
    }));
    EXPECT_TRUE(d.mysql_present);
    EXPECT_EQ(d.datadir, "/srv/db/data");
    EXPECT_EQ(listing(d), QStringList({
                              "error /srv/db/mysqld.err config missing -",
                              "error /var/log/mysql/error.log guess exists r",
                              "error /var/log/mariadb/mariadb.log guess exists -",
                              "slow /var/log/mysql/mysql-slow.log config exists r",
                              "general /var/log/mysql/error.log config exists r",
                          }));
    // The STAT section gives this path twice, first as 1536 bytes and unreadable, then as 2048 and
    // readable; both size and access come from the second line.
    EXPECT_EQ(d.by_kind("slow").front().size, 2048) << "a later line replaces an earlier one";
    EXPECT_EQ(d.by_kind("error")[2].size, 0);

    const mysql_logs::Discovery empty = mysql_logs::parse_discovery("no markers at all\n");
    EXPECT_FALSE(empty.mysql_present);
    EXPECT_TRUE(empty.files.empty());
    EXPECT_TRUE(empty.datadir.isEmpty());

    // Without a program found the server counts as absent, yet a log file that exists is still
    // offered.
    const mysql_logs::Discovery guess = mysql_logs::parse_discovery(
        sectioned_reply({{"PRESENT", ""}, {"STAT", "/var/log/mysqld.log|10|1"}}));
    EXPECT_FALSE(guess.mysql_present);
    EXPECT_EQ(listing(guess), QStringList({"error /var/log/mysqld.log guess exists r"}));
}

TEST(MysqlDiscovery, ConfigPaths) {
    // Quotes go from both key and value, and hyphens become underscores, so log_error repeats the
    // first key and /b is dropped. The split is at the first equals sign: x==y gives the key x and
    // the value =y. Lines without an equals sign or without a value yield nothing.
    const auto paths = mysql_logs::_config_paths(
        {"'log-error' = \"/a\"", "log_error = /b", "no equals", "x==y", "empty ="});
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], std::make_pair(QString("log_error"), QString("/a")));
    EXPECT_EQ(paths[1], std::make_pair(QString("x"), QString("=y")));
}

TEST(MysqlDiscovery, ScriptText) {
    const QString globs =
        "/etc/my.cnf /etc/mysql/my.cnf /etc/my.cnf.d/*.cnf /etc/mysql/conf.d/*.cnf "
        "/etc/mysql/mysql.conf.d/*.cnf /etc/mysql/mariadb.conf.d/*.cnf";
    // This command appears twice in the script: once to report the settings, and once inside the
    // STAT loop, where sed cuts each line down to its path. There log-error = '/a' becomes /a, so
    // configured files get a size and access check along with the guessed ones.
    const QString grep =
        "grep -hE '^[[:space:]]*(log_error|log-error|slow_query_log_file|slow-query-log-file|"
        "log_slow_query_file|general_log_file|general-log-file)[[:space:]]*=' " +
        globs + " 2>/dev/null";
    const QString expected =
        "echo '##TERVANA-PRESENT'; (command -v mysqld || command -v mariadbd || command -v "
        "mysql  || command -v mariadb) 2>/dev/null | head -1;"
        "echo '##TERVANA-CONFIG'; " +
        grep + ";echo '##TERVANA-DATADIR'; grep -hE '^[[:space:]]*datadir[[:space:]]*=' " + globs +
        " 2>/dev/null | head -1;"
        "echo '##TERVANA-STAT'; for f in '/var/log/mysql/error.log' '/var/log/mysqld.log' "
        "'/var/log/mysql/mysql-error.log' '/var/log/mariadb/mariadb.log' "
        "'/var/log/mariadb/mariadb-error.log' '/var/log/mysql.err' "
        "'/var/log/mysql/mysql-slow.log' '/var/log/mysql/slow.log' '/var/log/mysql-slow.log' "
        "'/var/log/mariadb/mariadb-slow.log' '/var/log/mysql/mysql.log' "
        "'/var/log/mysql/general.log' '/var/log/mysql-general.log' $(" +
        grep +
        " | sed -e 's/^[^=]*=//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e "
        "\"s/^['\\\"]//\" -e \"s/['\\\"]$//\"); do   if [ -f \"$f\" ]; then     s=$(stat -c %s "
        "\"$f\" 2>/dev/null || echo 0);     if [ -r \"$f\" ]; then r=1; else r=0; fi;     echo "
        "\"$f|$s|$r\";   fi; done";
    // The whole text is pinned, because the section markers and the path|size|readable lines are
    // what parse_discovery takes apart.
    EXPECT_EQ(mysql_logs::build_discovery_script(), expected);
    // The same reads as the system log's.
    EXPECT_EQ(mysql_logs::tail_command("/var/log/it's.log", 300, true),
              logs::tail_file_command("/var/log/it's.log", 300, true));
    // A read that does not follow takes at most the last 8 MiB before it picks lines, so the size
    // of the log does not decide how much is read.
    EXPECT_EQ(mysql_logs::tail_command("/x", 20, false), "tail -c 8388608 -- '/x' | tail -n 20");
}

TEST(MysqlClassify, Table) {
    struct Case {
        const char* line;
        const char* level;
    };
    // A recognised bracket tag outranks words in the text, so "[Note] no error found" is a note.
    // Without one, whole words decide in either case: "errors" does not match, and neither does
    // "error" glued to Cyrillic letters, which count as letters too. [NOTE] is not a recognised
    // tag and holds no level word, so it gets no level.
    const Case cases[] = {
        {"", ""},
        {"2024-05-01T10:00:00.000000Z 0 [System] [Server] starting", "note"},
        {"[Warning] x", "warning"},
        {"2024-05-01T10:00:00Z 0 [Warning] [Server] x", "warning"},
        {"  # any comment", "meta"},
        {"# Time: 2024-05-01", "meta"},
        {"[error] x", "error"},
        {"[NOTE] x", ""},
        {"[Note] no error found", "note"},
        {"[ERROR] a", "error"},
        {"[Error] a", "error"},
        {"[Debug] a", "meta"},
        {"[INFO] a", "note"},
        {"SELECT * FROM errors", ""},
        {"fatal: boom", "error"},
        {"x warn y", "warning"},
        {"помилкаerror", ""},
        {"ошибка ERROR", "error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mysql_logs::classify(QString::fromUtf8(c.line)), QString::fromLatin1(c.level))
            << c.line;
}

// The test user's configuration is the machine's own /etc/mysql, so the real
// run uses a config file made there for the test and removed after.
TEST(MysqlReal, ConfiguredLogsFoundAndReadThroughSudo) {
    TV_NEED(geteuid() == 0, "needs root to make the files");
    const QString dir =
        QString::fromStdString(server_env("TV_TEST_DIR")) + "/mysql-" + unique_tag();
    // Must be declared before the general log: the first ScopedFile creates the directory and
    // removes it with rmdir, which needs it empty. Destruction runs in reverse order, so this one
    // goes last. Mode 0640 with root:adm is what keeps the login user from reading it without
    // sudo.
    ScopedFile error_log(dir + "/err.log", "2024-05-01 0 [ERROR] boom\n", "0640", "root:adm");
    ScopedFile general(dir + "/general.log", "q1\n");
    // The directory was made under the current umask; the login user must be able to enter it
    // whatever that was.
    local_sh("chmod 0755 " + quote(dir));
    // The folder and the .cnf ending have to match one of the globs in the discovery script.
    const QString cnf_path = "/etc/mysql/conf.d/zz-tervana-" + unique_tag() + ".cnf";
    ScopedFile cnf(cnf_path,
                   ("[mysqld]\nlog-error = '" + error_log.path() + "'\ngeneral_log_file=\"" +
                    general.path() + "\"\nslow-query-log-file = " + dir + "/missing-slow.log\n")
                       .toUtf8());
    // ScopedFile skips an existing path or a failed open without a word, so this is where a
    // missing file is noticed.
    ASSERT_TRUE(error_log.made() && general.made() && cnf.made());

    auto nopw = session_for("TV_USER_NOPASSWD");
    const mysql_logs::Discovery d = mysql_logs::discover(*nopw);
    const QStringList l = listing(d);
    ASSERT_GE(l.size(), 3);
    // The dash means that discovery saw the file but the plain user cannot read it; the reads
    // below depend on that.
    EXPECT_EQ(l[0], "error " + error_log.path() + " config exists -");
    EXPECT_TRUE(l.contains("slow " + dir + "/missing-slow.log config missing -"));
    EXPECT_TRUE(l.contains("general " + general.path() + " config exists r"));
    EXPECT_EQ(l.filter(general.path()).size(), 1) << "listed once";

    {
        mysql_logs::LogTailWorker w(nopw, error_log.path(), 10, false);
        const StreamRecord r = run_stream(w);
        ASSERT_TRUE(r.failed.has_value());
        EXPECT_TRUE(r.failed->contains("Permission denied"));
    }
    {
        // The last argument switches to sudo, which turns the refusal above into the file's one
        // line.
        mysql_logs::LogTailWorker w(nopw, error_log.path(), 10, false, true);
        const StreamRecord r = run_stream(w);
        EXPECT_EQ(r.lines, QStringList({"2024-05-01 0 [ERROR] boom"}));
    }
    {  // Followed without sudo: the plain read's refusal, and no tail left behind.
        mysql_logs::LogTailWorker w(nopw, error_log.path(), 10, true);
        const StreamRecord r = run_stream(w);
        ASSERT_TRUE(r.failed.has_value()) << "a refused follow ends";
        EXPECT_TRUE(r.failed->contains("Permission denied")) << r.failed->toStdString();
        // The sshd runs on this machine, so a tail left behind by the session would show in the
        // local process list under this command line.
        EXPECT_TRUE(process_gone("tail -n 10 -F -- " + error_log.path()));
    }
    {  // Followed through sudo.
        mysql_logs::LogTailWorker w(nopw, error_log.path(), 10, true, true);
        // A successful follow does not end by itself, so the worker is stopped as soon as the
        // first line has arrived.
        const StreamRecord r =
            run_stream(w, [](const StreamRecord& rec) { return !rec.lines.isEmpty(); });
        EXPECT_EQ(r.lines, QStringList({"2024-05-01 0 [ERROR] boom"}));
        EXPECT_TRUE(process_gone("tail -n 10 -F -- " + error_log.path())) << "stopped";
    }
    {  // Followed while lines arrive.
        mysql_logs::LogTailWorker w(nopw, general.path(), 10, true);
        int n = 0;
        const StreamRecord r = run_stream(
            w, [](const StreamRecord& rec) { return rec.lines.size() >= 4; },
            [&](const StreamRecord& rec) {
                // Appending waits for q1, which proves that tail is already running; earlier lines
                // could come with its initial read and would not test following. Each pass adds
                // one line: n is 0, 1, 2, giving q2, q3 and q4, and the fourth line received stops
                // the worker.
                if (!rec.lines.isEmpty() && n < 3)
                    general.append(QString("q%1\n").arg(2 + n++).toUtf8());
            });
        EXPECT_EQ(r.lines.mid(0, 4), QStringList({"q1", "q2", "q3", "q4"}));
    }
}

}  // namespace
}  // namespace tv::test
