// MySQL/MariaDB through Connector/C.

#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/sql/sql_engine.h"

namespace tv::sql {
namespace {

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

// `io_timeout_s` 0: reads and writes wait as long as the server takes.
Handle connect(const SQLParams& p, unsigned io_timeout_s = 0) {
    library_init();
    Handle m(mysql_init(nullptr));
    if (!m) throw SQLError("MySQL client: out of memory");
    const unsigned timeout = CONNECT_TIMEOUT_S;
    // The library reads an unsigned int here: a narrower value leaves the
    // bytes after it to decide.
    const unsigned int off = 0;
    mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (io_timeout_s > 0) {
        mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &io_timeout_s);
        mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &io_timeout_s);
    }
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
        // what can end a running statement later (KILL QUERY). Its reads and
        // writes are bounded: a cancel over a dead link gives up.
        try {
            canceller_->killer = connect(p, CANCEL_TIMEOUT_S);
        } catch (const SQLError&) {
        }
        canceller_->socket = static_cast<int>(mysql_get_socket(main_.get()));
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
        const size_t limit = static_cast<size_t>(std::max(max_rows, 0));
        // Every result is read to its end (a CALL gives several), so the
        // statement runs to completion and the connection stays in step. The
        // first row set is the one shown.
        bool first = true, have_set = false;
        for (;;) {
            if (mysql_field_count(m) == 0) {
                if (first) r.affected = static_cast<long long>(mysql_affected_rows(m));
            } else {
                // Rows come off the socket one at a time and are never all held.
                ResultPtr res(mysql_use_result(m));
                if (!res) fail(m);
                if (have_set) {
                    while (mysql_fetch_row(res.get())) {
                    }
                } else {
                    read_rows(res.get(), limit, r);
                    have_set = true;
                }
                if (mysql_errno(m) != 0) fail(m);
            }
            first = false;
            const int next = mysql_next_result(m);
            if (next < 0) break;
            if (next > 0) fail(m);
        }
        r.duration = seconds_since(start);
        return r;
    }

    // From any thread; the interface thread never waits on the network here.
    void cancel() override {
        if (!running_) return;
        auto state = canceller_;
        {
            std::lock_guard lock(state->mutex);
            if (state->busy || state->closed) return;
            state->busy = true;
        }
        std::thread([state, id = id_] { kill_query(*state, id); }).detach();
    }

    void close() override {
        Handle killer;
        {
            std::lock_guard lock(canceller_->mutex);
            canceller_->closed = true;
            canceller_->socket = -1;
            killer = std::move(canceller_->killer);
        }
        main_.reset();
    }

  private:
    // What a cancel needs, shared with the thread that sends it, which may
    // outlive the engine.
    struct Canceller {
        std::mutex mutex;
        Handle killer;    // absent while a cancel uses it, and once closed
        int socket = -1;  // the main connection's, until it closes
        bool busy = false;
        bool closed = false;
    };

    ::MYSQL* live() {
        if (!main_) throw SQLError("The connection is closed");
        return main_.get();
    }

    // Up to the limit the rows are kept; the rest are read and dropped.
    static void read_rows(MYSQL_RES* res, size_t limit, QueryResult& r) {
        const unsigned n = mysql_num_fields(res);
        const MYSQL_FIELD* fields = mysql_fetch_fields(res);
        std::vector<ValueKind> kinds(n);
        for (unsigned i = 0; i < n; ++i) {
            r.columns.emplace_back(fields[i].name, fields[i].name_length);
            kinds[i] = kind_of(fields[i]);
        }
        r.affected = -1;
        r.rows.reserve(std::min<size_t>(limit, 1024));
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            if (r.rows.size() == limit) {
                r.truncated = true;
                continue;
            }
            const unsigned long* lengths = mysql_fetch_lengths(res);
            Row out(n);
            for (unsigned i = 0; i < n; ++i) {
                if (!row[i]) continue;
                out[i].kind = kinds[i];
                out[i].data.assign(row[i], lengths[i]);
            }
            r.rows.push_back(std::move(out));
        }
    }

    // On a thread of its own. A kill that cannot reach the server means the
    // link is gone: the main connection's socket is shut down so that the
    // statement waiting on it ends too.
    static void kill_query(Canceller& state, unsigned long id) {
        Handle killer;
        {
            std::lock_guard lock(state.mutex);
            killer = std::move(state.killer);
        }
        bool sent = false;
        if (killer) {
            const std::string kill = "KILL QUERY " + std::to_string(id);
            if (mysql_real_query(killer.get(), kill.data(), kill.size()) == 0) {
                ResultPtr ignored(mysql_store_result(killer.get()));
                sent = true;
            }
        }
        Handle dropped;  // closed outside the lock
        std::lock_guard lock(state.mutex);
        state.busy = false;
        if (!sent) {
            if (state.socket >= 0) ::shutdown(state.socket, SHUT_RDWR);
            dropped = std::move(killer);
        } else if (state.closed) {
            dropped = std::move(killer);
        } else {
            state.killer = std::move(killer);
        }
    }

    Handle main_;
    unsigned long id_ = 0;
    std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
    std::atomic<bool> running_{false};
};

}  // namespace

std::unique_ptr<SQLConnection::Engine> open_mysql(SQLParams& params) {
    return std::make_unique<MysqlEngine>(params);
}

}  // namespace tv::sql
