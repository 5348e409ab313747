/*
 * Opens a database connection, directly or through a forwarded local port, and runs catalogue
 * queries and statements on it. A session owns an optional tunnel and a connection, and the
 * connection owns the engine object picked by the engine name; calls pass down that chain. Opening
 * goes tunnel first, then connection, and closing goes the other way. The parameters are copied at
 * each level, so each level wipes the password in its own copy. Failures surface as exceptions,
 * whose text connect_failure_kind can sort into a short code.
 */
#include "core/sql/sql_client.h"

#include <QString>
#include <cmath>

#include "core/sql/sql_engine.h"
#include "core/ssh/ssh_session.h"
#include "core/ssh/tunnel.h"

namespace tv::sql {

nlohmann::ordered_json SQLParams::profile() const {
    nlohmann::ordered_json out;
    out["engine"] = engine;
    out["host"] = host;
    out["port"] = port;
    out["user"] = user;
    out["database"] = database;
    out["use_tunnel"] = use_tunnel;
    return out;
}

// Starts from the defaults and overwrites a field only when its value is usable, so a damaged or
// partial profile still gives a complete set of parameters.
SQLParams SQLParams::from_profile(const nlohmann::ordered_json& object) {
    SQLParams p;
    if (!object.is_object()) return p;
    auto text = [&](const char* key, std::string& field) {
        auto it = object.find(key);
        if (it != object.end() && it->is_string()) field = it->get<std::string>();
    };
    text("engine", p.engine);
    text("host", p.host);
    text("user", p.user);
    text("database", p.database);
    // A port written by hand may be 3307.0 or "3307": any whole number in range.
    if (auto it = object.find("port"); it != object.end()) {
        std::optional<double> number;
        if (it->is_number()) {
            number = it->get<double>();
        } else if (it->is_string()) {
            const QString written = QString::fromStdString(it->get<std::string>()).trimmed();
            bool ok = false;
            const double parsed = written.toDouble(&ok);
            if (ok) number = parsed;
        }
        // The range is checked before the cast to int. 3307.0 passes, while 3307.5, 70000 and NaN
        // fail and leave the default port.
        if (number && *number >= 1 && *number <= 65535 && *number == std::floor(*number)) {
            p.port = static_cast<int>(*number);
        }
    }
    if (auto it = object.find("use_tunnel"); it != object.end() && it->is_boolean()) {
        p.use_tunnel = it->get<bool>();
    }
    return p;
}

std::string quote_ident(const std::string& name, const std::string& engine) {
    const char q = engine == MYSQL ? '`' : '"';
    std::string out(1, q);
    for (char c : name) {
        out += c;
        // Doubling keeps a quote inside the name from ending the identifier: for MySQL, a`b
        // becomes `a``b`.
        if (c == q) out += c;
    }
    out += q;
    return out;
}

std::string connect_failure_kind(const std::string& message) {
    const auto has = [&message](const char* words) {
        return message.find(words) != std::string::npos;
    };
    // MySQL/MariaDB first (their error texts), then libpq's.
    if (has("is not allowed to connect to this") || has("no pg_hba.conf entry"))
        return CONNECT_HOST;
    // Must come before the login test. "Access denied for user ... to database ..." also contains
    // the words tested there and would otherwise be reported as a login problem.
    if (has("Unknown database") || (has("Access denied for user") && has("to database")) ||
        (has("database \"") && has("does not exist")))
        return CONNECT_DATABASE;
    if (has("Access denied for user") || has("password authentication failed") ||
        (has("role \"") && has("does not exist")) || has("no password supplied"))
        return CONNECT_AUTH;
    if (has("Can't connect to") || has("Lost connection to") || has("Connection refused") ||
        has("could not connect to server") || has("timeout expired") ||
        has("Unknown server host") || has("could not translate host name"))
        return CONNECT_UNREACHABLE;
    return {};
}

// --- SQLConnection -----------------------------------------------------------

SQLConnection::SQLConnection(SQLParams params) : params_(std::move(params)) {
    // The guard wipes the password on every way out, including an exception from opening. As a
    // local it is destroyed before the members are, so its reference to params_ is still valid
    // then.
    struct Wipe {
        std::string& s;
        ~Wipe() { wipe(s); }
    } wipe_password{params_.password};
    if (params_.engine == MYSQL) {
        engine_ = open_mysql(params_);
    } else if (params_.engine == POSTGRES) {
        // Stored in params_ rather than only passed on, because list_tables compares the requested
        // database with it.
        if (params_.database.empty()) params_.database = "postgres";
        engine_ = open_postgres(params_);
    } else {
        throw SQLError("Unknown engine: " + params_.engine);
    }
}

SQLConnection::~SQLConnection() {
    close();
}

// A closed connection or a failed query gives "", so a server that will not tell its version does
// not make the session's constructor fail.
std::string SQLConnection::server_version() {
    try {
        return engine_ ? engine_
                             ->scalar(params_.engine == MYSQL ? "SELECT VERSION()"
                                                              : "SHOW server_version")
                             .value_or("")
                       : "";
    } catch (const std::exception&) {
        return "";
    }
}

std::vector<std::string> SQLConnection::list_databases() {
    const auto rows = engine_->catalogue(
        params_.engine == MYSQL
            ? "SHOW DATABASES"
            : "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY 1",
        {});
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.empty() ? "" : r[0]);
    return out;
}

std::vector<std::string> SQLConnection::list_tables(const std::string& database) {
    std::vector<std::vector<std::string>> rows;
    if (params_.engine == MYSQL) {
        // SHOW TABLES lists the connection's current database, which is what an empty name asks
        // for.
        rows = database.empty() ? engine_->catalogue("SHOW TABLES", {})
                                : engine_->catalogue(
                                      "SELECT table_name FROM information_schema.tables "
                                      "WHERE table_schema = ? ORDER BY 1",
                                      {database});
    } else {
        // A PostgreSQL connection is bound to one database, so another one can't be listed from
        // here; the code tells the caller to reconnect.
        if (!database.empty() && database != params_.database) {
            throw SQLError(POSTGRES_NEEDS_RECONNECT);
        }
        rows = engine_->catalogue(
            "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1", {});
    }
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.empty() ? "" : r[0]);
    return out;
}

std::vector<std::pair<std::string, std::string>> SQLConnection::table_columns(
    const std::string& table, const std::string& database) {
    std::vector<std::vector<std::string>> rows;
    if (params_.engine == MYSQL) {
        // With no database given, the current one is used. If that is empty too, DESCRIBE is sent
        // instead; its first two columns are also the name and the type, so the loop below reads
        // both results alike. An identifier can't be a bound value, hence quote_ident.
        const std::string schema = database.empty() ? params_.database : database;
        rows = schema.empty() ? engine_->catalogue("DESCRIBE " + quote_ident(table, MYSQL), {})
                              : engine_->catalogue(
                                    "SELECT column_name, column_type FROM "
                                    "information_schema.columns WHERE table_schema = ? "
                                    "AND table_name = ? ORDER BY ordinal_position",
                                    {schema, table});
    } else {
        rows = engine_->catalogue(
            "SELECT column_name, data_type FROM information_schema.columns "
            "WHERE table_name = $1 ORDER BY ordinal_position",
            {table});
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows) {
        out.emplace_back(r.size() > 0 ? r[0] : "", r.size() > 1 ? r[1] : "");
    }
    return out;
}

void SQLConnection::use_database(const std::string& database) {
    if (params_.engine != MYSQL) throw SQLError(POSTGRES_NEEDS_RECONNECT);
    engine_->catalogue("USE " + quote_ident(database, MYSQL), {});
    // Updated after the USE call, so an exception from it leaves the old name in place.
    // table_columns relies on this field as its default schema.
    params_.database = database;
}

QueryResult SQLConnection::execute(const std::string& sql, int max_rows) {
    if (!engine_) throw SQLError("The connection is closed");
    return engine_->execute(sql, max_rows);
}

void SQLConnection::cancel() {
    if (engine_) engine_->cancel();
}

// The destructor calls this too, so an exception from the engine is swallowed, and the engine is
// released even then. The reset also makes a second call return at once.
void SQLConnection::close() {
    if (!engine_) return;
    try {
        engine_->close();
    } catch (...) {
    }
    engine_.reset();
}

// --- SQLSession --------------------------------------------------------------

SQLSession::SQLSession(SQLParams& params, std::shared_ptr<SSHSession> ssh) : params_(params) {
    // Only this copy gets the tunnel's address. params_ keeps the host and port that were asked
    // for, so params() reports those and not the local end.
    SQLParams effective = params;
    try {
        if (params.use_tunnel) {
            if (!ssh) throw SQLError(TUNNEL_REQUIRES_SSH);
            tunnel_ = std::make_unique<LocalTunnel>(*ssh, params.host, params.port);
            tunnel_->start();
            local_port_ = tunnel_->local_port();
            effective.host = "127.0.0.1";
            effective.port = *local_port_;
        }
        connection_ = std::make_unique<SQLConnection>(std::move(effective));
        version_ = connection_->server_version();
    } catch (...) {
        // The destructor does not run when a constructor throws, so whatever was already opened is
        // closed here by hand. The caller's own password is left as it was.
        wipe(effective.password);
        wipe(params_.password);
        close();
        throw;
    }
    wipe(params_.password);
    wipe(params.password);
}

SQLSession::~SQLSession() {
    close();
}

void SQLSession::cancel() {
    if (connection_) connection_->cancel();
}

void SQLSession::close() {
    if (connection_) {
        // The connection's traffic may run through the tunnel, so the tunnel must still be up
        // while the client library says goodbye to the server.
        connection_->close();
        connection_.reset();
    }
    if (tunnel_) {
        try {
            tunnel_->stop();
        } catch (...) {
        }
        tunnel_.reset();
    }
}

}  // namespace tv::sql
