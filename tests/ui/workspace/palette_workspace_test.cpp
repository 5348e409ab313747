// The workspace's palette entries and their actions, on tabs of the loopback sshd.

#include <gtest/gtest.h>

#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include "core/config.h"
#include "core/crypto.h"
#include "core/health/monitor.h"
#include "core/snippets.h"
#include "core/ssh/host_keys.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "ui/palette/command_palette.h"
#include "ui/palette/snippets_dialog.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/widgets/terminal_view.h"
#include "ui/widgets/top_bar.h"
#include "ui/workspace/main_workspace.h"

namespace tv::test {
namespace {

// Runs a real MainWorkspace against the loopback server, with HOME and the app directory inside a
// temporary folder. The order of the fields matters: `home` is made from `tmp` and `home_env` from
// `home`, so each must be declared after the one it reads. `vault` is declared before `ws` and so
// outlives it. A test calls build() first, since save(), open_tab() and choose() dereference `ws`.
class PaletteWorkspace : public ::testing::Test {
  protected:
    TempAppDir tmp;
    QString home = tmp.root() + "/home";
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    int port = std::stoi(server_env("TV_SSH_PORT"));
    QString user = QString::fromStdString(server_env("TV_USER_NOPASSWD"));
    Vault vault{Vault::generate_key()};
    std::unique_ptr<MainWorkspace> ws;

    // The snippet store behind get_store() is shared by the whole process, so it is reset here and
    // again in TearDown; otherwise snippets of one test would show up in the palette of the next.
    void SetUp() override {
        QDir().mkpath(home + "/.ssh");
        config::app_dir();
        monitor::set_poll_interval(30);
        snippets::_reset_store();
    }
    void TearDown() override {
        // Tabs are closed while the workspace still exists, then the workspace goes, then the
        // store. The temporary folder is a field and is removed after this method, so the shutdown
        // still finds its files.
        if (ws) ws->close_all();
        ws.reset();
        snippets::_reset_store();
    }
    void build() {
        // A public key line holds the key type, the key and an optional comment, divided by
        // spaces, so fields 0 and 1 are what trust() takes. value() gives an empty array for a
        // field that is absent, where at() would assert. The key is trusted before the workspace
        // exists, and so before a connect can meet it.
        const QList<QByteArray> key =
            read_file(QString::fromStdString(server_env("TV_SSH_HOST_KEYS") + "/host_ed25519.pub"))
                .trimmed()
                .split(' ');
        host_keys::trust("127.0.0.1", port, key.value(0).toStdString(), key.value(1).toStdString());
        ws = std::make_unique<MainWorkspace>(vault);
        ws->resize(1280, 800);
        ws->show();
    }
    // Stores a server with its password encrypted by the workspace's own store, and hands back the
    // connection whose id the tests use to find its tab and its "server:" entry.
    Connection save(const QString& name) {
        Connection c;
        c.name = name;
        c.host = "127.0.0.1";
        c.port = port;
        c.username = user;
        c.password_enc =
            ws->store().encrypt_secret(QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD")));
        ws->store().upsert(c);
        return c;
    }
    snippets::Snippet snippet(const QString& title, const QString& command, bool run) {
        snippets::Snippet s;
        s.title = title;
        s.command = command;
        s.run_immediately = run;
        // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which does not
        // compile in a function that returns a value.
        EXPECT_EQ(snippets::get_store().upsert(s), snippets::SnippetStore::Upsert::saved);
        return s;
    }
    // The tab of the server with its shell open.
    SessionTab* open_tab(const Connection& c) {
        // Two waits, because the tab appears before its shell is known to be open. Running out of
        // either one, or a tab without a terminal page, gives nullptr, so callers assert on the
        // result before they use it.
        ws->connect_to(c);
        if (!spin_until([&] { return ws->tab_for(c.id) != nullptr; }, 30000)) return nullptr;
        SessionTab* tab = ws->tab_for(c.id);
        auto* terminal = tab->page_as<TerminalScreen>("terminal");
        if (!terminal || !spin_until([&] { return terminal->has_channel(); }, 15000))
            return nullptr;
        return tab;
    }
    // The pointer leads into the vector passed in, so a caller that reads through it keeps that
    // vector in a local variable.
    const PaletteItem* find(const std::vector<PaletteItem>& items, const QString& id) {
        for (const auto& i : items)
            if (i.id == id) return &i;
        return nullptr;
    }
    // Types into the palette and presses Enter, with Ctrl when `alt`.
    void choose(const QString& query, bool alt = false) {
        // Each ASSERT here leaves this helper but not the calling test, which goes on with its
        // next line. The row count is checked before Enter so that a query without matches is
        // reported with its text.
        ws->open_palette();
        CommandPalette* palette = ws->palette();
        ASSERT_NE(palette, nullptr);
        ASSERT_TRUE(palette->isVisible());
        QTest::keyClicks(palette->search_field(), query);
        ASSERT_GT(palette->list()->count(), 0) << qPrintable(query);
        QTest::keyClick(palette->search_field(), Qt::Key_Return,
                        alt ? Qt::ControlModifier : Qt::NoModifier);
    }
};

TEST_F(PaletteWorkspace, WithoutATabSnippetsAndTabActionsAreDimmedAndSectionsAbsent) {
    build();
    const Connection c = save("alpha");
    snippet("disk usage", "df -h   /\n  | tail -1", false);
    const auto items = ws->_palette_items();
    QStringList kinds;
    // Neighbouring entries of one kind fold into one name, so the list shows the order of the
    // blocks. A kind split over two places would appear twice, and a "section" block would show up
    // as a fourth name.
    for (const auto& i : items)
        if (kinds.isEmpty() || kinds.last() != i.kind) kinds << i.kind;
    EXPECT_EQ(kinds, (QStringList{"server", "snippet", "action"}));

    const PaletteItem* server = find(items, "server:" + c.id);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->title, "alpha");
    EXPECT_EQ(server->subtitle, user + "@127.0.0.1:" + QString::number(port));
    EXPECT_EQ(server->icon, "server");
    EXPECT_TRUE(server->badge.isEmpty());

    // One server is saved and servers come first, so index 1 is the snippet.
    const PaletteItem& s = items[1];
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.disabled_reason, "Needs an open connection");
    // Runs of spaces and line breaks shrink to one space: the three spaces after "-h" and the
    // break with its indent each become one.
    EXPECT_EQ(s.subtitle, "df -h / | tail -1");
    // The snippet was saved with run_immediately off, so plain Enter pastes and the hint offers
    // the opposite.
    EXPECT_EQ(s.alt_hint, "Ctrl+Enter — paste and run");
    QStringList disabled;
    for (const auto& i : items)
        if (i.kind == "action" && !i.enabled) disabled << i.id;
    EXPECT_EQ(disabled,
              (QStringList{"action:record_toggle", "action:alerts", "action:disconnect"}));
    EXPECT_EQ(find(items, "action:new_snippet")->keywords, "new snippet New snippet");

    // Enter on the dimmed snippet keeps the palette open.
    choose("disk");
    EXPECT_TRUE(ws->palette()->isVisible());
    EXPECT_EQ(ws->palette()->key_hint()->text(), "Needs an open connection");
    // The palette stayed open after the refused Enter, so it is dismissed before the next choose()
    // opens it afresh.
    ws->palette()->reject();

    // The action entries reach the workspace's pages.
    choose("settings");
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_SETTINGS);
    choose("recordings");
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_RECORDINGS);
}

TEST_F(PaletteWorkspace, ASnippetRunsInTheTerminalWithTheServersValues) {
    build();
    const Connection c = save("alpha");
    const QString marker = "palette-marker";
    // The placeholders must be filled in before the shell sees the command. The shell writes the
    // result to a file in the user's home, which tells a command that ran from one that was merely
    // typed.
    const snippets::Snippet s = snippet(
        "write marker", "echo \"ran {user} at {host}:{port} on {name}\" > ~/" + marker, true);
    SessionTab* tab = open_tab(c);
    ASSERT_NE(tab, nullptr);
    ws->_show_settings();  // a snippet brings its tab back into view

    choose("write mark");
    EXPECT_FALSE(ws->palette()->isVisible());
    // The server runs on this machine, so the file it writes is read straight from disk.
    const QString path =
        QString::fromStdString(server_env("TV_TEST_DIR")) + "/home/" + user + "/" + marker;
    // Waits for the line break and not for the file itself: the shell creates the file for the
    // redirection before echo writes to it, so an early read could find it empty.
    ASSERT_TRUE(spin_until([&] { return read_file(path).contains('\n'); }, 15000));
    EXPECT_EQ(read_file(path),
              "ran " + user.toUtf8() + " at 127.0.0.1:" + QByteArray::number(port) + " on alpha\n");
    EXPECT_EQ(tab->current(), "terminal");
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_TABS);
    EXPECT_EQ(snippets::get_store().get(s.id)->use_count, 1);
    // A second store read from the same path shows that the count reached the disk and not just
    // the shared store in memory.
    EXPECT_EQ(snippets::SnippetStore(config::snippets_path()).get(s.id)->use_count, 1);

    // Ctrl+Enter inverts the snippet's own choice: pasted, not run.
    QFile::remove(path);
    auto* terminal = tab->page_as<TerminalScreen>("terminal");
    choose("write mark", true);
    ASSERT_TRUE(spin_until(
        [&] {
            return terminal->view()->emulator().screen_text().contains("on {name}") ||
                   terminal->view()->emulator().screen_text().contains("on alpha\" > ~/");
        },
        10000));
    // Gives a command that was run by mistake time to write its file before the absence is
    // checked.
    QTest::qWait(500);
    EXPECT_FALSE(QFile::exists(path));
    // Pasting counts as a use too, so the count goes from 1 to 2.
    EXPECT_EQ(snippets::get_store().get(s.id)->use_count, 2);

    // The record toggle goes to the terminal section.
    tab->navigate("home");
    choose("record the");
    EXPECT_EQ(tab->current(), "terminal");
    EXPECT_TRUE(terminal->recording());
    // The same query finds the entry while recording is on, and choosing it again stops the
    // recording.
    choose("record the");
    EXPECT_FALSE(terminal->recording());

    // Ctrl+Enter on an open server shows its terminal.
    tab->navigate("home");
    choose("alpha", true);
    EXPECT_EQ(tab->current(), "terminal");
    // One id: the open server was brought forward and not connected a second time.
    EXPECT_EQ(ws->open_ids(), QStringList{c.id});
}

// Ctrl+Enter on a server whose password is asked: cancelled, it leaves
// nothing behind, so the next plain connect opens the server's first page;
// answered, it opens the terminal.
TEST_F(PaletteWorkspace, ACancelledCtrlEnterLeavesNoTerminalForTheNextConnect) {
    build();
    Connection asked = save("kappa");
    // Saving again with the password cleared makes the connect ask for it in a dialog. The id
    // stays the same, so this replaces the stored server.
    asked.password_enc.clear();
    ws->store().upsert(asked);
    Connection other = save("lambda");
    other.password_enc.clear();
    ws->store().upsert(other);
    const QString password = QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD"));
    auto type = [&](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
        dialog->setTextValue(password);
        dialog->accept();
    };

    ModalDriver driver;
    // Handlers are queued before the action that opens the dialog, as the dialog has to find its
    // answer waiting.
    driver.then([](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
        dialog->reject();
    });
    choose("kappa", true);
    ASSERT_TRUE(spin_until([&] { return driver.done(); }, 10000));
    EXPECT_FALSE(ws->connecting(asked.id));
    EXPECT_EQ(ws->tab_for(asked.id), nullptr);

    driver.then(type);
    ws->connect_to(asked);  // as a click on the rail
    ASSERT_TRUE(spin_until([&] { return ws->tab_for(asked.id) != nullptr; }, 30000));
    // The cancelled Ctrl+Enter asked for the terminal. Had that wish been kept under the server's
    // id, this plain connect would have landed there.
    EXPECT_NE(ws->tab_for(asked.id)->current(), "terminal");

    driver.then(type);
    // A second server is used because "kappa" now has a tab, and choosing it would switch to that
    // tab instead of asking for a password.
    choose("lambda", true);
    ASSERT_TRUE(spin_until([&] { return ws->tab_for(other.id) != nullptr; }, 30000));
    EXPECT_EQ(ws->tab_for(other.id)->current(), "terminal");
    EXPECT_EQ(driver.unexpected(), 0);
}

TEST_F(PaletteWorkspace, EntriesOfATabClosedMeanwhileDoNoHarm) {
    build();
    const Connection c = save("alpha");
    const snippets::Snippet s = snippet("show date", "date", true);
    SessionTab* tab = open_tab(c);
    ASSERT_NE(tab, nullptr);
    // These entries are taken while the tab is open and kept past its end, so their callbacks
    // below run against a tab that no longer exists.
    const auto items = ws->_palette_items();
    EXPECT_EQ(find(items, "server:" + c.id)->badge, "open");
    EXPECT_TRUE(find(items, "snippet:" + s.id)->enabled);
    EXPECT_EQ(find(items, "action:disconnect")->subtitle, "alpha");
    EXPECT_EQ(find(items, "section:files")->subtitle, "in the “alpha” session");

    // The palette is open on the snippet when the tab goes away.
    ws->open_palette();
    QTest::keyClicks(ws->palette()->search_field(), "show date");
    ws->_close_tab_for(c.id);
    ASSERT_TRUE(spin_until([&] { return tab == nullptr || ws->tab_for(c.id) == nullptr; }));
    QTest::qWait(50);  // the tab's deferred delete
    QTest::keyClick(ws->palette()->search_field(), Qt::Key_Return);
    EXPECT_FALSE(ws->palette()->isVisible());
    ModalDriver driver;
    // Invokes the entries that need an open session. The server entry is left out because it would
    // start a new connect.
    for (const auto& i : items) {
        if (i.kind == "section" || i.kind == "snippet" || i.id == "action:record_toggle" ||
            i.id == "action:alerts" || i.id == "action:disconnect")
            i.invoke(false);
    }
    QTest::qWait(300);
    // The driver has no handlers, so it serves as a counter: no dialog may appear. The use count
    // must stay at 0 as well, since the snippet reached no terminal.
    EXPECT_EQ(driver.seen(), 0);
    EXPECT_EQ(snippets::get_store().get(s.id)->use_count, 0);
    EXPECT_TRUE(ws->open_ids().isEmpty());
}

TEST_F(PaletteWorkspace, BothPaletteKeysOpenThePaletteAndALiveTerminalKeepsCtrlK) {
    build();
    ws->activateWindow();
    // Qt delivers shortcuts in the active window, so the key presses below mean nothing until
    // activation is done.
    ASSERT_TRUE(QTest::qWaitForWindowActive(ws.get()));
    // This single snippet is the one row expected in the snippets manager at the end of the test.
    snippet("uptime", "uptime", false);
    const Connection c = save("alpha");
    SessionTab* tab = open_tab(c);
    ASSERT_NE(tab, nullptr);
    tab->navigate("terminal");
    auto* view = tab->page_as<TerminalScreen>("terminal")->view();
    ModalDriver driver;  // the snippets manager must not open from a key
    // The palette may not exist before it is first opened, hence the null check.
    auto palette_open = [&] { return ws->palette() && ws->palette()->isVisible(); };

    // Inside the terminal Ctrl+K is the shell's; Ctrl+Shift+K reaches the palette.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier);
    // A palette opened by mistake gets a moment to appear before its absence is checked.
    QTest::qWait(50);
    EXPECT_FALSE(palette_open());
    QTest::keyClick(view, Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(spin_until(palette_open, 30000));
    ws->palette()->reject();
    EXPECT_EQ(driver.seen(), 0);

    // Elsewhere both keys open it.
    ws->top_bar()->palette_button()->setFocus();
    // The first element is wrapped because a lone ControlModifier is an enum value while the
    // combination is a KeyboardModifiers; a braced list in a loop needs one type.
    for (const Qt::KeyboardModifiers mods :
         {Qt::KeyboardModifiers(Qt::ControlModifier), Qt::ControlModifier | Qt::ShiftModifier}) {
        QTest::keyClick(ws->top_bar()->palette_button(), Qt::Key_K, mods);
        ASSERT_TRUE(spin_until(palette_open, 30000)) << mods.toInt();
        ws->palette()->reject();
    }
    EXPECT_EQ(driver.seen(), 0);

    // The snippets manager is one entry of the palette the top bar opens.
    int rows = -1;
    driver.then([&](QWidget* w) {
        auto* dialog = qobject_cast<SnippetsDialog*>(w);
        ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
        rows = dialog->table()->rowCount();
        dialog->accept();
    });
    ws->top_bar()->palette_button()->click();
    ASSERT_TRUE(palette_open());
    QTest::keyClicks(ws->palette()->search_field(), "snippets");
    ASSERT_NE(find(ws->palette()->results(), "action:snippets"), nullptr);
    // Enter acts on the first result, so the entry has to lead the list and not merely be in it.
    ASSERT_EQ(ws->palette()->results().front().id, "action:snippets");
    QTest::keyClick(ws->palette()->search_field(), Qt::Key_Return);
    ASSERT_TRUE(spin_until([&] { return rows >= 0; }, 30000));
    EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace tv::test
