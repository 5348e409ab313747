// Rows through the SSH tunnel: a 100,000-row, 10-column SELECT read to the
// limit by the console's client, and the same query through the `mariadb`
// command-line client on the same tunnel's local port, against the test
// servers (scripts/test_servers.sh; source their env file first).
//
//   bench_sql_tunnel [RUNS=5] [ROWS=100000]

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/sql/sql_client.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

using namespace tv;

namespace {

// Goes into the query text, the client's row limit and the check on the result, so main() sets it
// from the arguments before it calls query().
int ROWS = 100000;

// The rows come from MariaDB's sequence table seq_1_to_N, so no table has to be filled first. The
// columns mix integers, decimals, strings, a hash and a NULL, so more than one kind of value is
// read.
std::string query() {
    return "SELECT seq, seq * 3, seq / 7, CONCAT('customer-', seq), MD5(seq), seq % 2 = 0, "
           "'2026-12-16 04:00:00', 1.5 * seq, REPEAT('x', 20), NULL FROM seq_1_to_" +
           std::to_string(ROWS);
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values: with 4 runs it is the third smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi() gives 0 for text that is no number, and max() lifts that to 1, so the medians and
    // minimums below have at least one time to work on.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) ROWS = std::max(1, std::atoi(argv[2]));
    const std::string sql_text = query();
    if (qgetenv("TV_MYSQL_PORT").isEmpty()) {
        std::fprintf(stderr, "needs the test servers (source their env file)\n");
        return 2;
    }
    sql::SQLParams p;
    p.engine = sql::MYSQL;
    p.host = "127.0.0.1";
    p.port = std::stoi(test::server_env("TV_MYSQL_PORT"));
    p.user = test::server_env("TV_DB_USER");
    p.password = test::server_env("TV_DB_PASSWORD");
    p.database = test::server_env("TV_DB_NAME");
    // Any non-empty TV_BENCH_DIRECT turns the tunnel off.
    p.use_tunnel = qgetenv("TV_BENCH_DIRECT").isEmpty();
    const std::shared_ptr<SSHSession> ssh = test::session_for("TV_USER_NOPASSWD");
    sql::SQLSession session(p, ssh);
    if (p.use_tunnel && !session.local_port()) {
        std::fprintf(stderr, "no tunnel\n");
        return 1;
    }
    // Direct, for comparison: both clients on the database's own port.
    const int port = session.local_port().value_or(p.port);

    std::vector<double> ours, cli;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        const sql::QueryResult r = session.connection()->execute(sql_text, ROWS);
        ours.push_back(double(t.nsecsElapsed()) / 1e9);
        // A short or cut result would make the time incomparable with the other client's, so it
        // ends the whole benchmark.
        if (r.rows.size() != size_t(ROWS) || r.truncated) {
            std::fprintf(stderr, "read %zu rows\n", r.rows.size());
            return 1;
        }

        // The command-line client through the same local port, its output discarded.
        QProcess mariadb;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Handed over in the environment, which keeps the password out of the argument list that
        // process listings show.
        env.insert("MYSQL_PWD", QString::fromStdString(test::server_env("TV_DB_PASSWORD")));
        mariadb.setProcessEnvironment(env);
        mariadb.setStandardOutputFile(QProcess::nullDevice());
        t.restart();
        // --no-defaults has to come first to be accepted; it keeps option files from changing the
        // run. --quick prints rows as they arrive instead of holding the whole result in memory.
        mariadb.start(
            "mariadb",
            {"--no-defaults", "--protocol=TCP", "-h", "127.0.0.1", "-P", QString::number(port),
             "-u", QString::fromStdString(test::server_env("TV_DB_USER")), "--batch", "--quick",
             "--skip-column-names", "-e", QString::fromStdString(sql_text),
             QString::fromStdString(test::server_env("TV_DB_NAME"))});
        // Also false when the program could not be started, not just after 60 seconds.
        if (!mariadb.waitForFinished(60000) || mariadb.exitCode() != 0) {
            std::fprintf(stderr, "mariadb: %s\n", mariadb.readAllStandardError().constData());
            return 1;
        }
        cli.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    const double a = median(ours), b = median(cli);
    std::printf("%d rows x 10 columns through the tunnel, median of %d runs:\n", ROWS, runs);
    // The best rate comes from the shortest time: 100000 rows in 0.250 s are 400000 rows/s.
    std::printf("  console client: %.3f s  %.0f rows/s (best %.0f)\n", a, ROWS / a,
                ROWS / *std::min_element(ours.begin(), ours.end()));
    std::printf("  mariadb client: %.3f s  %.0f rows/s (best %.0f; includes its connect)\n", b,
                ROWS / b, ROWS / *std::min_element(cli.begin(), cli.end()));
    session.close();
    return 0;
}
