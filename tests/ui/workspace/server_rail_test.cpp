/*
 * Drives the server rail on its own, without a workspace or a network. Tests push servers and
 * connected ids in through set_state() and health through set_health(), then read back the list,
 * the dots, the address texts and the emitted signals. Much of it turns on whether rows are
 * updated in place or rebuilt: row pointers are compared to tell the two apart, and a pointer has
 * to be fetched again from rows() after a rebuild.
 */
#include "ui/workspace/server_rail.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "support/test_env.h"
#include "ui/workspace/saved_servers_fixture.h"

namespace tv {
namespace {

using test::server;

// A snapshot taken now and marked live, so its level is not overruled by age. Load and uptime stay
// unset unless given, which the rail treats differently from a zero.
metrics::HealthSnapshot snapshot(const std::string& level, std::optional<double> load1 = {},
                                 std::optional<double> uptime = {}) {
    metrics::HealthSnapshot s;
    s.level = level;
    s.ts = metrics::MetricSample::now_seconds();
    s.live = true;
    s.load1 = load1;
    s.uptime_seconds = uptime;
    return s;
}

// A left press alone is enough for a row to ask for a connect, so no release follows. sendEvent()
// handles the event before it returns and does not take ownership, which is why the event can live
// on the stack.
void press(QWidget* w, Qt::MouseButton button) {
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(4, 4), w->mapToGlobal(QPointF(4, 4)),
                      button, button, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

class Rail : public ::testing::Test {
  protected:
    // The expected texts are literal English, so a language remembered from another test must be
    // dropped first, and dropped again afterwards for the next one.
    void SetUp() override { i18n::_forget_language(); }
    void TearDown() override { i18n::_forget_language(); }

    // The list top to bottom: "H:" and a header's text, "R:" and a row's name.
    QStringList listing() const {
        QStringList out;
        QVBoxLayout* list = rail_.list_layout();
        for (int i = 0; i < list->count(); ++i) {
            // A spacer has no widget. qobject_cast turns null into null, so such an item falls
            // through the three branches and adds nothing.
            QWidget* w = list->itemAt(i)->widget();
            if (auto* row = qobject_cast<ServerRow*>(w)) {
                out << "R:" + row->name_label()->full_text();
            } else if (auto* header = qobject_cast<QPushButton*>(w)) {
                out << "H:" + header->text();
            } else if (auto* label = qobject_cast<QLabel*>(w)) {
                out << "L:" + label->text();
            }
        }
        return out;
    }

    // Replaces the whole search text in one step, so each call is a complete new filter and ""
    // clears it.
    void type(const QString& text) { rail_.search_field()->setText(text); }

    // Declared before the rail, so the temporary app directory exists when the rail is built and
    // is removed after the rail is gone.
    test::TempAppDir dir_;
    ServerRail rail_;
};

TEST_F(Rail, EmptyListSaysNoServersOrNothingFound) {
    EXPECT_EQ(listing(), QStringList{"L:No servers yet.\nAdd the first one to get started."});
    // The message follows the search text, not the number of servers: the list is still empty, but
    // with a filter typed it says that nothing was found.
    type("web");
    EXPECT_EQ(listing(), QStringList{"L:Nothing found."});
    EXPECT_TRUE(rail_.empty_label()->wordWrap());

    rail_.set_state({server("db")}, {});
    EXPECT_EQ(listing(), QStringList{"L:Nothing found."});
    type("");
    EXPECT_EQ(listing(), QStringList{"R:db"});
    // The message label exists just while there is nothing to list, so callers must expect null
    // here.
    EXPECT_EQ(rail_.empty_label(), nullptr);
}

TEST_F(Rail, GroupsSortNamedFirstByLowerCaseAndUngroupedLast) {
    // "prod" and " Prod " differ in case: two groups, in first-seen order.
    rail_.set_state(
        {server("zeta"), server("web2", "prod"), server("Web1", " Prod "), server("b", "alpha"),
         server("A", "alpha"), server("a", "alpha"), server("", "prod", "cache.lan")},
        {});
    // Group names are trimmed, then compared in lower case, and ties keep the order of input. "A"
    // and "a" tie the same way and stay ahead of "b". The server without a name is listed and
    // sorted by its host, so "cache.lan" precedes "web2".
    EXPECT_EQ(listing(),
              (QStringList{"H:▾  ALPHA  (3)", "R:A", "R:a", "R:b", "H:▾  PROD  (2)", "R:cache.lan",
                           "R:web2", "H:▾  PROD  (1)", "R:Web1", "H:▾  UNGROUPED  (1)", "R:zeta"}));
    EXPECT_EQ(rail_.rows().size(), 7);
    EXPECT_EQ(rail_.group_headers().front()->objectName(), "GroupHeaderButton");
}

TEST_F(Rail, OnlyUngroupedServersShowNoHeaderAndCannotCollapse) {
    // A group of spaces trims to nothing, so "b" counts as ungrouped and no header is needed.
    rail_.set_state({server("b", "  "), server("a")}, {});
    EXPECT_EQ(listing(), (QStringList{"R:a", "R:b"}));
    EXPECT_TRUE(rail_.group_headers().isEmpty());

    // The unnamed group collapsed while another group showed stays open once alone.
    rail_.set_state({server("a"), server("x", "lab")}, {});
    // Ungrouped servers come last, so last() is their header. Collapsing it hides "a" but leaves
    // the header, the one way to open it again.
    rail_.group_headers().last()->click();
    EXPECT_EQ(listing(), (QStringList{"H:▾  LAB  (1)", "R:x", "H:▸  UNGROUPED  (1)"}));
    rail_.set_state({server("a")}, {});
    // Without a header there would be nothing to click, so the collapsed state must not hide the
    // rows here.
    EXPECT_EQ(listing(), QStringList{"R:a"});
}

TEST_F(Rail, FilterSpansJoinedFieldsInLowerCase) {
    rail_.set_state({server("web1", "Prod", "10.0.0.5", "deploy"), server("db", "", "db.lan")}, {});
    const struct {
        const char* typed;
        QStringList rows;
    } cases[] = {
        {"  WEB1 ", {"R:web1"}},
        {"b1 10.0", {"R:web1"}},  // end of the name, a space, the start of the host
        {"deploy prod", {"R:web1"}},
        {"0.5 depl", {"R:web1"}},
        {"db.lan", {"R:db"}},
        {"lan ops", {"R:db"}},  // host, then the user name
        {"web1db", {"L:Nothing found."}},
    };
    for (const auto& c : cases) {
        type(c.typed);
        QStringList rows;
        for (const QString& entry : listing()) {
            // Headers are skipped so that a case lists its rows alone. The message label stays in,
            // which is how the case without matches is recognised.
            if (!entry.startsWith("H:")) rows << entry;
        }
        EXPECT_EQ(rows, c.rows) << c.typed;
    }
}

TEST_F(Rail, CollapsedGroupKeepsHeaderWithMatchingCountThroughSearchAndState) {
    rail_.set_state(
        {server("web1", "prod"), server("web2", "prod"), server("db", "prod"), server("x", "lab")},
        {});
    // "lab" sorts before "prod", so the last header belongs to "prod".
    rail_.group_headers().last()->click();  // "prod"
    EXPECT_TRUE(rail_.collapsed_groups().contains("prod"));
    EXPECT_EQ(listing(), (QStringList{"H:▾  LAB  (1)", "R:x", "H:▸  PROD  (3)"}));

    type("web");
    // The count covers matching servers even while they are hidden: "web1" and "web2" match, "db"
    // does not, so 3 becomes 2.
    EXPECT_EQ(listing(), QStringList{"H:▸  PROD  (2)"});
    EXPECT_TRUE(rail_.rows().isEmpty());

    // " prod" trims to the name that was collapsed, so the new group starts collapsed, and the
    // search text "web" still applies to the new servers.
    rail_.set_state({server("web3", " prod")}, {});
    EXPECT_EQ(listing(), QStringList{"H:▸  PROD  (1)"});
    type("");
    rail_.group_headers().front()->click();
    EXPECT_EQ(listing(), (QStringList{"H:▾  PROD  (1)", "R:web3"}));
}

TEST_F(Rail, DotsFollowConnectionThenHealth) {
    auto closed = server("closed");
    auto fresh = server("fresh", {}, "fresh.lan", "root");
    auto ok = server("ok");
    auto warn = server("warn");
    auto crit = server("crit");
    auto unknown = server("unknown");
    // Health arrives before the servers do. It is kept by id and applied when the rows are built.
    rail_.set_health({{closed->id, snapshot("crit", 3.0)},
                      {ok->id, snapshot("ok")},
                      {warn->id, snapshot("warn")},
                      {crit->id, snapshot("crit")},
                      {unknown->id, snapshot("unknown")}});
    rail_.set_state({closed, fresh, ok, warn, crit, unknown},
                    {fresh->id, ok->id, warn->id, crit->id, unknown->id});

    // Looks the row up on each call, so it does not depend on rows kept from before a rebuild.
    const auto kind = [&](const ConnectionStore::Record& r) {
        return rail_.rows().value(r->id)->dot()->kind();
    };
    EXPECT_EQ(kind(closed), "neutral");  // its tab closed; the stored "crit" does not count
    EXPECT_EQ(kind(fresh), "success");   // connected, no sample yet
    EXPECT_EQ(kind(ok), "success");
    EXPECT_EQ(kind(warn), "warning");
    EXPECT_EQ(kind(crit), "danger");
    // A level other than "warn" or "crit" leaves a connected row green.
    EXPECT_EQ(kind(unknown), "success");
    EXPECT_EQ(rail_.rows().value(fresh->id)->address_label()->full_text(), "root@fresh.lan:2201");
    EXPECT_EQ(rail_.rows().value(closed->id)->address_label()->full_text(), "ops@10.0.0.1:2201");
}

TEST_F(Rail, AConnectedRowWhoseHeadlineStoppedTurnsGreyWhenStale) {
    auto row = server("quiet");
    rail_.set_state({row}, {row->id});
    // The limit lies at 300 seconds without a live headline. The ages sit one second to either
    // side because a little time passes between stamping and checking. The last case is an hour
    // old but live, and so stays green.
    for (const auto& [age, live, kind] :
         {std::tuple{299.0, false, "success"}, std::tuple{301.0, false, "neutral"},
          std::tuple{3600.0, true, "success"}}) {
        auto s = snapshot("ok");
        s.ts -= age;
        s.live = live;
        rail_.set_health({{row->id, s}});
        EXPECT_EQ(rail_.rows().value(row->id)->dot()->kind(), kind) << age << " " << live;
    }
}

TEST_F(Rail, LoadAndUptimeReplaceThePortOnConnectedRows) {
    auto a = server("a", {}, "h1");
    auto b = server("b", {}, "h2");
    rail_.set_state({a, b}, {a->id, b->id});
    // These pointers stay good for the whole test, since health updates change rows in place.
    ServerRow* row_a = rail_.rows().value(a->id);
    ServerRow* row_b = rail_.rows().value(b->id);

    // 2 * 86400 + 3 * 3600 is 183600 seconds, shown as "2 d 3 h". The load is rounded to two
    // decimals, 1.235 to "1.24", and without an uptime that part is left out.
    rail_.set_health(
        {{a->id, snapshot("warn", 0.5, 2 * 86400 + 3 * 3600)}, {b->id, snapshot("ok", 1.235)}});
    EXPECT_EQ(row_a->address_label()->full_text(), "ops@h1  ·  LA 0.50 · 2 d 3 h");
    EXPECT_EQ(row_b->address_label()->full_text(), "ops@h2  ·  LA 1.24");
    EXPECT_EQ(row_a->dot()->kind(), "warning");

    // A sample without a load leaves the last text; losing the snapshot too.
    rail_.set_health({{a->id, snapshot("crit", std::nullopt, 60)}});
    EXPECT_EQ(row_a->address_label()->full_text(), "ops@h1  ·  LA 0.50 · 2 d 3 h");
    // The dot still follows the new level although the text was left alone: each is updated by its
    // own rule. Row "b" has lost its snapshot and falls back to green, as it is still connected.
    EXPECT_EQ(row_a->dot()->kind(), "danger");
    EXPECT_EQ(row_b->dot()->kind(), "success");
    EXPECT_EQ(rail_.rows().value(a->id), row_a);  // updated in place
}

TEST_F(Rail, HealthUpdatesKeepRowsAndScrollPosition) {
    std::vector<ConnectionStore::Record> servers;
    QSet<QString> connected;
    for (int i = 0; i < 40; ++i) {
        // The number is padded to two digits, so sorting by text gives srv00 to srv39 in order;
        // without it srv10 would come before srv2.
        servers.push_back(server(QString("srv%1").arg(i, 2, 10, QChar('0'))));
        connected.insert(servers.back()->id);
    }
    rail_.set_state(servers, connected);
    rail_.resize(268, 400);
    rail_.show();
    QScrollBar* bar = rail_.scroll_area()->verticalScrollBar();
    // The scroll range is worked out after the widget is shown. Setting 100 before the maximum has
    // passed it would be cut down to the smaller maximum.
    ASSERT_TRUE(test::spin_until([&] { return bar->maximum() > 100; }));
    bar->setValue(100);
    // A copy of the map from id to row pointer. Comparing it later shows that the very same
    // widgets are still in use.
    const auto before = rail_.rows();

    QHash<QString, metrics::HealthSnapshot> health;
    for (const auto& s : servers)
        health.insert(s->id, snapshot("crit", 2.0));
    rail_.set_health(health);
    // Lets pending layout work run, since that is when a rebuilt list would lose its scroll
    // position.
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(rail_.rows(), before);
    EXPECT_EQ(before.value(servers[5]->id)->dot()->kind(), "danger");
}

TEST_F(Rail, RowsFollowEditsConnectsAndHealthWhileFilteredOut) {
    auto a = server("a", {}, "old.lan");
    auto b = server("b");
    rail_.set_state({a, b}, {a->id});
    Connection seen;
    QObject::connect(&rail_, &ServerRail::connect_requested,
                     [&](const Connection& c) { seen = c; });

    // Hidden by the search while its health changes: shown again up to date.
    type("b");
    // Row "a" is filtered out at this moment, so the rail has to remember its health for the
    // rebuild that follows.
    rail_.set_health({{a->id, snapshot("crit", 0.25)}});
    type("");
    EXPECT_EQ(rail_.rows().value(a->id)->dot()->kind(), "danger");
    EXPECT_EQ(rail_.rows().value(a->id)->address_label()->full_text(), "ops@old.lan  ·  LA 0.25");

    // The same id saved with a new name and host.
    auto edited = std::make_shared<Connection>(*a);
    edited->name = "renamed";
    edited->host = "new.lan";
    rail_.set_state({edited, b}, {a->id});
    ServerRow* row = rail_.rows().value(a->id);
    EXPECT_EQ(row->name_label()->full_text(), "renamed");
    EXPECT_EQ(row->address_label()->full_text(), "ops@new.lan  ·  LA 0.25");
    // The signal must carry the edited connection, not the one the row was first built with.
    press(row, Qt::LeftButton);
    EXPECT_EQ(seen.host, "new.lan");

    // Health gone: in place the last text stays, a rebuild shows the port.
    rail_.set_health({});
    EXPECT_EQ(row->address_label()->full_text(), "ops@new.lan  ·  LA 0.25");
    // A new search text rebuilds the rows. "new" matches the host "new.lan", so the row is there,
    // and with no snapshot left it shows the port.
    type("new");
    EXPECT_EQ(rail_.rows().value(a->id)->address_label()->full_text(), "ops@new.lan:2201");
    type("");

    // Its tab closed: grey, and the address with the port again.
    rail_.set_state({edited, b}, {});
    // The earlier searches rebuilt the list, so the old pointer may not be used any more.
    row = rail_.rows().value(a->id);
    EXPECT_EQ(row->dot()->kind(), "neutral");
    EXPECT_EQ(row->address_label()->full_text(), "ops@new.lan:2201");

    rail_.set_state({b}, {});
    EXPECT_EQ(rail_.rows().size(), 1);
    EXPECT_EQ(listing(), QStringList{"R:b"});
}

TEST_F(Rail, ActiveIdRebuildsOnlyWhenChanged) {
    auto a = server("a");
    auto b = server("b");
    rail_.set_state({a, b}, {a->id});
    EXPECT_EQ(rail_.rows().value(a->id)->property("selected").toString(), "false");

    rail_.set_active_id(a->id);
    // Fetched after the change and not before, since a new active id rebuilds the rows.
    ServerRow* row = rail_.rows().value(a->id);
    EXPECT_EQ(row->property("selected").toString(), "true");
    EXPECT_EQ(rail_.rows().value(b->id)->property("selected").toString(), "false");
    // The same id again must change nothing; an equal pointer shows that no rebuild took place.
    rail_.set_active_id(a->id);
    EXPECT_EQ(rail_.rows().value(a->id), row);
    rail_.set_active_id(std::nullopt);
    EXPECT_EQ(rail_.rows().value(a->id)->property("selected").toString(), "false");
}

TEST_F(Rail, WidthFollowsWindowWidth) {
    // The rail takes 24 percent of the window, rounded down and held between 208 and 268. A window
    // of 1116 gives 267.84, so 267, while 1117 gives 268.08, so 268. At 866 the share is 207.84
    // and the lower bound takes over.
    const struct {
        int window;
        int rail;
    } cases[] = {{1600, 268}, {1200, 268}, {1199, 268}, {1117, 268}, {1116, 267}, {1000, 240},
                 {900, 216},  {867, 208},  {866, 208},  {400, 208},  {0, 208}};
    for (const auto& c : cases) {
        rail_.set_available_width(c.window);
        // Minimum and maximum are equal, so a layout can neither stretch nor squeeze the rail.
        EXPECT_EQ(rail_.minimumWidth(), c.rail) << c.window;
        EXPECT_EQ(rail_.maximumWidth(), c.rail) << c.window;
    }
}

TEST_F(Rail, ClicksAndMenusBecomeRequestsWithTheConnection) {
    // The hosts differ, so each recorded event shows which connection came with the signal.
    auto open = server("open", {}, "open.lan");
    auto saved = server("saved", {}, "saved.lan");
    rail_.set_state({open, saved}, {open->id});
    QStringList events;
    QObject::connect(&rail_, &ServerRail::connect_requested,
                     [&](const Connection& c) { events << "connect " + c.host; });
    QObject::connect(&rail_, &ServerRail::disconnect_requested,
                     [&](const Connection& c) { events << "disconnect " + c.host; });
    QObject::connect(&rail_, &ServerRail::edit_requested,
                     [&](const Connection& c) { events << "edit " + c.host; });
    QObject::connect(&rail_, &ServerRail::delete_requested,
                     [&](const Connection& c) { events << "delete " + c.host; });
    QObject::connect(&rail_, &ServerRail::new_requested, [&] { events << "new"; });
    QObject::connect(&rail_, &ServerRail::overview_requested, [&] { events << "overview"; });
    QObject::connect(&rail_, &ServerRail::settings_requested, [&] { events << "settings"; });

    // The right press comes first and must add no event; a connect from it would show up as a
    // second entry.
    press(rail_.rows().value(saved->id), Qt::RightButton);
    press(rail_.rows().value(saved->id), Qt::LeftButton);
    EXPECT_EQ(events, QStringList{"connect saved.lan"});

    events.clear();
    // The menu is built without being shown, so its actions can be triggered directly and no popup
    // waits for input.
    QMenu* open_menu = rail_.rows().value(open->id)->make_menu();
    QMenu* saved_menu = rail_.rows().value(saved->id)->make_menu();
    ASSERT_EQ(open_menu->actions().size(), 3);
    EXPECT_EQ(open_menu->actions()[0]->text(), "Disconnect");
    EXPECT_EQ(saved_menu->actions()[0]->text(), "Connect");
    EXPECT_EQ(saved_menu->actions()[1]->text(), "Edit");
    EXPECT_EQ(saved_menu->actions()[2]->text(), "Delete");
    for (QAction* a : open_menu->actions())
        a->trigger();
    saved_menu->actions()[0]->trigger();
    EXPECT_EQ(events, (QStringList{"disconnect open.lan", "edit open.lan", "delete open.lan",
                                   "connect saved.lan"}));

    events.clear();
    rail_.add_button()->click();
    rail_.overview_button()->click();
    rail_.settings_button()->click();
    EXPECT_EQ(events, (QStringList{"new", "overview", "settings"}));
    EXPECT_EQ(rail_.overview_button()->toolTip(), "All servers");
    EXPECT_EQ(rail_.settings_button()->toolTip(), "Settings");
    EXPECT_EQ(rail_.add_button()->text(), "Add server");
    EXPECT_EQ(rail_.search_field()->placeholderText(), "Search servers…");
}

TEST_F(Rail, OutsideTextIsNotMarkup) {
    rail_.set_state({server("<b>bold</b>", "<i>g</i>")}, {});
    ServerRow* row = rail_.rows().begin().value();
    EXPECT_EQ(row->name_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(row->address_label()->textFormat(), Qt::PlainText);
    // The header is upper-cased as plain text, so the tags keep their brackets and change along
    // with the rest.
    EXPECT_EQ(rail_.group_headers().front()->text(), "▾  <I>G</I>  (1)");
}

}  // namespace
}  // namespace tv
