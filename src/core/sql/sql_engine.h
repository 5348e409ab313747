#pragma once

// What each client library provides behind SQLConnection.

#include <chrono>

#include "core/sql/sql_client.h"

namespace tv::sql {

class SQLConnection::Engine {
  public:
    virtual ~Engine() = default;

    // A query of the catalogue: `sql` holds "?" for each bound text value; the
    // result is every row's values as text (NULL as "").
    virtual std::vector<std::vector<std::string>> catalogue(
        const std::string& sql, const std::vector<std::string>& values) = 0;
    // A statement without parameters; the first value of the first row.
    virtual std::optional<std::string> scalar(const std::string& sql) = 0;
    virtual QueryResult execute(const std::string& sql, int max_rows) = 0;
    // Returns at once: the request goes out from a thread of its own.
    virtual void cancel() = 0;
    virtual void close() = 0;
};

std::unique_ptr<SQLConnection::Engine> open_mysql(SQLParams& params);
std::unique_ptr<SQLConnection::Engine> open_postgres(SQLParams& params);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tv::sql
