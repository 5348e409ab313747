// PostgreSQL through libpq.

#include <libpq-fe.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/sql/sql_engine.h"

namespace tv::sql {
namespace {

// Type oids of the catalogue (pg_type.dat).
enum Oid : unsigned {
    BOOLOID = 16,
    BYTEAOID = 17,
    INT8OID = 20,
    INT2OID = 21,
    INT4OID = 23,
    OIDOID = 26,
    FLOAT4OID = 700,
    FLOAT8OID = 701,
    DATEOID = 1082,
    TIMEOID = 1083,
    TIMESTAMPOID = 1114,
    TIMESTAMPTZOID = 1184,
    INTERVALOID = 1186,
    TIMETZOID = 1266,
    NUMERICOID = 1700,
};

struct ConnFree {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnFree>;

struct ResFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResPtr = std::unique_ptr<PGresult, ResFree>;

struct CancelFree {
    void operator()(PGcancel* c) const { PQfreeCancel(c); }
};

// libpq ends its messages with a newline, which is cut here; a null pointer gives an empty string.
std::string trimmed(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

ValueKind kind_of(unsigned oid) {
    switch (oid) {
        case BOOLOID:
            return ValueKind::Bool;
        case BYTEAOID:
            return ValueKind::Bytes;
        case INT8OID:
        case INT2OID:
        case INT4OID:
        case OIDOID:
            return ValueKind::Int;
        case FLOAT4OID:
        case FLOAT8OID:
            return ValueKind::Float;
        case NUMERICOID:
            return ValueKind::Decimal;
        case DATEOID:
        case TIMEOID:
        case TIMESTAMPOID:
        case TIMESTAMPTZOID:
        case INTERVALOID:
        case TIMETZOID:
            return ValueKind::Temporal;
        default:
            return ValueKind::Text;
    }
}

// A null field returns the default Value, its kind never set from the column. Bytea arrives as
// escaped text in the text format, so \x4142 has to be decoded into the two bytes "AB"; other
// kinds keep the server's text as it is.
Value value_at(const PGresult* res, int row, int col, ValueKind kind) {
    Value v;
    if (PQgetisnull(res, row, col)) return v;
    v.kind = kind;
    const char* text = PQgetvalue(res, row, col);
    const int length = PQgetlength(res, row, col);
    if (kind == ValueKind::Bytes) {
        size_t size = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        if (raw) {
            v.data.assign(reinterpret_cast<const char*>(raw), size);
            PQfreemem(raw);
        }
    } else {
        v.data.assign(text, static_cast<size_t>(length));
    }
    return v;
}

// Runs the statements on one connection and lets another thread end them. While execute() blocks
// in libpq, the PGconn belongs to that thread, so cancel() works only with what Canceller holds: a
// PGcancel object and the socket number.
class PostgresEngine final : public SQLConnection::Engine {
  public:
    explicit PostgresEngine(const SQLParams& p) {
        const std::string port = std::to_string(p.port);
        const std::string timeout = std::to_string(CONNECT_TIMEOUT_S);
        // Keys and values are matched by position and both lists end at the null pointer, so an
        // entry added to one needs its partner at the same place in the other.
        const char* keys[] = {
            "host", "port", "user", "password", "dbname", "connect_timeout", "client_encoding",
            nullptr};
        const char* values[] = {
            p.host.c_str(),     port.c_str(),    p.user.c_str(), p.password.c_str(),
            p.database.c_str(), timeout.c_str(), "UTF8",         nullptr};
        // expand_dbname 0: a database name is only ever a name, never a
        // connection string with options of its own.
        conn_.reset(PQconnectdbParams(keys, values, 0));
        if (!conn_) throw SQLError("PostgreSQL client: out of memory");
        // A failed connection still gives a non-null object, which holds the error text; conn_
        // already owns it, so the throw frees it.
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            throw SQLError(trimmed(PQerrorMessage(conn_.get())));
        }
        // Server notices are not errors and must not reach standard error.
        PQsetNoticeProcessor(
            conn_.get(), [](void*, const char*) {}, nullptr);
        // PGcancel carries its own copy of what a cancel needs, so it can be used from another
        // thread without touching the connection.
        canceller_->cancel.reset(PQgetCancel(conn_.get()), CancelFree());
        canceller_->socket = PQsocket(conn_.get());
    }

    std::vector<std::vector<std::string>> catalogue(
        const std::string& sql, const std::vector<std::string>& values) override {
        // The values travel apart from the SQL text, as $1, $2 and so on, and need no quoting; the
        // null type list leaves their types to the server. The pointers in raw borrow from values.
        // A null field comes back as an empty string.
        PGconn* c = live();
        std::vector<const char*> raw;
        for (const auto& v : values)
            raw.push_back(v.c_str());
        ResPtr res(PQexecParams(c, sql.c_str(), static_cast<int>(raw.size()), nullptr, raw.data(),
                                nullptr, nullptr, 0));
        check(res.get());
        std::vector<std::vector<std::string>> out;
        const int rows = PQntuples(res.get());
        const int cols = PQnfields(res.get());
        for (int i = 0; i < rows; ++i) {
            std::vector<std::string> r;
            for (int j = 0; j < cols; ++j)
                r.emplace_back(PQgetvalue(res.get(), i, j));
            out.push_back(std::move(r));
        }
        return out;
    }

    std::optional<std::string> scalar(const std::string& sql) override {
        ResPtr res(PQexec(live(), sql.c_str()));
        check(res.get());
        if (PQntuples(res.get()) < 1 || PQnfields(res.get()) < 1) return std::nullopt;
        // A null in the first field is returned as an empty string; nullopt stands for a result
        // without rows or columns.
        return std::string(PQgetvalue(res.get(), 0, 0));
    }

    QueryResult execute(const std::string& sql, int max_rows) override {
        // Sends the text, then takes results until PQgetResult returns null, because libpq accepts
        // no new command before that. Errors met on the way are therefore noted and thrown only
        // after the loop.
        PGconn* c = live();
        QueryResult r;
        r.statement = sql;
        const auto start = std::chrono::steady_clock::now();
        // The simple protocol with no parameters: the text reaches the
        // server as typed, a "%" included.
        if (!PQsendQuery(c, sql.c_str())) throw SQLError(trimmed(PQerrorMessage(c)));
        running_ = true;
        // Lowers the flag on every way out, exceptions included, so that cancel() does nothing
        // once the statement is over.
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = false; }
        } done{running_};
        // Has to come right after the send, before the first PQgetResult. Each row then arrives as
        // a result of its own, and a large set is never held whole by libpq.
        PQsetSingleRowMode(c);
        // A negative max_rows counts as 0: the columns are still filled, no row is kept, and the
        // first one that arrives marks the result truncated.
        const size_t limit = static_cast<size_t>(std::max(max_rows, 0));
        std::string error;
        bool in_set = false;  // between a set's first row and its end
        bool copy = false;
        std::vector<ValueKind> kinds;
        while (PGresult* raw = PQgetResult(c)) {
            ResPtr res(raw);
            const ExecStatusType status = PQresultStatus(raw);
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                if (!error.empty()) continue;
                if (!in_set) {
                    // A further result of a text holding several statements
                    // replaces the earlier one, as the last result counts.
                    in_set = true;
                    r.columns.clear();
                    r.rows.clear();
                    r.truncated = false;
                    r.affected = -1;
                    kinds.clear();
                    const int n = PQnfields(raw);
                    for (int i = 0; i < n; ++i) {
                        r.columns.emplace_back(PQfname(raw, i));
                        kinds.push_back(kind_of(PQftype(raw, i)));
                    }
                }
                // In single-row mode this status follows the last row and carries no rows itself,
                // so it only closes the set. A query that finds nothing gives this result alone,
                // and the block above has already taken the columns from it.
                if (status == PGRES_TUPLES_OK) {
                    in_set = false;
                    continue;
                }
                // Past the limit a row is read and dropped: the statement
                // still runs to its end.
                if (r.rows.size() == limit) {
                    // With a limit of 2 and five rows, the third row sets this; with exactly two
                    // rows it stays false.
                    r.truncated = true;
                    continue;
                }
                Row row(kinds.size());
                for (size_t i = 0; i < kinds.size(); ++i) {
                    // The row index is always 0, as each result holds a single row here.
                    row[i] = value_at(raw, 0, static_cast<int>(i), kinds[i]);
                }
                r.rows.push_back(std::move(row));
            } else if (status == PGRES_COMMAND_OK) {
                if (!error.empty()) continue;
                r.columns.clear();
                r.rows.clear();
                r.truncated = false;
                const std::string count = PQcmdTuples(raw);
                // Commands that count no rows, such as CREATE TABLE, give an empty string and so
                // -1; an UPDATE of three rows gives 3.
                r.affected = count.empty() ? -1 : std::stoll(count);
            } else if (status == PGRES_EMPTY_QUERY) {
                continue;
            } else if (status == PGRES_COPY_IN || status == PGRES_COPY_BOTH) {
                // No data to give: the server ends the COPY with an error.
                copy = true;
                // Passing a message makes the COPY fail instead of finishing it with no data; the
                // server's error then arrives as a further result of this loop.
                PQputCopyEnd(c, COPY_NOT_SUPPORTED);
            } else if (status == PGRES_COPY_OUT) {
                copy = true;
                char* data = nullptr;
                // The data has to be read off before PQgetResult can move on. libpq allocates each
                // buffer, so each is freed here.
                while (PQgetCopyData(c, &data, 0) > 0) {
                    PQfreemem(data);
                    data = nullptr;
                }
            } else {
                // The first error is the one reported; results after it no longer change the rows.
                if (error.empty()) error = trimmed(PQresultErrorMessage(raw));
                in_set = false;
            }
        }
        // Comes before the error check, because a refused COPY leaves a server error there as
        // well, and this text is the one to show.
        if (copy) throw SQLError(COPY_NOT_SUPPORTED);
        if (!error.empty()) throw SQLError(error);
        if (PQstatus(c) != CONNECTION_OK) throw SQLError(trimmed(PQerrorMessage(c)));
        r.duration = seconds_since(start);
        return r;
    }

    // From any thread; the interface thread never waits on the network here.
    void cancel() override {
        if (!running_) return;
        auto state = canceller_;
        std::shared_ptr<PGcancel> request;
        {
            std::lock_guard lock(state->mutex);
            // One cancel at a time: a further call while one is under way is dropped, as is one
            // after close().
            if (state->busy || !state->cancel) return;
            state->busy = true;
            // This reference keeps the PGcancel alive for the thread even if close() drops the
            // engine's own meanwhile.
            request = state->cancel;
        }
        std::thread([state, request] { send_cancel(*state, request); }).detach();
    }

    void close() override {
        {
            // The socket number is cleared under the lock before PQfinish closes the descriptor.
            // The system may reuse that number at once, and a late cancel would otherwise shut
            // down a socket that belongs to something else.
            std::lock_guard lock(canceller_->mutex);
            canceller_->cancel.reset();
            canceller_->socket = -1;
        }
        conn_.reset();
    }

  private:
    // What a cancel needs, shared with the threads that send it, which may
    // outlive the engine.
    struct Canceller {
        std::mutex mutex;
        std::shared_ptr<PGcancel> cancel;  // none once closed
        int socket = -1;                   // the connection's, until it closes
        bool busy = false;
    };

    PGconn* live() {
        if (!conn_) throw SQLError("The connection is closed");
        return conn_.get();
    }

    // PQcancel has no time-out of its own: it runs on a further thread, and
    // when it has not got through in time the link counts as gone and the
    // connection's socket is shut down, so the statement waiting on it ends.
    static void send_cancel(Canceller& state, std::shared_ptr<PGcancel> request) {
        // Shared, because the inner thread may still sit in PQcancel after the wait below has
        // given up, and a promise on this stack would be gone by then.
        auto sent = std::make_shared<std::promise<bool>>();
        // A future taken from a promise does not block in its destructor, unlike one from
        // std::async, so a time-out really ends the wait.
        auto outcome = sent->get_future();
        std::thread([request, sent] {
            char buffer[256];
            sent->set_value(PQcancel(request.get(), buffer, sizeof buffer) == 1);
        }).detach();
        // get() runs only when the outcome is ready, since it would block otherwise. True means
        // the request was delivered, not that the statement has ended; execute() learns that from
        // its own results.
        const bool ok =
            outcome.wait_for(std::chrono::seconds(CANCEL_TIMEOUT_S)) == std::future_status::ready &&
            outcome.get();
        std::lock_guard lock(state.mutex);
        state.busy = false;
        // Still under the lock, so close() cannot release the descriptor between the test and the
        // shutdown.
        if (!ok && state.socket >= 0) ::shutdown(state.socket, SHUT_RDWR);
    }

    // A null result counts as a fatal error in PQresultStatus and has no message of its own, so
    // the text then comes from the connection.
    void check(PGresult* res) {
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw SQLError(res ? trimmed(PQresultErrorMessage(res))
                               : trimmed(PQerrorMessage(conn_.get())));
        }
    }

    ConnPtr conn_;
    std::shared_ptr<Canceller> canceller_ = std::make_shared<Canceller>();
    std::atomic<bool> running_{false};
};

}  // namespace

std::unique_ptr<SQLConnection::Engine> open_postgres(SQLParams& params) {
    return std::make_unique<PostgresEngine>(params);
}

}  // namespace tv::sql
