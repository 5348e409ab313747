#pragma once

// Database connections of the SQL console: MySQL/MariaDB through Connector/C
// and PostgreSQL through libpq, either through a port that the SSH session
// forwards or straight to the database. Every call blocks; the console runs
// them on its worker thread, one at a time.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/wipe.h"

namespace tv {

class SSHSession;
class LocalTunnel;

namespace sql {

inline constexpr const char* MYSQL = "mysql";
inline constexpr const char* POSTGRES = "postgres";
inline const std::map<std::string, int> DEFAULT_PORTS = {{MYSQL, 3306}, {POSTGRES, 5432}};
inline constexpr int DEFAULT_MAX_ROWS = 5000;
inline constexpr int CONNECT_TIMEOUT_S = 8;
// How long a cancel may take to reach the server before the link counts as gone.
inline constexpr unsigned CANCEL_TIMEOUT_S = 2;

// The short codes the console translates.
inline constexpr const char* TUNNEL_REQUIRES_SSH = "tunnel_requires_ssh";
inline constexpr const char* POSTGRES_NEEDS_RECONNECT = "postgres_needs_reconnect";
// COPY ... FROM STDIN / TO STDOUT: the console has no client-side data.
inline constexpr const char* COPY_NOT_SUPPORTED = "copy_not_supported";

// A failure of the client library (its own text) or one of the codes above.
class SQLError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct SQLParams {
    std::string engine = MYSQL;
    std::string host = "127.0.0.1";
    int port = 3306;
    std::string user = "root";
    std::string password;  // wiped once the connection is open
    std::string database;  // empty: none for MySQL, "postgres" for PostgreSQL
    bool use_tunnel = true;

    // The stored form: every field but the password, in field order.
    nlohmann::ordered_json profile() const;
    // Keys that name a field are taken when their value has the field's type;
    // anything else keeps the default.
    static SQLParams from_profile(const nlohmann::ordered_json& object);
};

// One cell. `data` is the engine's own text form of the value (integers and
// decimals as their exact digits, floats as the server prints them, dates and
// times as the server prints them, PostgreSQL booleans "t"/"f"; MySQL has no
// boolean type, so BOOL columns arrive as Int "0"/"1"), or the raw bytes of a
// Bytes value. Null has empty data.
enum class ValueKind { Null, Bool, Int, Float, Decimal, Text, Bytes, Temporal };

struct Value {
    ValueKind kind = ValueKind::Null;
    std::string data;

    bool is_null() const { return kind == ValueKind::Null; }
    bool operator==(const Value&) const = default;
};

using Row = std::vector<Value>;

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    long long affected = -1;
    double duration = 0.0;
    bool truncated = false;
    std::string statement;

    bool is_select() const { return !columns.empty(); }
};

// The name as one identifier: backquotes for MySQL, double quotes otherwise,
// the quote character doubled inside.
std::string quote_ident(const std::string& name, const std::string& engine);

// What a failed connect points at, read from the server's or library's own
// words, so the console can say what to check: the login ("auth": password
// or user), the user's allowed hosts ("host"), the database ("database"),
// the address ("unreachable"), or "" when the words say none of these.
inline constexpr const char* CONNECT_AUTH = "auth";
inline constexpr const char* CONNECT_HOST = "host";
inline constexpr const char* CONNECT_DATABASE = "database";
inline constexpr const char* CONNECT_UNREACHABLE = "unreachable";
std::string connect_failure_kind(const std::string& message);

class SQLConnection {
  public:
    // Opens the connection; throws SQLError with the library's text, or
    // "Unknown engine: <id>". The password in `params` is wiped on return.
    explicit SQLConnection(SQLParams params);
    ~SQLConnection();
    SQLConnection(const SQLConnection&) = delete;
    SQLConnection& operator=(const SQLConnection&) = delete;

    // The effective parameters (no password); database follows use_database.
    const SQLParams& params() const { return params_; }

    std::string server_version();  // "" on any failure
    std::vector<std::string> list_databases();
    std::vector<std::string> list_tables(const std::string& database = {});
    std::vector<std::pair<std::string, std::string>> table_columns(
        const std::string& table, const std::string& database = {});
    void use_database(const std::string& database);
    // Sends `sql` unchanged and keeps at most max_rows rows of its result;
    // the statement runs to completion, and the rows past the limit are read
    // and dropped, never held in memory. A PostgreSQL COPY with the client's
    // side of the data is ended at once and fails with COPY_NOT_SUPPORTED.
    QueryResult execute(const std::string& sql, int max_rows = DEFAULT_MAX_ROWS);

    // From any thread, without waiting: asks the server to end the statement
    // now running. Does nothing when none runs. When the request cannot reach
    // the server within CANCEL_TIMEOUT_S, the connection is cut, so the
    // statement's call ends with an error.
    void cancel();
    void close();  // a second call does nothing

    class Engine;

  private:
    SQLParams params_;
    std::unique_ptr<Engine> engine_;
};

class SQLSession {
  public:
    // Connects through a new tunnel over `ssh` in tunnel mode, else directly.
    // Reads the server version as part of the connect. On failure nothing
    // stays open. The password of `params` is wiped on success.
    SQLSession(SQLParams& params, std::shared_ptr<SSHSession> ssh);
    ~SQLSession();
    SQLSession(const SQLSession&) = delete;
    SQLSession& operator=(const SQLSession&) = delete;

    const SQLParams& params() const { return params_; }
    SQLConnection* connection() const { return connection_.get(); }
    const std::string& version() const { return version_; }
    std::optional<int> local_port() const { return local_port_; }

    // From any thread, while a job may be running.
    void cancel();
    // Connection first, tunnel second; a second call does nothing.
    void close();

  private:
    SQLParams params_;
    std::unique_ptr<LocalTunnel> tunnel_;
    std::unique_ptr<SQLConnection> connection_;
    std::optional<int> local_port_;
    std::string version_;
};

}  // namespace sql
}  // namespace tv
