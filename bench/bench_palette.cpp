// Costs of the command palette and the snippets: ranking 1,000 entries of three
// fields per keystroke, opening the workspace's palette over 200 saved servers
// and 500 snippets, one keystroke with the paint of 40 result rows, and saving
// 500 snippets (fsync included). Offscreen under the real style sheet.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QTemporaryDir>
#include <memory>

#include "core/config.h"
#include "core/crypto.h"
#include "core/json_file.h"
#include "core/servers/connection_store.h"
#include "core/snippets.h"
#include "ui/palette/command_palette.h"
#include "ui/workspace/main_workspace.h"

namespace {

// Deferred deletions are sent explicitly because processEvents() alone does not run them outside
// an event loop. Widgets dropped by an earlier step are therefore gone before the remaining events
// are handled and the next step is measured.
void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// Successive contents of the search field: a word typed and partly deleted, then another one
// begun. Short and long queries thus both count towards the average.
const QStringList TYPED = {"p",     "pr",  "pro", "prod", "prod-", "prod-d", "prod-db",
                           "prod-", "pro", "pr",  "d",    "de",    "dep",    "depl"};

std::vector<tv::PaletteItem> thousand_items() {
    static const char* kinds[] = {"server", "snippet", "section", "action"};
    std::vector<tv::PaletteItem> out;
    for (int i = 0; i < 1000; ++i) {
        tv::PaletteItem p;
        p.id = QString("item:%1").arg(i);
        p.kind = kinds[i % 4];
        // Multiples of 3 become "stage" and the rest "prod", so "prod" occurs in 666 of the
        // titles, while "deploy" occurs in all 1000.
        p.title =
            QString("%1-db-%2 deploy node").arg(i % 3 ? "prod" : "stage").arg(i, 3, 10, QChar('0'));
        p.subtitle = QString("deploy@10.0.%1.%2:22  ·  Production").arg(i / 250).arg(i % 250);
        p.keywords = QString("10.0.%1.%2 deploy Production connect open").arg(i / 250).arg(i % 250);
        out.push_back(std::move(p));
    }
    return out;
}

void BM_Rank1000ItemsThreeFields(benchmark::State& state) {
    const auto items = thousand_items();
    // Both ids exist in the list, so the ranking gets recent entries it can really find.
    const QStringList recent = {"item:5", "item:17"};
    qsizetype i = 0;
    std::size_t shown = 0;
    for (auto _ : state) {
        // Cycles through the queries, one per pass. The count in the label therefore belongs to
        // the last query only and depends on the number of iterations.
        const auto out = tv::rank(items, TYPED[i++ % TYPED.size()], recent);
        shown = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("1000 items, last " + std::to_string(shown) + " shown");
}
BENCHMARK(BM_Rank1000ItemsThreeFields)->Unit(benchmark::kMillisecond);

// A workspace over 200 saved servers and 500 snippets in a fresh folder.
struct Workspace {
    // Declared before the workspace that is given it, so it is destroyed after it.
    tv::Vault vault{tv::Vault::generate_key()};
    std::unique_ptr<tv::MainWorkspace> ws;

    // The order matters: servers and snippets are in place before MainWorkspace is constructed,
    // and the final settle() lets the first layout and paint finish before anything is timed.
    Workspace() {
        tv::json_file::Json servers = tv::json_file::Json::array();
        for (int i = 0; i < 200; ++i) {
            tv::Connection c;
            c.name = QString("server-%1").arg(i, 3, 10, QChar('0'));
            c.host = QString("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
            c.username = i % 3 ? "deploy" : "root";
            c.group = i % 2 ? "Production" : "Staging";
            servers.push_back(c.to_dict());
        }
        // Replaces the whole connections file at the configured path, so the configuration folder
        // in use must be a disposable one.
        tv::json_file::write(tv::config::connections_path(), servers);
        // A Workspace is built by more than one benchmark in the same process, so the shared store
        // is reset before it is filled up to MAX_SNIPPETS again.
        tv::snippets::_reset_store();
        auto& store = tv::snippets::get_store();
        for (int i = 0; i < tv::snippets::MAX_SNIPPETS; ++i) {
            tv::snippets::Snippet s;
            s.title = QString("restart service %1").arg(i);
            s.command =
                QString("sudo systemctl restart app-%1 && journalctl -u app-%1 -n 50").arg(i);
            s.tags = "deploy, ops";
            store.upsert(s);
        }
        ws = std::make_unique<tv::MainWorkspace>(vault);
        ws->resize(1400, 900);
        ws->show();
        settle();
    }
};

void BM_OpenPalette200Servers500Snippets(benchmark::State& state) {
    Workspace w;
    // One untimed open and close first, so that work done only on the first opening stays out of
    // the result.
    w.ws->open_palette();
    settle();
    w.ws->palette()->reject();
    settle();
    for (auto _ : state) {
        w.ws->open_palette();
        // Part of the timing: it handles the events that opening has queued, such as layout and
        // paint. Closing follows with the timer paused.
        settle();
        state.PauseTiming();
        w.ws->palette()->reject();
        settle();
        state.ResumeTiming();
    }
    state.SetLabel(std::to_string(w.ws->_palette_items().size()) + " entries, " +
                   std::to_string(w.ws->palette()->list()->count()) + " rows");
}
BENCHMARK(BM_OpenPalette200Servers500Snippets)->Unit(benchmark::kMillisecond);

// One keystroke: rank, refill the list, and paint all 40 rows through the
// delegate (the dialog itself shows only eight of them at once).
void BM_KeystrokeWithPaintOf40Rows(benchmark::State& state) {
    Workspace w;
    w.ws->open_palette();
    settle();
    tv::CommandPalette* palette = w.ws->palette();
    QListWidget* list = palette->list();
    const int width = list->viewport()->width();
    // Room for 40 rows; anything painted for a row beyond that would fall outside the image.
    QImage image(width, 40 * tv::_ROW_HEIGHT, QImage::Format_ARGB32_Premultiplied);
    // Neighbouring entries differ, also where the list wraps from "ser" to "s". This must stay so,
    // because setText() with unchanged text emits no change signal and the pass would then skip
    // the search.
    const QStringList typed = {"s", "se", "ser", "serv", "server", "serve", "serv", "ser"};
    qsizetype i = 0;
    int rows = 0;
    for (auto _ : state) {
        palette->search_field()->setText(typed[i++ % typed.size()]);
        // Clears the rows of the previous keystroke, which would otherwise show through where the
        // new ones do not cover them.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        QStyleOptionViewItem option;
        option.initFrom(list->viewport());
        rows = list->count();
        for (int row = 0; row < rows; ++row) {
            // Stacks the rows from the top without scrolling, so rows the dialog does not show are
            // painted as well. Only row 0 is drawn as selected.
            option.rect = QRect(0, row * tv::_ROW_HEIGHT, width, tv::_ROW_HEIGHT);
            option.state = row == 0 ? QStyle::State_Selected : QStyle::State_None;
            list->itemDelegate()->paint(&painter, option, list->model()->index(row, 0));
        }
        painter.end();
        // Adds the list's own immediate paint of its visible rows to the time of the pass.
        list->viewport()->repaint();
    }
    palette->reject();
    state.SetLabel(std::to_string(rows) + " rows painted");
}
BENCHMARK(BM_KeystrokeWithPaintOf40Rows)->Unit(benchmark::kMillisecond);

void BM_Save500Snippets(benchmark::State& state) {
    QTemporaryDir dir;
    tv::snippets::SnippetStore store(dir.path() + "/snippets.json");
    for (int i = 0; i < tv::snippets::MAX_SNIPPETS; ++i) {
        tv::snippets::Snippet s;
        // Cyrillic titles and a line break in the command make the saved JSON carry non-ASCII text
        // and escapes, not just plain ASCII.
        s.title = QString("Перезапуск сервісу %1").arg(i);
        s.command = QString("sudo systemctl restart app-%1\njournalctl -u app-%1 -n 50").arg(i);
        s.tags = "deploy, ops";
        s.use_count = i % 7;
        s.last_used = 1718000000.5 + i;
        store.upsert(s);
    }
    for (auto _ : state) {
        // Nothing is edited between passes, so each one saves the same full set. A failed save
        // ends the benchmark with an error instead of reporting a time.
        if (!store.save()) state.SkipWithError("save failed");
    }
    // Read from the file on disk after the last save, in whole KiB rounded down: 2047 bytes would
    // show as 1.
    state.SetLabel(std::to_string(QFile(store.path()).size() / 1024) + " KiB");
}
BENCHMARK(BM_Save500Snippets)->Unit(benchmark::kMillisecond);

}  // namespace
