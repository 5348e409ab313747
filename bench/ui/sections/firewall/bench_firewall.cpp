// Costs of the firewall section without a server: reading 10,000 listed rule
// lines of each tool, and showing 10,000 rules on the page (a load's outcome
// and the first paint).

#include <benchmark/benchmark.h>

#include <QTableView>

#include "core/admin/firewall_state.h"
#include "ui/sections/firewall/firewall_rule_model.h"
#include "ui/sections/firewall/firewall_screen.h"

namespace {

using namespace tv::firewall;

// `ufw show added`: one command per rule, each with a comment.
QString ufw_rows(int n) {
    QString out = "Added user rules (see 'ufw status' for running firewall):\n";
    for (int i = 0; i < n; ++i)
        out += QStringLiteral(
                   "ufw allow from 10.%3.0.0/16 to any port %2 proto tcp comment "
                   "'rule %1'\n")
                   .arg(i + 1)
                   .arg(1000 + i)
                   .arg(i % 250);
    return out;
}

QString iptables_lines(int n) {
    QString out = "-P INPUT DROP\n-P FORWARD DROP\n-P OUTPUT ACCEPT\n";
    for (int i = 0; i < n; ++i)
        out += QStringLiteral("-A INPUT -s 10.%1.0.0/16 -p tcp -m tcp --dport %2 -j ACCEPT\n")
                   .arg(i % 250)
                   .arg(1000 + i);
    return out;
}

void BM_ParseUfw10000(benchmark::State& state) {
    const QString text = ufw_rows(10000);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_ufw_rules(text));
    state.SetLabel("target <= 30 ms");
}
BENCHMARK(BM_ParseUfw10000)->Unit(benchmark::kMillisecond);

void BM_ParseIptables10000(benchmark::State& state) {
    const QString text = iptables_lines(10000);
    for (auto _ : state)
        benchmark::DoNotOptimize(parse_iptables(text));
    state.SetLabel("target <= 30 ms");
}
BENCHMARK(BM_ParseIptables10000)->Unit(benchmark::kMillisecond);

void BM_ShowRules10000(benchmark::State& state) {
    FirewallState s;
    s.backend = IPTABLES;
    s.rules = parse_iptables(iptables_lines(10000)).rules;
    tv::FirewallScreen page;
    page.resize(1280, 760);
    page.show();
    for (auto _ : state) {
        page._on_loaded(s);
        page.table()->repaint();
    }
    state.SetLabel("target <= 200 ms");
}
BENCHMARK(BM_ShowRules10000)->Unit(benchmark::kMillisecond);

}  // namespace
