// Recordings at size: listing 100 files of 50 MB (sparse in the middle, real
// header and tail), loading a real 50 MB file, seeking the player to its end
// with the largest event-loop gap, and, when the test servers run, the
// recorder's cost on a `seq 1 2000000` burst through the terminal section,
// and the memory and time of loading a 249 MiB file of tiny events.

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/config.h"
#include "core/recording/session_record.h"
#include "support/test_session.h"
#include "ui/recordings/recordings_screen.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/widgets/terminal_view.h"

using namespace tv;

namespace {

constexpr qint64 FILE_BYTES = 50LL << 20;

// Event lines of `seq`-like output in blocks of 200 to 32768 bytes.
QByteArray event_lines(qint64 bytes, double& t, std::mt19937& rng) {
    QByteArray out;
    out.reserve(bytes + 65536);
    int n = 1;
    while (out.size() < bytes) {
        QByteArray block;
        const int len = 200 + int(rng() % 32568);
        while (block.size() < len)
            block += QByteArray::number(n++) + "\r\n";
        t += 0.001 + (rng() % 100) / 1000.0;
        out += "[" + QByteArray::fromStdString(recording::format_event_time(t)) + ", \"o\", \"" +
               block.toBase64() + "\"]\n";
    }
    return out;
}

const QByteArray HEADER =
    "{\"version\": 1, \"width\": 160, \"height\": 48, \"timestamp\": 1700000000, \"server\": "
    "\"bench\"}\n";

void write_all(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) std::abort();
}

double wall_ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

struct GapMeter {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    GapMeter() {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
};

void spin(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Seconds for the section to show the last number of `seq 1 2000000`.
double burst_seconds(TerminalScreen& page, bool record) {
    page.view()->clear_screen();
    if (record) page.start_recording();
    QElapsedTimer t;
    t.start();
    emit page.view()->data_ready("seq 1 2000000; echo burst_$((1+1))\r");
    spin(
        [&] {
            return page.queued_bytes() == 0 &&
                   page.view()->emulator().screen_text().contains("\nburst_2");
        },
        120000);
    const double s = double(t.nsecsElapsed()) / 1e9;
    if (record) page.stop_recording();
    return s;
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string want = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
    return -1;
}

// Loads a file of one-byte events and reports the peak resident memory the
// load added and its time.
void tiny_events(const QString& dir) {
    const QString path = dir + "/20250102-000000-tiny.tvcast";
    {
        QByteArray block;
        while (block.size() < (1 << 20) - 15)
            block += "[1,\"o\",\"eA==\"]\n";
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(HEADER) != HEADER.size()) std::abort();
        for (int i = 0; i < 249; ++i)
            if (f.write(block) != block.size()) std::abort();
    }
    const double file_mib = double(QFileInfo(path).size()) / (1 << 20);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from here
    }
    const long before = status_kib("VmRSS");
    QElapsedTimer t;
    t.start();
    std::size_t events = 0, held = 0;
    {
        const recording::Recording rec = recording::load(path);
        events = rec.events.size();
        held = rec.events.memory_bytes() + rec.timeline.capacity() * sizeof(double);
    }
    const double ms = wall_ms(t);
    const long peak = status_kib("VmHWM");
    std::printf(
        "load %.0f MiB of tiny events: %.0f ms, %zu events, peak RSS +%.0f MiB (%.2fx the "
        "file), %.0f MiB held\n",
        file_mib, ms, events, double(peak - before) / 1024, double(peak - before) / 1024 / file_mib,
        double(held) / (1 << 20));
    QFile::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    QApplication app(argc, argv);
    const QString dir = config::recordings_dir();
    std::mt19937 rng(5);

    // 1. Listing: 100 files of 50 MB each, holes between header and tail.
    for (int i = 0; i < 100; ++i) {
        const QString p = QString("%1/20240101-%2-bench.tvcast").arg(dir).arg(i, 6, 10, QChar('0'));
        double t = 0;
        const QByteArray tail = event_lines(recording::TAIL_BYTES, t, rng);
        write_all(p, HEADER);
        if (::truncate(QFile::encodeName(p).constData(), FILE_BYTES - tail.size()) != 0) return 1;
        QFile f(p);
        if (!f.open(QIODevice::Append) || f.write(tail) != tail.size()) return 1;
    }
    recording::list_recordings();  // warm
    QElapsedTimer t;
    t.start();
    const auto list = recording::list_recordings();
    std::printf("list 100 x 50 MB: %.1f ms (%zu rows)\n", wall_ms(t), list.size());
    for (const auto& r : list)
        QFile::remove(r.path);

    // 2. Loading a real 50 MB recording.
    const QString big = dir + "/20250101-000000-big.tvcast";
    {
        double tt = 0;
        write_all(big, HEADER + event_lines(FILE_BYTES, tt, rng));
    }
    t.restart();
    const recording::Recording rec = recording::load(big, 2.0);
    std::printf("load 50 MB: %.1f ms (%zu events)\n", wall_ms(t), rec.events.size());

    // 3. Seeking the player to the end of it.
    {
        RecordingsScreen page;
        page.resize(1300, 800);
        page.show();
        spin([&] { return page.loaded() != nullptr; }, 10000);
        GapMeter gaps;
        t.restart();
        page.seek(page.loaded()->playback_duration());
        spin([&] { return !page.seeking(); }, 30000);
        std::printf("seek to the end of 50 MB: %.1f ms, largest event-loop gap %lld ms\n",
                    wall_ms(t), static_cast<long long>(gaps.worst));
        page.pool().wait_all(3000);
    }

    // 4. A file of tiny events near the load cap.
    tiny_events(dir);

    // 5. The recorder's cost on a burst, against the test sshd when it runs.
    if (qEnvironmentVariableIsSet("TV_SSH_PORT")) {
        TerminalScreen page;
        page.resize(1000, 640);
        page.show();
        page.set_session(test::session_for("TV_USER_NOPASSWD"));
        spin([&] { return !page.view()->emulator().screen_text().trimmed().isEmpty(); }, 5000);
        std::vector<double> plain, recorded;
        for (int i = 0; i < 5; ++i) {
            plain.push_back(burst_seconds(page, false));
            recorded.push_back(burst_seconds(page, true));
        }
        std::sort(plain.begin(), plain.end());
        std::sort(recorded.begin(), recorded.end());
        std::printf("seq 1 2000000 burst: %.3f s plain, %.3f s recording (median), cost %.1f %%\n",
                    plain[2], recorded[2], 100.0 * (recorded[2] - plain[2]) / plain[2]);
        page.set_session(nullptr);
    } else {
        std::printf("burst: skipped (no test servers; source their env file)\n");
    }
    return 0;
}
