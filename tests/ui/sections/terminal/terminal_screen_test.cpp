// The terminal section against a real shell of the loopback sshd.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <QFileInfo>
#include <QMessageBox>

#include "core/i18n.h"
#include "core/recording/session_record.h"
#include "core/servers/connection_store.h"
#include "support/fsize_limit.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/sections/terminal/drain_queue.h"
#include "ui/sections/terminal/shell_reader.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

using test::spin_until;

// Each case pushes blocks of the given sizes, takes slices until the queue is empty, and compares
// the slice sizes, the byte count left and the joined bytes with what went in.
TEST(DrainQueue, SlicesJoinSmallBlocksAndCutLargeOnes) {
    struct Case {
        std::vector<int> blocks;
        std::vector<int> slices;
    };
    // A slice that has reached 4096 bytes stops there, and one still short takes up to 4096 more
    // from the next block. So 4000 and 4096 leave as one slice of 8096, while 4095 and 1 make
    // exactly 4096 and the following 5000 is cut into 4096 and 904.
    const Case cases[] = {
        {{32768}, {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096}},
        {{4000, 4096}, {8096}},
        {{4095, 1, 5000}, {4096, 4096, 904}},
        {{10, 20}, {30}},
    };
    for (const Case& c : cases) {
        DrainQueue q;
        QByteArray all;
        for (int n : c.blocks) {
            // The letters run on from one block to the next, because all.size() is read before the
            // block is added. Two 4096-byte slices in the wrong order would differ, as 4096 is not
            // a multiple of 26.
            QByteArray b(n, '\0');
            for (int i = 0; i < n; ++i)
                b[i] = char('a' + (all.size() + i) % 26);
            all += b;
            q.push(b);
        }
        QByteArray out;
        std::vector<int> sizes;
        while (!q.empty()) {
            const QByteArray s = q.take_slice();
            sizes.push_back(int(s.size()));
            out += s;
            // out already holds the slice, so the queue must have taken it off its count by the
            // time take_slice() returns.
            EXPECT_EQ(q.bytes(), all.size() - out.size());
        }
        EXPECT_EQ(sizes, c.slices);
        EXPECT_EQ(out, all) << "in order";
    }
}

// The largest pause of the event loop while it runs, seen by a 5 ms timer.
struct GapMeter {
    // The timer shares the thread it measures: while a handler holds the event loop no tick can
    // run, so a block of 300 ms shows up as a gap of about 300 ms at the next tick.
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    GapMeter() {
        timer.setInterval(5);
        // The lambda keeps a pointer to this object, so a GapMeter has to stay where it was built.
        // Counting starts at construction, and a gap is only recorded once a later tick closes it.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        clock.start();
        timer.start();
    }
};

// Runs a shown TerminalScreen against a shell. The app directory is declared before the page, so
// it exists before the page is built and outlives it.
struct TerminalScreenTest : ::testing::Test {
    test::TempAppDir app;
    TerminalScreen page;

    void SetUp() override {
        page.resize(1000, 640);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    }
    // Ends the session while the page is still whole, also after a test that stopped at a failed
    // assertion.
    void TearDown() override { page.set_session(nullptr); }
    QString text() const { return page.view()->emulator().screen_text(); }
    bool wait_text(const QString& needle, int ms = 10000) {
        return spin_until([&] { return text().contains(needle); }, ms);
    }
    // Emits the view's own signal, so the bytes go out as given, without key translation or any
    // need for focus. A command needs its own "\r" to run.
    void type(const QByteArray& bytes) { emit page.view()->data_ready(bytes); }
    // The typed line holds tv_$((6*7)) and only the shell's output holds tv_42, so the wait can't
    // be satisfied by the echo of the command. Other tests use sums in the same way.
    void open() {
        page.set_session(test::session_for("TV_USER_NOPASSWD"));
        ASSERT_TRUE(page.has_channel());
        type("echo tv_$((6*7))\r");
        ASSERT_TRUE(wait_text("tv_42")) << text().toStdString();
    }
};

TEST_F(TerminalScreenTest, ShellEchoesAndEndsWithTheClosedNotice) {
    open();
    EXPECT_FALSE(page.view()->read_only());
    EXPECT_TRUE(page.record_button()->isEnabled());
    type("echo last_$((1+1)); exit\r");
    ASSERT_TRUE(wait_text(i18n::tr("terminal.closed"))) << text().toStdString();
    const QString t = text();
    // Output that arrives just before the shell exits has to be drawn above the notice, not after
    // it or lost.
    EXPECT_LT(t.lastIndexOf("last_2"), t.indexOf(i18n::tr("terminal.closed")));
    EXPECT_TRUE(page.view()->read_only());
    EXPECT_FALSE(page.has_channel());
    EXPECT_FALSE(page.insert_command("ls"));
    EXPECT_FALSE(page.record_button()->isEnabled());
}

// The checks follow set_session() without a wait, so the refusal must be on the screen when that
// call returns: the notice in row 0, the reason in row 1.
TEST_F(TerminalScreenTest, RefusedShellShowsTheReasonInRed) {
    page.set_session(test::session_for("TV_USER_NOPASSWD", "TV_SSH_PORT_NOTTY"));
    EXPECT_FALSE(page.has_channel());
    const QString notice = i18n::tr("terminal.no_shell");
    ASSERT_TRUE(text().contains(notice));
    const auto row = page.view()->emulator().row(0);
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row[0].attrs.fg, "red");
    EXPECT_FALSE(page.view()->emulator().row_text(1).trimmed().isEmpty()) << "the reason";
    EXPECT_TRUE(page.view()->read_only());
    EXPECT_FALSE(page.record_button()->isEnabled());
    EXPECT_FALSE(page.insert_command("ls"));
}

TEST_F(TerminalScreenTest, GridChangesReachThePtyOnceAfterTheLast) {
    open();
    // Lets a resize left over from opening the page reach the pty before the count is taken as the
    // baseline.
    QTest::qWait(150);
    const int before = page.pty_resize_count();
    // Changes 30 ms apart with no event loop between them, so no timer can run
    // in the gaps however loaded the machine: the wait restarts at each one.
    // The view itself is resized, as a child it hears of it at once (a window
    // hears of its own size only through the event loop).
    TerminalView* view = page.view();
    const QSize size = view->size();
    QElapsedTimer since_last;
    for (int i = 1; i <= 5; ++i) {
        // Each size is worked out from the original one, so all five differ and the last is 150 by
        // 100 pixels smaller.
        view->resize(size.width() - 30 * i, size.height() - 20 * i);
        since_last.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(page.pty_resize_count(), before) << "nothing while the changes go on";
    ASSERT_TRUE(spin_until([&] { return page.pty_resize_count() > before; }, 30000));
    // A wait that ran from the first change would be over as the loop starts.
    EXPECT_GE(since_last.elapsed(), TerminalScreen::RESIZE_MS * 9 / 10)
        << "the wait runs from the last change";
    EXPECT_EQ(page.pty_resize_count(), before + 1) << "one resize for the five changes";
    QTest::qWait(250);
    EXPECT_EQ(page.pty_resize_count(), before + 1) << "no change after the last one";
    // grid_size() gives columns first, but stty size prints rows first, so a grid of 80 columns
    // and 24 rows is expected as "24 80".
    const auto [cols, rows] = page.view()->grid_size();
    type("stty size\r");
    EXPECT_TRUE(wait_text(QString("%1 %2").arg(rows).arg(cols))) << text().toStdString();
}

TEST_F(TerminalScreenTest, InsertCommandIsPastedBracketedWithASeparateReturn) {
    open();
    // The shell may switch bracketed paste itself; set it on for cat.
    type("printf '\\033[?2004h'; cat -v\r");
    // The shell's prompt may have set the mode already, in which case the next check passes at
    // once. This pause gives printf and cat time to start.
    QTest::qWait(300);
    ASSERT_TRUE(spin_until([&] { return page.view()->emulator().bracketed_paste(); }));
    // The text carries its own end-of-paste sequence. Its escape byte must arrive as a space, so
    // that the only real end marker is the one insert_command() adds. The second argument asks for
    // the Return after it.
    ASSERT_TRUE(page.insert_command("a\x1b[201~b", true));
    // cat -v shows exactly what reached the pty: one bracket, nothing closed early.
    EXPECT_TRUE(wait_text("^[[200~a [201~b^[[201~")) << text().toStdString();
    // Ctrl+C ends cat, which would otherwise go on reading.
    type("\x03");
}

TEST_F(TerminalScreenTest, APasteIntoBashNeverRunsAnythingWithoutEnter) {
    open();
    // bash's line editor turns bracketed paste on by itself.
    type("exec bash --norc --noprofile -i\r");
    ASSERT_TRUE(spin_until([&] { return page.view()->emulator().bracketed_paste(); }, 10000))
        << text().toStdString();
    // The sshd runs on this machine, so the test can look into the shell user's home directly
    // instead of trusting what the screen shows.
    const QString home = QString::fromStdString(test::server_env("TV_TEST_DIR")) + "/home/" +
                         QString::fromStdString(test::server_env("TV_USER_NOPASSWD"));
    // The signal keys act in the pty before bash sees the bracket.
    const QString payloads[] = {
        "echo harmless\x03;touch M\r",
        "echo harmless\x1a\rtouch M\r",
        "echo harmless\x1c"
        "touch M\r",
    };
    // Numbers the rounds, giving each its own folder and marker: in_11, in_22 and in_33. A marker
    // from an earlier round can't satisfy a later wait.
    int n = 0;
    for (const QString& payload : payloads) {
        const QString dir = QString("tv_paste_%1").arg(++n);
        // An old M would fail the check and an old ok would pass it without the shell doing
        // anything.
        QDir(home + "/" + dir).removeRecursively();  // left by an earlier run
        type(QString("mkdir -p %1 && cd %1 && echo in_$((%2*11))\r").arg(dir).arg(n).toUtf8());
        ASSERT_TRUE(wait_text(QString("in_%1").arg(n * 11))) << text().toStdString();
        // bash switches the mode off while a command runs and on again at the prompt, so the paste
        // has to wait for the prompt's return.
        ASSERT_TRUE(spin_until([&] { return page.view()->emulator().bracketed_paste(); }));
        ASSERT_TRUE(page.insert_command(payload));
        // Absence can't be waited for, so a touch that did run gets a second to leave its file.
        QTest::qWait(1000);
        EXPECT_FALSE(QFileInfo::exists(home + "/" + dir + "/M")) << payload.toStdString() << "\n"
                                                                 << text().toStdString();
        // Clear the line; a real Enter after it does run a command by then.
        type(
            "\x15"
            "cd ~ && touch " +
            dir.toUtf8() + "/ok\r");
        // This shows that the shell still obeys Enter, so a missing M doesn't just mean a dead
        // shell. The \x15 stands in a literal of its own because the c and d of "cd" are hex
        // digits and would be read as part of the escape.
        EXPECT_TRUE(spin_until([&] { return QFileInfo::exists(home + "/" + dir + "/ok"); }, 10000))
            << text().toStdString();
    }
}

TEST_F(TerminalScreenTest, BurstKeepsTheWindowResponsiveAndEveryRowInOrder) {
    open();
    type("seq 1 2000000\r");
    // The parser outruns a pty on loopback; one slow moment of the interface
    // lets more than 4 MiB pile up, so the reader has to pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Built after the deliberate sleep, so that pause of 1500 ms is not counted as a gap.
    GapMeter gaps;
    ASSERT_TRUE(spin_until(
        [&] {
            // The newlines on both sides keep the typed command from matching, since there a space
            // stands before 2000000. The queue must also be empty, or rows could still be on their
            // way.
            return page.queued_bytes() == 0 && text().contains(QRegularExpression("\n2000000\n"));
        },
        90000));
    EXPECT_GE(page.pause_count(), 1);
    EXPECT_GE(page.resume_count(), 1);
    // The drain works in slices: the window never stalls while the burst
    // drains. The 40 ms figure is the benchmark's; a loaded test run only
    // tells a stall from a slice.
    EXPECT_LE(gaps.worst, 500) << "largest event-loop gap in ms";
    // The scrollback's rows are consecutive up to the last number.
    const TerminalEmulator& em = page.view()->emulator();
    // -1 means no number seen yet. The scrollback may have dropped the early rows, so the run can
    // begin at any number.
    int last = -1;
    int checked = 0;
    for (int i = 0; i < em.total_rows(); ++i) {
        bool ok = false;
        const int n = em.row_text(i).trimmed().toInt(&ok);
        // Skips rows that aren't numbers, such as the prompt and the typed command.
        if (!ok) continue;
        if (last >= 0) {
            // One check catches a lost, doubled or swapped row: after 1500 only 1501 will do.
            EXPECT_EQ(n, last + 1) << "row " << i;
        }
        last = n;
        ++checked;
    }
    EXPECT_EQ(last, 2000000);
    // Guards against a loop that passes because it found hardly any numbers.
    EXPECT_GT(checked, 4000);
    std::cout << "largest event-loop gap: " << gaps.worst << " ms\n";
}

TEST_F(TerminalScreenTest, ClosingMidBurstEndsTheReaderWithinItsWait) {
    open();
    type("seq 1 50000000\r");
    // Over 1000 lines of scrollback show that the burst is really flowing when the session is
    // closed.
    ASSERT_TRUE(spin_until([&] { return page.view()->max_scroll() > 1000; }));
    // The QPointer turns null when the reader is deleted, so it can be asked about safely after
    // the teardown.
    QPointer<ShellReader> reader = page.reader();
    ASSERT_TRUE(reader);
    QElapsedTimer t;
    t.start();
    page.set_session(nullptr);
    EXPECT_LT(t.elapsed(), 10 * TerminalScreen::READER_WAIT_MS);  // the seq runs for minutes
    EXPECT_TRUE(!reader || reader->isFinished());
    // Waiting here runs the event loop, which a deferred deletion needs.
    EXPECT_TRUE(spin_until([&] { return reader.isNull(); }, 30000)) << "deletes itself";
    const QString before = text();
    // Gives blocks still queued for the page a chance to arrive, so the comparison would notice
    // them.
    QTest::qWait(50);
    EXPECT_EQ(text(), before) << "nothing fed after teardown";
    EXPECT_TRUE(page.view()->read_only());
}

// ---- recording ----

// The text of the next message box, which is then closed.
test::ModalDriver::Handler take_box(QString* text) {
    return [text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) return;
        *text = box->text();
        box->accept();
    };
}

TEST_F(TerminalScreenTest, RecordButtonRecordsWhatTheServerPrints) {
    Connection c;
    c.name = "web 01";
    c.host = "127.0.0.1";
    c.username = "tv";
    c.port = 22;
    // Set before the shell opens: the connection's name ends up in the file name and the server
    // field, its user, host and port in the title.
    page.set_context(c);
    open();
    QSignalSpy changed(&page, &TerminalScreen::recording_changed);
    page.record_button()->click();
    ASSERT_TRUE(page.recording());
    EXPECT_EQ(page.record_button()->text(), i18n::tr("record.stop"));
    // Only the first five characters are compared, as the rest of the note may vary.
    EXPECT_TRUE(page.record_note()->text().startsWith(i18n::tr("record.in_progress").left(5)));
    const QString path = page.recorder()->path();
    EXPECT_TRUE(QFileInfo(path).fileName().endsWith("-web-01.tvcast"));
    type("echo rec_$((2+3))\r");
    ASSERT_TRUE(wait_text("rec_5"));
    page.record_button()->click();
    EXPECT_FALSE(page.recording());
    EXPECT_EQ(page.record_button()->text(), i18n::tr("record.start"));
    EXPECT_TRUE(page.record_note()->text().isEmpty());
    ASSERT_EQ(changed.size(), 2);
    EXPECT_TRUE(changed[0][0].toBool());
    EXPECT_FALSE(changed[1][0].toBool());

    const recording::Recording rec = recording::load(path);
    EXPECT_FALSE(rec.info.broken);
    EXPECT_EQ(rec.info.server, "web 01");
    EXPECT_EQ(rec.info.title, "tv@127.0.0.1:22");
    QByteArray out;
    // The shell's output may be split over several events, so the payloads are joined before the
    // search.
    for (const auto& e : rec.events)
        if (e.kind == recording::EVENT_OUTPUT) out += e.payload;
    EXPECT_TRUE(out.contains("rec_5"));
    // Readable and writable by the owner alone, since a recording holds whatever the terminal
    // showed.
    EXPECT_EQ(test::file_mode(path), 0600u);
}

TEST_F(TerminalScreenTest, KeysAfterTheRecordButtonGoToTheShell) {
    page.activateWindow();
    // Without an active window focusWidget() would be null and the key events would have no
    // target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    open();
    ASSERT_EQ(QApplication::focusWidget(), page.view());
    // The first round starts the recording and expects fx_16, the second stops it and expects
    // fx_20. Different results keep the second wait from matching the first one's output.
    for (bool on : {true, false}) {
        QTest::mouseClick(page.record_button(), Qt::LeftButton);
        ASSERT_EQ(page.recording(), on);
        EXPECT_EQ(QApplication::focusWidget(), page.view());
        // A space pressed the button again while it held the focus.
        QTest::keyClicks(QApplication::focusWidget(),
                         QString(" echo fx_$((%1*4))").arg(on ? 4 : 5));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        EXPECT_TRUE(wait_text(on ? "fx_16" : "fx_20")) << text().toStdString();
        EXPECT_EQ(page.recording(), on);
    }
}

TEST_F(TerminalScreenTest, AutostartRecordsFromTheShellWithItsGridAndResizes) {
    // Must come before open(), because the recording starts together with the shell.
    recording::set_autostart(true);
    open();
    ASSERT_TRUE(page.recording());
    // Taken before the resize: the file's header must keep this starting grid, and the new one
    // must appear only as a resize event.
    const auto [cols, rows] = page.view()->grid_size();
    const QString path = page.recorder()->path();
    page.resize(800, 500);
    ASSERT_TRUE(spin_until([&] { return page.pty_resize_count() > 0; }, 30000));
    const auto [cols2, rows2] = page.view()->grid_size();
    // If the columns stayed the same, the check of the resize payload could not tell the new grid
    // from the old.
    ASSERT_NE(cols2, cols);
    // Closing the tab while recording closes a whole file.
    page.set_session(nullptr);
    EXPECT_FALSE(page.recording());
    const recording::Recording rec = recording::load(path);
    EXPECT_FALSE(rec.info.broken);
    EXPECT_EQ(rec.info.width, cols);
    EXPECT_EQ(rec.info.height, rows);
    int resizes = 0;
    for (const auto& e : rec.events)
        if (e.kind == recording::EVENT_RESIZE) {
            ++resizes;
            EXPECT_EQ(e.payload, QString("%1x%2").arg(cols2).arg(rows2).toUtf8());
        }
    EXPECT_EQ(resizes, 1);
}

TEST_F(TerminalScreenTest, AFailedWriteIsShownAndANewRecordingCanStart) {
    open();
    page.start_recording();
    ASSERT_TRUE(page.recording());
    const QString path = page.recorder()->path();
    QString shown;
    test::ModalDriver driver;
    driver.then(take_box(&shown));
    // Leaves room for 50000 more bytes, while seq 1 300000 prints about 2 million, so a write is
    // sure to fail midway. The box handler is set first, as the box may open during any later
    // wait.
    test::FileSizeLimit limit(QFileInfo(path).size() + 50000);
    type("seq 1 300000\r");
    ASSERT_TRUE(spin_until([&] { return !page.recording(); }, 20000));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(spin_until([&] { return !shown.isEmpty(); }, 10 * TerminalScreen::RECORD_LABEL_MS));
    EXPECT_LE(t.elapsed(), 10 * TerminalScreen::RECORD_LABEL_MS) << "shown at a label tick";
    // The next recording needs to write again, so the limit goes before it starts.
    limit.lift();
    // With an empty error the translated text is just its fixed beginning, which the shown message
    // must share whatever reason the system gave.
    EXPECT_TRUE(shown.startsWith(i18n::tr("record.err_write", {{"error", ""}})))
        << shown.toStdString();
    EXPECT_EQ(page.record_button()->text(), i18n::tr("record.start"));
    EXPECT_TRUE(page.record_button()->isEnabled());
    EXPECT_EQ(driver.unexpected(), 0);

    page.start_recording();
    EXPECT_TRUE(page.recording());
    // A new file is used, so the part recorded before the failure isn't overwritten.
    EXPECT_NE(page.recorder()->path(), path);
    page.stop_recording();
    EXPECT_EQ(driver.unexpected(), 0) << "a clean stop shows nothing";
}

TEST_F(TerminalScreenTest, ARecordingThatCannotStartIsShownAndNothingChanges) {
    open();
    // The recordings folder replaced by a regular file.
    const QString dir = recording::new_path("x");
    QDir(QFileInfo(dir).absolutePath()).removeRecursively();
    test::write_file(QFileInfo(dir).absolutePath(), "not a folder");
    QString shown;
    test::ModalDriver driver;
    // Has to be in place before start_recording(), since the box opens and closes inside that
    // call: shown is checked right after it with no wait.
    driver.then(take_box(&shown));
    page.start_recording();
    EXPECT_FALSE(page.recording());
    EXPECT_TRUE(shown.startsWith(i18n::tr("record.err_start", {{"error", ""}})))
        << shown.toStdString();
    EXPECT_EQ(page.record_button()->text(), i18n::tr("record.start"));
}

}  // namespace
}  // namespace tv
