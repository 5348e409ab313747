/*
 * Tests the command palette from its ranking up to the keyboard. A provider supplies entries, rank
 * orders them by query and recent use, and the dialog shows the result and runs the chosen one.
 * Running an entry puts its id at the front of a list kept in the application settings, which
 * shapes the next opening. Tests that use those settings get a temporary application folder, so
 * one test's recent entries do not reach the next.
 */
#include "ui/palette/command_palette.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QTest>

#include "core/app_settings.h"
#include "core/config.h"
#include "support/test_env.h"
#include "theme/theme.h"

namespace tv {
namespace {

// Builds an entry with no action, which is enough for ranking; the dialog fixture adds invoke and
// the hints itself.
PaletteItem item(const QString& id, const QString& kind, const QString& title,
                 const QString& keywords = {}) {
    PaletteItem p;
    p.id = id;
    p.kind = kind;
    p.title = title;
    p.keywords = keywords;
    return p;
}

QStringList ids(const std::vector<PaletteItem>& items) {
    QStringList out;
    for (const auto& i : items)
        out << i.id;
    return out;
}

// A query of blanks counts as empty. Recent ids lead in their own order, and one the provider no
// longer offers, such as "gone:x", is skipped. The rest follows as servers, snippets, sections,
// actions and then unknown kinds, without repeating an entry already listed as recent.
TEST(PaletteRank, EmptyQueryListsRecentThenKindsInProviderOrder) {
    std::vector<PaletteItem> items = {
        item("action:a1", "action", "All servers"), item("server:s1", "server", "web"),
        item("snippet:n1", "snippet", "uptime"),    item("section:c1", "section", "Terminal"),
        item("server:s2", "server", "db"),          item("other:u", "other", "odd"),
        item("action:a2", "action", "Settings"),
    };
    // A highlight left over from an earlier search; rank must clear it, since an empty query
    // matches no letters.
    items[1]._positions = {0};
    const auto out = rank(items, "   ", QStringList{"action:a2", "gone:x", "snippet:n1"});
    EXPECT_EQ(ids(out), (QStringList{"action:a2", "snippet:n1", "server:s1", "server:s2",
                                     "section:c1", "action:a1", "other:u"}));
    for (const auto& i : out) {
        EXPECT_EQ(i._score, 0);
        EXPECT_TRUE(i._positions.empty());
    }
    EXPECT_EQ(ids(rank(items, "")).first(2), (QStringList{"server:s1", "server:s2"}));
}

TEST(PaletteRank, ScoresWeighKindRecentUseAndDisabledEntries) {
    // Recent (+6) outweighs the kinds' difference (server 4, action 1).
    const std::vector<PaletteItem> same = {item("server:s", "server", "deploy"),
                                           item("action:x", "action", "deploy")};
    EXPECT_EQ(ids(rank(same, "dep", QStringList{})).first(), "server:s");
    // With equal text matches the server leads by 4 to 1. Recent use lifts the action to 1 + 6 =
    // 7, which puts it in front.
    EXPECT_EQ(ids(rank(same, "dep", QStringList{"action:x"})).first(), "action:x");

    // Equal scores: by title in lower case, whatever the provider's order.
    const std::vector<PaletteItem> tie = {item("server:b", "server", "beta", "xyz"),
                                          item("server:a", "server", "Alpha", "xyz")};
    const auto tied = rank(tie, "xyz");
    EXPECT_EQ(ids(tied), (QStringList{"server:a", "server:b"}));
    EXPECT_EQ(tied[0]._score, tied[1]._score);
    EXPECT_TRUE(tied[0]._positions.empty());  // matched in keywords: no title highlight

    // A matched disabled entry stays even when its score falls below zero.
    PaletteItem off = item("snippet:n", "snippet", "q", "x" + QString(30, 'y') + "a");
    off.enabled = false;
    const auto kept = rank({off}, "a");
    ASSERT_EQ(kept.size(), 1u);
    // The sum is -7. Entries are dropped for not matching, not for a low score, so this one stays.
    EXPECT_EQ(kept[0]._score, 38 - 18 + 3 - 30);

    const auto highlighted = rank({item("server:p", "server", "prod-db-01")}, "pdb");
    // The d of "prod" at index 3 would match too, but the one that starts the word "db" at index 5
    // is preferred.
    EXPECT_EQ(highlighted[0]._positions, (std::vector<int>{0, 5, 6}));
    EXPECT_EQ(highlighted[0]._score, 110 + 4);

    std::vector<PaletteItem> many;
    for (int i = 0; i < 41; ++i)
        many.push_back(item(QString("action:%1").arg(i), "action", QString("run %1").arg(i)));
    // 41 entries match and 40 come back; the cap holds for an empty query as well.
    EXPECT_EQ(rank(many, "run").size(), 40u);
    EXPECT_EQ(rank(many, "").size(), 40u);
    EXPECT_TRUE(rank(many, "zzz").empty());
}

// The stored value may be anything a settings file can hold. A number or an object reads as an
// empty list, and a non-text element inside a list is turned into text.
TEST(PaletteRecent, ReadsOnlyAListAndKeepsTwelveNewestFirst) {
    test::TempAppDir tmp;
    for (const auto& bad : {app_settings::Json(5), app_settings::Json::object()}) {
        app_settings::set_value(_RECENT_KEY, bad);
        EXPECT_TRUE(_read_recent().isEmpty());
        const std::vector<PaletteItem> items = {item("action:a", "action", "a"),
                                                item("server:s", "server", "s")};
        EXPECT_EQ(ids(rank(items, "", _read_recent())), (QStringList{"server:s", "action:a"}));
    }
    app_settings::set_value(_RECENT_KEY, app_settings::Json::parse(R"(["a", 5])"));
    EXPECT_EQ(_read_recent(), (QStringList{"a", "5"}));

    app_settings::set_value(_RECENT_KEY, app_settings::Json::parse(R"(["1","2","3","4","5"])"));
    _remember("5");
    // An id already present moves to the front instead of appearing twice.
    EXPECT_EQ(_read_recent(), (QStringList{"5", "1", "2", "3", "4"}));
    // Eight more ids on top of five make 13, one above the limit, so the entry at the far end
    // falls off.
    for (int i = 6; i <= 13; ++i)
        _remember(QString::number(i));
    const QStringList recent = _read_recent();
    EXPECT_EQ(recent.size(), _RECENT_MAX);
    EXPECT_EQ(recent.first(), "13");
    EXPECT_EQ(recent.last(), "3");  // "4" was the oldest
    EXPECT_FALSE(recent.contains("4"));
}

// The C++ remainder keeps the sign of the dividend: -8 % 20 is -8, which is no row. _wrap must
// give 12 there, and -1 when there are no rows, where a plain remainder would divide by zero.
TEST(PaletteNavigation, WrapsAsANonNegativeRemainder) {
    const std::vector<std::tuple<int, int, int, int>> cases = {
        {19, 8, 20, 7}, {0, -1, 20, 19}, {0, -8, 20, 12},
        {19, 1, 20, 0}, {5, 8, 10, 3},   {3, 0, 0, -1},
    };
    for (const auto& [current, step, count, expected] : cases)
        EXPECT_EQ(_wrap(current, step, count), expected) << current << "+" << step << "/" << count;
}

// Opens a palette over a visible window with three servers and one disabled snippet. provided
// counts the calls to the provider, and ran records which entry was invoked and whether the
// alternative action was asked for.
class PaletteDialog : public ::testing::Test {
  protected:
    test::TempAppDir tmp;
    int provided = 0;
    std::vector<std::pair<QString, bool>> ran;
    QWidget window;
    // Declared last, so it is destroyed first, while the window and the members its callbacks
    // write to still exist.
    std::unique_ptr<CommandPalette> palette;

    void SetUp() override {
        config::app_dir();
        window.setGeometry(0, 0, 1000, 600);
        window.show();
        palette = std::make_unique<CommandPalette>(
            [this] {
                ++provided;
                std::vector<PaletteItem> items;
                for (const char* name : {"alpha", "bravo", "charlie"}) {
                    PaletteItem p = item(QString("server:") + name, "server", name);
                    p.alt_hint = QString("alt ") + name;
                    // The id is copied into the lambda because p is a local that is moved into the
                    // list right after.
                    p.invoke = [this, id = p.id](bool alt) { ran.emplace_back(id, alt); };
                    items.push_back(std::move(p));
                }
                PaletteItem snippet = item("snippet:n", "snippet", "restart nginx");
                snippet.enabled = false;
                snippet.disabled_reason = "Needs an open connection";
                snippet.invoke = [this](bool alt) { ran.emplace_back("snippet:n", alt); };
                items.push_back(std::move(snippet));
                return items;
            },
            &window);
    }
    void open() {
        palette->open_palette();
        // Key focus belongs to the active window, so the focus checks and typed keys need this
        // wait.
        ASSERT_TRUE(QTest::qWaitForWindowActive(palette.get()));
    }
    // Keys go to the search field even when they are meant for the list, just as for a user who
    // never leaves the field.
    void key(int k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(palette->search_field(), static_cast<Qt::Key>(k), mods);
    }
};

TEST_F(PaletteDialog, OpensEmptyPlacedOverItsParentWithTheFirstRowCurrent) {
    open();
    EXPECT_EQ(provided, 1);
    EXPECT_EQ(palette->size(), QSize(660, 514));
    // Centred across the window: (1000 - 660) / 2 = 170 px from its left edge, and 100 px below
    // its top.
    EXPECT_EQ(palette->pos(), window.geometry().topLeft() + QPoint(170, 100));
    EXPECT_EQ(palette->list()->count(), 4);
    EXPECT_EQ(palette->current_row(), 0);
    EXPECT_EQ(palette->alt_hint()->text(), "alt alpha");
    EXPECT_EQ(QApplication::focusWidget(), palette->search_field());

    QTest::keyClicks(palette->search_field(), "zzz");
    // isVisibleTo asks about the widget's own state within the palette, apart from whether the
    // palette itself is on screen.
    EXPECT_FALSE(palette->list()->isVisibleTo(palette.get()));
    EXPECT_TRUE(palette->empty_label()->isVisibleTo(palette.get()));
    EXPECT_EQ(palette->empty_label()->text(), "Nothing found");
    // Enter with no current row must neither run anything nor close the palette.
    key(Qt::Key_Return);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(palette->isVisible());
}

TEST_F(PaletteDialog, TabAndArrowsMoveTheSelectionWhileTheFieldKeepsTheFocus) {
    open();
    // Tab would normally move the focus to the next widget; the palette has to take the key before
    // Qt does that.
    key(Qt::Key_Tab);
    EXPECT_EQ(palette->current_row(), 1);
    EXPECT_EQ(QApplication::focusWidget(), palette->search_field());
    EXPECT_EQ(palette->alt_hint()->text(), "alt bravo");
    // Qt reports Shift+Tab as a key of its own, Backtab. It goes from row 1 back to 0, and Up then
    // wraps to row 3.
    key(Qt::Key_Backtab, Qt::ShiftModifier);
    key(Qt::Key_Up);
    EXPECT_EQ(palette->current_row(), 3);
    key(Qt::Key_PageDown);
    EXPECT_EQ(palette->current_row(), 3);  // 3 + 8 in 4 rows
    key(Qt::Key_Down);
    EXPECT_EQ(palette->current_row(), 0);
    EXPECT_EQ(QApplication::focusWidget(), palette->search_field());
    EXPECT_TRUE(palette->search_field()->text().isEmpty());
}

TEST_F(PaletteDialog, ADisabledEntryExplainsItselfAndStaysOpen) {
    open();
    QTest::keyClicks(palette->search_field(), "nginx");
    ASSERT_EQ(palette->list()->count(), 1);
    key(Qt::Key_Return);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(palette->isVisible());
    EXPECT_EQ(palette->key_hint()->text(), "Needs an open connection");
    EXPECT_TRUE(palette->key_hint()->styleSheet().contains(theme::WARNING));

    // Taken after the refused Enter, so the comparison below shows that Escape does not write to
    // the settings.
    const QByteArray settings = test::read_file(tmp.app_dir() + "/settings.json");
    key(Qt::Key_Escape);
    EXPECT_FALSE(palette->isVisible());
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(test::read_file(tmp.app_dir() + "/settings.json"), settings);
    open();
    // The provider is asked again on each opening, so entries may change between two uses; the
    // warning of the last time is gone as well.
    EXPECT_EQ(provided, 2);
    EXPECT_EQ(palette->key_hint()->text(), "↑ ↓ to choose · Enter to run · Esc to close");
    EXPECT_TRUE(palette->key_hint()->styleSheet().isEmpty());
}

TEST_F(PaletteDialog, EnterAndCtrlEnterRunTheCurrentEntryAndRememberIt) {
    open();
    QTest::keyClicks(palette->search_field(), "char");
    // Ctrl with Enter reaches invoke as alt = true; the keypad Enter below, without Ctrl, gives
    // false.
    key(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(palette->isVisible());
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], std::make_pair(QString("server:charlie"), true));
    EXPECT_EQ(_read_recent(), QStringList{"server:charlie"});

    open();
    EXPECT_TRUE(palette->search_field()->text().isEmpty());
    EXPECT_EQ(palette->results()[0].id, "server:charlie");  // the recent one first
    // The order is now charlie, alpha, bravo and the snippet, so one step down lands on alpha.
    key(Qt::Key_Down);
    key(Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[1], std::make_pair(QString("server:alpha"), false));
    EXPECT_EQ(_read_recent(), (QStringList{"server:alpha", "server:charlie"}));
}

}  // namespace
}  // namespace tv
