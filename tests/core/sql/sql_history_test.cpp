// The query history over a real SQLite file, and the statement splitter.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <thread>

#include "core/sql/redact_secrets.h"
#include "core/sql/split_statements.h"
#include "core/sql/sql_history.h"
#include "support/test_env.h"

namespace tv::sql {
namespace {

// Members are built in the order declared: the folder, then the path inside it, then the store
// opened on that path. Destruction runs backwards, so the store closes before its folder object
// goes. gtest builds a new fixture for each test, so no rows carry over from one test to the next.
class History : public ::testing::Test {
  protected:
    test::TempAppDir dir_;
    QString path_ = dir_.root() + "/h.db";
    SQLHistory history_{path_};
};

// A second, plain SQLite connection looks at the file while history_ still holds it open. WAL mode
// is recorded in the database file itself, so a connection that never asked for it still reports
// "wal".
TEST_F(History, FileIsPrivateWithTheSchemaInWal) {
    EXPECT_EQ(test::file_mode(path_), 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path_).constData(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    // The column names are joined into one string, so a renamed, added, dropped or reordered
    // column fails the comparison.
    sqlite3_prepare_v2(db, "SELECT group_concat(name, ',') FROM pragma_table_info('queries')", -1,
                       &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                 "id,server_id,ts,engine,database,sql,ok,duration,rows,error");
    // The statement must be finalized first: sqlite3_close refuses with SQLITE_BUSY while one is
    // still outstanding.
    sqlite3_finalize(s);
    sqlite3_close(db);
    // A folder that is a regular file: opening fails with SQLite's text.
    test::write_file(dir_.root() + "/plain", "x");
    EXPECT_THROW(SQLHistory(dir_.root() + "/plain/h.db"), HistoryError);
}

// Two servers are filled in turn, so a limit counted over the whole table would also drop rows of
// "b".
TEST_F(History, RetentionIsPerServer) {
    for (int i = 0; i < 500; ++i) {
        history_.append("a", "SELECT " + std::to_string(i));
        history_.append("b", "SELECT " + std::to_string(i));
    }
    // This is row 501 for "a" and pushes out "SELECT 0"; "b" stands at exactly 500 and loses
    // nothing.
    history_.append("a", "SELECT 500");
    // Asking for 1000 rows lets the retention limit of 500 show, since the default of recent()
    // would stop at 200.
    const auto a = history_.recent("a", 1000);
    ASSERT_EQ(a.size(), 500u);
    EXPECT_EQ(a.front().sql, "SELECT 500");
    EXPECT_EQ(a.back().sql, "SELECT 1");  // only the oldest went
    const auto b = history_.recent("b", 1000);
    ASSERT_EQ(b.size(), 500u);
    EXPECT_EQ(b.back().sql, "SELECT 0");
    EXPECT_EQ(history_.recent("a").size(), 200u);
    history_.clear("a");
    EXPECT_TRUE(history_.recent("a").empty());
    EXPECT_EQ(history_.recent("b", 1000).size(), 500u);
}

// One row with every option set goes through append() and comes back, which shows the trimming,
// the length limit and the mapping of the fields together.
TEST_F(History, FieldsCutsAndBlanks) {
    // Text that is empty once trimmed adds no row.
    history_.append("s", "  \n\t ");
    EXPECT_TRUE(history_.recent("s").empty());
    // 20,001 code points of two bytes each: the cut counts characters.
    std::string long_sql;
    for (int i = 0; i < 20001; ++i)
        long_sql += "ж";
    std::string long_error(2001, 'e');
    long_error.replace(0, 3, "€");  // one code point of three bytes first
    history_.append("s", "  " + long_sql + "  ",
                    {.engine = "postgres",
                     .database = "db",
                     .ok = false,
                     .duration = 0.25,
                     .rows = 0,
                     .error = long_error});
    const auto r = history_.recent("s");
    ASSERT_EQ(r.size(), 1u);
    // 20,000 characters of two bytes make 40,000 bytes. The two leading spaces are trimmed before
    // the cut; otherwise they would use up two places and leave 39,996 bytes.
    EXPECT_EQ(r[0].sql.size(), 40000u);
    EXPECT_EQ(r[0].error, long_error.substr(0, 2002));  // "€" + 1999 'e'
    EXPECT_EQ(r[0].engine, "postgres");
    EXPECT_EQ(r[0].database, "db");
    EXPECT_FALSE(r[0].ok);
    EXPECT_DOUBLE_EQ(r[0].duration, 0.25);
    // Read as seconds since the epoch, 1.6e9 falls in September 2020, so a timestamp left at zero
    // fails here.
    EXPECT_GT(r[0].ts, 1.6e9);
}

TEST_F(History, SearchIgnoresAsciiCaseNewestFirst) {
    history_.append("s", "SELECT * FROM Users");
    // The pauses keep the timestamps of neighbouring rows apart, so the order expected below does
    // not hang on a tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    history_.append("s", "update users set x = 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    history_.append("s", "DELETE FROM orders");
    history_.append("other", "SELECT users");
    // The search text is trimmed and matched anywhere in the statement. The row of "other" also
    // contains "users" but belongs to another server.
    const auto found = history_.recent("s", 200, "  USERS ");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].sql, "update users set x = 1");
    EXPECT_EQ(found[1].sql, "SELECT * FROM Users");
    // A search that is blank after trimming filters nothing.
    EXPECT_EQ(history_.recent("s", 200, "   ").size(), 3u);
    // The wildcard stands for the space after FROM in the SELECT and the DELETE; the UPDATE has no
    // "from".
    EXPECT_EQ(history_.recent("s", 200, "from_").size(), 2u);  // "_" is a wildcard
    EXPECT_EQ(history_.recent("s", 1).front().sql, "DELETE FROM orders");
}

// Each statement is compared whole, so the text around a hidden literal must survive unchanged,
// including its letter case, comments and spacing.
TEST(RedactSecrets, PasswordLiteralsBecomeStars) {
    struct Case {
        const char* engine;
        const char* sql;
        const char* stored;
    };
    // The engine decides where a literal ends. In MySQL a backslash escapes the quote, so
    // 'a\'b''c' is one literal, and double quotes hold a string too. In PostgreSQL 'a\' is already
    // complete, which keeps the date after VALID UNTIL readable; only the E'' form takes backslash
    // escapes, and its prefix is replaced along with the literal. Dollar quoting is replaced with
    // both its tags, while the parameter $1 stays.
    const Case cases[] = {
        {"mysql", "CREATE USER 'app'@'%' IDENTIFIED BY 's3cret'",
         "CREATE USER 'app'@'%' IDENTIFIED BY '***'"},
        {"mysql", "alter user app identified by \"dq pw\" PASSWORD EXPIRE",
         "alter user app identified by '***' PASSWORD EXPIRE"},
        {"mysql", "Alter User app Identified With mysql_native_password By 'a\\'b''c'",
         "Alter User app Identified With mysql_native_password By '***'"},
        {"mysql", "ALTER USER u IDENTIFIED BY 'new' REPLACE 'old'",
         "ALTER USER u IDENTIFIED BY '***' REPLACE '***'"},
        {"mysql", "GRANT ALL ON db.* TO u IDENTIFIED BY PASSWORD '*94BDCEBE19083CE2'",
         "GRANT ALL ON db.* TO u IDENTIFIED BY PASSWORD '***'"},
        {"mysql", "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('pw')",
         "CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD('***')"},
        {"mysql", "SET PASSWORD FOR 'bob'@'localhost' = 'pw1'",
         "SET PASSWORD FOR 'bob'@'localhost' = '***'"},
        {"mysql", "set password = PASSWORD('pw2')", "set password = PASSWORD('***')"},
        {"mysql", "CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD='pw3'",
         "CHANGE MASTER TO MASTER_USER='r', MASTER_PASSWORD='***'"},
        // Several statements, and one literal left open to the end.
        {"mysql", "SELECT 'BY'; CREATE USER a IDENTIFIED BY 'x'; SELECT 'ok'",
         "SELECT 'BY'; CREATE USER a IDENTIFIED BY '***'; SELECT 'ok'"},
        {"mysql", "CREATE USER a IDENTIFIED BY 'open to the end",
         "CREATE USER a IDENTIFIED BY '***'"},
        // Comments and quoted names do not fool the reading.
        {"mysql", "CREATE USER `it's` /* IDENTIFIED BY 'c' */ IDENTIFIED -- x\n BY 'pw'",
         "CREATE USER `it's` /* IDENTIFIED BY 'c' */ IDENTIFIED -- x\n BY '***'"},
        {"postgres", "CREATE ROLE app LOGIN PASSWORD 'pg''pw'",
         "CREATE ROLE app LOGIN PASSWORD '***'"},
        {"postgres", "alter user \"it's\" with encrypted password 'a\\' VALID UNTIL '2030-01-01'",
         "alter user \"it's\" with encrypted password '***' VALID UNTIL '2030-01-01'"},
        {"postgres", "ALTER ROLE app PASSWORD E'x\\'y'", "ALTER ROLE app PASSWORD '***'"},
        {"postgres", "CREATE USER app PASSWORD $q$dollar'pw$q$; SELECT $1",
         "CREATE USER app PASSWORD '***'; SELECT $1"},
        // Nothing to hide.
        {"mysql", "SELECT 'IDENTIFIED BY', user FROM mysql.user WHERE user = 'x'",
         "SELECT 'IDENTIFIED BY', user FROM mysql.user WHERE user = 'x'"},
        {"postgres", "SELECT 'password' AS word", "SELECT 'password' AS word"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_secrets(c.sql, c.engine).text, c.stored) << c.sql;
    }
    const auto r = redact_secrets("CREATE ROLE a PASSWORD 'pg''pw' FOO", "postgres");
    // A secret is kept as written in the statement, with its doubled quote, because a server error
    // repeats the statement in that form. Unescaped to pg'pw it would not be found in the error
    // line below.
    EXPECT_EQ(r.secrets, std::vector<std::string>{"pg''pw"});
    EXPECT_EQ(hide_secrets("LINE 1: CREATE ROLE a PASSWORD 'pg''pw' FOO", r.secrets),
              "LINE 1: CREATE ROLE a PASSWORD '***' FOO");
}

// The secret reaches neither the file nor its WAL; the server's error that
// quotes the statement is hidden too.
TEST_F(History, PasswordsAreNotStored) {
    history_.append("s", "CREATE USER 'app'@'%' IDENTIFIED BY 'Hunter2-secret'",
                    AppendOptions{.engine = "mysql", .database = "", .error = ""});
    // A failed statement has two ways to leak: its own text and the error that quotes it. Both
    // have to be cleaned before the row is written.
    history_.append("s", "CREATE ROLE r PASSWORD 'Hunter3-secret' OOPS",
                    {.engine = "postgres",
                     .database = "",
                     .ok = false,
                     .error = "syntax error at or near \"OOPS\"\nLINE 1: CREATE ROLE r PASSWORD "
                              "'Hunter3-secret' OOPS"});
    const auto r = history_.recent("s");
    ASSERT_EQ(r.size(), 2u);
    // Rows come newest first, so r[1] is the first append.
    EXPECT_EQ(r[1].sql, "CREATE USER 'app'@'%' IDENTIFIED BY '***'");
    EXPECT_EQ(r[0].sql, "CREATE ROLE r PASSWORD '***' OOPS");
    EXPECT_EQ(r[0].error.find("Hunter3"), std::string::npos) << r[0].error;
    // The raw bytes are searched because a row read through recent() would not show text left
    // elsewhere in the file. The store is still open, so fresh rows may sit in the WAL and not yet
    // in the main file. A file that cannot be opened is skipped.
    for (const QString& file : {path_, path_ + "-wal"}) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = f.readAll();
        EXPECT_FALSE(bytes.contains("Hunter2")) << file.toStdString();
        EXPECT_FALSE(bytes.contains("Hunter3")) << file.toStdString();
    }
}

TEST(Utf8Prefix, CountsCodePoints) {
    // The four characters kept take 1, 2, 3 and 4 bytes, so a limit of 4 returns 10 bytes and
    // drops only the "b".
    EXPECT_EQ(utf8_prefix("aж€😀b", 4), "aж€😀");
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
}

// A semicolon splits only when nothing but blanks follows it on its line. The splitter does not
// read SQL, so quotes and comments carry no meaning for it.
TEST(SplitStatements, Cases) {
    struct Case {
        const char* text;
        QStringList expected;
    };
    // "SELECT 1; SELECT 2;" stays one piece and loses just the last semicolon, while the string
    // 'a;\nb' is cut in two because its semicolon ends a line. Pieces are trimmed and empty ones
    // dropped, so ";\n;\n" gives an empty list. A carriage return before the line feed counts as a
    // blank.
    const Case cases[] = {
        {"SELECT 1;\nSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
        {"SELECT 1; SELECT 2;", {"SELECT 1; SELECT 2"}},
        {"SELECT 1; -- one\nSELECT 2", {"SELECT 1; -- one\nSELECT 2"}},
        {"SELECT 'a;\nb';", {"SELECT 'a", "b'"}},
        {"SELECT 1;  \t \n\n  SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"SELECT 1", {"SELECT 1"}},
        {"  \n ", {}},
        {"", {}},
        {";\n;\n", {}},
        {"a;\r\nb", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_statements(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tv::sql
