// The SQLite pieces the local stores share, on real files.

#include "core/sqlite_db.h"

#include <gtest/gtest.h>

#include <QFile>
#include <stdexcept>

#include "support/test_env.h"

namespace tv::sqlite {
namespace {

struct OwnError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void raise_own(const std::string& text) {
    throw OwnError(text);
}

class Sqlite : public ::testing::Test {
  protected:
    test::TempAppDir dir_;
    Db db_{dir_.root() + "/s.db", &raise_own, "cannot open"};

    long long count() {
        Stmt q(db_, "SELECT COUNT(*) FROM t");
        EXPECT_TRUE(q.step());
        return q.integer(0);
    }
};

TEST_F(Sqlite, TransactionKeepsOnlyWhatIsCommitted) {
    db_.exec("CREATE TABLE t (k TEXT PRIMARY KEY, v REAL)");
    {
        Transaction t(db_);
        Stmt(db_, "INSERT INTO t VALUES (?, ?)").bind(1, std::string("a")).bind(2, 1.5).step();
        t.commit();
    }
    try {
        Transaction t(db_);
        Stmt(db_, "INSERT INTO t VALUES (?, ?)")
            .bind(1, std::string("b"))
            .bind(2, std::optional<double>())
            .step();
        // A second "a" breaks the key: the whole transaction goes.
        Stmt(db_, "INSERT INTO t VALUES ('a', 2)").step();
        t.commit();
        FAIL() << "the duplicate key was accepted";
    } catch (const OwnError& e) {
        EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count(), 1);
    // The connection is usable again after the rollback.
    Stmt(db_, "INSERT INTO t VALUES ('c', NULL)").step();
    Stmt q(db_, "SELECT k, v FROM t ORDER BY k");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "a");
    EXPECT_EQ(q.maybe_real(1), 1.5);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "c");
    EXPECT_EQ(q.maybe_real(1), std::nullopt);
    EXPECT_FALSE(q.step());
}

TEST_F(Sqlite, FailuresComeAsTheStoresOwnError) {
    Stmt q(db_, "PRAGMA journal_mode");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "wal");
    EXPECT_THROW(db_.exec("NOT SQL"), OwnError);
    EXPECT_THROW(Stmt(db_, "SELECT * FROM missing"), OwnError);
    // CI runs as root: a folder that is a regular file still refuses.
    QFile plain(dir_.root() + "/plain");
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_THROW(Db(dir_.root() + "/plain/s.db", &raise_own, "cannot open"), OwnError);
}

}  // namespace
}  // namespace tv::sqlite
