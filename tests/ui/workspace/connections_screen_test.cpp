/*
 * Tests the page of saved connections on several levels: the text for a time's age, a single card
 * with its health line, and the grid that lays cards out, filters them and turns their signals
 * into requests. Most grid tests pass records and the set of open ids through set_state(), which
 * rebuilds the cards, then look a card up by connection id. Card pointers therefore hold only
 * until the next rebuild, while set_health() updates the existing cards. Comparing two copies of
 * cards() tells the two cases apart, as equal maps mean the same card objects. Expected texts are
 * English, so the language choice is cleared around the fixture's tests.
 */
#include "ui/workspace/connections_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "core/crypto.h"
#include "core/i18n.h"
#include "support/test_env.h"
#include "ui/widgets/small_widgets.h"
#include "ui/workspace/saved_servers_fixture.h"

namespace tv {
namespace {

using test::server;

// Names run from srv0 to srv(n-1) and the order is kept, so list[3] is the fourth record; the
// layout test depends on this.
std::vector<ConnectionStore::Record> servers(int n) {
    std::vector<ConnectionStore::Record> out;
    for (int i = 0; i < n; ++i)
        out.push_back(server(QString("srv%1").arg(i)));
    return out;
}

QDateTime at(const char* iso) {
    return QDateTime::fromString(iso, Qt::ISODate);
}

// Counts back from the real clock, because a card works out the age of its last use against the
// present moment and takes no fixed time as relative_time() does.
QString iso_seconds_ago(int seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODateWithMs);
}

class Grid : public ::testing::Test {
  protected:
    // The language is process-wide state. It is cleared before a test so that an earlier choice
    // cannot change the texts, and again afterwards for the tests that follow.
    void SetUp() override { i18n::_forget_language(); }
    void TearDown() override { i18n::_forget_language(); }

    // Declaration order matters: the folder must exist before the store is built and outlive it,
    // and the store is constructed from the vault above it.
    test::TempAppDir dir_;
    Vault vault_{Vault::generate_key()};
    ConnectionStore store_{vault_};
};

TEST(RelativeTime, AgesAndUnreadableTimes) {
    i18n::_forget_language();
    // A fixed present makes the ages exact. Units are cut, not rounded: 11:00:01 is 3599 s back
    // and gives 59 min, 11:00:00 is 3600 s and gives 1h, and 14:00 at +03:00 is the same instant
    // as 11:00 UTC.
    const QDateTime now = at("2026-03-10T12:00:00Z");
    const struct {
        const char* iso;
        const char* text;
    } cases[] = {
        {"", "never"},
        {"yesterday", "never"},
        {"2026-03-10T11:59:01+00:00", "just now"},          // 59 s
        {"2026-03-10T12:05:00+00:00", "just now"},          // in the future
        {"2026-03-10T11:58:59.999999+00:00", "1 min ago"},  // 60.000001 s, cut to 60
        {"2026-03-10T11:58:59Z", "1 min ago"},
        {"2026-03-10T11:00:01", "59 min ago"},  // no zone: UTC
        {"2026-03-10T11:00:00", "1h ago"},
        {"2026-03-10T14:00:00+03:00", "1h ago"},
        {"2026-03-09T12:00:01+00:00", "23h ago"},
        {"2026-03-09T11:00:00+00:00", "1d ago"},  // 25 hours
        {"2026-02-28T12:00:00+00:00", "10d ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relative_time(QString(c.iso), now), c.text) << c.iso;
}

TEST_F(Grid, ColumnsFollowPageWidthAndResizeRebuildsOnlyOnChange) {
    ConnectionsScreen grid(store_);
    EXPECT_EQ(grid.column_count(), 3);  // no width yet
    grid.set_state(servers(5), {});
    grid.show();

    // The widths sit on both sides of each switch. They fit one column per 296 px, cut down, with
    // at least one: 591 gives 1, 592 gives 2, 887 still 2, 888 gives 3, 1500 gives 5, and 200 is
    // held at 1.
    const struct {
        int width;
        int columns;
    } cases[] = {{591, 1}, {592, 2}, {887, 2}, {888, 3}, {200, 1}, {1500, 5}};
    for (const auto& c : cases) {
        grid.resize(c.width, 600);
        EXPECT_EQ(grid.column_count(), c.columns) << c.width;
        int row = -1, column = -1, span = 0;
        // The card is looked up again after the resize, because a change of column count replaces
        // or moves it; an index of -1 would mean that it is missing from the layout.
        const int index = grid.grid()->indexOf(grid.cards().value(grid.cards().keys()[0]));
        ASSERT_GE(index, 0);
        grid.grid()->getItemPosition(index, &row, &column, &span, &span);
        EXPECT_LT(column, c.columns) << c.width;
    }

    // The fourth card wraps to the second row at two columns.
    auto list = servers(4);
    grid.resize(700, 600);
    grid.set_state(list, {});
    int row = -1, column = -1, span = 0;
    // With two columns the card at index 3 lands in row 3 / 2 = 1 and column 3 % 2 = 1. Both span
    // outputs go to one variable because their values are not used.
    grid.grid()->getItemPosition(grid.grid()->indexOf(grid.cards().value(list[3]->id)), &row,
                                 &column, &span, &span);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(column, 1);
    // Four cards fill rows 0 and 1; the empty row below them takes the spare height, so the cards
    // are not stretched apart.
    EXPECT_EQ(grid.grid()->rowStretch(2), 1);

    // 700 and 720 px both give two columns. The map holds card pointers, so equality shows that
    // the cards were left alone and not rebuilt as lookalikes.
    const auto before = grid.cards();
    grid.resize(720, 600);
    EXPECT_EQ(grid.cards(), before);
}

TEST_F(Grid, FilterTestsFieldsOnItsOwnAndEmptyResultLooksLikeEmptyStore) {
    ConnectionsScreen grid(store_);
    const QString empty_text =
        "No saved connections yet\nAdd your first SSH connection to get started.";
    EXPECT_FALSE(grid.empty_label()->isHidden());
    EXPECT_EQ(grid.empty_label()->text(), empty_text);

    // The arguments are name, group, host and user. The second record leaves the user at the
    // fixture's default "ops", which is why typing OPS finds it.
    auto web = server("web1", "Prod", "10.0.0.5", "deploy");
    auto db = server("db", "", "db.lan");
    grid.set_state({web, db}, {});
    EXPECT_TRUE(grid.empty_label()->isHidden());
    const struct {
        const char* typed;
        std::vector<QString> ids;
    } cases[] =
        {
            {"", {web->id, db->id}}, {" WEB1 ", {web->id}}, {"prod", {web->id}},
            {"deploy", {web->id}},   {"OPS", {db->id}},     {".lan", {db->id}},
            {"b1 10.0", {}},  // joined fields match only in the rail
        };
    for (const auto& c : cases) {
        grid.search_field()->setText(c.typed);
        // The size together with the lookups below proves the exact set: nothing is missing and
        // nothing extra is shown.
        EXPECT_EQ(grid.cards().size(), static_cast<qsizetype>(c.ids.size())) << c.typed;
        for (const QString& id : c.ids)
            EXPECT_TRUE(grid.cards().contains(id)) << c.typed;
        EXPECT_EQ(grid.empty_label()->isHidden(), !c.ids.empty()) << c.typed;
    }
    // The last case above matched nothing although the store state has two servers, and the label
    // still carries the text of an empty page.
    EXPECT_EQ(grid.empty_label()->text(), empty_text);
}

// No set_state() here: the constructor itself must load the records, so they are stored before the
// grid is made.
TEST_F(Grid, BuiltFromTheStoreMostRecentFirst) {
    Connection old_one;
    old_one.name = "old";
    old_one.host = "old.lan";
    old_one.last_used = "2026-01-01T00:00:00+00:00";
    Connection recent;
    recent.name = "recent";
    recent.host = "recent.lan";
    // 61 seconds is just past one minute, so the card reads "1 min ago" and has most of a minute
    // before the text would change.
    recent.last_used = iso_seconds_ago(61);
    // The older record goes in first, so plain insertion order would put it in column 0 and fail
    // the check on the recent one.
    store_.upsert(old_one);
    store_.upsert(recent);

    ConnectionsScreen grid(store_);
    grid.resize(1000, 600);
    grid.show();
    ASSERT_EQ(grid.cards().size(), 2);
    int row = -1, column = -1, span = 0;
    grid.grid()->getItemPosition(grid.grid()->indexOf(grid.cards().value(recent.id)), &row, &column,
                                 &span, &span);
    EXPECT_EQ(column, 0);
    EXPECT_EQ(grid.cards().value(recent.id)->last_used_label()->text(), "Last used: 1 min ago");
}

TEST_F(Grid, CardShowsAddressGroupOpenStateAndLastUse) {
    // An empty name makes the card fall back to the host, and the group has blanks around it that
    // must be trimmed before it is put in capitals.
    auto never = server("", "  ops team ", "never.lan", "root");
    auto just = server("just");
    just->last_used = iso_seconds_ago(59);
    auto day = server("day");
    day->last_used = iso_seconds_ago(25 * 3600);
    ConnectionsScreen grid(store_);
    grid.set_state({never, just, day}, {just->id});

    ConnectionCard* card = grid.cards().value(never->id);
    EXPECT_EQ(card->name_label()->full_text(), "never.lan");
    EXPECT_EQ(card->address_label()->text(), "root@never.lan:2201");
    ASSERT_NE(card->group_label(), nullptr);
    EXPECT_EQ(card->group_label()->text(), "OPS TEAM");
    EXPECT_EQ(card->last_used_label()->text(), "Last used: never");
    EXPECT_EQ(card->open_badge()->caption()->text(), "Saved");
    EXPECT_EQ(card->open_badge()->dot()->kind(), "neutral");
    EXPECT_EQ(card->health_badge()->caption()->text(), "No data");
    EXPECT_EQ(card->status_label()->text(), "");

    ConnectionCard* open = grid.cards().value(just->id);
    // A connection without a group gets no group label at all, so callers must test the pointer
    // before using it.
    EXPECT_EQ(open->group_label(), nullptr);
    EXPECT_EQ(open->open_badge()->caption()->text(), "Active");
    EXPECT_EQ(open->open_badge()->dot()->kind(), "success");
    EXPECT_EQ(open->last_used_label()->text(), "Last used: just now");
    EXPECT_EQ(grid.cards().value(day->id)->last_used_label()->text(), "Last used: 1d ago");
}

// Works on one card without a grid, feeding it snapshots directly, so only the translation of a
// snapshot into dot, word and figures is tested.
class HealthLine : public Grid {
  protected:
    // Sets no figures, which leaves the status line empty. The age is taken off the current time,
    // so the snapshot keeps getting older while the test runs.
    static metrics::HealthSnapshot stored(const std::string& level, double age, bool live = false) {
        metrics::HealthSnapshot s;
        s.level = level;
        s.ts = metrics::MetricSample::now_seconds() - age;
        s.live = live;
        return s;
    }
    // The numbers are chosen to show the formatting: 2 * 86400 + 3 * 3600 seconds reads "2 d 3 h",
    // 12.4 rounds down to 12 and 40.6 rounds up to 41. Memory is set too but has no place in the
    // line that figures() expects.
    static metrics::HealthSnapshot full(const std::string& level, double age, bool live = false) {
        metrics::HealthSnapshot s = stored(level, age, live);
        s.uptime_seconds = 2 * 86400 + 3 * 3600;
        s.load1 = 0.5;
        s.cpu_percent = 12.4;
        s.mem_percent = 80.0;
        s.disk_percent = 40.6;
        return s;
    }
    QString figures() const {
        return "Uptime 2 d 3 h · LA 0.50 · CPU 12% · " + i18n::tr("home.disk") + " 41%";
    }

    ConnectionCard card_{*server("a")};
};

TEST_F(HealthLine, StoredSnapshotGoesGreyAfterFiveMinutes) {
    // The limit is 300 seconds, tested from both sides with 299 and 301. Past it the dot turns
    // neutral and the age is added, 301 s being cut to 5 min, but the word for the level stays.
    card_.set_health(full("crit", 299));
    EXPECT_EQ(card_.health_badge()->dot()->kind(), "danger");
    EXPECT_EQ(card_.health_badge()->caption()->text(), "Critical");
    EXPECT_EQ(card_.status_label()->text(), figures());

    card_.set_health(full("crit", 301));
    EXPECT_EQ(card_.health_badge()->dot()->kind(), "neutral");
    EXPECT_EQ(card_.health_badge()->caption()->text(), "Critical");
    EXPECT_EQ(card_.status_label()->text(), figures() + " · 5 min ago");

    // A live snapshot never goes old, even when the poller stopped an hour ago.
    card_.set_health(full("warn", 3600, true));
    EXPECT_EQ(card_.health_badge()->dot()->kind(), "warning");
    EXPECT_EQ(card_.health_badge()->caption()->text(), "Under load");
    EXPECT_EQ(card_.status_label()->text(), figures());
}

TEST_F(HealthLine, LevelsFiguresAndMissingSnapshot) {
    const struct {
        const char* level;
        const char* kind;
        const char* word;
    } levels[] = {{"ok", "success", "All good"},
                  {"warn", "warning", "Under load"},
                  {"crit", "danger", "Critical"},
                  {"unknown", "neutral", "No data"}};
    for (const auto& l : levels) {
        card_.set_health(stored(l.level, 10));
        EXPECT_EQ(card_.health_badge()->dot()->kind(), l.kind) << l.level;
        EXPECT_EQ(card_.health_badge()->caption()->text(), l.word) << l.level;
    }

    // No figures: only the badge, old or not.
    card_.set_health(stored("ok", 10));
    EXPECT_EQ(card_.status_label()->text(), "");
    card_.set_health(stored("ok", 1000));
    EXPECT_EQ(card_.status_label()->text(), "");

    metrics::HealthSnapshot some = stored("ok", 10);
    // Half to even takes 98.5 to 98, where the usual half-up rounding would give 99.
    some.cpu_percent = 98.5;  // ties to even, like every other figure
    some.uptime_seconds = 30;
    card_.set_health(some);
    // Figures that the snapshot lacks are left out of the line, not shown as zero; 30 seconds of
    // uptime is cut to 0 minutes.
    EXPECT_EQ(card_.status_label()->text(), "Uptime 0 m · CPU 98%");

    // The card still holds the snapshot from above, so this proves that an absent one wipes the
    // old dot, word and figures.
    card_.set_health(std::nullopt);
    EXPECT_EQ(card_.health_badge()->dot()->kind(), "neutral");
    EXPECT_EQ(card_.health_badge()->caption()->text(), "No data");
    EXPECT_EQ(card_.status_label()->text(), "");
}

TEST_F(Grid, HealthUpdatesCardsInPlace) {
    auto list = servers(30);
    ConnectionsScreen grid(store_);
    grid.set_state(list, {list[0]->id});
    // Two columns make 15 rows of the 30 cards, far more than 300 px can show, so there is
    // something to scroll.
    grid.resize(620, 300);
    grid.show();
    QScrollBar* bar = grid.scroll_area()->verticalScrollBar();
    // The scroll range grows only when the layout has run. Setting the value earlier would clamp
    // it to a smaller maximum and spoil the check of the position.
    ASSERT_TRUE(test::spin_until([&] { return bar->maximum() > 200; }));
    bar->setValue(200);
    const auto before = grid.cards();

    metrics::HealthSnapshot s;
    s.level = "warn";
    s.live = true;
    s.ts = metrics::MetricSample::now_seconds();
    grid.set_health({{list[3]->id, s}});
    QApplication::processEvents();
    // The same card pointers and the same scroll position show that a health update, which arrives
    // with every poll, does not rebuild the page under the user.
    EXPECT_EQ(grid.cards(), before);
    EXPECT_EQ(bar->value(), 200);
    EXPECT_EQ(before.value(list[3]->id)->health_badge()->dot()->kind(), "warning");

    // A rebuild hands the health to the new cards; a missing entry clears a card.
    grid.set_state(list, {});
    EXPECT_EQ(grid.cards().value(list[3]->id)->health_badge()->caption()->text(), "Under load");
    // The map is the complete state, not a list of changes: a server that is absent from it loses
    // its health.
    grid.set_health({});
    EXPECT_EQ(grid.cards().value(list[3]->id)->health_badge()->caption()->text(), "No data");
}

TEST_F(Grid, RebuildShowsEditsOpenStateAndLastUse) {
    auto a = server("a", {}, "old.lan");
    ConnectionsScreen grid(store_);
    grid.set_state({a}, {});
    EXPECT_EQ(grid.cards().value(a->id)->last_used_label()->text(), "Last used: never");

    // A copy with the same id stands for an edit. The first record is left untouched, so new text
    // on the card can only come from the record passed in.
    auto edited = std::make_shared<Connection>(*a);
    edited->host = "new.lan";
    edited->last_used = iso_seconds_ago(3 * 3600 + 5);
    grid.set_state({edited}, {});
    ConnectionCard* card = grid.cards().value(a->id);
    EXPECT_EQ(card->address_label()->text(), "ops@new.lan:2201");
    EXPECT_EQ(card->last_used_label()->text(), "Last used: 3h ago");
    EXPECT_EQ(card->open_badge()->caption()->text(), "Saved");

    grid.set_state({edited}, {a->id});
    // Fetched again because set_state() replaced the card; the pointer from before must not be
    // used any more.
    card = grid.cards().value(a->id);
    EXPECT_EQ(card->open_badge()->caption()->text(), "Active");
    Connection seen;
    QObject::connect(&grid, &ConnectionsScreen::connect_requested,
                     [&](const Connection& c) { seen = c; });
    card->connect_button()->click();
    // The request has to carry the edited record; a card that kept the first one would connect to
    // old.lan.
    EXPECT_EQ(seen.host, "new.lan");

    grid.set_state({}, {});
    EXPECT_TRUE(grid.cards().isEmpty());
    EXPECT_FALSE(grid.empty_label()->isHidden());
}

TEST_F(Grid, CardSignalsBecomeRequestsWithTheConnection) {
    auto a = server("a", {}, "a.lan");
    ConnectionsScreen grid(store_);
    grid.set_state({a}, {});
    // One list collects all four signals, so the final comparison checks the order and the number
    // of requests as well as their kind.
    QStringList events;
    QObject::connect(&grid, &ConnectionsScreen::connect_requested,
                     [&](const Connection& c) { events << "connect " + c.host; });
    QObject::connect(&grid, &ConnectionsScreen::edit_requested,
                     [&](const Connection& c) { events << "edit " + c.host; });
    QObject::connect(&grid, &ConnectionsScreen::delete_requested,
                     [&](const Connection& c) { events << "delete " + c.host; });
    QObject::connect(&grid, &ConnectionsScreen::new_requested, [&] { events << "new"; });

    ConnectionCard* card = grid.cards().value(a->id);
    card->connect_button()->click();
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), card->mapToGlobal(QPointF(5, 5)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // Delivered synchronously and straight to the card. It must ask for a connection just as the
    // button does, hence the second "connect" in the expected list.
    QApplication::sendEvent(card, &dbl);
    // The menu is built without being opened, so its actions can be triggered without a popup
    // waiting for input.
    QMenu* menu = card->make_menu();
    ASSERT_EQ(menu->actions().size(), 2);  // no Connect entry
    EXPECT_EQ(menu->actions()[0]->text(), "Edit");
    EXPECT_EQ(menu->actions()[1]->text(), "Delete");
    for (QAction* action : menu->actions())
        action->trigger();
    grid.new_button()->click();
    EXPECT_EQ(events,
              (QStringList{"connect a.lan", "connect a.lan", "edit a.lan", "delete a.lan", "new"}));
}

TEST_F(Grid, OutsideTextIsNotMarkup) {
    ConnectionsScreen grid(store_);
    grid.set_state({server("<b>x</b>", "<i>g</i>", "<u>h</u>")}, {});
    ConnectionCard* card = grid.cards().begin().value();
    // The cast gives the list one element type. The check is on the format itself, since a QLabel
    // left on automatic detection would render these tags as markup.
    for (QLabel* label : {static_cast<QLabel*>(card->name_label()), card->address_label(),
                          card->group_label(), card->status_label(), card->last_used_label()}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
}

}  // namespace
}  // namespace tv
