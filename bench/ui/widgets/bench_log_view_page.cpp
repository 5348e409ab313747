// The shared log page following streams from the test sshd, each for a set
// time: plain `yes` (lines a second), text without line feeds, progress
// redrawn with carriage returns, and 30,000-character lines. For each: the
// memory above the page's start at its peak and after Stop, and the longest
// time the window's event loop was busy.
//
//   bench_log_view_page [SECONDS_EACH [ONLY]]   (or TV_BENCH_SECONDS; default 10)
//   ONLY: run just the streams whose name starts with it ("yes").

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <cstdio>

#include "core/logs/mysql_logs.h"
#include "core/logs/syslog.h"
#include "support/stream_page.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/widgets/log_view_page.h"

using namespace tv;

namespace {

using test::StreamPage;

double rss_mb() {
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly)) return 0;
    return double(f.readAll().split(' ').value(1).toLongLong()) * 4096.0 / 1048576.0;
}

void spin_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = qEnvironmentVariableIntValue("TV_BENCH_SECONDS");
    if (argc > 1) seconds = std::atoi(argv[1]);
    if (seconds <= 0) seconds = 10;
    if (qgetenv("TV_SSH_PORT").isEmpty()) {
        std::fprintf(stderr, "needs the test servers (source their env file)\n");
        return 2;
    }
    struct Stream {
        const char* name;
        QString script;
    };
    const Stream streams[] = {
        {"yes", "yes"},
        {"no line feeds", "yes | tr -d '\\n'"},
        {"\\r progress", "i=0; while :; do printf 'progress %d%%\\r' $i; i=$((i + 1)); done"},
        {"30,000-char lines", "yes \"$(head -c 30000 /dev/zero | tr '\\0' x)\""},
    };
    bool within = true;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    for (const Stream& s : streams) {
        if (!QString::fromLatin1(s.name).startsWith(only)) continue;
        StreamPage page;
        page.resize(1400, 900);
        page.show();
        page.set_session(test::session_for("TV_USER_NOPASSWD"));
        spin_for(300);
        const double start = rss_mb();
        double peak = start;
        qint64 lines = 0;
        qint64 chars = 0;
        page.follow(s.script);
        QObject::connect(page.stream(), &RemoteStreamWorker::lines_ready, &page,
                         [&](const QStringList& l) {
                             lines += l.size();
                             for (const QString& line : l)
                                 chars += line.size();
                         });
        QElapsedTimer since;
        since.start();
        qint64 last = 0, worst = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 t = since.elapsed();
            // The first second includes the channel's opening.
            if (t > 1000) worst = std::max(worst, t - last);
            last = t;
            peak = std::max(peak, rss_mb());
        });
        tick.start(5);
        spin_for(seconds * 1000);
        tick.stop();
        const double elapsed = since.elapsed() / 1000.0;
        page.stop();
        spin_for(1000);
        const double after = rss_mb();
        std::printf(
            "%-18s %4d s: %10.0f lines/s, %7.1f MB/s in; %6lld lines kept, buffer %8d "
            "chars; memory above start: peak %+7.1f MB, after Stop %+7.1f MB; longest "
            "stall %lld ms\n",
            s.name, seconds, double(lines) / elapsed, double(chars) * 2 / 1048576.0 / elapsed,
            static_cast<long long>(page.buffer_size()), int(page.buffer_chars()), peak - start,
            after - start, static_cast<long long>(worst));
        std::fflush(stdout);
        if (peak - start > 200 || worst > 100) within = false;
        page.set_session(nullptr);
    }
    std::printf("%s\n", within ? "within 200 MB and 100 ms" : "OVER the 200 MB / 100 ms bounds");
    return within ? 0 : 1;
}
