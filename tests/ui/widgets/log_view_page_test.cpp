// The log page under hostile streams from the loopback sshd, through the
// real page and its view: characters that start blocks or lines elsewhere,
// controls, text without line feeds, progress redrawn with carriage returns,
// very long lines, bursts and a stored progress log read at once. The view
// holds one row per kept line and shows the newest; speed and memory are
// bench_log_view_page's. TV_LAYOUT_SHOTS=DIR saves a picture of the page
// after each finite stream.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QThread>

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
    // The view's rows, once a filter change has found them all.
    QStringList rows() {
        EXPECT_TRUE(spin_until([&] { return !page.drawing(); }, 20000));
        spin_for(100);
        return page.shown_rows();
    }
    // The last row is among those the view shows.
    bool newest_in_view() const {
        const LogLinesView* v = page.view();
        return v->row_count() == 0 || v->top_row() + v->page_rows() >= v->row_count();
    }
    // Follows a finite script to its end.
    void run_to_end(const QString& script) {
        bool ended = false;
        page.follow(script);
        QObject::connect(page.stream(), &RemoteStreamWorker::finished_stream, &page,
                         [&] { ended = true; });
        ASSERT_TRUE(spin_until([&] { return ended; }, 60000)) << script.toStdString();
        spin_for(50);
    }
    StreamPage page;
};

// Each endless hostile stream followed for a few seconds: the buffer keeps
// its bounds, the view holds one row per kept line and shows the newest, and
// the command is gone from the server after the stop.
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
        page.follow(c.script);
        spin_for(4000);
        page.stop();
        EXPECT_TRUE(process_gone(tag)) << "the command ended on the server";
        EXPECT_LE(page.buffer_chars(), LogViewPage::MAX_BUFFER_CHARS);
        EXPECT_LE(page.buffer_size(), LogViewPage::MAX_BUFFER_LINES);

        const QStringList shown = rows();
        const qsizetype partial = page.partial_line().isEmpty() ? 0 : 1;
        EXPECT_EQ(shown.size(), page.buffer_size() + partial) << "one row per kept line";
        EXPECT_TRUE(newest_in_view());
        for (const QString& row : shown) {
            ASSERT_FALSE(row.contains('\r'));
            ASSERT_LE(row.size(), LogViewPage::SHOWN_LINE_CHARS + cut_mark().size());
        }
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

// Finite hostile streams, each to its end: one row per kept line whatever it
// holds, characters that would start a block or break a row shown as marks,
// long lines cut with the mark, the buffer within its bounds and the newest
// line in view.
TEST_F(LogViewBounds, HostileStreamsGiveOneRowPerKeptLine) {
    const QString cut = cut_mark();
    struct Case {
        const char* name;
        QString script;
        qsizetype rows;   // rows after the stream
        QString last;     // the newest row as drawn
        QChar forbidden;  // a character no row may hold
    };
    const auto lines_of = [](const char* bytes) {
        return QStringLiteral(
                   R"(awk 'BEGIN { for (i = 0; i < 3000; i++) printf "line %d %s x\n", i, "X" }')")
            .replace("X", QLatin1String(bytes));
    };
    const Case cases[] = {
        {"U+2029 paragraph separators", lines_of(R"(\342\200\251\342\200\251)"), 3000,
         "line 2999 <U+2029><U+2029> x", QChar(0x2029)},
        {"U+2028 line separators", lines_of(R"(\342\200\250)"), 3000, "line 2999 <U+2028> x",
         QChar(0x2028)},
        {"U+FDD0 and U+FDD1", lines_of(R"(\357\267\220\357\267\221)"), 3000,
         "line 2999 <U+FDD0><U+FDD1> x", QChar(0xFDD0)},
        {"carriage returns", R"(printf 'progress 10%%\rprogress 55%%\rdone    \n')", 1,
         "done     55%", QChar('\r')},
        {"NUL and other controls", R"(printf 'a\000b\001c\033[31md\177e\tf\n')", 1,
         "a^@b^Ac^[[31md^?e       f", QChar(0x1B)},
        {"a line of 1 MB", "head -c 1000000 /dev/zero | tr '\\0' y; echo", 1,
         QString(LogViewPage::SHOWN_LINE_CHARS, 'y') + cut, QChar()},
        {"no line feed at all", "head -c 300000 /dev/zero | tr '\\0' z", 1,
         QString(LogViewPage::SHOWN_LINE_CHARS, 'z') + cut, QChar()},
        {"a 200,000-line burst", "seq 1 200000", LogViewPage::MAX_BUFFER_LINES, "200000", QChar()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_to_end(c.script);
        const QStringList shown = rows();
        EXPECT_LE(page.buffer_size(), LogViewPage::MAX_BUFFER_LINES);
        EXPECT_LE(page.buffer_chars(), LogViewPage::MAX_BUFFER_CHARS);
        ASSERT_EQ(page.buffer_size(), c.rows);
        ASSERT_EQ(shown.size(), c.rows) << "one row per kept line";
        EXPECT_EQ(shown.last(), c.last);
        EXPECT_TRUE(newest_in_view());
        if (!c.forbidden.isNull()) {
            for (const QString& row : shown)
                ASSERT_FALSE(row.contains(c.forbidden)) << row.toStdString();
        }
        if (const QString shots = qEnvironmentVariable("TV_LAYOUT_SHOTS"); !shots.isEmpty())
            page.grab().save(shots + "/log-view-" + QString(c.name).replace(' ', '-') + ".png");
    }
    // The burst's oldest kept line is the first row.
    EXPECT_EQ(page.view()->row_text(0), "180001");
}

// Search, level filter, selection and Copy over the rows of a read.
TEST_F(LogViewBounds, FilterSelectionAndCopyWorkOnRows) {
    run_to_end(R"(printf '[ERROR] one\n[Warning] two\nthree \342\200\251 error\n[Note] four\n')");
    ASSERT_EQ(rows().size(), 4);
    page.search_field()->setText("ERROR");
    EXPECT_EQ(rows(), QStringList({"[ERROR] one", "three <U+2029> error"}));
    // The match is found in the line and marked where it is drawn.
    EXPECT_EQ(page.view()->match_spans(1), LogLinesView::Spans({{15, 20}}));
    EXPECT_EQ(page.counts_label()->text(),
              i18n::tr("mysqllogs.counts", {{"shown", 2}, {"total", 4}, {"errors", 2}}));
    page.search_field()->clear();
    page.level_list()->setCurrentIndex(2);
    EXPECT_EQ(rows(), QStringList({"[ERROR] one", "[Warning] two", "three <U+2029> error"}));
    page.level_list()->setCurrentIndex(0);
    ASSERT_EQ(rows().size(), 4);
    page.view()->select_all();
    page.view()->copy_selection();
    // Copy gives the lines as read, separators and all.
    EXPECT_EQ(QApplication::clipboard()->text(),
              QStringLiteral("[ERROR] one\n[Warning] two\nthree \u2029 error\n[Note] four"));
}

// A container that wrote megabytes of progress and went quiet: the whole log
// read at once is one line in its last state.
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
    page.follow("cat -- " + quote(file));
    ASSERT_TRUE(spin_until([&] { return page.buffer_size() > 0; }, 20000));
    EXPECT_EQ(rows(), QStringList({"doneress 99%"})) << "overwritten as a terminal does";
    local_sh("rm -rf " + quote(dir));
}

// Floods that overrun the buffer by lines, and by characters, while the
// window is held so that many batches wait for one turn: the newest lines are
// kept, in order and without a gap, the view matches them row for row and
// shows the newest, and the counts match them too.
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
        {"by lines", "seq -w 1 200000 | sed 's/$/ [ERROR] x/'", 200000,
         LogViewPage::MAX_BUFFER_LINES},
        {"by characters", "seq -w 1 50000 | sed 's/$/ " + wide + "/'", 50000,
         LogViewPage::MAX_BUFFER_CHARS / LogViewPage::SHOWN_LINE_CHARS},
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
        const QStringList shown = rows();
        EXPECT_TRUE(newest_in_view());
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
