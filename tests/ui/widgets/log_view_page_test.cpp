// The log page's bounds under hostile streams from the loopback sshd: text
// without line feeds, progress redrawn with carriage returns, very long
// lines, and a stored progress log read at once.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QThread>
#include <QTimer>

#include "core/i18n.h"
#include "core/logs/log_fixture.h"
#include "core/logs/mysql_logs.h"
#include "core/logs/syslog.h"
#include "support/stream_page.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/widgets/log_view_page.h"

namespace tv::test {
namespace {

qint64 rss_bytes() {
    return read_file("/proc/self/statm").split(' ').value(1).toLongLong() * 4096;
}

// The longest time the event loop was busy, seen by a 5 ms timer.
struct StallMeter {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    StallMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            worst = std::max(worst, clock.elapsed() - last);
            last = clock.elapsed();
        });
        clock.start();
        timer.start(5);
    }
};

void spin_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QString cut_mark() {
    return ' ' + i18n::tr("logs.line_cut");
}

class LogViewBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        page.resize(1100, 700);
        page.show();
        page.set_session(session_for("TV_USER_NOPASSWD"));
    }
    void TearDown() override { page.set_session(nullptr); }
    // The view's blocks, after the drawing has caught up.
    QStringList blocks() {
        EXPECT_TRUE(spin_until([&] { return !page.drawing(); }, 20000));
        spin_for(100);
        QStringList out;
        for (QTextBlock b = page.view()->document()->begin(); b.isValid(); b = b.next())
            out << b.text();
        return out;
    }
    StreamPage page;
};

// Each hostile stream followed for a few seconds: memory stays bounded, the
// window keeps turning, the view holds no more than the buffer, and the
// command is gone from the server after the stop.
TEST_F(LogViewBounds, HostileFollowedStreamsStayBounded) {
    const QString tag = unique_tag();
    const QString long_line = QString(30000, 'x');
    struct Case {
        const char* name;
        QString script;
    };
    const Case cases[] = {
        {"no line feeds", "yes " + tag + " | tr -d '\\n'"},
        {"carriage-return progress",
         "i=0; while :; do printf 'progress %d%% " + tag + "\\r' $i; i=$((i + 1)); done"},
        {"30,000-character lines", "yes " + tag + long_line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 before = rss_bytes();
        qint64 peak = before;
        StallMeter stalls;
        page.follow(c.script);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 4000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            peak = std::max(peak, rss_bytes());
        }
        page.stop();
        EXPECT_TRUE(process_gone(tag)) << "the command ended on the server";
        EXPECT_LT(peak - before, 300LL << 20)
            << "memory grew by " << (peak - before) / 1048576 << " MB";
        EXPECT_LT(stalls.worst, 1000) << "window stalled";
        EXPECT_LE(page.buffer_chars(), LogViewPage::BUFFER_CHARS);

        const QStringList shown = blocks();
        const qsizetype partial = page.partial_line().isEmpty() ? 0 : 1;
        EXPECT_EQ(shown.size(), std::max<qsizetype>(1, page.buffer_size() + partial))
            << "one block per buffered line: trimmed in step";
        for (const QString& block : shown) {
            ASSERT_FALSE(block.contains('\r'));
            ASSERT_LE(block.size(), LogViewPage::SHOWN_LINE_CHARS + cut_mark().size());
        }
        std::printf("%s: %lld lines, %lld chars, memory +%.1f MB, longest stall %lld ms\n", c.name,
                    static_cast<long long>(page.buffer_size()),
                    static_cast<long long>(page.buffer_chars()), (peak - before) / 1048576.0,
                    static_cast<long long>(stalls.worst));
        if (c.script.contains("tr -d")) {
            // One endless line: its start shown, cut with the mark.
            EXPECT_EQ(page.buffer_size(), 0);
            ASSERT_EQ(shown.size(), 1);
            EXPECT_TRUE(shown[0].startsWith(tag)) << shown[0].left(80).toStdString();
            EXPECT_TRUE(shown[0].endsWith(cut_mark()));
        } else if (c.script.contains("progress")) {
            // Redrawn in place: one line in its last state, nothing piling up.
            EXPECT_EQ(page.buffer_size(), 0);
            ASSERT_EQ(shown.size(), 1);
            EXPECT_TRUE(shown[0].startsWith("progress ") && shown[0].endsWith(tag))
                << shown[0].toStdString();
        } else {
            ASSERT_GT(page.buffer_size(), 10);
            for (qsizetype i = 0; i < page.buffer_size(); ++i)
                ASSERT_TRUE(page.buffer_line_cut(i));
            EXPECT_TRUE(shown[0].startsWith(tag + "xxx"));
            EXPECT_TRUE(shown[0].endsWith(cut_mark()));
        }
    }
}

// A container that wrote megabytes of progress and went quiet: the whole log
// read at once is one line in its last state, drawn without a long stall.
TEST_F(LogViewBounds, StoredProgressLogOpensAsItsLastState) {
    const QString dir =
        QString::fromStdString(server_env("TV_TEST_DIR")) + "/logview-" + unique_tag();
    const QString file = dir + "/progress.log";
    ASSERT_EQ(local_sh("mkdir -p " + quote(dir) + " && chmod 0755 " + quote(dir) +
                       " && awk 'BEGIN { for (i = 0; i < 380000; i++) printf \"progress %d%%\\r\", "
                       "i % 100; printf \"done\\r\\n\" }' > " +
                       quote(file) + " && chmod 0644 " + quote(file)),
              0);
    EXPECT_GT(QFileInfo(file).size(), 4'800'000);
    StallMeter stalls;
    QElapsedTimer t;
    t.start();
    page.follow("cat -- " + quote(file));
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() > 0; }, 20000));
    const qint64 took = t.elapsed();
    const QStringList shown = blocks();
    EXPECT_EQ(shown, QStringList({"doneress 99%"})) << "overwritten as a terminal does";
    EXPECT_LT(stalls.worst, 500);
    std::printf("4.9 MB progress log shown in %lld ms, longest stall %lld ms\n",
                static_cast<long long>(took), static_cast<long long>(stalls.worst));
    local_sh("rm -rf " + quote(dir));
}

// Floods that overrun the buffer by lines, and by characters, while the
// window is held so that many batches wait for one turn: the newest lines are
// kept, in order and without a gap, the view matches them block for block
// and the counts match them too.
TEST_F(LogViewBounds, OverrunBufferKeepsTheNewestLinesInOrder) {
    // With the number, exactly a kept line's longest.
    const QString wide = QString(LogViewPage::SHOWN_LINE_CHARS - 6, 'x');
    struct Case {
        const char* name;
        QString script;
        int last;
        qsizetype kept;
    };
    const Case cases[] = {
        {"by lines", "seq -w 1 200000 | sed 's/$/ [ERROR] x/'", 200000, LogViewPage::_BUFFER_LINES},
        {"by characters", "seq -w 1 50000 | sed 's/$/ " + wide + "/'", 50000,
         LogViewPage::BUFFER_CHARS / LogViewPage::SHOWN_LINE_CHARS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool ended = false;
        page.follow(c.script);
        QObject::connect(page.stream(), &RemoteStreamWorker::finished_stream, &page,
                         [&] { ended = true; });
        ASSERT_TRUE(spin_until([&] { return page.buffer_size() > 0; }, 20000));
        QThread::msleep(1500);
        ASSERT_TRUE(spin_until([&] { return ended; }, 60000));
        const QStringList shown = blocks();
        ASSERT_EQ(page.buffer_size(), c.kept);
        ASSERT_EQ(shown.size(), c.kept);
        const int digits = int(QString::number(c.last).size());
        for (qsizetype i = 0; i < c.kept; ++i) {
            const QString number =
                QStringLiteral("%1 ").arg(c.last - c.kept + 1 + i, digits, 10, QChar('0'));
            ASSERT_TRUE(page.buffer_line(i).startsWith(number)) << i;
            ASSERT_TRUE(shown[i].startsWith(number)) << i;
        }
        const qsizetype errors = c.script.contains("ERROR") ? c.kept : 0;
        EXPECT_EQ(page.counts_label()->text(),
                  i18n::tr("mysqllogs.counts",
                           {{"shown", c.kept}, {"total", c.kept}, {"errors", errors}}));
    }
}

}  // namespace
}  // namespace tv::test
