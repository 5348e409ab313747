#include "core/health/metrics_store.h"

#include <QDateTime>
#include <QFile>
#include <cmath>
#include <memory>

#include "core/config.h"

namespace tv::metrics_store {
namespace {

double now_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

long long whole(double seconds) {
    return static_cast<long long>(seconds);
}  // fraction cut off

struct StmtFree {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

std::string column_list(const char* suffix_a = "", const char* suffix_b = nullptr,
                        const char* wrap_a = nullptr, const char* wrap_b = nullptr) {
    std::string out;
    for (const auto& c : COLUMNS()) {
        const std::string a = std::string(c.name) + suffix_a;
        out += ", " + (wrap_a ? std::string(wrap_a) + "(" + c.name + ")" : a);
        if (suffix_b) {
            out += ", " + (wrap_b ? std::string(wrap_b) + "(" + c.name + ")"
                                  : std::string(c.name) + suffix_b);
        }
    }
    return out;
}

std::optional<double> read_real(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
}

}  // namespace

const std::array<Column, 11>& COLUMNS() {
    using S = metrics::MetricSample;
    static const std::array<Column, 11> columns = {{
        {"cpu", &S::cpu_percent},
        {"mem", &S::mem_percent},
        {"swap", &S::swap_percent},
        {"disk", &S::disk_percent},
        {"load1", &S::load1},
        {"load5", &S::load5},
        {"load15", &S::load15},
        {"net_rx", &S::net_rx_bps},
        {"net_tx", &S::net_tx_bps},
        {"temp", &S::temp_c},
        {"uptime", &S::uptime_seconds},
    }};
    return columns;
}

QString db_path() {
    return config::app_dir() + "/metrics.db";
}

std::vector<std::optional<double>> Series::column(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::optional<double>>{} : it->second;
}

class Query {
  public:
    Query(sqlite3* db, const std::string& sql) : db_(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            throw StoreError(sqlite3_errmsg(db));
        }
        stmt_.reset(raw);
    }
    Query& bind(int i, const std::string& v) {
        check(sqlite3_bind_text(stmt_.get(), i, v.c_str(), static_cast<int>(v.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Query& bind(int i, long long v) {
        check(sqlite3_bind_int64(stmt_.get(), i, v));
        return *this;
    }
    Query& bind(int i, std::optional<double> v) {
        check(v ? sqlite3_bind_double(stmt_.get(), i, *v) : sqlite3_bind_null(stmt_.get(), i));
        return *this;
    }
    // True while a row is there.
    bool step() {
        const int rc = sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError(sqlite3_errmsg(db_));
    }
    sqlite3_stmt* get() const { return stmt_.get(); }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw StoreError(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    Stmt stmt_;
};

MetricsStore::MetricsStore(const QString& path) {
    const QByteArray file = QFile::encodeName(path);
    if (sqlite3_open_v2(file.constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string text = db_ ? sqlite3_errmsg(db_) : "cannot open the metric history";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError(text);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        std::lock_guard lock(mutex_);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // A day of detail rows for a few servers stays in memory between chart reads.
        exec("PRAGMA cache_size=-32768");
        std::string samples =
            "CREATE TABLE IF NOT EXISTS samples (server_id TEXT NOT NULL, ts INTEGER NOT NULL";
        std::string hourly =
            "CREATE TABLE IF NOT EXISTS samples_hourly (server_id TEXT NOT NULL, hour INTEGER "
            "NOT NULL, n INTEGER NOT NULL";
        for (const auto& c : COLUMNS()) {
            samples += std::string(", ") + c.name + " REAL";
            hourly += std::string(", ") + c.name + "_avg REAL, " + c.name + "_max REAL";
        }
        exec((samples + ", PRIMARY KEY (server_id, ts)) WITHOUT ROWID").c_str());
        exec((hourly + ", PRIMARY KEY (server_id, hour)) WITHOUT ROWID").c_str());
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

MetricsStore::~MetricsStore() {
    close();
}

void MetricsStore::close() {
    std::lock_guard lock(mutex_);
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void MetricsStore::exec(const char* sql) {
    if (!db_) throw StoreError("the metric history is closed");
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw StoreError(text);
    }
}

template <typename F>
void MetricsStore::transaction(F&& body) {
    std::lock_guard lock(mutex_);
    exec("BEGIN IMMEDIATE");
    try {
        body();
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void MetricsStore::append(const std::string& server_id, const metrics::MetricSample& sample) {
    transaction([&] {
        std::string sql =
            "INSERT OR REPLACE INTO samples (server_id, ts" + column_list() + ") VALUES (?, ?";
        for (size_t i = 0; i < COLUMNS().size(); ++i)
            sql += ", ?";
        Query q(db_, sql + ")");
        q.bind(1, server_id).bind(2, whole(sample.ts));
        int i = 3;
        for (const auto& c : COLUMNS())
            q.bind(i++, sample.*(c.field));
        q.step();
    });
    compact_if_due();
}

void MetricsStore::compact_if_due(double min_interval) {
    const double now = now_seconds();
    double last = last_compaction_.load();
    // Only the caller that moves the time forward compacts.
    do {
        if (now - last < min_interval) return;
    } while (!last_compaction_.compare_exchange_weak(last, now));
    compact(now);
}

void MetricsStore::compact(std::optional<double> now_opt) {
    const double now = now_opt.value_or(now_seconds());
    const long long cutoff = static_cast<long long>(std::floor((now - DAY) / HOUR)) * HOUR;
    const long long hourly_cutoff = whole(now - HOURLY_DAYS * DAY);
    transaction([&] {
        Query(db_, "INSERT OR REPLACE INTO samples_hourly (server_id, hour, n" +
                       column_list("_avg", "_max") +
                       ") SELECT server_id, (ts / 3600) * 3600 AS h, COUNT(*)" +
                       column_list("", "", "AVG", "MAX") +
                       " FROM samples WHERE ts < ? GROUP BY server_id, h")
            .bind(1, cutoff)
            .step();
        Query(db_, "DELETE FROM samples WHERE ts < ?").bind(1, cutoff).step();
        Query(db_, "DELETE FROM samples_hourly WHERE hour < ?").bind(1, hourly_cutoff).step();
    });
}

void MetricsStore::purge_server(const std::string& server_id) {
    transaction([&] {
        Query(db_, "DELETE FROM samples WHERE server_id = ?").bind(1, server_id).step();
        Query(db_, "DELETE FROM samples_hourly WHERE server_id = ?").bind(1, server_id).step();
    });
}

void MetricsStore::clear() {
    transaction([&] {
        exec("DELETE FROM samples");
        exec("DELETE FROM samples_hourly");
    });
}

namespace {
Row read_row(sqlite3_stmt* s, int first) {
    Row row;
    int i = first;
    for (const auto& c : COLUMNS())
        row[c.name] = read_real(s, i++);
    return row;
}
}  // namespace

std::optional<std::pair<double, Row>> MetricsStore::latest(const std::string& server_id) {
    std::lock_guard lock(mutex_);
    if (!db_) throw StoreError("the metric history is closed");
    Query q(db_, "SELECT ts" + column_list() +
                     " FROM samples WHERE server_id = ? ORDER BY ts DESC LIMIT 1");
    q.bind(1, server_id);
    if (!q.step()) return std::nullopt;
    return std::make_pair(static_cast<double>(sqlite3_column_int64(q.get(), 0)),
                          read_row(q.get(), 1));
}

std::map<std::string, std::pair<double, Row>> MetricsStore::latest_all() {
    std::lock_guard lock(mutex_);
    if (!db_) throw StoreError("the metric history is closed");
    std::string cols;
    for (const auto& c : COLUMNS())
        cols += std::string(", s.") + c.name;
    Query q(db_, "SELECT s.server_id, s.ts" + cols +
                     " FROM samples s JOIN (SELECT server_id, MAX(ts) AS m FROM samples GROUP BY "
                     "server_id) x ON s.server_id = x.server_id AND s.ts = x.m");
    std::map<std::string, std::pair<double, Row>> out;
    while (q.step()) {
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
        out[id ? id : ""] = {static_cast<double>(sqlite3_column_int64(q.get(), 1)),
                             read_row(q.get(), 2)};
    }
    return out;
}

std::string MetricsStore::resolution_for(double span_seconds) {
    return span_seconds <= DETAIL_HOURS * HOUR ? RESOLUTION_DETAIL : RESOLUTION_HOUR;
}

Series MetricsStore::series(const std::string& server_id, double since,
                            std::optional<double> until_opt, const std::string& resolution) {
    const double until = until_opt.value_or(now_seconds());
    Series s;
    s.resolution = resolution.empty() ? resolution_for(until - since) : resolution;
    if (s.resolution != RESOLUTION_DETAIL) s.resolution = RESOLUTION_HOUR;
    std::lock_guard lock(mutex_);
    if (!db_) throw StoreError("the metric history is closed");
    if (s.resolution == RESOLUTION_DETAIL) {
        Query q(db_, "SELECT ts" + column_list() +
                         " FROM samples WHERE server_id = ? AND ts BETWEEN ? AND ? ORDER BY ts");
        q.bind(1, server_id).bind(2, whole(since)).bind(3, whole(until));
        // One vector per column, found once rather than per row.
        std::vector<std::vector<std::optional<double>>*> columns;
        for (const auto& c : COLUMNS())
            columns.push_back(&s.values[c.name]);
        while (q.step()) {
            s.t.push_back(static_cast<double>(sqlite3_column_int64(q.get(), 0)));
            for (size_t i = 0; i < columns.size(); ++i) {
                columns[i]->push_back(read_real(q.get(), static_cast<int>(i) + 1));
            }
        }
        return s;
    }
    // Stored hours first; hours built from detail rows replace them.
    struct Hour {
        std::vector<std::optional<double>> avg, max;
    };
    std::map<long long, Hour> hours;
    auto collect = [&](Query& q) {
        while (q.step()) {
            Hour h;
            int i = 1;
            for (size_t k = 0; k < COLUMNS().size(); ++k) {
                h.avg.push_back(read_real(q.get(), i++));
                h.max.push_back(read_real(q.get(), i++));
            }
            hours[sqlite3_column_int64(q.get(), 0)] = std::move(h);
        }
    };
    Query stored(db_, "SELECT hour" + column_list("_avg", "_max") +
                          " FROM samples_hourly WHERE server_id = ? AND hour BETWEEN ? AND ? "
                          "ORDER BY hour");
    stored.bind(1, server_id).bind(2, whole(since)).bind(3, whole(until));
    collect(stored);
    Query fresh(db_, "SELECT (ts / 3600) * 3600 AS h" + column_list("", "", "AVG", "MAX") +
                         " FROM samples WHERE server_id = ? AND ts BETWEEN ? AND ? GROUP BY h "
                         "ORDER BY h");
    fresh.bind(1, server_id).bind(2, whole(since)).bind(3, whole(until));
    collect(fresh);
    for (const auto& c : COLUMNS()) {
        s.values[c.name];
        s.peaks[c.name];
    }
    for (const auto& [hour, h] : hours) {
        s.t.push_back(static_cast<double>(hour));
        size_t k = 0;
        for (const auto& c : COLUMNS()) {
            s.values[c.name].push_back(h.avg[k]);
            s.peaks[c.name].push_back(h.max[k]);
            ++k;
        }
    }
    return s;
}

std::map<std::string, long long> MetricsStore::stats() {
    std::lock_guard lock(mutex_);
    if (!db_) throw StoreError("the metric history is closed");
    auto scalar = [&](const char* sql) {
        Query q(db_, sql);
        return q.step() ? sqlite3_column_int64(q.get(), 0) : 0;
    };
    return {{"detail_rows", scalar("SELECT COUNT(*) FROM samples")},
            {"hourly_rows", scalar("SELECT COUNT(*) FROM samples_hourly")},
            {"bytes", scalar("PRAGMA page_size") * scalar("PRAGMA page_count")}};
}

MetricsStore& get_store() {
    static std::mutex lock;
    static std::unique_ptr<MetricsStore> store;
    std::lock_guard guard(lock);
    if (!store) store = std::make_unique<MetricsStore>();
    return *store;
}

}  // namespace tv::metrics_store
