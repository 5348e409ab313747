/*
 * Keeps a log of statements per server in an SQLite file, with typed passwords masked before
 * anything is written. Adding an entry redacts, inserts and drops the oldest surplus rows; reading
 * returns the newest entries first, optionally filtered by a search text. One mutex guards the
 * database handle, and append, recent and clear each hold it while they use the database. The
 * program reaches a shared instance through get_history, which creates it on first use.
 */
#include "core/sql/sql_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <chrono>
#include <memory>

#include "core/config.h"
#include "core/sql/redact_secrets.h"
#include "core/sqlite_db.h"

namespace tv::sql {
namespace {

using Stmt = sqlite::Stmt;
using Transaction = sqlite::Transaction;

void raise_history_error(const std::string& text) {
    throw HistoryError(text);
}

// Statements may hold secrets typed into them: only the owner reads the file.
QString owner_only(const QString& path) {
    // Runs while the constructor's arguments are evaluated, before SQLite opens the path, so a new
    // file is created with the narrow mode from the start. If opening fails here, nothing is
    // reported and the path is handed on all the same.
    const QByteArray file = QFile::encodeName(path);
    const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The mode given to open applies only to a file it creates; fchmod also narrows one that
    // already exists.
    if (fd >= 0) {
        ::fchmod(fd, 0600);
        ::close(fd);
    }
    return path;
}

std::string trim(const std::string& s) {
    const char* blanks = " \t\r\n\f\v";
    const auto a = s.find_first_not_of(blanks);
    // Blank input must leave here, as the arithmetic below needs a real position. For "  a b ", a
    // is 2 and the last kept index is 4, giving 3 characters.
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

}  // namespace

// Counts characters, not bytes, by reading each lead byte's length, so valid UTF-8 is not cut
// inside a character. For "aé€" and a count of 2, i goes 1, then 3, and three bytes are returned.
std::string utf8_prefix(const std::string& text, size_t count) {
    size_t i = 0;
    for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
        const auto c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    // A sequence broken off at the end can carry i past the text, hence the cap.
    return text.substr(0, std::min(i, text.size()));
}

QString history_path() {
    return config::app_dir() + "/sql_history.db";
}

SQLHistory::SQLHistory(const QString& path)
    : db_(owner_only(path), &raise_history_error, "cannot open the SQL history") {
    // Both statements use IF NOT EXISTS, so opening an existing history leaves its table and rows
    // alone.
    Transaction t(db_);
    db_.exec(
        "CREATE TABLE IF NOT EXISTS queries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "server_id TEXT NOT NULL, ts REAL NOT NULL, engine TEXT NOT NULL DEFAULT '', "
        "database TEXT NOT NULL DEFAULT '', sql TEXT NOT NULL, ok INTEGER NOT NULL "
        "DEFAULT 1, duration REAL NOT NULL DEFAULT 0, rows INTEGER NOT NULL DEFAULT 0, "
        "error TEXT NOT NULL DEFAULT '')");
    // Fits both the listing and the pruning, which select by server_id and order by ts descending.
    db_.exec("CREATE INDEX IF NOT EXISTS idx_queries_server ON queries (server_id, ts DESC)");
    t.commit();
}

SQLHistory::~SQLHistory() = default;

void SQLHistory::append(const std::string& server_id, const std::string& sql,
                        const AppendOptions& o) {
    // A password typed into the statement is not stored, nor in the server's
    // error, which may quote the statement.
    const Redacted redacted = redact_secrets(trim(sql), o.engine);
    const std::string& text = redacted.text;
    if (text.empty()) return;
    // Masked at full length and shortened only when bound: a secret cut in half by the length
    // limit would no longer match.
    const std::string error = hide_secrets(o.error, redacted.secrets);
    // Taken only now, since the text work above touches no shared state.
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    Stmt insert(db_,
                "INSERT INTO queries (server_id, ts, engine, database, sql, ok, duration, rows, "
                "error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, server_id)
        .bind(2, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                     .count())
        .bind(3, o.engine)
        .bind(4, o.database)
        .bind(5, utf8_prefix(text, MAX_SQL_LENGTH))
        .bind(6, static_cast<long long>(o.ok ? 1 : 0))
        .bind(7, o.duration)
        .bind(8, o.rows)
        .bind(9, utf8_prefix(error, MAX_ERROR_LENGTH));
    insert.step();
    // Keeps the newest MAX_PER_SERVER rows of this server, the higher id winning when times are
    // equal. With a limit of 3 and ids 1 to 4 in rising time, row 1 goes. It shares the insert's
    // transaction, so both take effect together.
    Stmt retain(db_,
                "DELETE FROM queries WHERE server_id = ? AND id NOT IN (SELECT id FROM queries "
                "WHERE server_id = ? ORDER BY ts DESC, id DESC LIMIT ?)");
    retain.bind(1, server_id).bind(2, server_id).bind(3, static_cast<long long>(MAX_PER_SERVER));
    retain.step();
    t.commit();
}

std::vector<QueryRecord> SQLHistory::recent(const std::string& server_id, int limit,
                                            const std::string& search) {
    std::lock_guard lock(mutex_);
    const std::string needle = trim(search);
    const char* base =
        "SELECT id, ts, engine, database, sql, ok, duration, rows, error FROM queries "
        "WHERE server_id = ?";
    // The search text is bound as a value and never pasted into the SQL. The placeholder exists
    // only when there is something to search for.
    const std::string sql = std::string(base) +
                            (needle.empty() ? "" : " AND sql LIKE '%'||?||'%'") +
                            " ORDER BY ts DESC, id DESC LIMIT ?";
    Stmt q(db_, sql.c_str());
    // Numbers the placeholders as they were added: the limit is the second without a search and
    // the third with one.
    int i = 1;
    q.bind(i++, server_id);
    if (!needle.empty()) q.bind(i++, needle);
    q.bind(i, static_cast<long long>(limit));
    std::vector<QueryRecord> out;
    // The column numbers follow the order of the SELECT list above, so the two must change
    // together.
    while (q.step()) {
        QueryRecord r;
        r.id = q.integer(0);
        r.ts = q.real(1);
        r.engine = q.text(2);
        r.database = q.text(3);
        r.sql = q.text(4);
        r.ok = q.integer(5) != 0;
        r.duration = q.real(6);
        r.rows = q.integer(7);
        r.error = q.text(8);
        out.push_back(std::move(r));
    }
    return out;
}

void SQLHistory::clear(const std::string& server_id) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    Stmt(db_, "DELETE FROM queries WHERE server_id = ?").bind(1, server_id).step();
    t.commit();
}

SQLHistory& get_history() {
    static std::mutex lock;
    static std::unique_ptr<SQLHistory> instance;
    // Guards the creation against two threads calling first at once. If the constructor throws,
    // instance stays empty and the next call tries again.
    std::lock_guard guard(lock);
    if (!instance) instance = std::make_unique<SQLHistory>();
    return *instance;
}

}  // namespace tv::sql
