/*
 * Wraps an SQLite connection, its statements and its transactions in objects that release what
 * they hold when destroyed. Failures in opening, executing, preparing, binding and stepping end in
 * Db::fail, so callers see the store's exception and no result codes. Stmt and Transaction hold a
 * reference to their Db, which must outlive them. A statement is bound from index 1, stepped, then
 * read by column from index 0.
 */
#include "core/sqlite_db.h"

#include <sqlite3.h>

#include <QFile>
#include <stdexcept>

namespace tv::sqlite {

Db::Db(const QString& path, Raise raise, const char* cannot_open) : raise_(raise) {
    const QByteArray file = QFile::encodeName(path);
    if (sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the error text and needs
        // closing. The text is copied first because close() ends its life.
        const std::string text = db_ ? sqlite3_errmsg(db_) : cannot_open;
        close();
        fail(text);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        exec("PRAGMA journal_mode=WAL");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is closed by
        // hand.
        close();
        throw;
    }
}

Db::~Db() {
    close();
}

void Db::close() {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void Db::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // SQLite allocated this message; it is copied and freed before fail throws.
        const std::string text = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        fail(text);
    }
}

void Db::fail(const std::string& text) const {
    raise_(text);
    throw std::runtime_error(text);  // a Raise that returned
}

void Db::fail_last() const {
    fail(sqlite3_errmsg(db_));
}

Stmt::Stmt(const Db& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        db.fail_last();
    }
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

void Stmt::check(int rc) const {
    if (rc != SQLITE_OK) db_.fail_last();
}

Stmt& Stmt::bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may be a temporary.
    check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}

Stmt& Stmt::bind(int i, long long v) {
    check(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    check(sqlite3_bind_double(stmt_, i, v));
    return *this;
}

Stmt& Stmt::bind(int i, std::optional<double> v) {
    check(v ? sqlite3_bind_double(stmt_, i, *v) : sqlite3_bind_null(stmt_, i));
    return *this;
}

// False means the statement has finished; an error throws instead.
bool Stmt::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) db_.fail_last();
    return false;
}

std::string Stmt::text(int i) const {
    // The text is fetched before its byte count, so that the count belongs to the UTF-8 form. A
    // null column reads as an empty string.
    const auto* p = sqlite3_column_text(stmt_, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
}

long long Stmt::integer(int i) const {
    return sqlite3_column_int64(stmt_, i);
}

double Stmt::real(int i) const {
    return sqlite3_column_double(stmt_, i);
}

std::optional<double> Stmt::maybe_real(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt_, i);
}

Transaction::Transaction(Db& db) : db_(db) {
    // Takes the write lock at once, so any wait for another writer happens here and not halfway
    // through the work.
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Calls SQLite directly because Db::exec could throw, which a destructor must not do.
    if (!done_ && db_.is_open()) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    // Set after COMMIT has succeeded; if it throws, the destructor still rolls back.
    done_ = true;
}

}  // namespace tv::sqlite
