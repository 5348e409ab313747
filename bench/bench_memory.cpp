// Resident memory of the application with live terminal tabs: the root window
// as the application starts it, one connected tab to a loopback sshd with the
// Terminal section showing its shell, then three. VmRSS of /proc/self/status
// is read once the event loop has been idle for a while.
//
//   bench_memory HOST PORT USER KEY HOST_KEY_PUB [RUNS]
//
// After sourcing the test servers' env, for repeatable figures:
//   bench_memory $TV_SSH_HOST $TV_SSH_PORT $TV_USER_SUDO
//       $TV_SSH_KEYS/id_ed25519 $TV_SSH_HOST_KEYS/host_ed25519.pub 5
// That login cannot read the system journal without a password, so the log
// pages stay empty; with root (or passwordless sudo) the system log page
// follows this machine's journal and holds up to its 20,000 lines, which
// makes the figures depend on what else writes to the journal.
//
// Each run is a fresh process (the benchmark starts itself with --one), so the
// figures do not carry the heap of an earlier run. Offscreen unless
// QT_QPA_PLATFORM says otherwise (QT_QPA_PLATFORM=xcb under xvfb-run).
//
// `--one` alone runs once and also prints, on standard error, the parts of
// each figure (heap, mapped files, threads, the allocator's own counts);
// TERVANA_BENCH_SMAPS_DIR=DIR keeps a copy of /proc/self/smaps per stage, and
// TERVANA_BENCH_KEEP=1 ends the run without freeing anything, so that under
// heaptrack everything held with three tabs shows as not freed.

#include <malloc.h>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTabWidget>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "app/root_window.h"
#include "core/app_settings.h"
#include "core/terminal/terminal_emulator.h"
#include "support/bench_login.h"
#include "theme/theme.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/session/session_tab.h"
#include "ui/widgets/log_view_page.h"
#include "ui/widgets/terminal_view.h"
#include "ui/workspace/main_workspace.h"

namespace {

constexpr int TAB_WAIT_MS = 30000;
constexpr int SETTLE_MS = 3000;
constexpr int FIGURES = 3;  // window alone, one tab, three tabs
constexpr const char* QUIET_ENV = "TERVANA_BENCH_QUIET";

long status_kib(const char* field) {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ')[0].toLong();
    }
    return -1;
}

// The parts of the figure, on standard error: heap and stacks, mapped files
// (code, fonts), shared memory (the window's image on xcb).
void print_detail(const char* stage, const tv::MainWorkspace& ws) {
    if (qEnvironmentVariableIsSet(QUIET_ENV)) return;
    std::fprintf(stderr,
                 "%-12s VmRSS %ld kB: RssAnon %ld, RssFile %ld, RssShmem %ld, threads %ld\n", stage,
                 status_kib("VmRSS"), status_kib("RssAnon"), status_kib("RssFile"),
                 status_kib("RssShmem"), status_kib("Threads"));
    const struct mallinfo2 heap = mallinfo2();
    std::fprintf(stderr, "%-12s malloc: %zu kB in use, %zu kB free in the arenas, %zu kB mapped\n",
                 "", heap.uordblks / 1024, heap.fordblks / 1024, heap.hblkhd / 1024);
    // The log pages follow their source from the start: a busy log fills them.
    for (const QString& id : ws.open_ids()) {
        for (const char* section : {"logs", "mysql_logs"}) {
            auto* page = ws.tab_for(id)->page_as<tv::LogViewPage>(section);
            if (!page) continue;
            std::fprintf(stderr, "%-12s %s: %lld lines of %s\n", "", section,
                         static_cast<long long>(page->buffer_size()),
                         qPrintable(page->source_list()->currentText()));
        }
    }
    // A copy of the mappings for a closer look, when asked for.
    const QString dir = qEnvironmentVariable("TERVANA_BENCH_SMAPS_DIR");
    if (!dir.isEmpty()) {
        QFile in("/proc/self/smaps");
        QFile out(dir + "/" + stage);
        if (in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly)) out.write(in.readAll());
    }
}

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// The idle state: every timer, animation and deferred delete has had its turn.
void settle() {
    QElapsedTimer clock;
    clock.start();
    spin_until([&] { return clock.elapsed() >= SETTLE_MS; }, SETTLE_MS * 2);
}

bool shell_shown(tv::SessionTab* tab) {
    auto* screen = tab->page_as<tv::TerminalScreen>("terminal");
    return screen && screen->isVisible() && screen->has_channel() &&
           !screen->view()->emulator().screen_text().trimmed().isEmpty();
}

// Opens a tab for the saved server and shows its Terminal section with the
// shell's first output on it.
bool open_terminal_tab(tv::MainWorkspace& ws, const tv::Connection& c) {
    ws.connect_to(c);
    if (!spin_until([&] { return ws.tab_for(c.id) != nullptr; }, TAB_WAIT_MS)) return false;
    tv::SessionTab* tab = ws.tab_for(c.id);
    tab->navigate("terminal");
    return spin_until([&] { return shell_shown(tab); }, TAB_WAIT_MS);
}

// One run in this process; prints "rss KIB KIB KIB".
int run_once(int argc, char** argv) {
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName("Tervana");
    tv::app_settings::set_value("language", "en");

    if (!tv::bench::trust_host_key(argv)) return 2;

    // As tv::app::_run does, with the event loop run here.
    tv::theme::apply_theme(app);
    tv::RootWindow window;
    tv::app::_show_window(window);
    tv::MainWorkspace& ws = *window.main_workspace();
    std::vector<tv::Connection> servers(3);
    for (size_t i = 0; i < servers.size(); ++i) {
        servers[i] = tv::bench::key_login(QString("bench %1").arg(i + 1), argv);
        ws.store().upsert(servers[i]);
    }
    settle();
    const long alone = status_kib("VmRSS");
    print_detail("window alone", ws);

    if (!open_terminal_tab(ws, servers[0])) {
        std::fprintf(stderr, "the first tab showed no shell within %d ms\n", TAB_WAIT_MS);
        return 1;
    }
    settle();
    const long one = status_kib("VmRSS");
    print_detail("one tab", ws);

    for (size_t i = 1; i < servers.size(); ++i) {
        if (!open_terminal_tab(ws, servers[i])) {
            std::fprintf(stderr, "tab %zu showed no shell within %d ms\n", i + 1, TAB_WAIT_MS);
            return 1;
        }
    }
    settle();
    const long three = status_kib("VmRSS");
    print_detail("three tabs", ws);
    std::printf("rss %ld %ld %ld\n", alone, one, three);
    std::fflush(stdout);
    if (qEnvironmentVariableIsSet("TERVANA_BENCH_KEEP")) std::exit(0);
    ws.close_all();
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print_figure(const char* name, const std::vector<double>& mb, const char* unit) {
    const auto [lo, hi] = std::minmax_element(mb.begin(), mb.end());
    std::printf("%-26s median %6.1f %s (min %.1f, max %.1f, %zu runs)\n", name, median(mb), unit,
                *lo, *hi, mb.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER KEY HOST_KEY_PUB [RUNS]\n", argv[0]);
        return 2;
    }
    if (argc > 6 && std::strcmp(argv[6], "--one") == 0) return run_once(argc, argv);

    const int runs = argc > 6 ? std::max(1, std::atoi(argv[6])) : 5;
    std::vector<std::vector<double>> mb(FIGURES);
    std::vector<double> per_tab;
    for (int i = 0; i < runs; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QUIET_ENV, "1");
        child.setProcessEnvironment(env);
        QStringList args;
        for (int a = 1; a < 6; ++a)
            args << QString::fromLocal8Bit(argv[a]);
        args << "--one";
        child.start(QString::fromLocal8Bit(argv[0]), args);
        if (!child.waitForFinished(4 * TAB_WAIT_MS) || child.exitCode() != 0) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split(' ');
        if (words.size() != FIGURES + 1 || words[0] != "rss") {
            std::fprintf(stderr, "run %d: unreadable output\n", i);
            return 1;
        }
        for (int f = 0; f < FIGURES; ++f)
            mb[f].push_back(words[f + 1].toDouble() / 1024.0);
        per_tab.push_back((mb[2].back() - mb[1].back()) / 2);
        std::printf("run %d: window %.1f MB, one terminal tab %.1f MB, three %.1f MB\n", i,
                    mb[0].back(), mb[1].back(), mb[2].back());
    }
    print_figure("window alone", mb[0], "MB RSS");
    print_figure("one terminal tab", mb[1], "MB RSS");
    print_figure("three terminal tabs", mb[2], "MB RSS");
    print_figure("each further terminal tab", per_tab, "MB");
    return 0;
}
