// MySQL/MariaDB through Connector/C.

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/sql/sql_engine.h"

namespace tv::sql {
namespace {

// Rows read past the limit before the statement is killed: a result that is
// nearly done ends by itself, and a kill never meets an idle connection.
constexpr int DRAIN_BEFORE_KILL = 2000;

struct MysqlFree {
    void operator()(::MYSQL* m) const { mysql_close(m); }
};
using Handle = std::unique_ptr<::MYSQL, MysqlFree>;

struct ResultFree {
    void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

struct StmtFree {
    void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtFree>;

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

[[noreturn]] void fail(::MYSQL* m) {
    throw SQLError(mysql_error(m));
}

[[noreturn]] void fail(MYSQL_STMT* s) {
    throw SQLError(mysql_stmt_error(s));
}

Handle connect(const SQLParams& p) {
    library_init();
    Handle m(mysql_init(nullptr));
    if (!m) throw SQLError("MySQL client: out of memory");
    const unsigned timeout = CONNECT_TIMEOUT_S;
    const my_bool off = 0;
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    // A server must never be able to read files from this desktop.
    mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // No CLIENT_MULTI_STATEMENTS: one typed statement is one statement.
    if (!mysql_real_connect(m.get(), p.host.c_str(), p.user.c_str(), p.password.c_str(),
                            p.database.empty() ? nullptr : p.database.c_str(),
                            static_cast<unsigned>(p.port), nullptr, 0)) {
        fail(m.get());
    }
    if (mysql_autocommit(m.get(), 1) != 0) fail(m.get());
    return m;
}

ValueKind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_YEAR:
            return ValueKind::Int;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
            return ValueKind::Float;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL:
            return ValueKind::Decimal;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE:
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP:
            return ValueKind::Temporal;
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY:
            return ValueKind::Bytes;
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_VARCHAR:
            return f.charsetnr == 63 ? ValueKind::Bytes : ValueKind::Text;
        default:
            return ValueKind::Text;
    }
}

class MysqlEngine final : public SQLConnection::Engine {
  public:
    explicit MysqlEngine(const SQLParams& p) : main_(connect(p)) {
        id_ = mysql_thread_id(main_.get());
        // A second connection, opened now while the password is at hand, is
        // what can end a running statement later (KILL QUERY).
        try {
            killer_ = connect(p);
        } catch (const SQLError&) {
        }
    }

    std::vector<std::vector<std::string>> catalogue(
        const std::string& sql, const std::vector<std::string>& values) override {
        ::MYSQL* m = live();
        std::vector<std::vector<std::string>> out;
        if (values.empty()) {
            if (mysql_real_query(m, sql.data(), sql.size()) != 0) fail(m);
            ResultPtr res(mysql_store_result(m));
            if (!res) {
                if (mysql_field_count(m) != 0) fail(m);
                return out;
            }
            const unsigned n = mysql_num_fields(res.get());
            while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
                const unsigned long* lengths = mysql_fetch_lengths(res.get());
                std::vector<std::string> r;
                for (unsigned i = 0; i < n; ++i) {
                    r.emplace_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
                }
                out.push_back(std::move(r));
            }
            return out;
        }
        StmtPtr stmt(mysql_stmt_init(m));
        if (!stmt) fail(m);
        if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) fail(stmt.get());
        std::vector<MYSQL_BIND> params(values.size());
        std::vector<unsigned long> param_lengths(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            param_lengths[i] = values[i].size();
            params[i].buffer_type = MYSQL_TYPE_STRING;
            params[i].buffer = const_cast<char*>(values[i].data());
            params[i].buffer_length = values[i].size();
            params[i].length = &param_lengths[i];
        }
        if (mysql_stmt_bind_param(stmt.get(), params.data()) != 0) fail(stmt.get());
        if (mysql_stmt_execute(stmt.get()) != 0) fail(stmt.get());
        const unsigned n = mysql_stmt_field_count(stmt.get());
        std::vector<MYSQL_BIND> cols(n);
        std::vector<unsigned long> lengths(n);
        std::vector<my_bool> nulls(n);
        std::vector<std::string> buffers(n, std::string(256, '\0'));
        for (unsigned i = 0; i < n; ++i) {
            cols[i].buffer_type = MYSQL_TYPE_STRING;
            cols[i].buffer = buffers[i].data();
            cols[i].buffer_length = buffers[i].size();
            cols[i].length = &lengths[i];
            cols[i].is_null = &nulls[i];
        }
        if (n > 0 && mysql_stmt_bind_result(stmt.get(), cols.data()) != 0) fail(stmt.get());
        for (;;) {
            const int rc = mysql_stmt_fetch(stmt.get());
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) fail(stmt.get());
            std::vector<std::string> r(n);
            for (unsigned i = 0; i < n; ++i) {
                if (nulls[i]) continue;
                if (lengths[i] <= buffers[i].size()) {
                    r[i].assign(buffers[i].data(), lengths[i]);
                    continue;
                }
                // Longer than the buffer: fetch this one column in full.
                r[i].resize(lengths[i]);
                MYSQL_BIND whole{};
                whole.buffer_type = MYSQL_TYPE_STRING;
                whole.buffer = r[i].data();
                whole.buffer_length = r[i].size();
                if (mysql_stmt_fetch_column(stmt.get(), &whole, i, 0) != 0) fail(stmt.get());
            }
            out.push_back(std::move(r));
        }
        return out;
    }

    std::optional<std::string> scalar(const std::string& sql) override {
        auto rows = catalogue(sql, {});
        if (rows.empty() || rows[0].empty()) return std::nullopt;
        return rows[0][0];
    }

    QueryResult execute(const std::string& sql, int max_rows) override {
        ::MYSQL* m = live();
        QueryResult r;
        r.statement = sql;
        const auto start = std::chrono::steady_clock::now();
        running_ = true;
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{running_};
        if (mysql_real_query(m, sql.data(), sql.size()) != 0) fail(m);
        if (mysql_field_count(m) == 0) {
            r.affected = static_cast<long long>(mysql_affected_rows(m));
            r.duration = seconds_since(start);
            return r;
        }
        // Rows come off the socket one at a time and are never all held.
        ResultPtr res(mysql_use_result(m));
        if (!res) fail(m);
        const unsigned n = mysql_num_fields(res.get());
        const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
        std::vector<ValueKind> kinds(n);
        for (unsigned i = 0; i < n; ++i) {
            r.columns.emplace_back(fields[i].name, fields[i].name_length);
            kinds[i] = kind_of(fields[i]);
        }
        const size_t limit = static_cast<size_t>(std::max(max_rows, 0));
        r.rows.reserve(std::min<size_t>(limit, 1024));
        while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
            if (r.rows.size() == limit) {
                r.truncated = true;
                break;
            }
            const unsigned long* lengths = mysql_fetch_lengths(res.get());
            Row out(n);
            for (unsigned i = 0; i < n; ++i) {
                if (!row[i]) continue;
                out[i].kind = kinds[i];
                out[i].data.assign(row[i], lengths[i]);
            }
            r.rows.push_back(std::move(out));
        }
        if (!r.truncated) {
            if (mysql_errno(m) != 0) fail(m);
        } else {
            int more = 0;
            while (more < DRAIN_BEFORE_KILL && mysql_fetch_row(res.get()))
                ++more;
            if (more == DRAIN_BEFORE_KILL) kill_running();
            res.reset();  // reads what is left of the stream, storing nothing
        }
        r.duration = seconds_since(start);
        return r;
    }

    void cancel() override {
        if (running_) kill_running();
    }

    void close() override {
        std::lock_guard lock(kill_mutex_);
        main_.reset();
        killer_.reset();
    }

  private:
    ::MYSQL* live() {
        if (!main_) throw SQLError("The connection is closed");
        return main_.get();
    }

    void kill_running() {
        std::lock_guard lock(kill_mutex_);
        if (!killer_) return;
        const std::string kill = "KILL QUERY " + std::to_string(id_);
        if (mysql_real_query(killer_.get(), kill.data(), kill.size()) != 0) return;
        ResultPtr ignored(mysql_store_result(killer_.get()));
    }

    Handle main_;
    unsigned long id_ = 0;
    std::mutex kill_mutex_;
    Handle killer_;
    std::atomic<bool> running_{false};
};

}  // namespace

std::unique_ptr<SQLConnection::Engine> open_mysql(SQLParams& params) {
    return std::make_unique<MysqlEngine>(params);
}

}  // namespace tv::sql
