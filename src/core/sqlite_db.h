#pragma once

// The few pieces of SQLite the local stores share: one connection opened for
// several threads with the write-ahead log, statements that finalize
// themselves, and transactions that roll back unless committed. Every failure
// is thrown through the store's own error type, with SQLite's text.

#include <QString>
#include <optional>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace tv::sqlite {

// Throws the store's error with `text`; never returns.
using Raise = void (*)(const std::string& text);

class Db {
  public:
    // Opens (creating) the file read-write for use from any thread, waits up
    // to 5 s for another writer, and turns the write-ahead log on.
    // `cannot_open` is the text when SQLite has none.
    Db(const QString& path, Raise raise, const char* cannot_open);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    void exec(const char* sql);
    void close();
    bool is_open() const { return db_ != nullptr; }
    sqlite3* get() const { return db_; }

    [[noreturn]] void fail(const std::string& text) const;
    // With SQLite's text of the last failure.
    [[noreturn]] void fail_last() const;

  private:
    sqlite3* db_ = nullptr;
    Raise raise_;
};

class Stmt {
  public:
    Stmt(const Db& db, const std::string& sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, const std::string& v);
    Stmt& bind(int i, long long v);
    Stmt& bind(int i, double v);
    // Null for none.
    Stmt& bind(int i, std::optional<double> v);
    // True while a row is there.
    bool step();

    std::string text(int i) const;
    long long integer(int i) const;
    double real(int i) const;
    // None for a null.
    std::optional<double> maybe_real(int i) const;

  private:
    void check(int rc) const;

    const Db& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE; rolled back unless committed.
class Transaction {
  public:
    explicit Transaction(Db& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

  private:
    Db& db_;
    bool done_ = false;
};

}  // namespace tv::sqlite
