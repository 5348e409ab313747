// The query history over a real SQLite file, and the statement splitter.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QFile>
#include <thread>

#include "core/sql/split_statements.h"
#include "core/sql/sql_history.h"
#include "support/test_env.h"

namespace tv::sql {
namespace {

class History : public ::testing::Test {
  protected:
    test::TempAppDir dir_;
    QString path_ = dir_.root() + "/h.db";
    SQLHistory history_{path_};
};

TEST_F(History, FileIsPrivateWithTheSchemaInWal) {
    EXPECT_EQ(test::file_mode(path_), 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path_).constData(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db, "SELECT group_concat(name, ',') FROM pragma_table_info('queries')", -1,
                       &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                 "id,server_id,ts,engine,database,sql,ok,duration,rows,error");
    sqlite3_finalize(s);
    sqlite3_close(db);
    // A folder that is a regular file: opening fails with SQLite's text.
    test::write_file(dir_.root() + "/plain", "x");
    EXPECT_THROW(SQLHistory(dir_.root() + "/plain/h.db"), HistoryError);
}

TEST_F(History, RetentionIsPerServer) {
    for (int i = 0; i < 500; ++i) {
        history_.append("a", "SELECT " + std::to_string(i));
        history_.append("b", "SELECT " + std::to_string(i));
    }
    history_.append("a", "SELECT 500");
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

TEST_F(History, FieldsCutsAndBlanks) {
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
    EXPECT_EQ(r[0].sql.size(), 40000u);
    EXPECT_EQ(r[0].error, long_error.substr(0, 2002));  // "€" + 1999 'e'
    EXPECT_EQ(r[0].engine, "postgres");
    EXPECT_EQ(r[0].database, "db");
    EXPECT_FALSE(r[0].ok);
    EXPECT_DOUBLE_EQ(r[0].duration, 0.25);
    EXPECT_GT(r[0].ts, 1.6e9);
}

TEST_F(History, SearchIgnoresAsciiCaseNewestFirst) {
    history_.append("s", "SELECT * FROM Users");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    history_.append("s", "update users set x = 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    history_.append("s", "DELETE FROM orders");
    history_.append("other", "SELECT users");
    const auto found = history_.recent("s", 200, "  USERS ");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].sql, "update users set x = 1");
    EXPECT_EQ(found[1].sql, "SELECT * FROM Users");
    EXPECT_EQ(history_.recent("s", 200, "   ").size(), 3u);
    EXPECT_EQ(history_.recent("s", 200, "from_").size(), 2u);  // "_" is a wildcard
    EXPECT_EQ(history_.recent("s", 1).front().sql, "DELETE FROM orders");
}

TEST(Utf8Prefix, CountsCodePoints) {
    EXPECT_EQ(utf8_prefix("aж€😀b", 4), "aж€😀");
    EXPECT_EQ(utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(SplitStatements, Cases) {
    struct Case {
        const char* text;
        QStringList expected;
    };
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
