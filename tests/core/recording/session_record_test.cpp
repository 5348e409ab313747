// The recording file: exact bytes, names, the readers' tolerance of damage,
// and write failures made real by a file-size limit.

#include "core/recording/session_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <thread>

#include "core/config.h"
#include "support/fsize_limit.h"
#include "support/test_env.h"

namespace tv::recording {
namespace {

using test::read_file;
using test::write_file;

// A clock that stands still until the test moves it, which makes the times in a recording exact.
// The first function captures this object, so it must outlive the recorder that got the clocks;
// the second is the wall time in seconds, held fixed.
struct FakeClocks {
    double mono = 0;
    Clocks clocks() {
        return {[this] { return mono; }, [] { return qint64(1700000000); }};
    }
};

struct RecordingTest : ::testing::Test {
    test::TempAppDir app;
    QString dir() const { return config::recordings_dir(); }
    // Puts raw bytes into the recordings folder without the recorder, so that a test can make
    // files the recorder itself would not write.
    QString file(const QString& name, const QByteArray& bytes) const {
        const QString p = dir() + "/" + name;
        write_file(p, bytes);
        return p;
    }
};

TEST_F(RecordingTest, GoldenBytesWithRoundedTimesAndOneEventPerRealResize) {
    FakeClocks c;
    // The header lists these as server, host, user, title, app, so the order given here does not
    // carry over to the file.
    const Recorder::Fields fields{{"app", "Tervana 0.1.0"},
                                  {"title", "root@10.0.0.5:22"},
                                  {"user", "root"},
                                  {"host", "10.0.0.5"},
                                  {"server", "Сервер"}};
    Recorder rec(dir() + "/golden.tvcast", 80, 24, fields, c.clocks());
    ASSERT_TRUE(rec.start()) << rec.error().toStdString();
    // The clock is moved before the write, since the recorder takes the event's time at the moment
    // of the call.
    auto at = [&](double t, const QByteArray& bytes) {
        c.mono = t;
        rec.write(bytes);
    };
    // The last byte is half of a two-byte UTF-8 letter. Output is cut wherever a read ends, so
    // payloads are stored as base64 of the raw bytes ("aGnQ") and never decoded as text.
    at(0.0005, "hi\xd0");
    at(0.5, "x");
    at(1.0005, "x");
    c.mono = 1.2345;
    // The second call repeats the size and must leave no event. The time 1.2345 is stored slightly
    // below the half, so it rounds to 1.234, while 2.0005 is slightly above and gives 2.001.
    rec.resize(120, 40);
    rec.resize(120, 40);
    at(2.0005, "");  // nothing read, nothing written
    rec.resize(80, 24);
    at(12, "x");
    at(3 * 3600, "x");
    // Counts terminal bytes, not file bytes: three for the first write and one for each of the
    // four "x".
    EXPECT_EQ(rec.bytes_written(), 7u);
    // Closing twice is allowed, and the second call may not add to the file or set an error.
    rec.close();
    rec.close();
    EXPECT_TRUE(rec.error().isEmpty());
    EXPECT_FALSE(rec.active());
    EXPECT_EQ(rec.elapsed(), 0.0);

    const QByteArray expected =
        "{\"version\": 1, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000, "
        "\"server\": \"Сервер\", \"host\": \"10.0.0.5\", \"user\": \"root\", "
        "\"title\": \"root@10.0.0.5:22\", \"app\": \"Tervana 0.1.0\"}\n"
        "[0.001, \"o\", \"aGnQ\"]\n"
        "[0.5, \"o\", \"eA==\"]\n"
        "[1.0, \"o\", \"eA==\"]\n"
        "[1.234, \"r\", \"120x40\"]\n"
        "[2.001, \"r\", \"80x24\"]\n"
        "[12.0, \"o\", \"eA==\"]\n"
        "[10800.0, \"o\", \"eA==\"]\n";
    EXPECT_EQ(read_file(rec.path()), expected);
    // Recorded output can hold anything a terminal showed, so the file is for its owner alone.
    EXPECT_EQ(test::file_mode(rec.path()), 0600u);

    const RecordingInfo info = probe(rec.path());
    EXPECT_FALSE(info.broken);
    EXPECT_EQ(info.server, "Сервер");
    EXPECT_EQ(info.started, 1700000000.0);
    EXPECT_EQ(info.duration, 10800.0);
    const Recording loaded = load(rec.path());
    // Five outputs and two resizes; the empty write and the repeated size are not among them.
    ASSERT_EQ(loaded.events.size(), 7u);
    EXPECT_EQ(loaded.events[0].payload, QByteArray("hi\xd0"));
    EXPECT_EQ(loaded.events[3].kind, EVENT_RESIZE);
    EXPECT_EQ(loaded.events[3].payload, "120x40");
}

TEST_F(RecordingTest, WithoutContextAndWithoutOutputOnlyTheHeaderIsWritten) {
    FakeClocks c;
    Recorder rec(dir() + "/bare.tvcast", 100, 30, {}, c.clocks());
    ASSERT_TRUE(rec.start());
    c.mono = 4.0;
    EXPECT_EQ(rec.elapsed(), 4.0);
    rec.close();
    EXPECT_EQ(read_file(rec.path()),
              "{\"version\": 1, \"width\": 100, \"height\": 30, \"timestamp\": 1700000000}\n");
    const auto list = list_recordings();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].broken);
    // The duration comes from the last event and not from the time of closing, so four seconds
    // without output count as 0.
    EXPECT_EQ(list[0].duration, 0.0);
    EXPECT_EQ(list[0].width, 100);
    EXPECT_TRUE(load(rec.path()).events.empty());
}

TEST_F(RecordingTest, NamesAreFileSafeAndNeverReplaceAnEarlierFile) {
    const QDateTime when(QDate(2024, 3, 5), QTime(7, 8, 9));
    // A run of characters outside the allowed set becomes one dash, and dashes at both ends are
    // stripped; if nothing is left the name is "session". The cut to 40 characters comes last: 39
    // letters and " x" become 41 characters, and cutting them leaves the dash at the end.
    const struct {
        QString server;
        QString tail;
    } cases[] = {
        {"web 01 / prod", "-web-01-prod.tvcast"},
        {"   ", "-session.tvcast"},
        {QString(60, u'a'), "-" + QString(40, u'a') + ".tvcast"},
        {QString(39, u'b') + " x", "-" + QString(39, u'b') + "-.tvcast"},  // cut after the strip
        {"Сервер", "-session.tvcast"},
        {"--db.main_1--", "-db.main_1.tvcast"},
    };
    for (const auto& c : cases) {
        const QString p = new_path(c.server, when);
        EXPECT_EQ(QFileInfo(p).absolutePath(), QFileInfo(dir()).absoluteFilePath());
        EXPECT_EQ(QFileInfo(p).fileName(), "20240305-070809" + c.tail) << c.server.toStdString();
    }

    const QString taken = new_path("db", when);
    write_file(taken, "earlier\n");
    // start() looks for the next free name itself, so both recorders are given the same taken path
    // and path() tells the real one afterwards.
    for (const char* want : {"-db-2.tvcast", "-db-3.tvcast"}) {
        Recorder rec(taken, 80, 24, {});
        ASSERT_TRUE(rec.start());
        EXPECT_TRUE(rec.path().endsWith(want)) << rec.path().toStdString();
        rec.close();
    }
    EXPECT_EQ(read_file(taken), "earlier\n");
}

TEST_F(RecordingTest, ClashesInOneSecondListNewestFirst) {
    // Made in this order; each clash is newer than the name before it.
    const QStringList made = {"20240305-070809-db",    "20240305-070809-db-2",
                              "20240305-070809-db-3",  "20240305-070809-db-9",
                              "20240305-070809-db-10", "20240305-070810-db",
                              "20240305-070810-web"};
    // A header alone is enough for a file to be listed.
    for (const QString& name : made)
        file(name + EXTENSION, "{\"width\": 80, \"height\": 24}\n");
    QStringList listed;
    for (const RecordingInfo& r : list_recordings())
        listed << QFileInfo(r.path).completeBaseName();
    // The number at the end is compared as a number: as plain text "db-10" would sort before
    // "db-2". The name without a number is the oldest of its second.
    EXPECT_EQ(listed,
              (QStringList{"20240305-070810-web", "20240305-070810-db", "20240305-070809-db-10",
                           "20240305-070809-db-9", "20240305-070809-db-3", "20240305-070809-db-2",
                           "20240305-070809-db"}));
}

TEST_F(RecordingTest, ProbeMarksDamageAndFindsTheLastTime) {
    const QByteArray head = "{\"version\": 1, \"width\": 100, \"height\": 30, \"server\": \"a\"}";
    // A header that is not an object, or whose width is text, null or far too large, makes the
    // file broken, and the width then falls back to 80. Lines that do not parse at the end do not:
    // the search goes on backwards past them and finds 2.5.
    const struct {
        const char* name;
        QByteArray bytes;
        bool broken;
        double duration;
        int width;
    } cases[] = {
        {"empty", "", true, 0, 80},
        {"not json", "not json\n[1.0, \"o\", \"eA==\"]\n", true, 0, 80},
        {"array", "[1, 2]\n", true, 0, 80},
        {"width text", "{\"width\": \"abc\"}\n", true, 0, 80},
        {"width null", "{\"width\": null}\n", true, 0, 80},
        {"width crafted", "{\"width\": 100000, \"height\": 24}\n", true, 0, 80},
        {"header only", head + "\n", false, 0, 100},
        {"garbage at the end",
         head + "\n[1.5, \"o\", \"eA==\"]\n[2.5, \"o\", \"eA==\"]\ngarbage{{\n[oops\n", false, 2.5,
         100},
        {"crlf", head + "\r\n[1.0, \"o\", \"eA==\"]\r\n[3.0, \"r\", \"10x10\"]\r\n", false, 3.0,
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RecordingInfo info = probe(file("case.tvcast", c.bytes));
        EXPECT_EQ(info.broken, c.broken);
        EXPECT_EQ(info.duration, c.duration);
        EXPECT_EQ(info.width, c.width);
        // The size is the real one for broken files as well, so they still count when space is
        // added up.
        EXPECT_EQ(info.size, c.bytes.size());
    }
    EXPECT_TRUE(probe(dir() + "/missing.tvcast").broken);

    // Damage without a line break is found without reading the file whole.
    const QString big = file("big.tvcast", "{\"a\": \"" + QByteArray(5 << 20, 'z'));
    // The file is 5 MiB with no line feed, so a search for the end of the header would run through
    // all of it. Comparing the process's read counter before and after shows that the search has a
    // limit.
    const qint64 read_before = test::bytes_read_so_far();
    EXPECT_TRUE(probe(big).broken);
    EXPECT_LT(test::bytes_read_so_far() - read_before, (5 << 20) / 2) << "the head, not the file";
}

TEST_F(RecordingTest, LoadSkipsDamagedLinesAndKeepsTheFileOrder) {
    // Skipped are the empty line, the text that is not JSON, the missing payload, the unknown
    // kind, the time given as a string, the bad padding, the number as payload and the object.
    // Kept are the base64 with blanks inside, the line with an extra element and the last line
    // without a line feed. The literal is split after \xff because the escape would otherwise take
    // the digit 1 as well.
    const QByteArray text =
        "{\"version\": 1, \"width\": 90, \"height\": 20}\r\n"
        "[1.0, \"o\", \"eA==\"]\n"
        "\n"
        "not json\n"
        "[2.0, \"o\"]\n"
        "[3.0, \"x\", \"eA==\"]\n"
        "[\"4\", \"o\", \"eA==\"]\n"
        "[5.0, \"o\", \"eA=\"]\n"
        "[5.5, \"o\", 12]\n"
        "{\"t\": 1}\n"
        "[6.0, \"o\", \"e A==\\n\"]\r\n"
        "[7.0, \"r\", \"100x30\", \"extra\"]\n"
        "[8.0, \"r\", \"\xff"
        "1x1\"]\n"
        "[0.5, \"o\", \"eQ==\"]";
    const Recording rec = load(file("lines.tvcast", text));
    EXPECT_FALSE(rec.info.broken);
    struct Want {
        double time;
        char kind;
        QByteArray payload;
    };
    // The invalid byte in the resize text comes back as the three bytes of the Unicode replacement
    // character; the event is kept, not dropped.
    const std::vector<Want> want = {{1.0, 'o', "x"},
                                    {6.0, 'o', "x"},
                                    {7.0, 'r', "100x30"},
                                    {8.0, 'r',
                                     "\xef\xbf\xbd"
                                     "1x1"},
                                    {0.5, 'o', "y"}};
    ASSERT_EQ(rec.events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rec.events[i].time, want[i].time) << i;
        EXPECT_EQ(rec.events[i].kind, want[i].kind) << i;
        EXPECT_EQ(rec.events[i].payload, want[i].payload) << i;
    }
    EXPECT_EQ(rec.timeline, (std::vector<double>{1.0, 6.0, 7.0, 8.0, 0.5}));
    EXPECT_EQ(rec.info.duration, 0.5) << "the last line's time, not the largest";
    // With a limit of 2 the first event moves to 0, the gap of 5 shrinks to 2, and the two gaps of
    // 1 stay. The step back from 8.0 to 0.5 is kept at -7.5, so 4 becomes -3.5.
    EXPECT_EQ(load(file("lines.tvcast", text), 2.0).timeline,
              (std::vector<double>{0, 2.0, 3.0, 4.0, -3.5}));
}

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS").
long status_kib(const char* key) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray want = QByteArray(key) + ":";
    // A line such as "VmRSS:   1234 kB" loses its name, is trimmed, and its first word is the
    // number. A missing key gives -1.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(want)) return line.mid(want.size()).trimmed().split(' ')[0].toLong();
    return -1;
}

TEST_F(RecordingTest, TinyEventsStayCompactAndLongLinesLoadWhole) {
    // About 18 MiB of one-byte events, with one event far longer than a read
    // block in the middle.
    QByteArray tiny;
    for (int i = 0; i < 600000; ++i)
        tiny += "[1,\"o\",\"eA==\"]\n";
    const QByteArray big_payload(3 << 20, 'z');
    // The long event sits between the two halves, so its index is 600000 and the tiny events after
    // it show that reading goes on correctly past it. The last line has no line feed.
    const QByteArray text = "{\"width\": 80, \"height\": 24}\n" + tiny + "[2,\"o\",\"" +
                            big_payload.toBase64() + "\"]\n" + tiny + "[3,\"r\",\"90x30\"]";
    const QString path = file("tiny.tvcast", text);
    {
        // The inner block closes the file, which sends the buffered write to the kernel before the
        // measurement begins.
        QFile reset("/proc/self/clear_refs");
        ASSERT_TRUE(reset.open(QIODevice::WriteOnly));
        reset.write("5");  // the peak starts again from here
    }
    // Taken after the text has been built, so the memory it fills is in the starting value and the
    // difference belongs to the load.
    const long before = status_kib("VmRSS");
    ASSERT_GT(before, 0);
    const Recording rec = load(path);
    const double peak = double(status_kib("VmHWM") - before) * 1024;
    // One object and allocation per event took about nine times the file.
    if (!test::MEMORY_SANITIZED) {
        EXPECT_LT(peak, 3.0 * double(text.size()))
            << "peak bytes over a " << text.size() << " byte file";
    }
    ASSERT_EQ(rec.events.size(), 1200002u);
    EXPECT_EQ(rec.events.payload(0), "x");
    EXPECT_EQ(rec.events.payload(600000), big_payload.toStdString());
    EXPECT_EQ(rec.events.time(600000), 2.0);
    EXPECT_EQ(rec.events.payload(1200000), "x");
    EXPECT_EQ(rec.events.kind(1200001), EVENT_RESIZE);
    EXPECT_EQ(rec.events.payload(1200001), "90x30");
    EXPECT_EQ(rec.timeline.size(), rec.events.size());
}

TEST_F(RecordingTest, OversizedSparseFileIsListedButNotLoaded) {
    const QString small = file("20240101-000000-a.tvcast", "{\"server\": \"a\"}\n");
    file("notes.txt", "x");
    const QString huge = file("20250101-000000-b.tvcast", "{\"server\": \"b\"}\n");
    // truncate() makes the file longer without writing data, so 300 MiB take almost no disk space.
    // Everything after the header reads as zero bytes.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), 300LL << 20), 0);

    const auto list = list_recordings();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, huge) << "newest first";
    EXPECT_FALSE(list[0].broken);
    EXPECT_EQ(list[0].size, 300LL << 20);
    EXPECT_EQ(list[1].path, small);
    // The one byte of notes.txt is not in the sum, just as the file is not in the list.
    EXPECT_EQ(total_size(), (300LL << 20) + QFileInfo(small).size());

    // Listing needs little of the file, but loading would take it whole; the limit must act on the
    // size, before the content is read.
    const qint64 read_before = test::bytes_read_so_far();
    const Recording rec = load(huge);
    EXPECT_TRUE(rec.info.broken);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_LT(test::bytes_read_so_far() - read_before, 1 << 20) << "refused before reading";

    delete_recording(huge);
    delete_recording(huge);  // missing: nothing happens
    EXPECT_EQ(list_recordings().size(), 1u);
    EXPECT_TRUE(list_recordings(dir() + "/none").empty());
}

TEST(RecordingTimes, CompressTimelineAndFormatTime) {
    // The gaps are 5, 1, 14 and 1. The timeline starts at 0 whatever the first time was, and the
    // 14 is cut to 2, which moves all later events forward by 12 more.
    EXPECT_EQ(compress_timeline({5, 6, 20, 21}, 2), (std::vector<double>{0, 1, 3, 4}));
    // A limit of 0 switches compression off, and then the first event keeps its time too.
    EXPECT_EQ(compress_timeline({5, 6, 20, 21}, 0), (std::vector<double>{5, 6, 20, 21}));
    EXPECT_EQ(compress_timeline({5, 9, 3, 4}, 2), (std::vector<double>{0, 2, -4, -3}))
        << "a negative gap leaves the shift alone";
    EXPECT_TRUE(compress_timeline({}, 2).empty());
    // Negative times show as zero, fractions are cut and not rounded (59.9 stays 59), and hours
    // appear from 3600 on without a leading zero: 108001 seconds are 30 hours and 1 second.
    const struct {
        double s;
        const char* text;
    } cases[] = {{-5, "00:00"},     {59.9, "00:59"},   {65, "01:05"},
                 {3600, "1:00:00"}, {3725, "1:02:05"}, {36000 * 3 + 1, "30:00:01"}};
    for (const auto& c : cases)
        EXPECT_EQ(format_time(c.s), c.text) << c.s;
}

TEST_F(RecordingTest, AutostartIsOffUntilSet) {
    EXPECT_FALSE(autostart_enabled());
    set_autostart(true);
    EXPECT_TRUE(autostart_enabled());
    set_autostart(false);
    EXPECT_FALSE(autostart_enabled());
}

TEST_F(RecordingTest, AFailedWriteStopsTheRecorderWithItsError) {
    Recorder rec(dir() + "/full.tvcast", 80, 24, {});
    ASSERT_TRUE(rec.start());
    {
        // A block of 1000 bytes is 1336 characters in base64, so 100 of them would need over
        // 130000 bytes and the limit is reached partway. The block scope ends the limit before the
        // checks.
        test::FileSizeLimit limit(20000);
        const QByteArray block(1000, 'q');
        for (int i = 0; i < 100; ++i)
            rec.write(block);
    }
    EXPECT_FALSE(rec.active());
    EXPECT_FALSE(rec.error().isEmpty());
    const quint64 written = rec.bytes_written();
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 100000u);
    // A write after the failure must be ignored; appended behind a line that was cut, it would
    // damage the file further.
    rec.write("more");
    EXPECT_EQ(rec.bytes_written(), written) << "nothing after the failure";
    EXPECT_LE(QFileInfo(rec.path()).size(), 20000);
    EXPECT_FALSE(probe(rec.path()).broken) << "what was written still lists";
}

TEST_F(RecordingTest, AFailedCloseTimeFlushIsReported) {
    Recorder rec(dir() + "/cut.tvcast", 80, 24, {});
    ASSERT_TRUE(rec.start());
    rec.write(QByteArray(2000, 'q'));  // still in the buffer
    // The limit is set from the size already on disk. The 2000 bytes waiting in the buffer need
    // 2668 characters, far more than the 100 left, so the failure comes up in close() and not in
    // write().
    test::FileSizeLimit limit(QFileInfo(rec.path()).size() + 100);
    rec.close();
    limit.lift();
    EXPECT_FALSE(rec.active());
    EXPECT_FALSE(rec.error().isEmpty()) << "a cut recording is not passed off as saved";
}

TEST_F(RecordingTest, StartFailsWhenTheFolderIsAFile) {
    write_file(dir() + "/plain", "x");
    // The parent of this path is an ordinary file, so neither the folder nor the recording can be
    // created.
    Recorder rec(dir() + "/plain/a.tvcast", 80, 24, {});
    EXPECT_FALSE(rec.start());
    EXPECT_FALSE(rec.error().isEmpty());
    EXPECT_FALSE(rec.active());
}

TEST_F(RecordingTest, WritesFromAThreadNeverInterleaveWithResizeAndClose) {
    Recorder rec(dir() + "/threads.tvcast", 80, 24, {});
    ASSERT_TRUE(rec.start());
    const QByteArray block(3000, 'w');
    std::atomic<bool> go{true};
    // The writer is still running when the recorder is closed below, so late writes hit a closed
    // recorder and have to be harmless.
    std::thread writer([&] {
        while (go.load())
            rec.write(block);
    });
    // The first pass asks for 80 columns, the size the recorder has already, and leaves no event.
    // Each of the other 1999 changes the width between 80 and 81.
    for (int i = 0; i < 2000; ++i)
        rec.resize(80 + i % 2, 24);
    rec.close();
    go.store(false);
    writer.join();
    const Recording loaded = load(rec.path());
    // The header is the one line that is no event. If two threads had mixed their text, a line
    // would fail to parse and the counts would differ.
    const int lines = int(read_file(rec.path()).count('\n'));
    EXPECT_EQ(int(loaded.events.size()), lines - 1) << "every line whole";
    int resizes = 0;
    for (const Event& e : loaded.events) {
        if (e.kind == EVENT_RESIZE) {
            ++resizes;
        } else {
            EXPECT_EQ(e.payload, block);
        }
    }
    EXPECT_EQ(resizes, 1999);
    // Blocks refused after the close must not be counted, so the total is exactly 3000 bytes for
    // each output event in the file.
    EXPECT_EQ(rec.bytes_written(), quint64(loaded.events.size() - resizes) * 3000);
}

}  // namespace
}  // namespace tv::recording
