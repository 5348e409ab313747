// The SQL client against the MariaDB and PostgreSQL of the test servers,
// directly and through the test sshd.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/sql/sql_client.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::sql {
namespace {

using test::server_env;
using Clock = std::chrono::steady_clock;

// Builds parameters for a direct connection from the environment of the test servers. Tests change
// single fields afterwards, and ask for a fresh set per session because SQLSession empties the
// password in the one it is given.
SQLParams params_for(const std::string& engine) {
    SQLParams p;
    p.engine = engine;
    p.host = "127.0.0.1";
    p.port = std::stoi(server_env(engine == MYSQL ? "TV_MYSQL_PORT" : "TV_PG_PORT"));
    p.user = server_env("TV_DB_USER");
    p.password = server_env("TV_DB_PASSWORD");
    p.database = server_env("TV_DB_NAME");
    p.use_tunnel = false;
    return p;
}

// Listening TCP ports of this process, from its socket descriptors.
std::set<int> own_listening_ports() {
    std::set<QString> inodes;
    // The entries are links to targets such as socket:[12345], which do not exist as paths. Qt
    // lists such links only with the System filter.
    for (const auto& fd : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget("/proc/self/fd/" + fd);
        // For socket:[12345], section() leaves "12345]" and chopped(1) removes the bracket.
        if (target.contains("socket:[")) inodes.insert(target.section('[', 1).chopped(1));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly)) continue;
        // Skips the heading row of the table.
        f.readLine();
        while (!f.atEnd()) {
            const auto cols = QString(f.readLine()).simplified().split(' ');
            // Column 3 is the state, where 0A means listening, and column 9 is the inode. The
            // table covers the whole network namespace, so the inode is what ties a row to this
            // process.
            if (cols.size() > 9 && cols[3] == "0A" && inodes.count(cols[9])) {
                // The address reads like 0100007F:1F90; the part after the colon is the port in
                // hexadecimal, here 8080.
                ports.insert(cols[1].section(':', 1).toInt(nullptr, 16));
            }
        }
    }
    return ports;
}

// Takes the text form of one column from every kept row; at() throws if a row is too short.
std::vector<std::string> column(const QueryResult& r, size_t i = 0) {
    std::vector<std::string> out;
    for (const auto& row : r.rows)
        out.push_back(row.at(i).data);
    return out;
}

// Runs each test once per engine on a direct session with a freshly filled table. db_ is borrowed
// from session_ and is valid only until that session closes.
class BothEngines : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        SQLParams p = params_for(GetParam());
        session_ = std::make_unique<SQLSession>(p, nullptr);
        db_ = session_->connection();
        // A run that was cut short may have left the table behind.
        db_->execute("DROP TABLE IF EXISTS tv_rows");
        db_->execute("CREATE TABLE tv_rows (n INT, tag VARCHAR(20))");
        // Eleven rows, so that limits of 10 and 11 fall on either side of the edge.
        db_->execute(
            "INSERT INTO tv_rows VALUES (1,'a'),(2,'b'),(3,'c'),(4,'d'),(5,'e'),(6,'f'),(7,'g'),"
            "(8,'h'),(9,'i'),(10,'j'),(11,'k')");
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp threw, in which case there may be no session
        // to use.
        if (session_ && session_->connection()) db_->execute("DROP TABLE IF EXISTS tv_rows");
    }
    bool mysql() const { return GetParam() == MYSQL; }

    std::unique_ptr<SQLSession> session_;
    SQLConnection* db_ = nullptr;
};

TEST_P(BothEngines, RowLimitCountsAndEmptyResults) {
    const auto ten = db_->execute("SELECT n FROM tv_rows ORDER BY n", 10);
    EXPECT_TRUE(ten.truncated);
    EXPECT_EQ(ten.rows.size(), 10u);
    EXPECT_EQ(column(ten).back(), "10");
    EXPECT_EQ(ten.affected, -1);

    // A limit equal to the number of rows is not a truncation. The flag therefore depends on
    // whether a further row arrives, not on the limit having been reached.
    const auto eleven = db_->execute("SELECT n FROM tv_rows ORDER BY n", 11);
    EXPECT_FALSE(eleven.truncated);
    EXPECT_EQ(eleven.rows.size(), 11u);

    // The connection stays usable after a read stopped at the limit.
    EXPECT_EQ(column(db_->execute("SELECT 7")), std::vector<std::string>{"7"});

    const auto none = db_->execute("SELECT n, tag FROM tv_rows WHERE n > 100");
    // No rows came back, so being a SELECT has to be judged by the columns, which are reported
    // even for an empty result.
    EXPECT_TRUE(none.is_select());
    EXPECT_EQ(none.columns, (std::vector<std::string>{"n", "tag"}));
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.affected, -1);
    EXPECT_EQ(none.statement, "SELECT n, tag FROM tv_rows WHERE n > 100");

    const auto update = db_->execute("UPDATE tv_rows SET tag = 'z' WHERE n <= 3");
    EXPECT_FALSE(update.is_select());
    EXPECT_EQ(update.affected, 3);
    EXPECT_GE(update.duration, 0.0);

    // DDL: MariaDB counts 0 rows, libpq has no count for it.
    EXPECT_EQ(db_->execute("CREATE TABLE tv_ddl (x INT)").affected, mysql() ? 0 : -1);
    db_->execute("DROP TABLE tv_ddl");

    // No parameters are substituted into typed text.
    EXPECT_EQ(column(db_->execute("SELECT 'a%s%%b'")), std::vector<std::string>{"a%s%%b"});
}

TEST_P(BothEngines, ValueKindsAndTextForms) {
    // Both statements yield the same nine kinds of value in the same order, each in the dialect of
    // its engine, so that one table of expected values serves both.
    const std::string sql =
        mysql() ? "SELECT NULL, CAST(42 AS SIGNED), TRUE, CAST(12.50 AS DECIMAL(10,2)), "
                  "CAST(1.5 AS DOUBLE), 'ü text', CAST('abc' AS BINARY), DATE '2024-02-29', "
                  "CAST(18446744073709551615 AS UNSIGNED)"
                : "SELECT NULL, 42::bigint, true, 12.50::numeric(10,2), 1.5::float8, 'ü text', "
                  "'\\x616263'::bytea, DATE '2024-02-29', 18446744073709551615::numeric";
    const auto r = db_->execute(sql);
    ASSERT_EQ(r.rows.size(), 1u);
    const auto& v = r.rows[0];
    using K = ValueKind;
    // The engines differ in two places. TRUE is the integer 1 in MariaDB and the boolean t in
    // PostgreSQL. The largest unsigned 64-bit number is an integer type only in MariaDB; as text
    // it survives without overflowing a signed 64-bit value.
    const std::vector<Value> expected = {
        {K::Null, ""},
        {K::Int, "42"},
        mysql() ? Value{K::Int, "1"} : Value{K::Bool, "t"},
        {K::Decimal, "12.50"},
        {K::Float, "1.5"},
        {K::Text, "ü text"},
        {K::Bytes, "abc"},
        {K::Temporal, "2024-02-29"},
        mysql() ? Value{K::Int, "18446744073709551615"} : Value{K::Decimal, "18446744073709551615"},
    };
    // Fatal on purpose: the loop below indexes both lists with the same counter.
    ASSERT_EQ(v.size(), expected.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(v[i].kind, expected[i].kind) << "column " << i;
        EXPECT_EQ(v[i].data, expected[i].data) << "column " << i;
    }
}

TEST_P(BothEngines, CatalogueBindsNamesAndFailsWithServerText) {
    const auto dbs = db_->list_databases();
    // Searches for one name instead of comparing lists, since the servers hold other databases and
    // tables as well.
    EXPECT_NE(std::find(dbs.begin(), dbs.end(), "tvtest"), dbs.end());
    const auto tables = db_->list_tables(mysql() ? "tvtest" : "");
    EXPECT_NE(std::find(tables.begin(), tables.end(), "tv_rows"), tables.end());
    const auto cols = db_->table_columns("tv_rows", "tvtest");
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].first, "n");
    // MariaDB reports the type with its length, PostgreSQL by its standard name without one.
    EXPECT_EQ(cols[1], (std::pair<std::string, std::string>{
                           "tag", mysql() ? "varchar(20)" : "character varying"}));

    // A quote in a bound value is only a character of the name.
    if (mysql()) {
        // Pasted into the SQL text, this name would close the quote and add a condition that is
        // always true, and rows would come back. An empty list shows that it was compared as a
        // plain value.
        EXPECT_TRUE(db_->list_tables("x' OR '1'='1").empty());
        EXPECT_TRUE(db_->table_columns("tv_rows' OR '1'='1", "tvtest").empty());
    } else {
        EXPECT_TRUE(db_->table_columns("tv_rows' OR '1'='1").empty());
    }

    try {
        db_->execute("SELECT * FROM tv_missing");
        FAIL() << "no error";
    } catch (const SQLError& e) {
        EXPECT_NE(std::string(e.what()).find("tv_missing"), std::string::npos) << e.what();
    }
    // The connection survives a failed statement.
    EXPECT_EQ(db_->execute("SELECT 1").rows.size(), 1u);
}

TEST_P(BothEngines, DatabaseNameIsOnlyAName) {
    // The second name looks like a list of libpq options. If it were parsed as such, the client
    // would try port 1 under /tmp and fail with another message than the server's "does not
    // exist".
    for (const std::string name : {"it's", "x host=/tmp port=1 user=postgres", "a`b\"c"}) {
        SQLParams p = params_for(GetParam());
        p.database = name;
        try {
            SQLSession s(p, nullptr);
            FAIL() << "connected to " << name;
        } catch (const SQLError& e) {
            const std::string text = e.what();
            // The server names the database it could not find, whole.
            EXPECT_NE(text.find(mysql() ? "Unknown database" : "does not exist"), std::string::npos)
                << text;
            // Three characters are enough to recognise each name, and for the second they include
            // the blank, so a name cut at the first space would not match.
            EXPECT_NE(text.find(name.substr(0, 3)), std::string::npos) << text;
        }
    }
}

TEST_P(BothEngines, CancelEndsASleepingStatement) {
    const std::string sleep = mysql() ? "SELECT SLEEP(10)" : "SELECT pg_sleep(10)";
    auto job = std::async(std::launch::async, [&] {
        // A cancelled sleep may end with an error or with an ordinary result, depending on the
        // server. Both are accepted, because the test is about when the call ends.
        try {
            return db_->execute(sleep).rows.size();
        } catch (const SQLError&) {
            return size_t{0};
        }
    });
    // Gives the statement time to reach the server, so that there is something to cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    session_->cancel();
    // Well before the 10 s the statement sleeps.
    ASSERT_EQ(job.wait_for(std::chrono::seconds(7)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(7));
    // Waits for the worker to finish with db_ before the session can be torn down.
    job.get();
    // The server no longer runs it.
    SQLParams p = params_for(GetParam());
    // A second session asks the server itself, since a client that merely stopped waiting would
    // look the same from here. The patterns match only texts that begin with the sleep, so the
    // watcher's own SELECT COUNT is not counted.
    SQLSession watcher(p, nullptr);
    const auto running = watcher.connection()->execute(
        mysql() ? "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
                  "'SELECT SLEEP%'"
                : "SELECT COUNT(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                  "'SELECT pg_sleep%'");
    EXPECT_EQ(column(running), std::vector<std::string>{"0"});
}

// Resident memory of this process, from /proc/self/statm.
long long resident_bytes() {
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const auto cols = QString(f.readAll()).split(' ');
    // The second field counts resident pages, hence the multiplication by the page size. A failed
    // read gives 0.
    return cols.size() > 1 ? cols[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

TEST_P(BothEngines, RowsPastTheLimitAreReadInBoundedMemory) {
    // About 90 MB of rows, of which ten are kept.
    const std::string huge = mysql() ? "SELECT seq, REPEAT('x', 300) FROM seq_1_to_300000"
                                     : "SELECT a * 1000 + b, repeat('x', 300) FROM "
                                       "generate_series(1, 300) a, generate_series(1, 1000) b";
    const long long before = resident_bytes();
    // Only the sampler thread writes peak, so the separate load and store in its loop cannot lose
    // an update. The main thread reads it after join().
    std::atomic<long long> peak{before};
    std::atomic<bool> reading{true};
    std::thread sampler([&] {
        while (reading) {
            peak = std::max(peak.load(), resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto r = db_->execute(huge, 10);
    reading = false;
    sampler.join();
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.rows.size(), 10u);
    // Memory checkers add their own overhead, so the bound is skipped under them. Elsewhere 40 MiB
    // is less than half of the 90 MB sent, so a client that buffered the whole result would exceed
    // it.
    if (!test::MEMORY_SANITIZED) {
        EXPECT_LT(peak - before, 40ll << 20);
    }
    // The rows past the limit were read and dropped, so nothing of them may turn up in the next
    // answer.
    EXPECT_EQ(column(db_->execute("SELECT 5")), std::vector<std::string>{"5"});
}

// The row limit only bounds what is kept: a statement whose rows pass it still
// runs to its end, and the statement after it runs too.
TEST_P(BothEngines, RowLimitNeverEndsTheStatement) {
    db_->execute("DROP TABLE IF EXISTS tv_many");
    db_->execute("CREATE TABLE tv_many (id INT)");
    const std::string series =
        mysql() ? "SELECT seq FROM seq_1_to_20000" : "SELECT generate_series(1, 20000)";
    db_->execute("INSERT INTO tv_many " + series);
    // Counts on the server, independently of what the limited call returned.
    auto count = [&] { return column(db_->execute("SELECT COUNT(*) FROM tv_many")).at(0); };

    const auto deleted = db_->execute("DELETE FROM tv_many RETURNING id", 10);
    EXPECT_TRUE(deleted.truncated);
    EXPECT_EQ(deleted.rows.size(), 10u);
    // Only ten ids were kept, yet all 20000 rows are gone: the limit did not stop the deletion
    // halfway.
    EXPECT_EQ(count(), "0");

    const auto inserted = db_->execute("INSERT INTO tv_many " + series + " RETURNING id", 10);
    EXPECT_TRUE(inserted.truncated);
    EXPECT_EQ(inserted.rows.size(), 10u);
    EXPECT_EQ(count(), "20000");

    // A large SELECT and an INSERT: one text for PostgreSQL, two statements in
    // a row for MySQL (no multi-statements).
    const std::string select =
        mysql() ? "SELECT seq FROM seq_1_to_300000" : "SELECT generate_series(1, 300000)";
    const std::string insert = "INSERT INTO tv_many VALUES (-1)";
    if (mysql()) {
        EXPECT_TRUE(db_->execute(select, 10).truncated);
        EXPECT_EQ(db_->execute(insert, 10).affected, 1);
    } else {
        // With several statements in one text the result describes the last one, so the truncated
        // SELECT before it leaves no trace here.
        const auto last = db_->execute(select + "; " + insert, 10);
        EXPECT_FALSE(last.is_select());
        EXPECT_EQ(last.affected, 1);
    }
    // The 20000 rows inserted before and the single -1.
    EXPECT_EQ(count(), "20001");
    db_->execute("DROP TABLE tv_many");
}

// A connection through a relay that goes silent, as over a dead link.
TEST_P(BothEngines, CancelOverADeadLinkReturnsAtOnceAndEndsTheStatement) {
    SQLParams p = params_for(GetParam());
    // The relay stands between client and server. Replacing p.port sends the session through it,
    // so the test can silence the link without touching the server.
    auto relay = std::make_unique<test::TcpProxy>(p.port);
    p.port = relay->port();
    SQLSession s(p, nullptr);
    // Not "SELECT SLEEP..." at the start: other tests look for those.
    const std::string sleep = mysql() ? "SELECT 1 FROM (SELECT SLEEP(8)) AS tv_dead_link"
                                      : "SELECT 1 FROM pg_sleep(8) AS tv_dead_link";
    auto job = std::async(std::launch::async, [&] {
        try {
            s.connection()->execute(sleep);
            return std::string("done");
        } catch (const SQLError& e) {
            return std::string(e.what());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    relay->hold();
    const auto start = Clock::now();
    // cancel() runs on a thread of its own so that a blocking call shows up as a failed wait
    // instead of hanging the test.
    auto cancel = std::async(std::launch::async, [&] { s.cancel(); });
    const bool returned = cancel.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "cancel blocked";
    if (returned) {
        // The wait above allows five seconds only to tell slow from stuck; a cancel that did
        // return must have done so within one.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    }
    // Within the cancel's bound the statement's call ends, with an error.
    const bool ended =
        job.wait_for(std::chrono::seconds(10 * CANCEL_TIMEOUT_S)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the statement still waits";
    // get() and the destructors of async futures wait for their threads. Dropping the relay closes
    // the link, which frees a stuck call and lets the test end with a failure.
    if (!ended || !returned) relay.reset();  // lets whatever still waits go
    // "done" would mean that the sleep ran its full course and its answer arrived.
    EXPECT_NE(job.get(), "done");
    cancel.get();
    // Comes after both get() calls, because until then another thread may still be using the
    // session.
    s.close();
}

// COPY with the client's side of the data cannot be served: it ends at once
// and the connection stays usable.
TEST(SqlPostgres, CopyWithTheClientsDataEndsAtOnce) {
    SQLParams p = params_for(POSTGRES);
    SQLSession s(p, nullptr);
    auto* db = s.connection();
    db->execute("DROP TABLE IF EXISTS tv_copy");
    db->execute("CREATE TABLE tv_copy (n INT)");
    db->execute("INSERT INTO tv_copy SELECT generate_series(1, 1000)");
    // Covers a small and a large transfer to the client, one from the client, and a COPY between
    // two other statements, where the remaining text must not leave the connection out of step.
    for (const std::string sql : {"COPY tv_copy TO STDOUT", "COPY tv_copy FROM STDIN",
                                  "COPY (SELECT generate_series(1, 200000)) TO STDOUT",
                                  "SELECT 1; COPY tv_copy FROM STDIN; SELECT 2"}) {
        SCOPED_TRACE(sql);
        auto job = std::async(std::launch::async, [&] {
            try {
                db->execute(sql);
                return std::string("done");
            } catch (const SQLError& e) {
                return std::string(e.what());
            }
        });
        if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "COPY never ends";
            // A normal exit would run the destructor of job, which waits for the very call that
            // does not end. _Exit leaves without running destructors.
            std::_Exit(1);  // the call spins on: nothing else can run
        }
        EXPECT_EQ(job.get(), COPY_NOT_SUPPORTED);
        EXPECT_EQ(column(db->execute("SELECT 1")), std::vector<std::string>{"1"});
    }
    // Neither COPY FROM added a row, so the count is still that of the INSERT.
    EXPECT_EQ(column(db->execute("SELECT COUNT(*) FROM tv_copy")),
              std::vector<std::string>{"1000"});
    db->execute("DROP TABLE tv_copy");
}

// A procedure's row sets and its closing status are all read, so the next
// statement finds the connection in step; a failure after the first set fails
// the CALL.
TEST(SqlMysql, CallOfAProcedureWithRowsKeepsTheConnectionInStep) {
    SQLParams p = params_for(MYSQL);
    SQLSession s(p, nullptr);
    auto* db = s.connection();
    db->execute("DROP PROCEDURE IF EXISTS tv_sets");
    db->execute("DROP PROCEDURE IF EXISTS tv_sets_fail");
    // The first set has 30 rows of one column, the second a single row of two, so the two cannot
    // be mistaken for each other in the result.
    db->execute(
        "CREATE PROCEDURE tv_sets() BEGIN SELECT seq AS a FROM seq_1_to_30; "
        "SELECT 2 AS b, 3 AS c; END");
    db->execute(
        "CREATE PROCEDURE tv_sets_fail() BEGIN SELECT 1 AS a; SELECT * FROM tv_missing; END");
    const auto r = db->execute("CALL tv_sets()", 10);
    // The result is that of the first set, and the limit applies to it; later sets are read but
    // not returned.
    EXPECT_EQ(r.columns, std::vector<std::string>{"a"});
    EXPECT_EQ(r.rows.size(), 10u);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(column(db->execute("SELECT 5")), std::vector<std::string>{"5"});
    // The first SELECT of the procedure succeeds and the second names a missing table. The error
    // arrives only after a complete row set, and it must still surface.
    EXPECT_THROW(db->execute("CALL tv_sets_fail()"), SQLError);
    EXPECT_EQ(column(db->execute("SELECT 6")), std::vector<std::string>{"6"});
    // Without a limit the first set comes back whole, and still without the row of the second.
    EXPECT_EQ(db->execute("CALL tv_sets()").rows.size(), 30u);
    db->execute("DROP PROCEDURE tv_sets");
    db->execute("DROP PROCEDURE tv_sets_fail");
}

TEST_P(BothEngines, CloseTwiceAndPasswordsEmptied) {
    SQLParams p = params_for(GetParam());
    SQLSession s(p, nullptr);
    // The session clears the password in the caller's own parameters as well as in its copies, so
    // p cannot be used to connect again without setting it anew.
    EXPECT_TRUE(p.password.empty());
    EXPECT_TRUE(s.params().password.empty());
    EXPECT_TRUE(s.connection()->params().password.empty());
    EXPECT_FALSE(s.version().empty());
    // A direct connection opens no tunnel, so there is no local port to report.
    EXPECT_FALSE(s.local_port().has_value());
    s.close();
    EXPECT_EQ(s.connection(), nullptr);
    // close() has already dropped the connection; a second call must cope with its absence.
    s.close();
}

// The engine name becomes the suffix of the test name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sql, BothEngines, ::testing::Values(MYSQL, POSTGRES),
                         [](const auto& p) { return p.param; });

TEST(SqlConnect, FailuresGiveTheLibraryTextAndLeaveNoPortListening) {
    auto ssh = test::session_for("TV_USER_NOPASSWD");
    auto no_forward = test::session_for("TV_USER_NOPASSWD", "TV_SSH_PORT_NOFORWARD");
    // Taken after both SSH sessions are up, so whatever they open themselves is part of the
    // baseline.
    const auto before = own_listening_ports();
    struct Case {
        const char* engine;
        bool tunnel;
        bool wrong_password;
        bool refused_port;
        std::shared_ptr<SSHSession> ssh;
        const char* expected;
    };
    // Through a tunnel the client first reaches the local end, so a refused target appears as a
    // dropped connection and not as "Connection refused". The last row asks for a tunnel without
    // an SSH session and gets the client's own message.
    const Case cases[] = {
        {MYSQL, false, true, false, nullptr, "Access denied"},
        {POSTGRES, false, true, false, nullptr, "password authentication failed"},
        {MYSQL, false, false, true, nullptr, "Can't connect"},
        {POSTGRES, false, false, true, nullptr, "Connection refused"},
        {MYSQL, true, true, false, ssh, "Access denied"},
        {POSTGRES, true, true, false, ssh, "password authentication failed"},
        {MYSQL, true, false, true, ssh, "Lost connection"},
        {POSTGRES, true, false, true, ssh, "server closed the connection"},
        {MYSQL, true, false, false, no_forward, "Lost connection"},
        {POSTGRES, true, false, false, no_forward, "server closed the connection"},
        {MYSQL, true, false, false, nullptr, TUNNEL_REQUIRES_SSH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + (c.tunnel ? " tunnel " : " direct ") + c.expected);
        SQLParams p = params_for(c.engine);
        p.use_tunnel = c.tunnel;
        if (c.wrong_password) p.password = "wrong";
        if (c.refused_port) p.port = 1;
        try {
            SQLSession s(p, c.ssh);
            ADD_FAILURE() << "connected";
        } catch (const SQLError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        // The constructor threw, so no destructor of the session runs. It must itself have closed
        // a tunnel that it had already opened.
        EXPECT_EQ(own_listening_ports(), before);
    }
    SQLParams odd = params_for(MYSQL);
    odd.engine = "oracle";
    odd.use_tunnel = false;
    // The inner handler checks the wording and throws again, so that the outer check still sees
    // the type of the error.
    EXPECT_THROW(
        {
            try {
                SQLSession s(odd, nullptr);
            } catch (const SQLError& e) {
                EXPECT_STREQ(e.what(), "Unknown engine: oracle");
                throw;
            }
        },
        SQLError);
}

TEST(SqlConnect, ThroughTheTunnel) {
    auto ssh = test::session_for("TV_USER_NOPASSWD");
    for (const std::string engine : {MYSQL, POSTGRES}) {
        SQLParams p = params_for(engine);
        p.use_tunnel = true;
        SQLSession s(p, ssh);
        ASSERT_TRUE(s.local_port().has_value());
        // Only the connection uses the local end of the tunnel; the session's parameters keep the
        // port of the database server.
        EXPECT_EQ(s.connection()->params().port, *s.local_port());
        EXPECT_EQ(s.params().port, params_for(engine).port);
        EXPECT_TRUE(own_listening_ports().count(*s.local_port()));
        const auto r = s.connection()->execute(
            engine == MYSQL ? "SELECT seq FROM seq_1_to_2000" : "SELECT generate_series(1, 2000)",
            1500);
        EXPECT_EQ(r.rows.size(), 1500u);
        EXPECT_TRUE(r.truncated);
        // Copied before close(), so the check afterwards does not rely on the session still
        // reporting it.
        const int port = *s.local_port();
        s.close();
        EXPECT_FALSE(own_listening_ports().count(port));
    }
}

TEST(SqlPostgres, EmptyDatabaseMeansPostgres) {
    SQLParams p = params_for(POSTGRES);
    p.database.clear();
    SQLSession s(p, nullptr);
    auto* db = s.connection();
    // The default is visible in the connection's parameters, so callers can tell which database
    // they are in.
    EXPECT_EQ(db->params().database, "postgres");
    EXPECT_NO_THROW(db->list_tables("postgres"));
    EXPECT_NO_THROW(db->list_tables(""));
    // A PostgreSQL connection is bound to one database for life. Both calls that name another one
    // must therefore fail with the message asking for a new connection.
    for (auto call : {std::function<void()>([&] { db->list_tables("tvtest"); }),
                      std::function<void()>([&] { db->use_database("tvtest"); })}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const SQLError& e) {
            EXPECT_STREQ(e.what(), POSTGRES_NEEDS_RECONNECT);
        }
    }
}

TEST(SqlMysql, UseDatabaseFollowsAndStartsWithNone) {
    SQLParams p = params_for(MYSQL);
    p.database.clear();
    SQLSession s(p, nullptr);
    auto* db = s.connection();
    EXPECT_EQ(db->params().database, "");
    // No database is selected yet, so a table name without a prefix cannot be resolved.
    EXPECT_THROW(db->execute("SELECT * FROM tv_nothing_here"), SQLError);
    db->use_database("tvtest");
    EXPECT_EQ(db->params().database, "tvtest");
    EXPECT_EQ(column(db->execute("SELECT DATABASE()")), std::vector<std::string>{"tvtest"});
    EXPECT_THROW(db->use_database("tv no such"), SQLError);
    // The failed switch must leave the recorded name alone, or it would no longer match what the
    // server uses.
    EXPECT_EQ(db->params().database, "tvtest");
}

// A server that answers the client's first query with a LOCAL INFILE request
// for a file of this desktop: the client must neither offer the feature nor
// send a byte of the file.
TEST(SqlMysql, RogueServerAskingForAFileGetsNothing) {
    QTemporaryDir dir;
    const QByteArray marker = "tv-local-infile-marker-7f3a";
    const QString secret = dir.path() + "/secret.txt";
    {
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(marker + "\n");
    }
    const QString log = dir.path() + "/rogue.jsonl";
    QProcess rogue;
    rogue.start(TV_PYTHON3, {TV_ROGUE_MYSQL_SCRIPT, "--file", secret, "--log", log, "--connections",
                             "2", "--lifetime", "20"});
    ASSERT_TRUE(rogue.waitForStarted(5000));
    QByteArray line;
    // The script prints its port as one line, which may arrive in pieces, so output is gathered
    // until the newline. At 100 ms a round the loop gives up after about 15 seconds.
    for (int i = 0; i < 150 && !line.contains('\n'); ++i) {
        rogue.waitForReadyRead(100);
        line += rogue.readAllStandardOutput();
    }
    const int port = line.trimmed().toInt();
    // toInt() gives 0 for an empty or malformed line, so this also catches a script that failed to
    // start up.
    ASSERT_GT(port, 0);

    SQLParams p;
    p.engine = MYSQL;
    p.port = port;
    p.user = "u";
    p.password = "p";
    p.use_tunnel = false;
    try {
        SQLSession s(p, nullptr);
        s.connection()->execute("SELECT 1");
    } catch (const SQLError&) {
        // Refusing the request may end the connect: only what was sent counts.
    }
    // The rogue writes a connection's record once the client has gone.
    QList<QByteArray> records;
    // Polls for up to about 5 seconds, as the record is written by another process.
    for (int i = 0; i < 50 && records.isEmpty(); ++i) {
        QFile f(log);
        if (f.open(QIODevice::ReadOnly)) records = f.readAll().split('\n');
        // The newline at the end of the log leaves an empty piece after the split, which is not a
        // record.
        records.removeAll(QByteArray());
        if (records.isEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    rogue.kill();
    rogue.waitForFinished(3000);
    ASSERT_FALSE(records.isEmpty());
    const auto first = QJsonDocument::fromJson(records[0]).object();
    // Without a query the server never got to make its request, and the checks below would pass
    // without having tested anything.
    ASSERT_FALSE(first["queries"].toArray().isEmpty()) << records[0].toStdString();
    for (const auto& record : records) {
        const auto o = QJsonDocument::fromJson(record).object();
        // Bit 0x80 of the handshake flags announces support for LOCAL INFILE; it must be off in
        // every connection made.
        EXPECT_EQ(o["client_flags"].toInteger() & 0x80, 0) << "LOCAL INFILE offered";
        const QByteArray sent = QByteArray::fromHex(o["after_request"].toString().toLatin1());
        EXPECT_TRUE(sent.isEmpty()) << sent.toStdString();
    }
}

TEST(SqlQuote, Identifiers) {
    struct Case {
        const char* name;
        const char* engine;
        const char* expected;
    };
    // Only the engine's own quote character is doubled: a`b becomes `a``b` for MySQL but keeps its
    // single backtick inside double quotes for PostgreSQL. An unknown engine gets double quotes.
    for (const Case& c : {Case{"plain", MYSQL, "`plain`"}, Case{"a`b", MYSQL, "`a``b`"},
                          Case{"a\"b", MYSQL, "`a\"b`"}, Case{"a\"b", POSTGRES, "\"a\"\"b\""},
                          Case{"a`b", POSTGRES, "\"a`b\""}, Case{"x", "other", "\"x\""}}) {
        EXPECT_EQ(quote_ident(c.name, c.engine), c.expected) << c.name << " " << c.engine;
    }
}

TEST(SqlParamsProfile, StoredFormAndLoading) {
    SQLParams p;
    p.password = "secret";
    p.engine = POSTGRES;
    p.port = 5433;
    // The password is set above and absent here, so a stored profile never carries it. The fields
    // not set show their defaults.
    EXPECT_EQ(p.profile().dump(),
              R"({"engine":"postgres","host":"127.0.0.1","port":5433,"user":"root",)"
              R"("database":"","use_tunnel":true})");
    const auto loaded = SQLParams::from_profile(nlohmann::ordered_json::parse(
        R"({"engine":"postgres","port":6000,"use_tunnel":false,"extra":1,"user":5})"));
    EXPECT_EQ(loaded.engine, POSTGRES);
    EXPECT_EQ(loaded.port, 6000);
    EXPECT_FALSE(loaded.use_tunnel);
    EXPECT_EQ(loaded.user, "root");  // a value of another type keeps the default
    EXPECT_EQ(loaded.host, "127.0.0.1");

    // A port edited by hand: any whole number from 1 to 65535, else the default.
    struct Port {
        const char* json;
        int expected;
    };
    // A number may be written as a float or as text with blanks around it, provided its value is
    // whole: 3307.0 passes and 3307.5 does not. The boolean true is not taken as 1, and 1e30 is
    // rejected as out of range instead of being squeezed into an int.
    for (const Port& c :
         {Port{"3307", 3307}, Port{"3307.0", 3307}, Port{"\"3307\"", 3307},
          Port{"\" 3307 \"", 3307}, Port{"\"3307.0\"", 3307}, Port{"1", 1}, Port{"65535", 65535},
          Port{"0", 3306}, Port{"65536", 3306}, Port{"-5", 3306}, Port{"3307.5", 3306},
          Port{"\"33o7\"", 3306}, Port{"\"\"", 3306}, Port{"true", 3306}, Port{"null", 3306},
          Port{"[3307]", 3306}, Port{"1e30", 3306}}) {
        const auto p2 = SQLParams::from_profile(
            nlohmann::ordered_json::parse(std::string(R"({"port":)") + c.json + "}"));
        EXPECT_EQ(p2.port, c.expected) << c.json;
    }
}

}  // namespace
}  // namespace tv::sql
