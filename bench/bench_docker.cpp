// Costs of the Docker section without a server: reading a 500-container
// "docker ps" reply, cutting a followed log that never ends its line into
// pieces, and showing one 500-line batch of a container log on the page
// (classified, coloured and drawn, in its two draw turns).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QStackedLayout>

#include "core/admin/docker.h"
#include "core/ssh/remote_stream.h"
#include "ui/sections/docker/docker_screen.h"

namespace {

QString ps_reply(int n) {
    QString out = QStringLiteral("WARNING: No swap limit support\n");
    for (int i = 0; i < n; ++i) {
        out +=
            QStringLiteral(
                R"j({"Command":"\"nginx -g 'daemon off;'\"","CreatedAt":"2026-12-16 09:10:03 +0000 UTC",)j"
                R"j("ID":"%1","Image":"nginx:1.25","Labels":"com.example.tier=web","LocalVolumes":"1",)j"
                R"j("Mounts":"/data","Names":"web-%2,alias-%2","Networks":"bridge",)j"
                R"j("Ports":"0.0.0.0:%3->80/tcp, :::%3->80/tcp, 127.0.0.1:9000->9000/tcp",)j"
                R"j("RunningFor":"2 hours ago","Size":"0B","State":"%4","Status":"Up 2 hours"})j")
                .arg(QString::number(0x5009c8f4455087ULL + quint64(i), 16).repeated(4).left(64))
                .arg(i)
                .arg(8000 + i)
                .arg(i % 7 == 0 ? "paused" : "running") +
            '\n';
    }
    return out;
}

void BM_ParseContainers500(benchmark::State& state) {
    const QString reply = ps_reply(500);
    for (auto _ : state) {
        const auto list = tv::docker::parse_containers(reply);
        benchmark::DoNotOptimize(list.data());
    }
}
BENCHMARK(BM_ParseContainers500)->Unit(benchmark::kMillisecond);

// 20 MB without a line feed (yes | tr -d '\n'), read by read, and a
// progress bar redrawn with carriage returns only: linear, whatever the cut.
void BM_CutEndlessLine20MB(benchmark::State& state) {
    const QString read(65536, state.range(0) == 0 ? QChar('y') : QChar('\r'));
    for (auto _ : state) {
        tv::LineCutter cutter;
        QStringList lines;
        for (int i = 0; i < 20000000 / 65536; ++i) {
            cutter.feed(read, lines);
            lines.clear();
        }
        benchmark::DoNotOptimize(cutter.take_rest());
    }
}
BENCHMARK(BM_CutEndlessLine20MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

class BenchScreen : public tv::DockerScreen {
  public:
    using DockerScreen::_on_lines;
};

void BM_ContainerLogBatch500(benchmark::State& state) {
    BenchScreen page;
    page.resize(1200, 800);
    page.show();
    // The content shows once the page has a session; without one, show it here.
    qobject_cast<QStackedLayout*>(page.layout())->setCurrentWidget(page.content());
    QStringList batch;
    const char* const tails[] = {"GET /index.html 200", "[warn] upstream timed out",
                                 "ERROR: connection refused", "worker started", "debug: cache hit"};
    for (int i = 0; i < 500; ++i)
        batch << QStringLiteral("2026-12-16T09:27:57.%1Z ").arg(i, 9, 10, QLatin1Char('0')) +
                     QString::fromLatin1(tails[i % 5]);
    for (auto _ : state) {
        page._on_lines(batch);
        page.repaint();
    }
}
BENCHMARK(BM_ContainerLogBatch500)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
