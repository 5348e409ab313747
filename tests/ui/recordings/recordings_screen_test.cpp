// The recordings page on real files, with the player driven by a fake clock.

#include "ui/recordings/recordings_screen.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>
#include <atomic>

#include "core/config.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "ui/widgets/terminal_view.h"

namespace tv {
namespace {

using test::spin_until;

struct Ev {
    double t;
    char kind;
    QByteArray payload;
};

QByteArray recording_text(const QByteArray& header, const std::vector<Ev>& events) {
    QByteArray out = header + "\n";
    for (const Ev& e : events) {
        const QByteArray p = e.kind == 'o' ? e.payload.toBase64() : e.payload;
        out += "[" + QByteArray::number(e.t, 'f', 3) + ", \"" + e.kind + "\", \"" + p + "\"]\n";
    }
    return out;
}

// One numbered line per second, 0 … n.
std::vector<Ev> numbered(int n) {
    std::vector<Ev> ev;
    for (int i = 0; i <= n; ++i)
        ev.push_back({double(i), 'o', "line " + QByteArray::number(i) + "\r\n"});
    return ev;
}

struct PlayerTest : ::testing::Test {
    test::TempAppDir app;
    double now = 1000.0;
    double step_per_read = 0;  // the clock moves on by itself at each read
    std::unique_ptr<RecordingsScreen> page;

    QString add(const QString& name, const QByteArray& text) {
        const QString p = config::recordings_dir() + "/" + name;
        test::write_file(p, text);
        return p;
    }
    void make(RecordingsScreen::Loader loader = {}) {
        page = std::make_unique<RecordingsScreen>(
            nullptr,
            [this] {
                const double t = now;
                now += step_per_read;
                return t;
            },
            std::move(loader));
        page->resize(1300, 800);
        page->show();
    }
    bool wait_loaded() {
        return spin_until([&] { return page->loaded() != nullptr; }, 5000);
    }
    QString screen() const { return page->view()->emulator().screen_text(); }
    // Ticks every 30 ms of fake time until playback pauses; the fake seconds it took.
    double play_through() {
        const double start = now;
        page->play();
        for (int i = 0; i < 100000 && page->playing(); ++i) {
            now += 0.03;
            page->tick();
        }
        return now - start;
    }
    void TearDown() override {
        if (page) page->pool().wait_all(3000);
    }
};

TEST_F(PlayerTest, RowsShowServerWhenAndLengthAndMarkDamage) {
    add("20240101-100000-web.tvcast",
        recording_text("{\"version\": 1, \"width\": 80, \"height\": 24, \"timestamp\": 1700000000, "
                       "\"server\": \"web\", \"title\": \"root@web:22\"}",
                       {{65.0, 'o', "x"}}));
    add("20240101-090000-t.tvcast", "{\"title\": \"root@h:22\"}\n");
    add("20230101-000000-bad.tvcast", "not json\n");
    add("20220101-000000-huge.tvcast", "{\"width\": 100000, \"height\": 24}\n");
    make();
    QTableWidget* t = page->table();
    ASSERT_EQ(t->rowCount(), 4);
    const QString damaged = " (" + i18n::tr("record.broken") + ")";
    EXPECT_EQ(t->item(0, 0)->text(), "web");
    EXPECT_EQ(t->item(0, 1)->text(),
              QDateTime::fromSecsSinceEpoch(1700000000).toString("dd.MM HH:mm"));
    EXPECT_TRUE(t->item(0, 2)->text().startsWith("01:05  ·  "))
        << t->item(0, 2)->text().toStdString();
    EXPECT_EQ(t->item(1, 0)->text(), "root@h:22");
    EXPECT_EQ(t->item(1, 1)->text(), "—");
    EXPECT_EQ(t->item(2, 0)->text(), "20230101-000000-bad" + damaged);
    EXPECT_EQ(t->item(3, 0)->text(), "20220101-000000-huge" + damaged) << "a crafted size";

    ASSERT_TRUE(wait_loaded()) << "the first row loads";
    EXPECT_TRUE(page->description()->text().startsWith("root@web:22 · "));
    EXPECT_TRUE(page->description()->text().endsWith("80×24"));
    EXPECT_TRUE(page->play_button()->isEnabled());

    for (int row : {1, 2, 3}) {  // header only, damaged, crafted
        t->selectRow(row);
        ASSERT_TRUE(spin_until([&] {
            return page->description()->text() == i18n::tr("record.broken_note");
        })) << row;
        EXPECT_EQ(page->loaded(), nullptr);
        EXPECT_FALSE(page->play_button()->isEnabled());
        EXPECT_FALSE(page->slider()->isEnabled());
    }
}

TEST_F(PlayerTest, SpeedScalesTheClockAndEveryEventIsFed) {
    add("a.tvcast", recording_text("{\"width\": 80, \"height\": 24}", numbered(60)));
    make();
    ASSERT_TRUE(wait_loaded());
    const struct {
        int box;
        double seconds;
    } cases[] = {{4, 7.5}, {0, 120.0}, {1, 60.0}};
    for (const auto& c : cases) {
        page->speed_box()->setCurrentIndex(c.box);
        const double took = play_through();
        EXPECT_NEAR(took, c.seconds, 0.07) << "speed " << page->speed();
        EXPECT_EQ(page->next_index(), 61u);
        EXPECT_TRUE(screen().contains("line 59\nline 60")) << "every event, in order";
        EXPECT_EQ(page->time_label()->text(), "01:00 / 01:00");
        EXPECT_EQ(page->slider()->value(), 1000);
    }
}

TEST_F(PlayerTest, LongPausesPlayAsTwoSecondsUntilUnticked) {
    add("a.tvcast",
        recording_text("{\"width\": 80, \"height\": 24}",
                       {{0, 'o', "a"}, {1, 'o', "b"}, {601, 'o', "c"}, {602, 'o', "d"}}));
    make();
    ASSERT_TRUE(wait_loaded());
    EXPECT_NEAR(play_through(), 4.0, 0.031);
    EXPECT_TRUE(screen().startsWith("abcd"));

    page->skip_box()->setChecked(false);
    EXPECT_EQ(page->loaded()->playback_duration(), 602.0);
    // Seeks to 0 on the other timeline, and the real pause is played.
    for (int i = 0; i < 10 && page->seeking(); ++i)
        page->tick();
    EXPECT_FALSE(page->seeking());
    EXPECT_EQ(page->position(), 0.0);
    page->play();
    for (int i = 0; i < 100; ++i) {
        now += 0.03;
        page->tick();
    }
    EXPECT_TRUE(screen().startsWith("ab"));
    EXPECT_FALSE(screen().contains("c")) << "still inside the ten minutes";
}

TEST_F(PlayerTest, ResizeEventsSwitchTheGridAndCraftedOnesAreIgnored) {
    add("a.tvcast", recording_text("{\"width\": 70, \"height\": 20}", {{0, 'o', "a"},
                                                                       {1, 'r', "100x30"},
                                                                       {2, 'r', "100000x100000"},
                                                                       {2.5, 'r', "0x5"},
                                                                       {3, 'r', "12"},
                                                                       {4, 'o', "b"}}));
    make();
    ASSERT_TRUE(wait_loaded());
    EXPECT_EQ(page->view()->grid_size(), std::make_pair(70, 20));
    play_through();
    EXPECT_EQ(page->view()->grid_size(), std::make_pair(100, 30));
    // Play at the end starts again in the header's grid.
    page->play();
    EXPECT_EQ(page->view()->grid_size(), std::make_pair(70, 20));
    EXPECT_EQ(page->position(), 0.0);
    page->stop();
}

TEST_F(PlayerTest, SeekingFeedsAtMostItsBudgetPerTick) {
    add("a.tvcast", recording_text("{\"width\": 80, \"height\": 24}", numbered(99)));
    make();
    ASSERT_TRUE(wait_loaded());
    step_per_read = 0.005;  // each feed costs 5 ms
    page->seek(50);
    EXPECT_TRUE(page->seeking());
    page->tick();
    EXPECT_EQ(page->next_index(), 3u) << "12 ms of 5 ms feeds";
    EXPECT_EQ(page->position(), 2.0);
    EXPECT_EQ(page->time_label()->text(), "00:02 / 01:39");
    page->tick();
    EXPECT_EQ(page->next_index(), 6u);
    for (int i = 0; i < 40 && page->seeking(); ++i)
        page->tick();
    EXPECT_FALSE(page->seeking());
    EXPECT_EQ(page->next_index(), 51u);
    EXPECT_EQ(page->position(), 50.0);
    EXPECT_TRUE(screen().contains("line 50"));
    EXPECT_FALSE(screen().contains("line 51"));

    // Back to a quarter: replayed from the first event.
    step_per_read = 0;
    page->seek(25);
    EXPECT_EQ(page->next_index(), 0u);
    page->tick();
    EXPECT_EQ(page->next_index(), 26u);
    EXPECT_FALSE(screen().contains("line 26"));
}

TEST_F(PlayerTest, PlayingFeedsAtMostItsBudgetPerTick) {
    // A tick fed every event due, however many: one tick of a heavy file
    // held the window for as long as it took.
    add("a.tvcast", recording_text("{\"width\": 80, \"height\": 24}", numbered(99)));
    make();
    ASSERT_TRUE(wait_loaded());
    page->play();
    step_per_read = 0.005;  // each feed costs 5 ms
    now += 500;
    page->tick();
    EXPECT_EQ(page->next_index(), 3u) << "12 ms of 5 ms feeds";
    EXPECT_EQ(page->position(), 2.0) << "the clock waits for the output";
    EXPECT_TRUE(page->playing());
    for (int i = 0; i < 1000 && page->playing(); ++i) {
        now += 1;
        page->tick();
    }
    EXPECT_FALSE(page->playing());
    EXPECT_EQ(page->next_index(), 100u);
    EXPECT_TRUE(screen().contains("line 99"));

    // One long event goes in pieces too.
    QByteArray lines;
    for (int i = 1; lines.size() < 200000; ++i)
        lines += "n" + QByteArray::number(i) + "\r\n";
    add("b.tvcast",
        recording_text("{\"width\": 80, \"height\": 24}", {{0, 'o', lines}, {1, 'o', "the end"}}));
    step_per_read = 0;
    page->refresh();
    page->table()->selectRow(0);
    ASSERT_TRUE(spin_until(
        [&] { return page->loaded() && page->loaded()->info.path.endsWith("b.tvcast"); }));
    page->play();
    step_per_read = 0.005;
    now += 10;
    page->tick();
    EXPECT_EQ(page->next_index(), 0u) << "still inside the long event";
    EXPECT_FALSE(screen().contains("the end"));
    for (int i = 0; i < 1000 && page->playing(); ++i) {
        now += 1;
        page->tick();
    }
    EXPECT_TRUE(screen().contains("the end"));
    EXPECT_TRUE(screen().contains("n" + QString::number(lines.count('\n'))));
}

TEST_F(PlayerTest, AStaleLoadNeverReplacesTheRowChosenSince) {
    const QString a = add("20240102-000000-a.tvcast",
                          recording_text("{\"server\": \"A\"}", {{0, 'o', "from A"}}));
    add("20240101-000000-b.tvcast", recording_text("{\"server\": \"B\"}", {{0, 'o', "from B"}}));
    std::atomic<bool> release{false};
    std::atomic<int> finished{0};
    make([&](const QString& path, double limit) {
        if (path == a)
            while (!release.load())
                QThread::msleep(5);
        auto r = recording::load(path, limit);
        ++finished;
        return r;
    });
    ASSERT_EQ(page->selected_path(), a);  // A is loading, held
    page->table()->selectRow(1);
    ASSERT_TRUE(wait_loaded());
    EXPECT_EQ(page->loaded()->info.server, "B");
    release = true;
    ASSERT_TRUE(spin_until([&] { return finished.load() == 2; }));
    QTest::qWait(50);
    EXPECT_EQ(page->loaded()->info.server, "B");
    EXPECT_TRUE(page->description()->text().startsWith("B · "));
}

TEST_F(PlayerTest, RefreshKeepsTheRecordingAndItsPositionUnlessItsRowMoves) {
    const QString older =
        add("20240101-000000-a.tvcast", recording_text("{\"server\": \"A\"}", numbered(10)));
    make();
    ASSERT_TRUE(wait_loaded());
    page->seek(5);
    page->tick();
    ASSERT_EQ(page->position(), 5.0);
    const auto* before = page->loaded();
    page->refresh();
    EXPECT_EQ(page->loaded(), before);
    EXPECT_EQ(page->position(), 5.0);

    add("20250101-000000-b.tvcast", recording_text("{\"server\": \"B\"}", numbered(3)));
    page->refresh();
    EXPECT_EQ(page->selected_path(), older);
    ASSERT_TRUE(spin_until([&] { return page->loaded() && page->loaded() != before; }));
    EXPECT_EQ(page->loaded()->info.server, "A");
    EXPECT_EQ(page->position(), 0.0) << "loaded again from its start";
}

TEST_F(PlayerTest, DeletingAsksAndClearsTheLoadedRecording) {
    const QString a = add("20240101-000000-a.tvcast", recording_text("{}", numbered(2)));
    make();
    ASSERT_TRUE(wait_loaded());
    QString asked;
    test::ModalDriver driver;
    auto answer = [&](QMessageBox::StandardButton b) {
        return [&asked, b](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_TRUE(box);
            asked = box->text();
            box->button(b)->click();
        };
    };
    driver.then(answer(QMessageBox::No)).then(answer(QMessageBox::Yes));
    page->delete_selected();
    EXPECT_TRUE(QFile::exists(a));
    EXPECT_NE(page->loaded(), nullptr);
    EXPECT_EQ(asked, i18n::tr("record.confirm_delete", {{"name", "20240101-000000-a.tvcast"}}));
    page->delete_selected();
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_EQ(page->loaded(), nullptr);
    EXPECT_EQ(page->table()->rowCount(), 0);
    EXPECT_EQ(page->description()->text(), i18n::tr("record.pick_one"));
    EXPECT_EQ(driver.unexpected(), 0);
}

TEST_F(PlayerTest, WidthStacksBelowTheLimitAndHidingPauses) {
    add("a.tvcast", recording_text("{}", numbered(5)));
    make();
    page->set_available_width(1099);
    EXPECT_EQ(page->splitter()->orientation(), Qt::Vertical);
    page->set_available_width(1100);
    EXPECT_EQ(page->splitter()->orientation(), Qt::Horizontal);
    EXPECT_EQ(page->splitter()->sizes().size(), 2);
    EXPECT_LE(page->minimumSizeHint().width(), 480) << "side by side never holds the window wide";

    ASSERT_TRUE(wait_loaded());
    page->play();
    ASSERT_TRUE(page->playing());
    page->hide();
    EXPECT_FALSE(page->playing());
    EXPECT_EQ(page->play_button()->toolTip(), i18n::tr("record.play"));
}

TEST_F(PlayerTest, AFileManagerThatCannotStartIsShown) {
    make();
    test::ScopedEnv path("PATH", QByteArray("/nonexistent"));
    QString shown;
    test::ModalDriver driver;
    driver.then([&](QWidget* w) {
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            shown = box->text();
            box->accept();
        }
    });
    page->open_folder();
    EXPECT_EQ(shown, i18n::tr("record.no_opener", {{"program", "xdg-open"}}));
    EXPECT_FALSE(shown.contains("execv"));
}

}  // namespace
}  // namespace tv
