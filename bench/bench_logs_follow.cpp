// The system log page following a file that grows by 5,000 lines a second,
// through the test sshd (scripts/test_servers.sh): the longest gap of the
// event loop while it draws, and how far the page falls behind the writer.
//
//   bench_logs_follow [SECONDS=60] [LINES_PER_SECOND=5000]

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/sections/logs/logs_screen.h"

using namespace tv;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds of the steady clock, not the time of day. Writer and page share this process, so a
// stamp taken in one thread can be subtracted from a reading in the other, and a change of the
// system time does not disturb the result.
qint64 now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
        .count();
}

// Appends `rate` lines a second in 10 ms steps; each line carries its write time.
void write_lines(const QString& path, int seconds, int rate, std::atomic<bool>& stop,
                 std::atomic<qint64>& written) {
    std::FILE* f = std::fopen(path.toLocal8Bit().constData(), "a");
    if (!f) std::abort();
    const auto start = Clock::now();
    // Whole lines per 10 ms step: 5000 gives 50, and the remainder is dropped, so 5050 gives 50
    // too.
    const int per_step = rate / 100;
    for (int step = 0; step < seconds * 100 && !stop; ++step) {
        // Waits for a point counted from the start, not for 10 ms after the last step. A late step
        // therefore does not delay the ones after it: they go out without a wait until the
        // schedule is met again.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * step));
        // One stamp serves all lines of the step.
        const qint64 t = now_ms();
        for (int i = 0; i < per_step; ++i) {
            const qint64 n = written++;
            std::fprintf(f,
                         "2026-12-16T04:00:00+0000 web-01 app[%lld]: t=%lld request %lld done "
                         "in 12 ms%s\n",
                         n % 32768, t, n, n % 50 == 0 ? " error: upstream timed out" : "");
        }
        // Hands the step to the file now. Left in the stdio buffer, lines would appear later than
        // their stamp says and the wait would count as lag of the page.
        std::fflush(f);
    }
    std::fclose(f);
}

// Reads the write time back out of a line. In "... t=1234 request 7 ..." the digits start three
// characters after the found space and end at the next one, giving 1234. A line without the mark
// gives -1 and unreadable digits give 0, so callers accept only values above 0.
qint64 stamp_of(const QString& line) {
    const qsizetype at = line.indexOf(QLatin1String(" t="));
    if (at < 0) return -1;
    return line.mid(at + 3, line.indexOf(' ', at + 3) - at - 3).toLongLong();
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int rate = argc > 2 ? std::atoi(argv[2]) : 5000;
    if (geteuid() != 0 || qgetenv("TV_SSH_PORT").isEmpty()) {
        std::fprintf(stderr, "needs root and the test servers (source their env file)\n");
        return 2;
    }
    const QString path = QString::fromStdString(test::server_env("TV_TEST_DIR")) +
                         QStringLiteral("/bench-follow-%1.log").arg(getpid());
    {
        // The file exists, empty, before the page is pointed at it. Root creates it but the page
        // follows it with the sudo box off, hence the read permission for others. The block closes
        // it before the writer opens it to append.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return 1;
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                         QFile::ReadOther);
    }

    LogsScreen page;
    page.resize(1400, 900);
    page.show();
    page.set_session(test::session_for("TV_USER_NOPASSWD"));
    if (!test::spin_until([&] { return page.discovery().has_value(); }, 20000)) return 1;
    page.sudo_box()->setChecked(false);
    page.source_list()->setCurrentIndex(page.source_list()->count() - 1);
    page.path_field()->setText(path);
    page._reload();
    // The writer starts only after the worker runs, so time spent connecting does not count as
    // lag.
    if (!test::spin_until([&] { return page.worker() && page.worker()->isRunning(); }, 5000))
        return 1;

    std::atomic<bool> stop{false};
    std::atomic<qint64> written{0};
    std::thread writer(write_lines, path, seconds, rate, std::ref(stop), std::ref(written));

    // A 5 ms timer: its longest gap is the longest time the loop was busy.
    QElapsedTimer since;
    since.start();
    qint64 last_tick = 0, worst_gap = 0, gaps_over_50 = 0, worst_lag = 0, lag_sum = 0, lags = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // Runs on the event loop it measures, so a blocked loop shows as a late tick. Ticks at 200 and
    // 300 ms make a gap of 100, which also counts as one over 50. An idle loop still shows about 5
    // ms, the timer's own interval.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 t = since.elapsed();
        const qint64 gap = t - last_tick;
        last_tick = t;
        worst_gap = std::max(worst_gap, gap);
        if (gap > 50) ++gaps_over_50;
        // The newest buffered line tells how far the page has come: its age now is the lag.
        if (page.buffer_size() > 0) {
            const qint64 stamp = stamp_of(page.buffer_line(page.buffer_size() - 1));
            if (stamp > 0) {
                const qint64 lag = now_ms() - stamp;
                worst_lag = std::max(worst_lag, lag);
                lag_sum += lag;
                ++lags;
            }
        }
    });
    tick.start(5);
    // The extra 1.5 s lets the last lines arrive before the loop ends.
    QTimer::singleShot(seconds * 1000 + 1500, &app, &QApplication::quit);
    app.exec();
    // The flag ends a writer that is still going at its next step. The join must come before main
    // returns, since the thread holds references to both atomics and destroying a joinable
    // std::thread terminates the program.
    stop = true;
    writer.join();

    // Takes the number between " request " and the next space. Counting starts at 0, so after
    // 300000 written lines a page that has caught up shows 299999. An empty buffer gives 0.
    const QString last = page.buffer_size() ? page.buffer_line(page.buffer_size() - 1) : QString();
    const qint64 last_n =
        last.section(QLatin1String(" request "), 1).section(' ', 0, 0).toLongLong();
    std::printf("followed %d s at %d lines/s: %lld lines written, last shown #%lld, buffer %lld\n",
                seconds, rate, static_cast<long long>(written.load()),
                static_cast<long long>(last_n), static_cast<long long>(page.buffer_size()));
    std::printf("event loop: longest gap %lld ms, gaps over 50 ms: %lld\n",
                static_cast<long long>(worst_gap), static_cast<long long>(gaps_over_50));
    std::printf("page behind the writer: mean %.0f ms, worst %lld ms\n",
                lags ? double(lag_sum) / double(lags) : 0.0, static_cast<long long>(worst_lag));
    page.set_session(nullptr);
    QFile::remove(path);
    return 0;
}
