// The home page: its cards' texts for samples, the health badge, the quick
// cards, and one real sample of this machine through the loopback sshd.

#include "ui/session/home_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QRegularExpression>
#include <functional>
#include <vector>

#include "core/health/metrics_collector.h"
#include "core/i18n.h"
#include "core/pyformat.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/widgets/section_bar.h"
#include "ui/widgets/small_widgets.h"

namespace tv::test {
namespace {

using metrics::MetricSample;

// The cards use three different texts for a missing value: NA for an empty reading, DASH before
// the first sample, and NO_TEMP on the temperature card alone.
const QString NA = "n/a";
const QString DASH = QString::fromUtf8("\u2014");
const QString NO_TEMP = "unavailable (lm-sensors)";

// A session with the test sshd as the user without a sudo password, by key.
struct Texts {
    // The order matters: texts() and the case tables fill this struct by position. Since all seven
    // fields are strings, swapping two of them still compiles but compares the wrong cards.
    QString cpu, ram, disk, load, uptime, net, temp;
};

// The whole values, whatever a card's width elides of them.
Texts texts(const HomeScreen& page) {
    auto of = [](const StatCard* card) { return card->value_label()->full_text(); };
    return {of(page.cpu_card()),    of(page.ram_card()), of(page.disk_card()), of(page.load_card()),
            of(page.uptime_card()), of(page.net_card()), of(page.temp_card())};
}

// A value's own blanks are no-break spaces: a number never parts from its
// unit, nor "used" from "/ total".
QString nb(const char* text) {
    // Every blank is replaced, so text that keeps ordinary spaces, such as the gap between the two
    // network rates or "1 d 1 h", must stay outside this call.
    return QString::fromUtf8(text).replace(' ', QChar(0x00A0));
}

// EXPECT rather than ASSERT, so one wrong card doesn't hide the others. The caller's SCOPED_TRACE
// tells which case failed.
void expect_texts(const Texts& got, const Texts& want) {
    EXPECT_EQ(got.cpu, want.cpu);
    EXPECT_EQ(got.ram, want.ram);
    EXPECT_EQ(got.disk, want.disk);
    EXPECT_EQ(got.load, want.load);
    EXPECT_EQ(got.uptime, want.uptime);
    EXPECT_EQ(got.net, want.net);
    EXPECT_EQ(got.temp, want.temp);
}

// The base that the cases below alter. Totals are in KB and divide by 1024: 4030464 / 1024 is 3936
// MB, 1887436 / 1024 is about 1843 MB, and 41141420 / 1024 / 1024 is about 39.2 GB.
MetricSample full_sample() {
    MetricSample s;
    s.cpu_percent = 42.0;
    s.cpu_cores = 4;
    s.mem_percent = 46.8;
    s.mem_total_kb = 4030464;
    s.mem_used_kb = 1887436;
    s.disk_percent = 31.3;
    s.disk_total_kb = 41141420;
    s.disk_used_kb = 12897484;
    s.load1 = 0.14;
    s.load5 = 0.09;
    s.load15 = 0.03;
    s.net_rx_bps = 1536;
    s.net_tx_bps = 200;
    // One day, one hour and 61 seconds. The card keeps the two largest units, so it reads "1 d 1
    // h" and drops the rest.
    s.uptime_seconds = 90061;
    // Shown only when uptime_seconds is empty; with both set, the seconds win.
    s.uptime_text = "up 1 day, 1 hour";
    s.temp_c = 47.2;
    return s;
}

TEST(HomeScreen, BuildsBadgeStatCardsAndQuickCardsBeforeAnySample) {
    HomeScreen page;
    EXPECT_FALSE(page.showing_content());
    EXPECT_EQ(page.badge()->caption()->text(), "No data");
    EXPECT_EQ(page.badge()->dot()->kind(), "neutral");

    struct Card {
        StatCard* card;
        const char* title;
        bool bar;
    };
    const std::vector<Card> cards = {
        {page.cpu_card(), "CPU usage", true},     {page.ram_card(), "Memory (RAM)", true},
        {page.disk_card(), "Disk ( / )", true},   {page.load_card(), "Load average", false},
        {page.uptime_card(), "Uptime", false},    {page.net_card(), "Network", false},
        {page.temp_card(), "Temperature", false},
    };
    for (const Card& c : cards) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.card->title_label()->text(), c.title);
        EXPECT_EQ(c.card->value_label()->full_text(), DASH);
        // Only the percentage cards own a bar; for the others bar() is null.
        EXPECT_EQ(c.card->bar() != nullptr, c.bar);
    }

    // Two columns, filled row by row.
    const QStringList titles = {"Open terminal", "Open file manager", "Monitoring", "Install apps"};
    const QStringList subtitles = {"Terminal", "File manager", "Load charts", "Install apps"};
    // ASSERT, because the loop below indexes four cards.
    ASSERT_EQ(page.quick_cards().size(), 4);
    auto* grid = page.content()->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    for (int i = 0; i < 4; ++i) {
        QuickActionCard* card = page.quick_cards()[i];
        EXPECT_EQ(card->title_label()->text(), titles[i]);
        EXPECT_EQ(card->subtitle_label()->text(), subtitles[i]);
        EXPECT_EQ(card->objectName(), "Card");
        // Row is i / 2 and column i % 2, so card 2, "Monitoring", sits at row 1, column 0.
        EXPECT_EQ(grid->itemAtPosition(i / 2, i % 2)->widget(), card);
    }
}

TEST(HomeScreen, CardTextsForSamples) {
    // Each case edits a fresh full sample, so it lists only what differs, while the expected texts
    // always cover all seven cards.
    struct Case {
        const char* name;
        std::function<void(MetricSample&)> change;
        Texts want;
    };
    // Three ordinary spaces separate the rates, so a line may break between them but not inside
    // one.
    const QString net_full = nb("↓ 1.5 KB/s") + "   " + nb("↑ 200 B/s");
    const std::vector<Case> cases = {
        {"every value",
         [](MetricSample&) {},
         {"42%", nb("1843 / 3936 MB"), nb("12.3 GB / 39.2 GB"), nb("0.14 / 0.09 / 0.03"), "1 d 1 h",
          net_full, nb("47 °C")}},
        {"rounding up and ties to even",
         [](MetricSample& s) {
             s.cpu_percent = 99.6;
             s.temp_c = 46.5;
             s.load1 = 0.125;  // exact in binary: a true tie
             // 2.5 MB and 3.5 MB are both exact ties: the first goes down to 2 and the second up
             // to 4, which rounding half up would not give.
             s.mem_used_kb = 1024 * 2.5;
             s.mem_total_kb = 1024 * 3.5;
         },
         {"100%", nb("2 / 4 MB"), nb("12.3 GB / 39.2 GB"), nb("0.12 / 0.09 / 0.03"), "1 d 1 h",
          net_full, nb("46 °C")}},
        {"half a percent rounds to even",
         [](MetricSample& s) {
             // The opposite directions again: 42.5 falls to 42 and 47.5 rises to 48, the even
             // neighbour each time.
             s.cpu_percent = 42.5;
             s.temp_c = 47.5;
         },
         {"42%", nb("1843 / 3936 MB"), nb("12.3 GB / 39.2 GB"), nb("0.14 / 0.09 / 0.03"), "1 d 1 h",
          net_full, nb("48 °C")}},
        {"every value empty",
         [](MetricSample& s) { s = MetricSample{}; },
         {NA, NA, NA, NA, NA, NA, NO_TEMP}},
        {"first poll: no rates yet, uptime only as the server's phrase",
         [](MetricSample& s) {
             // With both rates empty the whole card reads n/a; a single missing rate, as in the
             // next case, leaves a dash in its own half.
             s.net_rx_bps.reset();
             s.net_tx_bps.reset();
             s.uptime_seconds.reset();
         },
         {"42%", nb("1843 / 3936 MB"), nb("12.3 GB / 39.2 GB"), nb("0.14 / 0.09 / 0.03"),
          "up 1 day, 1 hour", NA, nb("47 °C")}},
        {"zero totals, a lone load and a missing used amount",
         [](MetricSample& s) {
             // A total of zero counts as no total, even though the used amount is present.
             s.mem_total_kb = 0;
             s.disk_total_kb = 0;
             // Unlike the network card, the load card needs all of its values: one missing average
             // turns the whole text into n/a.
             s.load5.reset();
             s.net_tx_bps.reset();
             // 3720 seconds is 1 h 2 m; without a full day, the minutes appear.
             s.uptime_seconds = 3720;
         },
         {"42%", NA, NA, NA, "1 h 2 m", nb("↓ 1.5 KB/s") + "   " + nb("↑ —"), nb("47 °C")}},
        {"percent without totals or used memory",
         [](MetricSample& s) {
             // The percentages are still set here, but the text needs both the used amount and the
             // total.
             s.mem_used_kb.reset();
             s.disk_total_kb.reset();
             // Less than a minute shows as "0 m", so a server that has just started isn't mistaken
             // for one with no uptime.
             s.uptime_seconds = 59;
         },
         {"42%", NA, NA, nb("0.14 / 0.09 / 0.03"), "0 m", net_full, nb("47 °C")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeScreen page;
        MetricSample s = full_sample();
        c.change(s);
        page.on_sample(s);
        expect_texts(texts(page), c.want);
    }
}

// Sizes speak the interface language, with the same unit words as the memory
// card and the file lists ("GB" and "KB/s" stayed English before).
TEST(HomeScreen, SizesUseTheInterfaceLanguage) {
    TempAppDir dir;
    // Set before the page is built and fed, so both happen in Ukrainian.
    i18n::set_language("uk");
    HomeScreen page;
    page.on_sample(full_sample());
    const Texts got = texts(page);
    // The texts are already copied, so the language can be dropped before the checks and doesn't
    // carry over into later tests.
    i18n::_forget_language();
    EXPECT_EQ(got.ram, nb("1843 / 3936 МБ"));
    EXPECT_EQ(got.disk, nb("12.3 ГБ / 39.2 ГБ"));
    EXPECT_EQ(got.net, nb("↓ 1.5 КБ/с") + "   " + nb("↑ 200 Б/с"));
}

TEST(HomeScreen, BadgeFollowsTheHealthLevel) {
    struct Case {
        std::optional<double> cpu;
        const char* kind;
        const char* text;
    };
    const std::vector<Case> cases = {
        {10.0, "success", "All good"},
        {75.0, "warning", "Under load"},
        {92.0, "danger", "Critical"},
        {std::nullopt, "neutral", "No data"},
    };
    // One page serves every case, so each sample must replace the previous badge; the last one has
    // to bring "danger" back to "neutral".
    HomeScreen page;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MetricSample s;
        // The other readings stay empty, so CPU load alone decides the level here.
        s.cpu_percent = c.cpu;
        page.on_sample(s);
        EXPECT_EQ(page.badge()->dot()->kind(), c.kind);
        EXPECT_EQ(page.badge()->caption()->text(), c.text);
    }
    // A level name it doesn't know falls back to the neutral badge.
    EXPECT_STREQ(health_badge("something else").kind, "neutral");
}

TEST(HomeScreen, EmptyValuesLeaveBarsWhereTheLastSampleSetThem) {
    HomeScreen page;
    page.on_sample(full_sample());
    EXPECT_EQ(page.cpu_card()->bar()->value(), 42);
    // Bars drop the fraction instead of rounding: 46.8 gives 46, not 47.
    EXPECT_EQ(page.ram_card()->bar()->value(), 46);
    EXPECT_EQ(page.disk_card()->bar()->value(), 31);

    // An empty sample changes the text to n/a but doesn't move the bar to zero, which would look
    // like a real reading.
    page.on_sample(MetricSample{});
    EXPECT_EQ(page.cpu_card()->value_label()->full_text(), NA);
    EXPECT_EQ(page.cpu_card()->bar()->value(), 42);
    EXPECT_EQ(page.ram_card()->bar()->value(), 46);
    EXPECT_EQ(page.disk_card()->bar()->value(), 31);
}

TEST(HomeScreen, LosingTheSessionResetsOnlyTheBadge) {
    HomeScreen page;
    MetricSample s = full_sample();
    s.cpu_percent = 97.0;
    page.on_sample(s);
    ASSERT_EQ(page.badge()->dot()->kind(), "danger");

    page.set_session(nullptr);
    EXPECT_EQ(page.badge()->dot()->kind(), "neutral");
    EXPECT_EQ(page.badge()->caption()->text(), "No data");
    // The last values stay on the cards after the session is gone; only the badge stops vouching
    // for them.
    EXPECT_EQ(page.cpu_card()->value_label()->full_text(), "97%");
    EXPECT_EQ(page.placeholder_label()->text(),
              "Connect to a server in the Connections section first.");
}

TEST(HomeScreen, QuickCardsOpenTheirSectionsOnAnyButton) {
    HomeScreen page;
    QStringList asked;
    QObject::connect(&page, &HomeScreen::navigate_requested,
                     [&](const QString& id) { asked << id; });
    const std::vector<Qt::MouseButton> buttons = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton,
                                                  Qt::LeftButton};
    for (int i = 0; i < 4; ++i) {
        // A press alone is enough, with no release. sendEvent delivers it at once, so the list is
        // filled without running the event loop.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), buttons[i],
                          buttons[i], Qt::NoModifier);
        QApplication::sendEvent(page.quick_cards()[i], &press);
    }
    EXPECT_EQ(asked, (QStringList{"terminal", "files", "metrics", "apps"}));
    // The ids are the section bar's own.
    QStringList sections;
    // Checked against the real section list, so renaming an id there fails this test instead of
    // leaving a card that leads nowhere.
    for (const auto& item : SECTION_ITEMS)
        sections << item.id;
    for (const QString& id : asked)
        EXPECT_TRUE(sections.contains(id)) << id.toStdString();
}

// /proc/meminfo of this machine, which is also the sshd's.
std::optional<double> local_mem_total_kb() {
    QFile f("/proc/meminfo");
    // An empty result makes the caller skip its comparison rather than fail.
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // MultilineOption lets ^ match at the start of any line, not just the start of the file.
    static const QRegularExpression re("^MemTotal:\\s+(\\d+) kB",
                                       QRegularExpression::MultilineOption);
    const auto m = re.match(QString::fromLatin1(f.readAll()));
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1).toDouble();
}

TEST(HomeScreen, ShowsRealSamplesOfTheTestServer) {
    auto session = session_for("TV_USER_NOPASSWD");
    metrics::MetricsCollector collector;
    HomeScreen page;
    page.set_session(session);
    EXPECT_TRUE(page.showing_content());

    page.on_sample(collector.collect(session));
    EXPECT_EQ(page.net_card()->value_label()->full_text(), NA);  // no rates on a first poll

    // The same collector has to take both polls, since a rate needs an earlier reading to compare
    // with.
    page.on_sample(collector.collect(session));
    const Texts t = texts(page);
    // The pattern goes through nb() too, because its blanks must match the no-break ones on the
    // card. The parentheses keep the unit choices together when it is joined into longer patterns.
    const QString size = nb("[0-9.]+ (B|KB|MB|GB|TB|PB)");
    auto full_match = [](const QString& pattern, const QString& text) {
        // The added group makes ^ and $ bind every alternative. Without it, the uptime pattern's
        // middle choice could match anywhere in the text.
        return QRegularExpression("^(" + pattern + ")$").match(text).hasMatch();
    };
    EXPECT_TRUE(full_match("[0-9]{1,3}%", t.cpu)) << t.cpu.toStdString();
    EXPECT_TRUE(full_match(nb("[0-9]+ / [0-9]+ MB"), t.ram)) << t.ram.toStdString();
    // Only the total is compared, since used memory changes between the poll and this read.
    if (const auto total = local_mem_total_kb()) {
        const QString mb = QString::fromStdString(pyformat::fixed(*total / 1024.0, 0));
        EXPECT_TRUE(t.ram.endsWith(nb(" / ") + mb + nb(" MB"))) << t.ram.toStdString();
    }
    EXPECT_TRUE(full_match(size + nb(" / ") + size, t.disk)) << t.disk.toStdString();
    EXPECT_TRUE(full_match(nb("[0-9]+\\.[0-9]{2} / [0-9]+\\.[0-9]{2} / [0-9]+\\.[0-9]{2}"), t.load))
        << t.load.toStdString();
    EXPECT_TRUE(full_match("[0-9]+ d [0-9]+ h|[0-9]+ h [0-9]+ m|[0-9]+ m", t.uptime))
        << t.uptime.toStdString();
    EXPECT_TRUE(full_match(nb("↓ ") + size + "/s   " + nb("↑ ") + size + "/s", t.net))
        << t.net.toStdString();
    EXPECT_TRUE(t.temp == NO_TEMP || full_match(nb("-?[0-9]+ °C"), t.temp)) << t.temp.toStdString();
    // Any level but neutral will do: the machine's load is unknown, but a real CPU reading must
    // have arrived.
    EXPECT_NE(page.badge()->dot()->kind(), "neutral");
    session->close();
}

}  // namespace
}  // namespace tv::test
