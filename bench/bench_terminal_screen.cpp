// The terminal section against a loopback sshd, on the offscreen platform:
//  - `cat` of a text file into the section: the largest event-loop gap (a 5 ms
//    timer) and the time until its last line is painted, next to reading the
//    same output through a bare shell channel of the SSH layer (the limit);
//  - a key press to its echo painted on the view, idle and while an SFTP
//    download runs on the same session.
//
//   bench_terminal_screen HOST PORT USER KEY REMOTE_TEXT REMOTE_BIN LOCAL_DIR [RUNS]
//
// REMOTE_TEXT ends with a line holding only "END-OF-TEXT".

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "core/ssh/sftp_bulk.h"
#include "core/ssh/ssh_client.h"
#include "core/ssh/ssh_session.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/widgets/terminal_view.h"

namespace {

constexpr const char* END_MARK = "END-OF-TEXT";

// Takes the upper middle value for an even count, and gives 0 for no values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The largest pause of the event loop while it runs, seen by a 5 ms timer.
struct GapMeter {
    QTimer timer;
    QElapsedTimer clock;
    // Starts at 0 together with the clock, so the wait for the first tick counts as a gap too.
    qint64 last = 0;
    qint64 worst = 0;
    GapMeter() {
        timer.setInterval(5);
        // The default coarse timer may shift its ticks, which would blur a 5 ms interval.
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // A gap is the time between two ticks, the interval included: ticks at 5, 10 and 48 ms
            // leave worst at 38, while an idle loop stays near 5.
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
};

// Runs the event loop until `done` or the bound; false past the bound.
bool spin(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    QTimer tick;  // wakes the loop when nothing else does
    tick.start(1);
    // The condition is tested before the time, so one that already holds returns true without
    // handling any event.
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Reads argv[1] to argv[4], so main() checks the argument count first. The same values are filled
// in twice: the options open the client, the params go along with it into the session.
std::shared_ptr<tv::SSHSession> connect(char** argv) {
    tv::ConnectParams p;
    p.host = argv[1];
    p.port = std::atoi(argv[2]);
    p.username = argv[3];
    p.key_path = argv[4];
    tv::ssh::ConnectOptions o;
    o.host = p.host;
    o.port = p.port;
    o.username = p.username;
    o.key_path = p.key_path;
    o.missing_key_policy = [](const std::string&, const tv::ssh::PublicKey&) {};
    return std::make_shared<tv::SSHSession>(tv::ssh::Client::connect(o), p);
}

// The limit: the same command's output read whole from a bare pty channel.
double raw_cat_ms(tv::SSHSession& session, const std::string& file, int cols, int rows) {
    auto shell = session.open_shell("xterm-256color", cols, rows);
    shell->set_timeout(10);
    std::string seen;
    // Sent before the clock starts, since a prompt or an echoed command would add to the output
    // being timed.
    shell->send_all("stty -echo; PS1=; echo ready\n");
    while (seen.find("ready\r\n") == std::string::npos)
        seen += shell->recv(32768);
    seen.clear();
    QElapsedTimer t;
    t.start();
    shell->send_all("cat '" + file + "'\n");
    // The pty turns the file's LF into CR LF. The leading newline makes the mark match only at the
    // start of a line.
    const std::string mark = std::string("\n") + END_MARK + "\r\n";
    std::size_t total = 0;
    std::string tail;
    for (;;) {
        const std::string block = shell->recv(32768);
        if (block.empty()) break;
        total += block.size();
        // Keeps the last 64 bytes of what came before, so the 14-byte mark is found even when
        // split between two reads, such as "\nEND-OF" and then "-TEXT\r\n".
        tail = tail.substr(tail.size() > 64 ? tail.size() - 64 : 0) + block;
        if (tail.find(mark) != std::string::npos) break;
    }
    const double ms = t.nsecsElapsed() / 1e6;
    shell->close();
    return ms;
}

// A shown terminal section that holds the session for as long as the object lives; the destructor
// takes the session away before the screen itself is destroyed.
struct Page {
    tv::TerminalScreen screen;
    Page(std::shared_ptr<tv::SSHSession> session) {
        screen.resize(1280, 800);
        screen.show();
        screen.set_session(std::move(session));
        screen.view()->setFocus();
    }
    ~Page() { screen.set_session(nullptr); }
    tv::TerminalView& view() { return *screen.view(); }
    bool ready() {
        // Sent as if typed into the view. The echoed command shows tv_$((6*7)) and only the
        // shell's answer reads tv_42, so the wait below cannot end on the echo.
        emit view().data_ready("stty -echoctl; PS1='$ '; echo tv_$((6*7))\r");
        if (!spin([&] { return view().emulator().screen_text().contains("tv_42"); }, 10000))
            return false;
        // Gives the prompt at least 300 ms to arrive and then needs an empty queue, so leftovers
        // of the setup don't fall into a measurement.
        QElapsedTimer calm;
        calm.start();
        return spin([&] { return calm.elapsed() > 300 && screen.queued_bytes() == 0; }, 5000);
    }
};

// True once the mark stands on the line above the cursor, where it is when the prompt follows the
// file. Rows count from the oldest scrollback line while the cursor counts from the top of the
// screen: with 1000 lines of history and the cursor on row 49, row 1048 is read. Trimming drops
// blanks around the text.
bool screen_ends_with_mark(tv::TerminalView& v) {
    const tv::TerminalEmulator& em = v.emulator();
    const auto [col, row] = em.cursor();
    (void)col;
    return row > 0 && em.row_text(em.history_len() + row - 1).trimmed() == END_MARK;
}

struct CatRun {
    double ms = 0;
    qint64 gap = 0;
    int pauses = 0;
};

CatRun cat_into_section(const std::shared_ptr<tv::SSHSession>& session, const std::string& file) {
    Page page(session);
    if (!page.ready()) {
        std::fprintf(stderr, "no prompt in the section\n");
        std::exit(1);
    }
    QElapsedTimer t;
    // Created after ready(), so opening the shell does not count as a gap.
    GapMeter gaps;
    t.start();
    emit page.view().data_ready(QByteArray::fromStdString("cat '" + file + "'\r"));
    // The last line parsed, then painted.
    if (!spin([&] { return page.screen.queued_bytes() == 0 && screen_ends_with_mark(page.view()); },
              60000)) {
        std::fprintf(stderr, "the last line never arrived\n");
        std::exit(1);
    }
    // Read once the model holds the last line, so the next paint after this count is one that
    // shows it.
    const int painted = page.view().paint_count();
    spin([&] { return page.view().paint_count() > painted; }, 1000);
    return {t.nsecsElapsed() / 1e6, gaps.worst, page.screen.pause_count()};
}

// Both times run from the same start, just before the key press is sent.
struct EchoRun {
    double parsed_ms = 0;   // the echo in the view's model
    double painted_ms = 0;  // the echo painted
};

// Types letters at the prompt without ever pressing Enter and takes a cursor move to the right as
// the echo. The page must be ready() first.
std::vector<EchoRun> key_echo(Page& page, int presses) {
    tv::TerminalView& v = page.view();
    std::vector<EchoRun> out;
    for (int i = 0; i < presses; ++i) {
        // Ctrl+U clears the line before it can wrap, as a wrap would move the cursor left and hide
        // the echo. The prompt "$ " is 2 columns wide, so from an empty line the cursor reaches
        // column 41 after 39 letters and the next press clears first.
        if (v.emulator().cursor().first > 40) {
            QKeyEvent kill(QEvent::KeyPress, Qt::Key_U, Qt::ControlModifier, QString(QChar(21)));
            QApplication::sendEvent(&v, &kill);
            spin([&] { return v.emulator().cursor().first <= 2; }, 5000);
        }
        // Quiet first: no repaint pending from the last echo.
        QElapsedTimer calm;
        calm.start();
        spin([&] { return calm.elapsed() > 25; }, 100);
        // Column and paint count are both taken before the press, as the waits below compare
        // against them.
        const int col = v.emulator().cursor().first;
        const int painted = v.paint_count();
        const char letter = char('a' + i % 26);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier,
                        QString(QChar(letter)));
        QElapsedTimer t;
        t.start();
        // sendEvent() delivers the key before it returns, so the view's own handling is part of
        // the time.
        QApplication::sendEvent(&v, &press);
        EchoRun r;
        if (!spin([&] { return v.emulator().cursor().first > col; }, 5000)) {
            std::fprintf(stderr, "no echo\n");
            std::exit(1);
        }
        r.parsed_ms = t.nsecsElapsed() / 1e6;
        spin([&] { return v.paint_count() > painted; }, 1000);
        r.painted_ms = t.nsecsElapsed() / 1e6;
        out.push_back(r);
    }
    return out;
}

// Needs at least one run, since the maximum of an empty list cannot be read.
void print_echo(const char* label, const std::vector<EchoRun>& runs) {
    std::vector<double> parsed, painted;
    for (const EchoRun& r : runs) {
        parsed.push_back(r.parsed_ms);
        painted.push_back(r.painted_ms);
    }
    std::printf(
        "key to echo painted %s: median %.2f ms, max %.2f ms (in the model: median %.2f ms)\n",
        label, median(painted), *std::max_element(painted.begin(), painted.end()), median(parsed));
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before the QApplication exists, which picks its platform plugin when
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc < 8) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT USER KEY REMOTE_TEXT REMOTE_BIN LOCAL_DIR [RUNS]\n",
                     argv[0]);
        return 2;
    }
    // Stands in for the home and config directories, so settings there neither affect the run nor
    // get changed by it. It is removed when main() returns.
    QTemporaryDir root;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path()));
    qputenv("HOME", QFile::encodeName(root.path()));
    QApplication app(argc, argv);
    const std::string text = argv[5];
    const std::string bin = argv[6];
    const std::string local = std::string(argv[7]) + "/bench-download.bin";
    const int runs = argc > 8 ? std::atoi(argv[8]) : 3;
    auto session = connect(argv);

    std::vector<double> raw, term;
    qint64 worst_gap = 0;
    for (int i = 0; i < runs; ++i) {
        int cols = 0, rows = 0;
        {
            // Opened only to learn the grid size, and closed at the end of the block, before the
            // timing. The bare channel then gets a pty with the same columns and rows as the
            // section.
            Page probe(session);
            std::tie(cols, rows) = probe.view().grid_size();
        }
        raw.push_back(raw_cat_ms(*session, text, cols, rows));
        const CatRun c = cat_into_section(session, text);
        term.push_back(c.ms);
        // The gap is reported as the worst of all runs, while the times are reported as medians.
        worst_gap = std::max(worst_gap, c.gap);
        std::printf(
            "run %d: bare channel %.0f ms, section %.0f ms, largest gap %lld ms, "
            "reader paused %d times (grid %dx%d)\n",
            i, raw.back(), c.ms, static_cast<long long>(c.gap), c.pauses, cols, rows);
    }
    std::printf(
        "cat into the section: median %.0f ms to the last line painted, largest gap "
        "%lld ms; bare channel median %.0f ms; ratio section/bare %.2f\n",
        median(term), static_cast<long long>(worst_gap), median(raw), median(term) / median(raw));

    // Both echo series type into this one page, so the second carries on at the column where the
    // first stopped.
    Page page(session);
    if (!page.ready()) return 1;
    print_echo("idle", key_echo(page, 40));

    // Downloads one after another until the presses are done.
    std::atomic<bool> stop{false};
    std::atomic<int> downloads{0};
    std::thread download([&] {
        // An exception leaving a std::thread would end the program; caught here, it ends the
        // downloads and the key presses go on.
        try {
            while (!stop) {
                tv::sftp::get_file(session->sftp(), bin, local);
                ++downloads;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "download: %s\n", e.what());
        }
    });
    // A head start, so that the first download can be under way when the keys begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<EchoRun> during = key_echo(page, 60);
    // Read before the stop, so a download that ends during the join is not counted.
    const int finished = downloads.load();
    // The flag is looked at only between downloads, so join() waits for the current one to end.
    // The thread uses main()'s locals by reference and must be joined before they go.
    stop = true;
    download.join();
    if (finished < 1) std::fprintf(stderr, "note: not one download finished meanwhile\n");
    char label[96];
    std::snprintf(label, sizeof label, "during SFTP downloads (%d finished meanwhile)", finished);
    print_echo(label, during);
    return 0;
}
