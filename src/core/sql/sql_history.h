#pragma once

// The query history of the SQL console: every executed statement per saved
// server, the newest 500 of each, in "sql_history.db". One connection shared
// by every thread; each operation runs under one re-entrant lock.

#include <QString>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sqlite_db.h"

namespace tv::sql {

inline constexpr int MAX_PER_SERVER = 500;
inline constexpr int MAX_SQL_LENGTH = 20000;  // code points
inline constexpr int MAX_ERROR_LENGTH = 2000;

// Any database failure, with SQLite's own text.
class HistoryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct QueryRecord {
    long long id = 0;
    double ts = 0.0;
    std::string engine;
    std::string database;
    std::string sql;
    bool ok = true;
    double duration = 0.0;
    long long rows = 0;
    std::string error;
};

struct AppendOptions {
    std::string engine;
    std::string database;
    bool ok = true;
    double duration = 0.0;
    long long rows = 0;
    std::string error;
};

// The first `count` code points of UTF-8 text.
std::string utf8_prefix(const std::string& text, size_t count);

QString history_path();

class SQLHistory {
  public:
    // Creates the file (mode 0600) and its schema when missing.
    explicit SQLHistory(const QString& path = history_path());
    ~SQLHistory();
    SQLHistory(const SQLHistory&) = delete;
    SQLHistory& operator=(const SQLHistory&) = delete;

    // A blank statement is not recorded. A password quoted in the statement
    // (see redact_secrets) is stored as '***', in the error as ***.
    void append(const std::string& server_id, const std::string& sql,
                const AppendOptions& options = {});
    // Newest first; a non-blank search keeps statements containing it (ASCII
    // letters in any case; "%" and "_" act as wildcards).
    std::vector<QueryRecord> recent(const std::string& server_id, int limit = 200,
                                    const std::string& search = {});
    void clear(const std::string& server_id);

  private:
    std::recursive_mutex mutex_;
    sqlite::Db db_;
};

// The process-wide store, opened on first use; throws when it cannot open.
SQLHistory& get_history();

}  // namespace tv::sql
