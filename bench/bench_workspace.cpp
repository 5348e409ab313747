// Costs of the workspace lists with 200 saved servers: the rail rebuilt on a
// search keystroke, and the all-servers grid rebuilt with a card per server.
// The widgets are shown on the offscreen platform under the real style sheet,
// and each iteration includes layout, painting and the deferred deletes.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <memory>

#include "core/crypto.h"
#include "core/servers/connection_store.h"
#include "theme/theme.h"
#include "ui/workspace/connections_screen.h"
#include "ui/workspace/server_rail.h"

namespace {

constexpr int SERVERS = 200;

std::vector<tv::ConnectionStore::Record> saved_servers() {
    static const char* groups[] = {"Production", "Staging", "", "Lab", "Edge", "Backups"};
    std::vector<tv::ConnectionStore::Record> out;
    for (int i = 0; i < SERVERS; ++i) {
        auto c = std::make_shared<tv::Connection>();
        c->name = QString("server-%1").arg(i, 3, 10, QChar('0'));
        c->host = QString("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
        c->username = i % 3 ? "deploy" : "root";
        c->group = groups[i % 6];
        c->last_used = "2026-01-02T03:04:05+00:00";
        out.push_back(c);
    }
    return out;
}

QHash<QString, tv::metrics::HealthSnapshot> health_for(
    const std::vector<tv::ConnectionStore::Record>& servers) {
    QHash<QString, tv::metrics::HealthSnapshot> health;
    for (const auto& s : servers) {
        tv::metrics::HealthSnapshot h;
        h.level = "warn";
        h.ts = tv::metrics::MetricSample::now_seconds() - 1000;
        h.cpu_percent = 81;
        h.disk_percent = 40;
        h.load1 = 1.25;
        h.uptime_seconds = 400000;
        health.insert(s->id, h);
    }
    return health;
}

QSet<QString> half_connected(const std::vector<tv::ConnectionStore::Record>& servers) {
    QSet<QString> ids;
    for (size_t i = 0; i < servers.size(); i += 2)
        ids.insert(servers[i]->id);
    return ids;
}

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// The rail with every server, half of them connected, laid out and painted once.
void show_rail(tv::ServerRail& rail, const std::vector<tv::ConnectionStore::Record>& servers) {
    rail.resize(tv::theme::RAIL_WIDTH, 900);
    rail.set_state(servers, half_connected(servers));
    rail.set_health(health_for(servers));
    rail.show();
    settle();
}

// Typing and erasing a search: most keystrokes keep all 200 rows, the
// narrower ones fewer.
void BM_RailSearchKeystroke(benchmark::State& state) {
    const auto servers = saved_servers();
    tv::ServerRail rail;
    show_rail(rail, servers);
    const QStringList typed = {"s",       "se",     "ser",  "serv", "server", "server-", "server-1",
                               "server-", "server", "serv", "ser",  "se",     "s",       ""};
    qsizetype i = 0;
    for (auto _ : state) {
        rail.search_field()->setText(typed[i++ % typed.size()]);
        settle();
    }
    state.SetLabel(std::to_string(SERVERS) + " servers");
}
BENCHMARK(BM_RailSearchKeystroke)->Unit(benchmark::kMillisecond);

// The worst keystroke: every server still matches.
void BM_RailRebuildAllRows(benchmark::State& state) {
    const auto servers = saved_servers();
    tv::ServerRail rail;
    show_rail(rail, servers);
    bool flip = false;
    for (auto _ : state) {
        rail.search_field()->setText((flip = !flip) ? "1" : "");  // "1" is in every host
        settle();
    }
    state.SetLabel(std::to_string(rail.rows().size()) + " rows");
}
BENCHMARK(BM_RailRebuildAllRows)->Unit(benchmark::kMillisecond);

// Every row new: the connected set flips, so no row can be reused.
void BM_RailBuild200NewRows(benchmark::State& state) {
    const auto servers = saved_servers();
    tv::ServerRail rail;
    rail.resize(tv::theme::RAIL_WIDTH, 900);
    rail.show();
    settle();
    const QSet<QString> some = half_connected(servers);
    bool flip = false;
    for (auto _ : state) {
        rail.set_state(servers, (flip = !flip) ? some : QSet<QString>{});
        settle();
    }
}
BENCHMARK(BM_RailBuild200NewRows)->Unit(benchmark::kMillisecond);

// A shown grid over an empty store, laid out and painted once.
struct ShownGrid {
    tv::Vault vault{tv::Vault::generate_key()};
    tv::ConnectionStore store{vault};
    tv::ConnectionsScreen grid{store};

    ShownGrid(const std::vector<tv::ConnectionStore::Record>& servers, const QSet<QString>& open,
              const QHash<QString, tv::metrics::HealthSnapshot>& health = {}) {
        grid.resize(1400, 900);
        grid.set_health(health);
        grid.set_state(servers, open);
        grid.show();
        settle();
    }
};

// The workspace's set_state after a connect, a save or a return to the grid:
// the cards whose server is unchanged are reused.
void BM_GridRebuild200Cards(benchmark::State& state) {
    const auto servers = saved_servers();
    const QSet<QString> connected = half_connected(servers);
    ShownGrid shown(servers, connected, health_for(servers));
    auto& grid = shown.grid;
    for (auto _ : state) {
        grid.set_state(servers, connected);
        settle();
    }
    state.SetLabel(std::to_string(grid.cards().size()) + " cards, " +
                   std::to_string(grid.column_count()) + " columns");
}
BENCHMARK(BM_GridRebuild200Cards)->Unit(benchmark::kMillisecond);

// Every card new: the open state of every card flips.
void BM_GridBuild200NewCards(benchmark::State& state) {
    const auto servers = saved_servers();
    ShownGrid shown({}, {});
    auto& grid = shown.grid;
    QSet<QString> all;
    for (const auto& s : servers)
        all.insert(s->id);
    bool flip = false;
    for (auto _ : state) {
        grid.set_state(servers, (flip = !flip) ? all : QSet<QString>{});
        settle();
    }
}
BENCHMARK(BM_GridBuild200NewCards)->Unit(benchmark::kMillisecond);

// The grid's first build at start-up: 200 saved servers, none open, shown
// and painted once; tearing the grid down is not timed.
void BM_GridFirstShow200Cards(benchmark::State& state) {
    const auto servers = saved_servers();
    tv::Vault vault(tv::Vault::generate_key());
    tv::ConnectionStore store(vault);
    for (auto _ : state) {
        auto grid = std::make_unique<tv::ConnectionsScreen>(store);
        grid->resize(1400, 900);
        grid->set_state(servers, {});
        grid->show();
        settle();
        state.PauseTiming();
        grid.reset();
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_GridFirstShow200Cards)->Unit(benchmark::kMillisecond);

// A health sample for every server, applied in place.
void BM_GridHealthUpdate200Cards(benchmark::State& state) {
    const auto servers = saved_servers();
    ShownGrid shown(servers, half_connected(servers));
    auto& grid = shown.grid;
    const auto health = health_for(servers);
    for (auto _ : state) {
        grid.set_health(health);
        settle();
    }
}
BENCHMARK(BM_GridHealthUpdate200Cards)->Unit(benchmark::kMillisecond);

}  // namespace
