// Costs of the package module without a server: reading an inventory of
// 3,000 installed and 3,000 manual lines, the progress parser per line, and
// explaining a 5,000-line log (the page's whole log).

#include <benchmark/benchmark.h>

#include <QStringList>

#include "core/admin/package_worker.h"
#include "core/admin/packages_inventory.h"
#include "core/admin/packages_progress.h"

namespace {

using tv::packages::ServerProfile;

ServerProfile apt() {
    ServerProfile p;
    p.manager = "apt";
    p.binary = "apt-get";
    return p;
}

// For n = 3000 this gives 3,000 installed, 3,000 manual and 150 upgradable lines plus three
// markers, 6,153 lines in all.
QString inventory_reply(int n) {
    QString out = "##TERVANA-INSTALLED\n";
    // Tabs separate the fields. %1 stands in both the name and the summary, and one arg() call
    // fills both places. For i = 8 the version is 1.8.3-1+deb12u1 and the field after it 108.
    for (int i = 0; i < n; ++i)
        out += QStringLiteral(
                   "install ok installed\tlibpackage-number-%1\t%2.%3.%4-1+deb12u1\t%5\tA "
                   "library that does "
                   "thing %1 well\n")
                   .arg(i)
                   .arg(i % 7)
                   .arg(i % 13)
                   .arg(i % 5)
                   .arg(100 + i);
    out += "##TERVANA-MANUAL\n";
    for (int i = 0; i < n; ++i)
        out += QStringLiteral("libpackage-number-%1\n").arg(i);
    out += "##TERVANA-UPGRADABLE\n";
    // Line i names package i * 20, so for n = 3000 the last is number 2980, which the installed
    // section also lists. Below n = 20 the division gives 0 and the section holds only its marker.
    for (int i = 0; i < n / 20; ++i)
        out += QStringLiteral("Inst libpackage-number-%1 [1.0] (1.1 Debian:12.8/stable [amd64])\n")
                   .arg(i * 20);
    return out;
}

// The reply and the profile are built before the loop, so only the parse is timed. The label is
// just printed beside the result; nothing here compares the time with it.
void BM_InventoryApt3000(benchmark::State& state) {
    const QString reply = inventory_reply(3000);
    const ServerProfile p = apt();
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::packages::parse_inventory(p, reply));
    state.SetLabel("target <= 50 ms");
}
BENCHMARK(BM_InventoryApt3000)->Unit(benchmark::kMillisecond);

// Five kinds of line take turns by i % 5, so a log of 5,000 holds 1,000 of each, evenly mixed.
QStringList apt_log(int n) {
    QStringList lines;
    lines.reserve(n);
    for (int i = 0; i < n; ++i) {
        switch (i % 5) {
            case 0:
                lines << QStringLiteral("dlstatus:%1:%2.5:Retrieving file %1 of %3")
                             .arg(i)
                             .arg(i * 40.0 / n)
                             .arg(n);
                break;
            case 1:
                // The percentage follows the line's place in the log: i = 2501 of 5,000 gives
                // 50.02. The 100.0 makes the division a floating-point one.
                lines << QStringLiteral(
                             "pmstatus:libpackage-number-%1:%2:Unpacking "
                             "libpackage-number-%1 (amd64)")
                             .arg(i)
                             .arg(i * 100.0 / n);
                break;
            case 2:
                lines << QStringLiteral(
                             "Preparing to unpack .../libpackage-number-%1_1.0_amd64.deb ...")
                             .arg(i);
                break;
            case 3:
                lines << QStringLiteral("Setting up libpackage-number-%1 (1.0) ...").arg(i);
                break;
            default:
                lines << QStringLiteral("Processing triggers for man-db (2.11.2-2) ...");
        }
    }
    return lines;
}

// Each pass starts with a new parser, so no state carries over from the pass before. Items are
// lines, so the rate is per line, but the time shown is for a whole pass: 5 us per line comes to
// 25,000 us.
void BM_ProgressParserPerLine(benchmark::State& state) {
    const QStringList lines = apt_log(5000);
    for (auto _ : state) {
        tv::packages::ProgressParser parser("apt");
        for (const QString& l : lines) {
            benchmark::DoNotOptimize(parser.feed(l));
            benchmark::DoNotOptimize(parser.is_protocol(l));
        }
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
    state.SetLabel("target <= 5 us per line");
}
BENCHMARK(BM_ProgressParserPerLine)->Unit(benchmark::kMicrosecond);

void BM_ProgressParserDnfPerLine(benchmark::State& state) {
    QStringList lines;
    // Numbered from 1, so that the counter runs from 1/5000 to 5000/5000.
    for (int i = 0; i < 5000; ++i)
        lines << QStringLiteral("  Installing       : package-%1-1.0-1.fc40.x86_64        %1/5000 ")
                     .arg(i + 1);
    for (auto _ : state) {
        tv::packages::ProgressParser parser("dnf");
        for (const QString& l : lines)
            benchmark::DoNotOptimize(parser.feed(l));
    }
    state.SetItemsProcessed(state.iterations() * lines.size());
}
BENCHMARK(BM_ProgressParserDnfPerLine)->Unit(benchmark::kMicrosecond);

// The worst case: no group matches, so all ten run over the whole log and
// the fallback walks back from its end.
void BM_Explain5000(benchmark::State& state) {
    QStringList lines = apt_log(5000);
    // Both dlstatus: and pmstatus: lines contain this text, so two kinds of the five go: 3,000
    // lines stay, and the loop below adds 2,000 to restore the size.
    lines.removeIf([](const QString& l) { return l.contains("status:"); });
    while (lines.size() < 5000)
        lines << QStringLiteral("Setting up libfoo (1.0) ...");
    const QString log = lines.join('\n');
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::packages::explain(log));
    state.SetLabel("target <= 20 ms");
}
BENCHMARK(BM_Explain5000)->Unit(benchmark::kMillisecond);

// One 20 MB line without a newline, as a chatty maintainer script prints it:
// cut before the parser reads it.
void BM_BatchTwentyMegabyteLine(benchmark::State& state) {
    // QString stores UTF-16, so the long line takes about 40 MB; it is built once, outside the
    // timed loop.
    const QStringList raw = {QString(20'000'000, 'x'), QStringLiteral("after")};
    for (auto _ : state) {
        tv::packages::OperationBatcher batcher("apt");
        benchmark::DoNotOptimize(batcher.take(raw));
    }
    state.SetLabel("cut to LINE_CAP before any scan");
}
BENCHMARK(BM_BatchTwentyMegabyteLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
