// Costs of the log pages without a server: classifying a full buffer with
// each module's rule, and re-drawing the full 20,000-line buffer after a
// filter change, with and without a search to highlight.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "core/logs/mysql_logs.h"
#include "core/logs/syslog.h"
#include "ui/widgets/log_view_page.h"

namespace {

// Journal-like lines with a level word now and then, some of them Cyrillic.
QStringList syslog_lines(int n) {
    QStringList out;
    out.reserve(n);
    const char* const tails[] = {
        "Started Session 4711 of user deploy.",
        "nginx: worker process 9213 exited on signal 9 (core dumped) error",
        "kernel: [12345.678] EXT4-fs warning (device sda1): ext4_dx_add_entry: Directory index "
        "full",
        "sshd[8811]: Accepted publickey for root from 10.0.0.5 port 51622 ssh2",
        "app[77]: Помилка: з'єднання з базою даних втрачено",
        "CRON[5120]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)",
        "systemd[1]: Failed to start Daily apt upgrade and clean activities.",
        "php-fpm[900]: [NOTICE] fpm is running, pid 900",
    };
    for (int i = 0; i < n; ++i) {
        out << QStringLiteral("2026-12-16T04:%1:%2+0000 web-01 ")
                       .arg((i / 60) % 60, 2, 10, QLatin1Char('0'))
                       .arg(i % 60, 2, 10, QLatin1Char('0')) +
                   QString::fromUtf8(tails[i % 8]);
    }
    return out;
}

QStringList mysql_lines(int n) {
    QStringList out;
    out.reserve(n);
    const char* const tails[] = {
        "2026-12-16  4:00:01 0 [Note] InnoDB: Buffer pool(s) load completed at 261216  4:00:01",
        "2026-12-16  4:00:02 12 [Warning] Aborted connection 12 to db: 'shop' user: 'app'",
        "2026-12-16  4:00:03 0 [ERROR] mariadbd: Table './shop/orders' is marked as crashed",
        "# Time: 261216  4:00:04",
        "# User@Host: app[app] @ localhost []  Id:    31",
        "SELECT * FROM orders WHERE customer_id = 1234 ORDER BY created_at DESC LIMIT 50;",
    };
    for (int i = 0; i < n; ++i)
        out << QString::fromLatin1(tails[i % 6]);
    return out;
}

void BM_SyslogClassify20000(benchmark::State& state) {
    const QStringList lines = syslog_lines(20000);
    for (auto _ : state) {
        for (const QString& line : lines)
            benchmark::DoNotOptimize(tv::syslog::classify(line));
    }
}
BENCHMARK(BM_SyslogClassify20000)->Unit(benchmark::kMillisecond);

void BM_MySQLClassify20000(benchmark::State& state) {
    const QStringList lines = mysql_lines(20000);
    for (auto _ : state) {
        for (const QString& line : lines)
            benchmark::DoNotOptimize(tv::mysql_logs::classify(line));
    }
}
BENCHMARK(BM_MySQLClassify20000)->Unit(benchmark::kMillisecond);

// The shared view as the pages lay it out, fed directly.
class BenchPage : public tv::LogViewPage {
  public:
    BenchPage()
        : LogViewPage([](QStringView line) { return tv::syslog::classify(line); }, nullptr) {
        init_content();
    }
    using LogViewPage::_on_lines;
    void _discover() override {}
    void _reload() override {}

  protected:
    void _on_source_changed() override {}
    QWidget* build_content() override {
        auto* page = new QWidget(this);
        auto* column = new QVBoxLayout(page);
        build_log_widgets(page, QString());
        column->addWidget(search_field());
        column->addWidget(level_list());
        column->addWidget(view(), 1);
        column->addLayout(legend_row(page));
        return page;
    }
};

std::unique_ptr<BenchPage> full_page() {
    auto page = std::make_unique<BenchPage>();
    page->resize(1400, 900);
    page->show();
    // The content shows once the page has a session; without one, show it here.
    qobject_cast<QStackedLayout*>(page->layout())->setCurrentWidget(page->content());
    const QStringList lines = syslog_lines(int(tv::LogViewPage::MAX_BUFFER_LINES));
    for (qsizetype i = 0; i < lines.size(); i += 500)
        page->_on_lines(lines.mid(i, 500));
    QApplication::processEvents();
    return page;
}

// Every line passes both filters, so each change finds all 20,000 rows again.
void BM_RerenderFullBufferAfterFilterChange(benchmark::State& state) {
    auto page = full_page();
    const bool search = state.range(0) != 0;
    bool flip = false;
    for (auto _ : state) {
        // "0" is in every line: a match to highlight in each one.
        // A blank search is no search, but still a change that re-draws.
        if (search)
            page->search_field()->setText(flip ? "0" : "00");
        else
            page->search_field()->setText(flip ? "" : " ");
        flip = !flip;
        // A change finds the newest rows at once and the older ones over
        // the next turns: all of them count here.
        while (page->drawing())
            QApplication::processEvents();
        page->repaint();
    }
    state.counters["rows"] = double(page->view()->row_count());
}
BENCHMARK(BM_RerenderFullBufferAfterFilterChange)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("search")
    ->Unit(benchmark::kMillisecond);

// One 500-line batch of a follow once the buffer is full, as every batch is
// after the first 20,000 lines: buffered and painted.
void BM_FollowBatchAtFullBuffer(benchmark::State& state) {
    auto page = full_page();
    const QStringList batch = syslog_lines(500);
    for (auto _ : state) {
        page->_on_lines(batch);
        QApplication::processEvents();
        page->repaint();
    }
}
BENCHMARK(BM_FollowBatchAtFullBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
