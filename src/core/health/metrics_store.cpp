/*
 * Keeps metric samples in an SQLite database with two tables: one row per sample, and one row per
 * server and hour with averages and peaks. append writes a sample and now and then starts
 * compaction, which folds detail older than a day into hours and drops hours past their limit.
 * series reads either table at the resolution that fits the span. COLUMNS() drives table creation,
 * inserts and reads, so its order ties SQL text, bound parameters and result columns together.
 * Database access goes through one connection under one mutex.
 */
#include "core/health/metrics_store.h"

#include <QDateTime>
#include <cmath>
#include <memory>

#include "core/config.h"
#include "core/sqlite_db.h"

namespace tv::metrics_store {
namespace {

double now_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

long long whole(double seconds) {
    return static_cast<long long>(seconds);
}  // fraction cut off

// Each name is led by a comma, so the list can follow a first column directly. A non-null suffix_b
// asks for a second entry per metric: ("_avg", "_max") gives ", cpu_avg, cpu_max, mem_avg, ...",
// and ("", "", "AVG", "MAX") gives ", AVG(cpu), MAX(cpu), ...". Both run in the same order, which
// lets compact pair them in one INSERT ... SELECT.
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

// Handed to db_ in the constructor, so errors it reports through this function reach callers as
// StoreError.
void raise_store_error(const std::string& text) {
    throw StoreError(text);
}

}  // namespace

// Pairs each column name with the sample member it stores. The names go into the SQL unquoted and
// must be plain identifiers. Tables that already exist are not altered on opening, so a change to
// this list also needs a change to their columns.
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

// Returns a copy; an unknown name gives an empty vector and not an error.
std::vector<std::optional<double>> Series::column(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::optional<double>>{} : it->second;
}

using Query = sqlite::Stmt;

MetricsStore::MetricsStore(const QString& path)
    : db_(path, &raise_store_error, "cannot open the metric history") {
    std::lock_guard lock(mutex_);
    db_.exec("PRAGMA synchronous=NORMAL");
    // A day of detail rows for a few servers stays in memory between chart reads.
    db_.exec("PRAGMA cache_size=-32768");
    std::string samples =
        "CREATE TABLE IF NOT EXISTS samples (server_id TEXT NOT NULL, ts INTEGER NOT NULL";
    std::string hourly =
        "CREATE TABLE IF NOT EXISTS samples_hourly (server_id TEXT NOT NULL, hour INTEGER "
        "NOT NULL, n INTEGER NOT NULL";
    // The metric columns allow NULL, so a sample with gaps can still be stored.
    for (const auto& c : COLUMNS()) {
        samples += std::string(", ") + c.name + " REAL";
        hourly += std::string(", ") + c.name + "_avg REAL, " + c.name + "_max REAL";
    }
    // Without a rowid the rows lie in key order, so one server's time range is a single run on
    // disk and the queries by server and time need no further index.
    db_.exec((samples + ", PRIMARY KEY (server_id, ts)) WITHOUT ROWID").c_str());
    db_.exec((hourly + ", PRIMARY KEY (server_id, hour)) WITHOUT ROWID").c_str());
}

MetricsStore::~MetricsStore() {
    close();
}

void MetricsStore::close() {
    std::lock_guard lock(mutex_);
    db_.close();
}

// Called with the mutex held, as close could otherwise come between this test and the query.
void MetricsStore::check_open() const {
    if (!db_.is_open()) throw StoreError("the metric history is closed");
}

// Runs body under the lock and inside one SQLite transaction. An exception from body leaves before
// the commit and goes on to the caller.
template <typename F>
void MetricsStore::transaction(F&& body) {
    std::lock_guard lock(mutex_);
    check_open();
    sqlite::Transaction t(db_);
    body();
    t.commit();
}

void MetricsStore::append(const std::string& server_id, const metrics::MetricSample& sample) {
    transaction([&] {
        std::string sql =
            "INSERT OR REPLACE INTO samples (server_id, ts" + column_list() + ") VALUES (?, ?";
        for (size_t i = 0; i < COLUMNS().size(); ++i)
            sql += ", ?";
        Query q(db_, sql + ")");
        q.bind(1, server_id).bind(2, whole(sample.ts));
        // Parameters 1 and 2 are the key; the metrics follow in the order in which column_list
        // named them.
        int i = 3;
        for (const auto& c : COLUMNS())
            q.bind(i++, sample.*(c.field));
        q.step();
    });
    // Stands outside the transaction, so the lock is free again when compact takes it.
    compact_if_due();
}

void MetricsStore::compact_if_due(double min_interval) {
    const double now = now_seconds();
    // A failed exchange reloads last, and the loop tests it again: a thread that lost the race
    // sees the fresh time and returns. The time is claimed before the work starts, so an attempt
    // that throws is not repeated until the interval has passed.
    double last = last_compaction_.load();
    // Only the caller that moves the time forward compacts.
    do {
        if (now - last < min_interval) return;
    } while (!last_compaction_.compare_exchange_weak(last, now));
    compact(now);
}

void MetricsStore::compact(std::optional<double> now_opt) {
    const double now = now_opt.value_or(now_seconds());
    // Rounded down to a full hour so that an hour is folded whole. At 10:40 UTC, rows before 10:00
    // of the previous day go; cutting at 10:40 would fold part of an hour, and the next run would
    // replace that row with one built from the rest alone.
    const long long cutoff = static_cast<long long>(std::floor((now - DAY) / HOUR)) * HOUR;
    const long long hourly_cutoff = whole(now - HOURLY_DAYS * DAY);
    transaction([&] {
        // Folding and deleting share a transaction, with the folding first, so no detail goes
        // before its hour is stored. The division is on integers: 7300 / 3600 * 3600 gives 7200.
        // AVG and MAX pass over NULL while n counts all rows, so n can exceed the number of values
        // behind an average.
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

// Both tables are emptied of the server in one transaction, so its history does not survive in one
// of them alone.
void MetricsStore::purge_server(const std::string& server_id) {
    transaction([&] {
        Query(db_, "DELETE FROM samples WHERE server_id = ?").bind(1, server_id).step();
        Query(db_, "DELETE FROM samples_hourly WHERE server_id = ?").bind(1, server_id).step();
    });
}

void MetricsStore::clear() {
    transaction([&] {
        db_.exec("DELETE FROM samples");
        db_.exec("DELETE FROM samples_hourly");
    });
}

namespace {
// first is the result column of the first metric; the query must list the metrics from there on in
// the order of COLUMNS().
Row read_row(const sqlite::Stmt& s, int first) {
    Row row;
    int i = first;
    for (const auto& c : COLUMNS())
        row[c.name] = s.maybe_real(i++);
    return row;
}
}  // namespace

// Looks at detail rows only, so a server whose samples have all been folded into hours gives
// nothing.
std::optional<std::pair<double, Row>> MetricsStore::latest(const std::string& server_id) {
    std::lock_guard lock(mutex_);
    check_open();
    Query q(db_, "SELECT ts" + column_list() +
                     " FROM samples WHERE server_id = ? ORDER BY ts DESC LIMIT 1");
    q.bind(1, server_id);
    if (!q.step()) return std::nullopt;
    return std::make_pair(static_cast<double>(q.integer(0)), read_row(q, 1));
}

std::map<std::string, std::pair<double, Row>> MetricsStore::latest_all() {
    std::lock_guard lock(mutex_);
    check_open();
    std::string cols;
    for (const auto& c : COLUMNS())
        cols += std::string(", s.") + c.name;
    // The inner query finds each server's newest time and the join fetches the row for it. Server
    // and time form the primary key, so exactly one row per server matches.
    Query q(db_, "SELECT s.server_id, s.ts" + cols +
                     " FROM samples s JOIN (SELECT server_id, MAX(ts) AS m FROM samples GROUP BY "
                     "server_id) x ON s.server_id = x.server_id AND s.ts = x.m");
    std::map<std::string, std::pair<double, Row>> out;
    while (q.step()) {
        out[q.text(0)] = {static_cast<double>(q.integer(1)), read_row(q, 2)};
    }
    return out;
}

// A span of exactly the limit still gets detail.
std::string MetricsStore::resolution_for(double span_seconds) {
    return span_seconds <= DETAIL_HOURS * HOUR ? RESOLUTION_DETAIL : RESOLUTION_HOUR;
}

// An empty resolution is chosen from the span, and any name other than detail is read as hourly.
// Both ends of the range are included after being cut to whole seconds. Peaks are filled for
// hourly series only.
Series MetricsStore::series(const std::string& server_id, double since,
                            std::optional<double> until_opt, const std::string& resolution) {
    const double until = until_opt.value_or(now_seconds());
    Series s;
    s.resolution = resolution.empty() ? resolution_for(until - since) : resolution;
    if (s.resolution != RESOLUTION_DETAIL) s.resolution = RESOLUTION_HOUR;
    std::lock_guard lock(mutex_);
    check_open();
    if (s.resolution == RESOLUTION_DETAIL) {
        Query q(db_, "SELECT ts" + column_list() +
                         " FROM samples WHERE server_id = ? AND ts BETWEEN ? AND ? ORDER BY ts");
        q.bind(1, server_id).bind(2, whole(since)).bind(3, whole(until));
        // One vector per column, found once rather than per row.
        std::vector<std::vector<std::optional<double>>*> columns;
        // Creates an entry for each metric even if no row follows. Each row adds one slot to every
        // column, empty or not, so all of them stay as long as t.
        for (const auto& c : COLUMNS())
            columns.push_back(&s.values[c.name]);
        while (q.step()) {
            s.t.push_back(static_cast<double>(q.integer(0)));
            for (size_t i = 0; i < columns.size(); ++i) {
                columns[i]->push_back(q.maybe_real(static_cast<int>(i) + 1));
            }
        }
        return s;
    }
    // Stored hours first; hours built from detail rows replace them.
    struct Hour {
        std::vector<std::optional<double>> avg, max;
    };
    std::map<long long, Hour> hours;
    // Expects the hour first and then an average and a peak per metric, the order column_list
    // gives both queries. Writing by key lets the second query overwrite hours from the first, and
    // the map keeps the merged hours sorted.
    auto collect = [&](Query& q) {
        while (q.step()) {
            Hour h;
            int i = 1;
            for (size_t k = 0; k < COLUMNS().size(); ++k) {
                h.avg.push_back(q.maybe_real(i++));
                h.max.push_back(q.maybe_real(i++));
            }
            hours[q.integer(0)] = std::move(h);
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
    // Makes all metrics present in both maps, even when no hour was found.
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

// The size is page size times page count, so pages that are allocated but free count too: 250
// pages of 4096 bytes give 1024000.
std::map<std::string, long long> MetricsStore::stats() {
    std::lock_guard lock(mutex_);
    check_open();
    auto scalar = [&](const char* sql) {
        Query q(db_, sql);
        return q.step() ? q.integer(0) : 0LL;
    };
    return {{"detail_rows", scalar("SELECT COUNT(*) FROM samples")},
            {"hourly_rows", scalar("SELECT COUNT(*) FROM samples_hourly")},
            {"bytes", scalar("PRAGMA page_size") * scalar("PRAGMA page_count")}};
}

// The store is opened on the first call, under a lock so that two threads cannot both create it.
// If opening throws, the pointer stays empty and the next call tries again. After close the same
// closed instance is still returned, and its queries throw StoreError.
MetricsStore& get_store() {
    static std::mutex lock;
    static std::unique_ptr<MetricsStore> store;
    std::lock_guard guard(lock);
    if (!store) store = std::make_unique<MetricsStore>();
    return *store;
}

}  // namespace tv::metrics_store
