#include "core/sql/sql_history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <memory>

#include "core/config.h"
#include "core/sql/redact_secrets.h"

namespace tv::sql {
namespace {

struct StmtFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Stmt {
  public:
    Stmt(sqlite3* db, const char* sql) : db_(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fail();
        stmt_.reset(raw);
    }
    Stmt& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Stmt& bind(int i, long long v) {
        check(sqlite3_bind_int64(stmt_.get(), i, v));
        return *this;
    }
    Stmt& bind(int i, double v) {
        check(sqlite3_bind_double(stmt_.get(), i, v));
        return *this;
    }
    bool step() {
        const int rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) fail();
        return false;
    }
    std::string text(int i) const {
        const auto* p = sqlite3_column_text(stmt_.get(), i);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), i)))
                 : std::string();
    }
    long long integer(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
    double real(int i) const { return sqlite3_column_double(stmt_.get(), i); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) fail();
    }
    [[noreturn]] void fail() { throw HistoryError(sqlite3_errmsg(db_)); }
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StmtFree> stmt_;
};

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Rolls back unless committed.
class Transaction {
  public:
    explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        run("COMMIT");
        done_ = true;
    }

  private:
    void run(const char* sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string text = err ? err : "SQLite error";
            sqlite3_free(err);
            throw HistoryError(text);
        }
    }
    sqlite3* db_;
    bool done_ = false;
};

}  // namespace

std::string utf8_prefix(const std::string& text, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return text.substr(0, std::min(i, text.size()));
}

QString history_path() {
    return config::app_dir() + "/sql_history.db";
}

SQLHistory::SQLHistory(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    // Statements may hold secrets typed into them: only the owner reads the file.
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    if (sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string text = db_ ? sqlite3_errmsg(db_) : "cannot open the SQL history";
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(text);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        exec("PRAGMA journal_mode=WAL");
        Transaction t(db_);
        exec(
            "CREATE TABLE IF NOT EXISTS queries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "server_id TEXT NOT NULL, ts REAL NOT NULL, engine TEXT NOT NULL DEFAULT '', "
            "database TEXT NOT NULL DEFAULT '', sql TEXT NOT NULL, ok INTEGER NOT NULL "
            "DEFAULT 1, duration REAL NOT NULL DEFAULT 0, rows INTEGER NOT NULL DEFAULT 0, "
            "error TEXT NOT NULL DEFAULT '')");
        exec("CREATE INDEX IF NOT EXISTS idx_queries_server ON queries (server_id, ts DESC)");
        t.commit();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SQLHistory::~SQLHistory() {
    if (db_) sqlite3_close(db_);
}

void SQLHistory::exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string text = err ? err : "SQLite error";
        sqlite3_free(err);
        throw HistoryError(text);
    }
}

void SQLHistory::append(const std::string& server_id, const std::string& sql,
                        const AppendOptions& o) {
    // A password typed into the statement is not stored, nor in the server's
    // error, which may quote the statement.
    const Redacted redacted = redact_secrets(trim(sql), o.engine);
    const std::string& text = redacted.text;
    if (text.empty()) return;
    const std::string error = hide_secrets(o.error, redacted.secrets);
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    Stmt insert(db_,
                "INSERT INTO queries (server_id, ts, engine, database, sql, ok, duration, rows, "
                "error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, server_id)
        .bind(2, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count())
        .bind(3, o.engine)
        .bind(4, o.database)
        .bind(5, utf8_prefix(text, MAX_SQL_LENGTH))
        .bind(6, static_cast<long long>(o.ok ? 1 : 0))
        .bind(7, o.duration)
        .bind(8, o.rows)
        .bind(9, utf8_prefix(error, MAX_ERROR_LENGTH));
    insert.step();
    Stmt retain(db_,
                "DELETE FROM queries WHERE server_id = ? AND id NOT IN (SELECT id FROM queries "
                "WHERE server_id = ? ORDER BY ts DESC, id DESC LIMIT ?)");
    retain.bind(1, server_id).bind(2, server_id).bind(3, static_cast<long long>(MAX_PER_SERVER));
    retain.step();
    t.commit();
}

std::vector<QueryRecord> SQLHistory::recent(const std::string& server_id, int limit,
                                            const std::string& search) {
    std::lock_guard lock(mutex_);
    const std::string needle = trim(search);
    const char* base =
        "SELECT id, ts, engine, database, sql, ok, duration, rows, error FROM queries "
        "WHERE server_id = ?";
    const std::string sql = std::string(base) +
                            (needle.empty() ? "" : " AND sql LIKE '%'||?||'%'") +
                            " ORDER BY ts DESC, id DESC LIMIT ?";
    Stmt q(db_, sql.c_str());
    int i = 1;
    q.bind(i++, server_id);
    if (!needle.empty()) q.bind(i++, needle);
    q.bind(i, static_cast<long long>(limit));
    std::vector<QueryRecord> out;
    while (q.step()) {
        QueryRecord r;
        r.id = q.integer(0);
        r.ts = q.real(1);
        r.engine = q.text(2);
        r.database = q.text(3);
        r.sql = q.text(4);
        r.ok = q.integer(5) != 0;
        r.duration = q.real(6);
        r.rows = q.integer(7);
        r.error = q.text(8);
        out.push_back(std::move(r));
    }
    return out;
}

void SQLHistory::clear(const std::string& server_id) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    Stmt(db_, "DELETE FROM queries WHERE server_id = ?").bind(1, server_id).step();
    t.commit();
}

SQLHistory& get_history() {
    static std::mutex lock;
    static std::unique_ptr<SQLHistory> instance;
    std::lock_guard guard(lock);
    if (!instance) instance = std::make_unique<SQLHistory>();
    return *instance;
}

}  // namespace tv::sql
