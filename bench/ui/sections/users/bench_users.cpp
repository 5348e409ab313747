// Costs of the users section without a server: reading a probe reply of
// 10,000 passwd and 2,000 group lines, and of two accounts in 40,000 groups,
// and showing 10,000 accounts in the page's table (filled, then painted
// once). Offscreen under the real style sheet.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QTableView>

#include "core/admin/users.h"
#include "ui/sections/users/users_screen.h"

namespace {

QString probe_reply(int accounts, int groups) {
    QString out = "##TERVANA-PASSWD\n";
    for (int i = 0; i < accounts; ++i)
        out += QStringLiteral("user%1:x:%2:%3:User Number %1,,,:/home/user%1:/bin/bash\n")
                   .arg(i)
                   .arg(1000 + i)
                   .arg(1000 + i % groups);
    out += "##TERVANA-GROUP\n";
    for (int g = 0; g < groups; ++g)
        out += QStringLiteral("group%1:x:%2:user%3,user%4,user%5\n")
                   .arg(g)
                   .arg(1000 + g)
                   .arg(g)
                   .arg(g + 7)
                   .arg(g + 2007);
    out += "##TERVANA-UIDMIN\nUID_MIN 1000\n##TERVANA-TOOLS\nuseradd\nusermod\n##TERVANA-SUDO\n1\n";
    return out;
}

void BM_ParseProbe10000x2000(benchmark::State& state) {
    const QString reply = probe_reply(10000, 2000);
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::users::parse_inventory(reply));
    state.SetLabel("target <= 100 ms");
}
BENCHMARK(BM_ParseProbe10000x2000)->Unit(benchmark::kMillisecond);

// Every group lists both accounts: the reading must stay linear in groups.
void BM_ParseProbeFortyThousandGroups(benchmark::State& state) {
    QString reply = "##TERVANA-PASSWD\nalice:x:1000:2003::/h:/bin/sh\nbob:x:1001:1::/h:/bin/sh\n";
    reply += "##TERVANA-GROUP\n";
    for (int g = 0; g < 40000; ++g)
        reply += QStringLiteral("g%1:x:%2:alice,bob\n").arg(g).arg(2000 + g);
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::users::parse_inventory(reply));
    state.SetLabel("37 s when each account's list was searched per group");
}
BENCHMARK(BM_ParseProbeFortyThousandGroups)->Unit(benchmark::kMillisecond);

void BM_ShowTenThousandRows(benchmark::State& state) {
    tv::users::Inventory inventory = tv::users::parse_inventory(probe_reply(10000, 2000));
    tv::UsersScreen page;
    page.resize(1180, 720);
    page.show();
    QImage frame(page.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        page._show_inventory(inventory);
        page.table()->viewport()->render(&frame);
    }
    state.SetLabel("target <= 200 ms");
}
BENCHMARK(BM_ShowTenThousandRows)->Unit(benchmark::kMillisecond);

}  // namespace
