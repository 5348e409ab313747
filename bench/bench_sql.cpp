// Costs of the SQL console without a server: 5,000 × 10 cells into the
// result grid, one history append with its retention step on a store that
// already holds 500 statements of the server, and highlighting a 5,000-line
// script.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QStackedLayout>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextDocument>

#include "core/sql/sql_client.h"
#include "core/sql/sql_history.h"
#include "ui/sections/sql/sql_screen.h"
#include "ui/widgets/sql_highlighter.h"

namespace {

using tv::sql::Value;
using tv::sql::ValueKind;

// Ten columns of the usual kinds, every tenth cell of the last one NULL.
tv::sql::QueryResult rows_5000x10() {
    tv::sql::QueryResult r;
    r.columns = {"id",      "customer", "email", "total", "paid",
                 "created", "score",    "note",  "blob",  "maybe"};
    for (int i = 0; i < 5000; ++i) {
        const std::string n = std::to_string(i);
        r.rows.push_back({
            {ValueKind::Int, n},
            {ValueKind::Text, "Customer number " + n},
            {ValueKind::Text, "user" + n + "@example.com"},
            {ValueKind::Decimal, n + ".50"},
            {ValueKind::Int, i % 2 ? "1" : "0"},
            {ValueKind::Temporal, "2026-12-16 04:00:00"},
            {ValueKind::Float, "3.14159"},
            {ValueKind::Text, std::string(size_t(20 + i % 60), 'x')},
            {ValueKind::Bytes, std::string(size_t(16 + i % 100), '\0')},
            i % 10 ? Value{ValueKind::Text, "some"} : Value{},
        });
    }
    return r;
}

// From the result arriving to the grid drawn, on a page laid out as in a tab.
void BM_ResultGrid5000x10(benchmark::State& state) {
    tv::SQLScreen page;
    page.resize(1400, 900);
    page.show();
    qobject_cast<QStackedLayout*>(page.layout())->setCurrentWidget(page.content());
    QApplication::processEvents();
    const tv::sql::QueryResult result = rows_5000x10();
    const tv::sql::QueryResult empty;
    for (auto _ : state) {
        page.show_result(result);
        page.repaint();
        state.PauseTiming();
        page.show_result(empty);
        QApplication::processEvents();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ResultGrid5000x10)->Unit(benchmark::kMillisecond);

void BM_HistoryAppendAtRetention(benchmark::State& state) {
    QTemporaryDir dir;
    tv::sql::SQLHistory history(dir.filePath("history.db"));
    const std::string sql = "SELECT id, name FROM customers WHERE created > NOW() - INTERVAL 1 DAY";
    for (int i = 0; i < 600; ++i) {
        history.append("srv-a", sql);
        if (i % 3 == 0) history.append("srv-b", sql);
    }
    tv::sql::AppendOptions options;
    options.engine = "mysql";
    options.database = "shop";
    options.rows = 120;
    for (auto _ : state)
        history.append("srv-a", sql, options);
}
BENCHMARK(BM_HistoryAppendAtRetention)->Unit(benchmark::kMillisecond);

QString script_5000(bool mixed) {
    QString script;
    for (int i = 0; i < 5000; ++i) {
        if (!mixed || i % 4 == 0)
            script += QStringLiteral(
                          "SELECT id, COUNT(*) FROM t%1 WHERE name = 'x -- %1' AND n > 3.5; -- c\n")
                          .arg(i);
        else if (i % 4 == 1)
            script += QStringLiteral(
                          "INSERT INTO `orders` (id, total, created) VALUES (%1, "
                          "19.99, DATE_ADD(NOW(), INTERVAL 1 DAY));\n")
                          .arg(i);
        else if (i % 4 == 2)
            script += QStringLiteral("/* batch %1 */ UPDATE \"users\" SET seen = NULL;\n").arg(i);
        else
            script += QStringLiteral(
                          "CREATE TABLE IF NOT EXISTS x%1 (id BIGINT PRIMARY KEY, "
                          "body TEXT, at TIMESTAMP);\n")
                          .arg(i);
    }
    return script;
}

// The highlighter attached to a filled document, as pasting a script does.
void BM_Highlight5000Lines(benchmark::State& state) {
    const QString script = script_5000(state.range(0) != 0);
    QTextDocument doc;
    doc.setPlainText(script);
    for (auto _ : state) {
        tv::SQLHighlighter h(&doc);
        h.rehighlight();
        state.PauseTiming();
        h.setDocument(nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Highlight5000Lines)->Arg(0)->Arg(1)->ArgName("mixed")->Unit(benchmark::kMillisecond);

}  // namespace
