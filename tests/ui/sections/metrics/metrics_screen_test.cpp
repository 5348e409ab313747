/*
 * Feeds hand-made samples to the metrics page through on_sample and reads back its ring, its set
 * of missing metrics, its charts and its hint text, so no server is contacted. The fixture
 * supplies the server id and a clock tied to a member, which makes every time window exact. Stored
 * ranges read history through a function the test sets, while the live range draws from the ring.
 * Passing a null session empties that ring, and the tests use this to start over. The last test
 * stands apart from the fixture and measures the range buttons under the real style sheet.
 */
#include "ui/sections/metrics/metrics_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLayout>
#include <QLayoutItem>
#include <QPushButton>
#include <QSet>

#include "core/app_settings.h"
#include "core/i18n.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/metric_chart.h"
#include "ui/widgets/section_hub.h"

namespace tv::test {
namespace {

using metrics::MetricSample;

// Every sample reports "temp" as unavailable. With first set, "net" is unavailable too and its two
// rates keep their defaults, so "net" fails once and then recovers while "temp" keeps failing.
MetricSample sample(double ts, bool first = false) {
    MetricSample s;
    s.ts = ts;
    s.cpu_percent = 40;
    s.mem_percent = 50;
    s.swap_percent = 1;
    s.disk_percent = 60;
    s.load1 = 0.5;
    s.load5 = 0.4;
    s.load15 = 0.3;
    s.cpu_cores = 2;
    s.unavailable.insert("temp");  // a server without temperature readings
    if (first) {
        s.unavailable.insert("net");
    } else {
        s.net_rx_bps = 1000;
        s.net_tx_bps = 2000;
    }
    return s;
}

class Screen : public ::testing::Test {
  protected:
    void SetUp() override {
        screen = std::make_unique<MetricsScreen>();
        screen->set_server_id("s1");
        // The lambda reads the member on each call, so a test moves the page's time simply by
        // changing now.
        screen->set_clock([this] { return now; });
    }
    TempAppDir tmp;
    double now = 1'700'000'000;
    std::unique_ptr<MetricsScreen> screen;
};

TEST_F(Screen, MarksNeedTwoFailedReadingsInEveryRange) {
    screen->on_sample(sample(now - 30, true));
    EXPECT_TRUE(screen->missing().empty());  // the first sample never marks
    EXPECT_FALSE(screen->chart("net")->status_shown());
    EXPECT_FALSE(screen->chart("temp")->status_shown());
    // The second failure in a row marks "temp". "net" failed only in the first sample and is read
    // here, so it stays unmarked.
    screen->on_sample(sample(now - 15));
    EXPECT_EQ(screen->missing(), std::set<std::string>{"temp"});
    EXPECT_EQ(screen->chart("temp")->status_text(),
              "This metric could not be read from the server");
    EXPECT_FALSE(screen->chart("net")->status_shown());
    // An empty series separates two messages: "cpu" has no points in the hour, while "temp" keeps
    // its unreadable mark, which wins over the missing data.
    screen->set_history_reader(
        [](const std::string&, double, double) { return metrics_store::Series{}; });
    screen->set_range("hour");
    EXPECT_EQ(screen->chart("temp")->status_text(),
              "This metric could not be read from the server");
    EXPECT_EQ(screen->chart("cpu")->status_text(), "No data for this period yet");

    // An emptied ring: the next sample removes every mark.
    screen->set_range("live");
    screen->set_session(nullptr);
    EXPECT_TRUE(screen->ring().empty());
    screen->on_sample(sample(now));
    EXPECT_TRUE(screen->missing().empty());
    EXPECT_FALSE(screen->chart("temp")->status_shown());
}

TEST_F(Screen, LiveRingKeepsTheNewest360) {
    // The timestamps run from 1000 to 1000 + 15 * 360 = 6400. One sample more than the ring holds
    // pushes out the oldest, so the front becomes 1015.
    for (int i = 0; i < 361; ++i)
        screen->on_sample(sample(1000 + 15 * i, i == 0));
    ASSERT_EQ(screen->ring().size(), 360u);
    EXPECT_EQ(screen->ring().front().ts, 1015.0);
    const auto range = screen->chart("cpu")->time_range();
    ASSERT_TRUE(range);
    // 360 points have 359 gaps, so the span is 5385 s. The axis starts one percent of that before
    // the first point: 1015 - 53.85 = 961.15.
    const double span = 15 * 359;
    EXPECT_DOUBLE_EQ(range->lo, 1015 - span * 0.01);
    EXPECT_EQ(screen->chart("net")->header_text(), "1000 B/s");  // the first line, inbound
    EXPECT_EQ(screen->chart("load")->header_text(), "0.50");
    EXPECT_EQ(screen->chart("cpu")->header_text(), "40.0%");
}

TEST_F(Screen, MonthShowsHourlyPointsWithBandsAndLiveRemovesThem) {
    metrics_store::MetricsStore store(tmp.root() + "/metrics.db");
    // 180 samples run from now - 10800 to now - 60. The CPU value cycles from 20 to 26, so an hour
    // holds differing values and its band has a height.
    for (int i = 0; i < 3 * 60; ++i) {  // the last three hours, a sample a minute
        MetricSample s = sample(now - 3 * 3600 + 60 * i);
        s.cpu_percent = 20 + i % 7;
        store.append("s1", s);
    }
    screen->set_history_reader([&store](const std::string& id, double since, double until) {
        return store.series(id, since, until);
    });
    screen->on_sample(sample(now - 15, true));
    screen->set_range("month");
    EXPECT_TRUE(screen->range_button("month")->isChecked());
    EXPECT_FALSE(screen->range_button("live")->isChecked());
    MetricChart* cpu = screen->chart("cpu");
    EXPECT_TRUE(cpu->has_band("cpu"));
    // The axis covers the whole 30 days even though only three hours hold data.
    EXPECT_EQ(cpu->time_range(), (chart::Range{now - 30 * 86400.0, now}));
    EXPECT_FALSE(cpu->status_shown());
    EXPECT_EQ(screen->hint_text(), "Detailed points are kept for 24 h, hourly ones for 35 days.");

    screen->set_range("live");
    EXPECT_FALSE(cpu->has_band("cpu"));
    EXPECT_EQ(screen->hint_text(), "Live chart for the last few minutes. Updated every 15 s.");
    // The interval is a stored setting, so the hint changes only once set_range reads it again,
    // even when the range stays the same.
    ASSERT_TRUE(app_settings::set_value("monitor_interval_sec", 30));
    screen->set_range("live");  // the checked button again: still checked, hint re-read
    EXPECT_TRUE(screen->range_button("live")->isChecked());
    EXPECT_EQ(screen->hint_text(), "Live chart for the last few minutes. Updated every 30 s.");
}

TEST_F(Screen, FailingStoreShowsNoDataOverTheWindowAndWeekFollowsTheClock) {
    int reads = 0;
    screen->set_history_reader(
        [&reads](const std::string&, double, double) -> metrics_store::Series {
            // The counter rises before the throw, so failed reads are counted too. The page has to
            // catch the error itself, or it would escape from set_range.
            ++reads;
            throw metrics_store::StoreError("database is locked");
        });
    screen->set_range("week");
    EXPECT_EQ(reads, 1);
    // "temp" shows the plain no-data text here as well, because no sample has arrived yet to mark
    // it missing. One read served all six charts.
    for (const char* id : {"cpu", "mem", "disk", "net", "load", "temp"}) {
        EXPECT_EQ(screen->chart(id)->status_text(), "No data for this period yet") << id;
        EXPECT_EQ(screen->chart(id)->time_range(), (chart::Range{now - 7 * 86400.0, now})) << id;
    }
    // A sample that arrives while a stored range is shown causes a new read, and both ends of the
    // week move forward by 15 s.
    now += 15;
    screen->on_sample(sample(now));
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(screen->chart("cpu")->time_range(), (chart::Range{now - 7 * 86400.0, now}));
}

TEST_F(Screen, HubCarriesSamplesAndTheThresholdsButton) {
    // The hub is declared before the page, so it is destroyed after it and the page never outlives
    // the hub it is wired to.
    SectionHub hub;
    SectionContext context;
    context.connection.id = "s1";
    context.hub = &hub;
    std::unique_ptr<SessionPage> page(make_metrics_page(context));
    auto* metrics = qobject_cast<MetricsScreen*>(page.get());
    ASSERT_NE(metrics, nullptr);
    emit hub.sample_ready(sample(now));
    EXPECT_EQ(metrics->ring().size(), 1u);
    int asked = 0;
    QObject::connect(&hub, &SectionHub::alerts_requested, [&] { ++asked; });
    emit metrics->alerts_requested();
    EXPECT_EQ(asked, 1);

    MetricsScreen bare(nullptr, false);  // no chart component: the rest still works
    bare.on_sample(sample(now, true));
    // The second failed "temp" reading sets the mark, which takes precedence over the text about
    // the absent chart component. "cpu" has no mark and shows that text.
    bare.on_sample(sample(now + 15));
    EXPECT_EQ(bare.chart("temp")->status_text(), "This metric could not be read from the server");
    EXPECT_EQ(bare.chart("cpu")->status_text(), i18n::tr("metrics.no_chart_widget"));
}

// The network axis shows whole bytes: no two labels alike, with no traffic
// (0..1 B/s read "1 B/s / 0 B/s / 0 B/s") or little of it.
TEST_F(Screen, NetworkAxisNeverRepeatsALabel) {
    MetricChart* net = screen->chart("net");
    net->resize(600, 320);
    // The page is never shown, so the layout is activated by hand to apply the new size before the
    // axis is read.
    net->layout()->activate();
    for (double rate : {0.0, 3.0, 700.0, 5000.0}) {
        SCOPED_TRACE(rate);
        screen->set_session(nullptr);  // empties the live ring
        for (int i = 0; i < 3; ++i) {
            MetricSample s = sample(now - 30 + i * 15);
            s.net_rx_bps = rate;
            s.net_tx_bps = 0;
            screen->on_sample(s);
        }
        QStringList labels;
        for (const auto& tick : net->value_axis())
            labels << tick.second;
        // With fewer than two labels the uniqueness check below would pass without proving
        // anything.
        ASSERT_GE(labels.size(), 2) << labels.join(" / ").toStdString();
        // A set drops duplicates, so the sizes match only if all labels differ.
        EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size())
            << labels.join(" / ").toStdString();
        if (rate == 0.0) {
            EXPECT_EQ(labels, QStringList({"0 B/s", "1 B/s"}));
        }
    }
}

// A checked range button draws its text bolder: in every language the width
// its row gives it (the header's stretch takes the rest) still holds the whole
// label inside the padding ("Hou", "Наживс" were cut before).
TEST(RangeButtons, CheckedLabelIsNeverCut) {
    TempAppDir tmp;
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        // The language is set before the page is built, so its buttons are created with the labels
        // of that language.
        i18n::set_language(code);
        MetricsScreen screen;
        for (const auto& r : MetricsScreen::RANGES) {
            screen.set_range(r.id);
            QPushButton* button = screen.range_button(r.id);
            ASSERT_TRUE(button->isChecked());
            QFont bold = button->font();
            bold.setWeight(QFont::DemiBold);
            const int padding = 2 * 12;  // the pill's style sheet
            // QWidgetItem gives the size hint as a layout sees it. Less 12 pixels of padding on
            // each side, it must hold the text measured in the bolder weight.
            EXPECT_GE(QWidgetItem(button).sizeHint().width() - padding,
                      QFontMetrics(bold).horizontalAdvance(button->text()))
                << button->text().toStdString();
        }
    }
    // Language and style sheet belong to the whole process, so both are put back for the tests
    // that follow.
    i18n::_forget_language();
    qApp->setStyleSheet(sheet);
}

}  // namespace
}  // namespace tv::test
