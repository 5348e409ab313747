// The shared log page following hostile streams from the test sshd, each for
// a set time: lines full of U+2029, U+2028, U+FDD0/U+FDD1 or controls,
// progress redrawn with carriage returns, lines of 1 MB, text without line
// feeds, a burst of 200,000 lines, and 5,000 lines a second. Each stamped
// line carries the server's clock, so the bench sees how old the newest row
// in view is whenever it changes. For each stream: memory above the page's
// start at its peak, that delay (median and worst), and the longest time the
// window's event loop was busy. Then a keystroke in the search field with
// 20,000 lines buffered.
//
//   bench_log_view_page [SECONDS_EACH [ONLY]]   (or TV_BENCH_SECONDS; default 60)
//   ONLY: run just the streams whose name starts with it.
//
// Goals: memory ≤ 200 MB, delay ≤ 50 ms median and ≤ 100 ms worst, stall
// ≤ 50 ms, a keystroke ≤ 16 ms.

#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/ssh/remote_stream.h"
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

double now_s() {
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Writes stamped lines of one kind, as fast as it can or at a rate, for a
// time: "%.6f <pad>\n" (the server's clock first), or for "cr" progress
// redrawn with "\r", for "nolf" text with no line feed at all, for "burst"
// 200,000 lines at once and then nothing.
const char* const GENERATOR = R"PERL(
use Time::HiRes qw(time sleep);
my ($kind, $rate, $secs) = @ARGV;
binmode STDOUT;
my %pad = (u2029 => "\xe2\x80\xa9" x 32, u2028 => "\xe2\x80\xa8" x 32,
           fdd0 => "\xef\xb7\x90\xef\xb7\x91" x 16, ctl => "\x00\x01\x1b[31m\x7f\x07" x 8,
           mb => "m" x 1000000, plain => "line of an ordinary log " x 3);
my $end = time + $secs;
my $t0 = time;
my $n = 0;
if ($kind eq 'burst') {
    printf "%.6f burst %d\n", time, $_ for 1 .. 200000;
    STDOUT->flush;
    sleep($end - time) if $end > time;
    exit;
}
while ((my $now = time) < $end) {
    if ($kind eq 'cr') { printf "%.6f progress %d%%\r", $now, $n % 100 }
    elsif ($kind eq 'nolf') { print "y" x 65536 }
    else { printf "%.6f %s\n", $now, $pad{$kind} }
    $n++;
    if ($rate > 0) {
        STDOUT->flush;
        my $d = $t0 + $n / $rate - time;
        sleep($d) if $d > 0;
    }
}
)PERL";

struct Stream {
    const char* name;
    const char* kind;
    int rate;  // lines a second, 0 as fast as it goes
};

struct Figures {
    double peak_mb = 0;
    std::vector<double> delays_ms;
    qint64 worst_stall_ms = 0;
    qint64 lines = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures follow(const Stream& s, int seconds) {
    StreamPage page;
    page.resize(1280, 800);
    page.show();
    page.set_session(test::session_for("TV_USER_NOPASSWD"));
    spin_for(300);
    Figures f;
    const double start = rss_mb();
    double peak = start;
    const QString script = "perl -e " + quote(QString::fromLatin1(GENERATOR)) + ' ' +
                           QString::fromLatin1(s.kind) + ' ' + QString::number(s.rate) + ' ' +
                           QString::number(seconds);
    page.follow(script);
    QObject::connect(page.stream(), &RemoteStreamWorker::lines_ready, &page,
                     [&](const QStringList& l) { f.lines += l.size(); });
    QElapsedTimer since;
    since.start();
    qint64 last = 0;
    QString newest;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 t = since.elapsed();
        // The first second includes the channel's opening.
        if (t > 1000) f.worst_stall_ms = std::max(f.worst_stall_ms, t - last);
        last = t;
        peak = std::max(peak, rss_mb());
        const LogLinesView* v = page.view();
        if (v->row_count() == 0 || v->top_row() + v->page_rows() < v->row_count()) return;
        const QString row = v->row_text(v->row_count() - 1);
        if (row == newest) return;
        newest = row;
        // A whole stamp: an unfinished line may hold only its start.
        const QString word = row.section(' ', 0, 0);
        bool ok = false;
        const double stamp = word.toDouble(&ok);
        if (ok && word.size() >= 17 && row.contains(' '))
            f.delays_ms.push_back((now_s() - stamp) * 1000.0);
    });
    tick.start(5);
    spin_for(seconds * 1000);
    tick.stop();
    page.stop();
    f.peak_mb = peak - start;
    page.set_session(nullptr);
    return f;
}

struct Keystrokes {
    std::vector<double> handler_ms;  // the change and the paint after it
    std::vector<double> whole_ms;    // until every older row is found too
};

// Keystrokes in the search field with the buffer full of `width`-character lines.
Keystrokes type_search(int width) {
    StreamPage page;
    page.resize(1280, 800);
    page.show();
    page.set_session(test::session_for("TV_USER_NOPASSWD"));
    spin_for(200);
    QStringList batch;
    for (int i = 0; i < int(LogViewPage::MAX_BUFFER_LINES); ++i) {
        QString line =
            QStringLiteral("2026-12-17T10:00:00 host app[%1]: request %2 ").arg(i % 977).arg(i);
        line += QString(std::max<qsizetype>(0, width - line.size()), 'q');
        batch << line;
        if (batch.size() == 500) {
            page._on_lines(batch);
            batch.clear();
        }
    }
    spin_for(200);
    Keystrokes k;
    for (const char* text : {"r", "re", "req", "requ", "reque", "request 1", "request 19",
                             "request 199", "request 19", "request 1", "x", ""}) {
        QElapsedTimer t;
        t.start();
        page.search_field()->setText(QString::fromLatin1(text));
        page.view()->viewport()->repaint();
        k.handler_ms.push_back(double(t.nsecsElapsed()) / 1e6);
        while (page.drawing()) {
            QElapsedTimer step;
            step.start();
            QCoreApplication::processEvents();
            page.view()->viewport()->repaint();
            k.handler_ms.push_back(double(step.nsecsElapsed()) / 1e6);
        }
        k.whole_ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    page.set_session(nullptr);
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = qEnvironmentVariableIntValue("TV_BENCH_SECONDS");
    if (argc > 1) seconds = std::atoi(argv[1]);
    if (seconds <= 0) seconds = 60;
    if (qgetenv("TV_SSH_PORT").isEmpty()) {
        std::fprintf(stderr, "needs the test servers (source their env file)\n");
        return 2;
    }
    const Stream streams[] = {
        {"U+2029", "u2029", 0},           {"U+2028", "u2028", 0},
        {"U+FDD0/U+FDD1", "fdd0", 0},     {"\\r progress", "cr", 0},
        {"NUL and controls", "ctl", 0},   {"1 MB lines", "mb", 0},
        {"no line feed", "nolf", 0},      {"200,000-line burst", "burst", 0},
        {"5,000 lines/s", "plain", 5000},
    };
    bool within = true;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    std::printf("%-20s %6s %12s %10s %12s %12s %10s\n", "stream", "secs", "lines", "peak MB",
                "delay med", "delay worst", "stall");
    for (const Stream& s : streams) {
        if (!QString::fromLatin1(s.name).startsWith(only)) continue;
        const Figures f = follow(s, seconds);
        const double worst =
            f.delays_ms.empty() ? -1 : *std::max_element(f.delays_ms.begin(), f.delays_ms.end());
        const double med = median(f.delays_ms);
        std::printf("%-20s %6d %12lld %+10.1f %9.1f ms %9.1f ms %7lld ms\n", s.name, seconds,
                    static_cast<long long>(f.lines), f.peak_mb, med, worst,
                    static_cast<long long>(f.worst_stall_ms));
        std::fflush(stdout);
        if (f.peak_mb > 200 || f.worst_stall_ms > 50 || med > 50 || worst > 100) within = false;
    }
    if (only.isEmpty() || only == "search") {
        for (const int width : {80, 400}) {
            const Keystrokes k = type_search(width);
            const double worst = *std::max_element(k.handler_ms.begin(), k.handler_ms.end());
            const double whole = *std::max_element(k.whole_ms.begin(), k.whole_ms.end());
            std::printf(
                "search keystroke, 20,000 lines of %d chars: median %.1f ms, worst %.1f "
                "ms per turn; all rows found within %.1f ms\n",
                width, median(k.handler_ms), worst, whole);
            if (worst > 16) within = false;
        }
    }
    std::printf("%s\n", within ? "within the goals" : "OVER a goal");
    return within ? 0 : 1;
}
