// The Apps section through the loopback sshd, installing from the test
// servers' apt repository into this machine's dpkg: detection and the shared
// profile cache, the tables and their buttons, operations with their
// questions, ends and log, and runs on several servers.

#include "ui/sections/apps/apps_screen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <tuple>

#include "core/config.h"
#include "core/crypto.h"
#include "core/i18n.h"
#include "core/ssh/host_keys.h"
#include "core/ssh/ssh_session.h"
#include "support/dpkg_host.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/apps/apps_texts.h"
#include "ui/session/section_table.h"
#include "ui/session/session_tab.h"
#include "ui/workspace/main_workspace.h"

namespace tv::test {
namespace {

using packages::Package;

// tv-fan-01 to tv-fan-22 each need tv-fan-base.
QStringList fans(int from, int to) {
    // Both ends are included and the number is padded to two digits, so fans(3, 13) gives eleven
    // names from tv-fan-03 to tv-fan-13. When from is larger than to, the list is empty.
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QString("tv-fan-%1").arg(i, 2, 10, QChar('0'));
    return out;
}

// This is the cleanup list for SetUp and TearDown, 27 names in total. A test package that is
// installed but not listed here would stay on the machine and change what later tests find, so a
// new package in the test repository needs its name added here.
const QStringList TEST_PACKAGES =
    QStringList{"tv-a", "tv-b", "tv-slow", "tv-big", "tv-fan-base"} + fans(1, 22);

// dpkg's own status word of a package ("ii ", "iHR", …), or empty.
QString dpkg_status(const QString& name) {
    // The query runs locally, not over SSH. That works because the loopback server installs into
    // this same machine's dpkg. A name dpkg does not know leaves its error on stderr and nothing
    // on stdout, so the result is empty, as it also is when dpkg-query cannot start.
    QProcess p;
    p.start("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", name});
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// One question the page asked, and how it was answered.
struct Asked {
    QString title;
    QString message;
    // A full copy of what the dialog would have received. Its command_builder can still be called
    // after the question was answered, which lets tests check the commands for other options
    // without running them.
    ConfirmArgs args;
};

// Fixture for tests that drive a page against the loopback server. A test sets accept, options and
// password to script the answers, and afterwards reads asked and infos to see what the page did.
// The helpers then wait on the page's own state instead of sleeping for a guessed time.
class AppsPage : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED(geteuid() == 0, "the apt runs install on this machine: root only");
        // Packages are removed before the test as well as after it, because a run that was aborted
        // half-way never reaches its TearDown and would leave its packages installed.
        dpkg_cleanup(TEST_PACKAGES);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp ended early, so the root check is repeated
        // here.
        if (geteuid() == 0) dpkg_cleanup(TEST_PACKAGES);
    }

    // A page whose questions are answered by `accept` (the default declines).
    std::unique_ptr<AppsScreen> page() {
        // The three callbacks replaced below stand in for modal dialogs, which would block a test.
        // They capture the fixture, so a page must not outlive it; the tests hold their pages as
        // locals of the test body, which are gone before TearDown runs.
        auto p = std::make_unique<AppsScreen>();
        p->resize(1200, 800);
        p->ask_confirm = [this](const QString& title, const QString& message,
                                const ConfirmArgs& args) {
            // The question is recorded before accept is called, so accept can decide by
            // asked.size(). A test that approves the first question and declines the second relies
            // on this: the size is 1 during the first call and 2 during the second.
            asked.push_back({title, message, args});
            // As a modal dialog does: the event loop turns, deferred deletes too.
            spin_until([] { return false; }, 100);
            ConfirmResult r;
            // An empty std::function converts to false, so a test that sets no accept declines
            // each question; calling it while empty would throw instead.
            r.accepted = accept && accept(asked.back());
            // The options go back with each answer, accepted or not. They are empty unless the
            // test fills them, whatever boxes the question itself offered as ticked.
            r.options = options;
            return r;
        };
        p->show_info = [this](const QString& text) { infos << text; };
        p->ask_password = [this]() { return password; };
        return p;
    }
    // Hands over the session and waits until detection and the inventory end.
    static void open(AppsScreen& p, std::shared_ptr<SSHSession> s) {
        p.set_session(std::move(s));
        // Both conditions are needed: loading can end with a profile that is not usable, and then
        // this runs into its timeout and prints the page's status. A failed ASSERT returns only
        // from this helper, not from the test that called it, so the test goes on and may report
        // further failures that follow from this one.
        ASSERT_TRUE(spin_until([&] { return !p.loading() && p.profile().usable(); }, 60000))
            << p.status_label()->text().toStdString();
    }
    static void wait_idle(AppsScreen& p, int ms = 120000) {
        // An operation's end is followed by a reload of the inventory, so waiting for the
        // operation alone would let a test read the tables too early. If nothing runs or loads at
        // the moment of the call, this returns at once; a test that waits for something that
        // starts later has to wait for its start first.
        ASSERT_TRUE(spin_until([&] { return !p.operation_running() && !p.loading(); }, ms))
            << p.operation_label()->text().toStdString();
    }
    static int row_of(QTableWidget* table, const QString& name) {
        // The match is exact and on column 0, which holds the name in both the catalogue and the
        // installed table. The first matching row counts. Rows without an item are passed over,
        // and -1 says that the name is not listed.
        for (int r = 0; r < table->rowCount(); ++r)
            if (table->item(r, 0) && table->item(r, 0)->text() == name) return r;
        return -1;
    }
    static void select_rows(QTableWidget* table, const QStringList& names) {
        // The old selection is dropped first, so the result holds exactly the given names. An
        // empty list is valid and leaves nothing selected, which is how the tests check the
        // buttons without a selection.
        table->clearSelection();
        for (const QString& n : names) {
            const int r = row_of(table, n);
            ASSERT_GE(r, 0) << n.toStdString();
            // Select without Clear adds the row to those chosen earlier in the loop, and the Rows
            // flag extends the one index to its whole row. Going through the selection model makes
            // the page receive the same signals as from a user's click.
            table->selectionModel()->select(
                table->model()->index(r, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    static void search(AppsScreen& p, const QString& text) {
        // setText does not emit returnPressed, so the signal is emitted by hand in place of the
        // Enter key. An enabled search button is taken as the sign that the search has ended,
        // which means the page must already have been opened.
        p.search_field()->setText(text);
        emit p.search_field()->returnPressed();
        ASSERT_TRUE(spin_until([&] { return p.search_button()->isEnabled(); }, 60000));
    }
    // Some line of the page's log holds the text.
    static bool logged(const AppsScreen& p, const QString& text) {
        // Only lines still in the ring are seen. It holds at most 5000, so a text printed early in
        // a very long run may be gone by the time a test looks for it.
        for (const QString& l : p.log_ring())
            if (l.contains(text)) return true;
        return false;
    }
    static QString state_of(AppsScreen& p, const QString& name) {
        // In the catalogue the state is column 3; in the installed table it is column 2, and
        // column 3 there is the size. A name that is not listed gives an empty string, which
        // differs from the text of any state and so fails the comparison instead of crashing on a
        // null item.
        const int r = row_of(p.catalog_table(), name);
        return r < 0 ? QString() : p.catalog_table()->item(r, 3)->text();
    }

    // The questions pile up over the whole test, so a test that expects a further one compares the
    // size with the value from before. A reference to an element is good only until the next
    // question, because push_back may move the vector's storage.
    std::vector<Asked> asked;
    std::function<bool(const Asked&)> accept;
    OptionStates options;
    QStringList infos;
    // Unset and empty are two different answers here: a test can leave it unset, or set an empty
    // string to act as a user who confirms without typing.
    std::optional<QString> password;
};

// A small inventory with known contents: apt and git are up to date, nginx and libfoo have
// updates, and libfoo alone is not marked as installed by hand. With manual_known true the
// installed tab therefore shows 3 of 4 packages, with false it shows 4.
packages::Inventory fixture_inventory(bool manual_known) {
    packages::Inventory inv;
    const auto add = [&](const QString& name, const QString& update, bool manual) {
        Package p;
        p.name = name;
        p.version = "1.0";
        p.installed = true;
        p.summary = name + " summary";
        p.size = 2048;
        p.upgrade_to = update;
        inv.installed.push_back(p);
        // The same facts are held more than once: the update is in upgrade_to and in upgradable,
        // and the package is copied into installed and by_name. A test that changes one of these
        // copies has to change the others too, or the two tables would disagree.
        if (!update.isEmpty()) inv.upgradable.insert(name, update);
        if (manual) inv.manual.insert(name);
        inv.by_name.insert(name, p);
    };
    add("apt", "", true);
    add("git", "", true);
    add("nginx", "1.25", true);
    add("libfoo", "2.0", false);
    inv.manual_known = manual_known;
    return inv;
}

// Puts a profile with sudo that needs no password into the shared cache.
void cache_nopasswd_profile(const SSHSession& s, const char* manager, const char* binary,
                            const char* distro) {
    // The entry is stored under the key derived from the session, so a page opened on the same
    // login finds it instead of probing. It has to be in place before the page is given its
    // session.
    packages::ServerProfile p;
    p.manager = manager;
    p.binary = binary;
    p.distro_name = distro;
    p.has_sudo_binary = true;
    p.sudo_passwordless = true;
    packages::_store_profile(packages::cache_key(s), p);
}

// The distribution name is made up so that no real probe can return it. Seeing it in the status
// line proves the profile came from the cache, and its absence after the reload proves that the
// server was asked again and the cache entry replaced.
TEST_F(AppsPage, ACachedProfileIsUsedAndReloadProbesAgain) {
    auto s = session_for("TV_USER_NOPASSWD");
    // What another tab to the same login left in the cache.
    cache_nopasswd_profile(*s, "apt", "apt-get", "Cached Linux 1");

    auto p = page();
    EXPECT_EQ(p->status_label()->text(), "Detecting the server's package manager…");
    open(*p, s);
    EXPECT_TRUE(
        p->status_label()->text().startsWith("Cached Linux 1 · APT (Debian, Ubuntu) · installed: "))
        << p->status_label()->text().toStdString();
    EXPECT_FALSE(p->sudo_button()->isVisible());
    // The popular list, in table order, matched against the inventory.
    ASSERT_EQ(p->catalog_table()->rowCount(), 10);
    EXPECT_EQ(p->catalog_table()->item(0, 0)->text(), "nginx");
    EXPECT_EQ(p->catalog_table()->item(0, 2)->text(), "Nginx — web server and reverse proxy");
    EXPECT_EQ(p->catalog_table()->item(1, 0)->text(), "docker.io");
    EXPECT_EQ(p->catalog_hint()->text(), i18n::tr("apps.popular_hint"));

    ASSERT_TRUE(p->reload_button()->isEnabled());
    p->reload_button()->click();
    // The click is handled before click() returns, so the loading state and the disabled button
    // can be checked right away, before the event loop has turned.
    EXPECT_TRUE(p->loading());
    EXPECT_FALSE(p->reload_button()->isEnabled());
    ASSERT_TRUE(spin_until([&] { return !p->loading(); }, 60000));
    EXPECT_NE(p->profile().distro_name, "Cached Linux 1");
    EXPECT_FALSE(p->status_label()->text().startsWith("Cached"));
    EXPECT_NE(packages::cached_profile(*s)->distro_name, "Cached Linux 1") << "replaced";
}

// The first listing is cut off while it still runs, and a second session is opened on the same
// page. If the late end of the first were taken for the second's, the loading state, the reload
// button or the status line would go wrong after the page had looked finished.
TEST_F(AppsPage, ALoadThatOutlivesItsSessionIsNotCounted) {
    auto p = page();
    p->set_session(session_for("TV_USER_NOPASSWD"));
    ASSERT_TRUE(p->loading());
    p->set_session(nullptr);  // waits 3 s; the listing may go on after it
    EXPECT_FALSE(p->loading());
    open(*p, session_for("TV_USER_NOPASSWD"));
    // Long enough for the first session's listing to have ended too.
    spin_until([] { return false; }, 12000);
    EXPECT_FALSE(p->loading());
    EXPECT_TRUE(p->reload_button()->isEnabled());
    EXPECT_TRUE(p->status_label()->text().contains(" · installed: "))
        << p->status_label()->text().toStdString();
}

TEST_F(AppsPage, ButtonsFollowTheSelectionAndTheWayToRoot) {
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    // Handing the inventory in directly replaces the one read from the server, so the expected
    // rows do not depend on what this machine has installed. htop is in the page's popular list
    // but not in the fixture, and therefore reads as not installed.
    p->_on_inventory(fixture_inventory(true));
    EXPECT_EQ(state_of(*p, "nginx"), "Update available: 1.25");
    EXPECT_EQ(state_of(*p, "git"), "Installed");
    EXPECT_EQ(state_of(*p, "htop"), "Not installed");
    struct Case {
        QStringList rows;
        bool install, upgrade, remove;
    };
    // A button is on when at least one selected row can use it, not only when the whole selection
    // can. In the last case htop can be installed and nginx can be updated or removed, so the
    // three buttons are on together.
    const Case catalog[] = {
        {{}, false, false, false},
        {{"htop"}, true, false, false},
        {{"git"}, false, false, true},
        {{"nginx"}, false, true, true},
        {{"htop", "nginx"}, true, true, true},
    };
    for (const Case& c : catalog) {
        SCOPED_TRACE(c.rows.join(",").toStdString());
        select_rows(p->catalog_table(), c.rows);
        EXPECT_EQ(p->catalog_install()->isEnabled(), c.install);
        EXPECT_EQ(p->catalog_upgrade()->isEnabled(), c.upgrade);
        EXPECT_EQ(p->catalog_remove()->isEnabled(), c.remove);
    }
    EXPECT_TRUE(p->refresh_button()->isEnabled());
    EXPECT_TRUE(p->upgrade_all_button()->isEnabled());
    EXPECT_TRUE(p->search_button()->isEnabled());
    EXPECT_TRUE(p->reload_button()->isEnabled());

    // Installed: updates first, then by name; only what a person installed.
    QStringList rows;
    for (int r = 0; r < p->installed_table()->rowCount(); ++r)
        rows << p->installed_table()->item(r, 0)->text();
    // nginx leads because it has an update, then apt and git follow by name. libfoo has an update
    // too, but was not installed by hand, so the ticked box hides it and the hint counts 3 of 4.
    EXPECT_EQ(rows, (QStringList{"nginx", "apt", "git"}));
    EXPECT_EQ(p->installed_table()->item(0, 3)->text(), "2.0 KB");
    EXPECT_EQ(p->installed_hint()->text(), "Showing 3 of 4 installed packages.");
    select_rows(p->installed_table(), {"apt"});
    EXPECT_FALSE(p->installed_upgrade()->isEnabled());
    EXPECT_TRUE(p->installed_remove()->isEnabled());
    select_rows(p->installed_table(), {"apt", "nginx"});
    EXPECT_TRUE(p->installed_upgrade()->isEnabled());

    // A manager that does not record manual installs: ticked, off, all shown.
    p->_on_inventory(fixture_inventory(false));
    EXPECT_TRUE(p->manual_only_box()->isChecked());
    EXPECT_FALSE(p->manual_only_box()->isEnabled());
    // Without a record of manual installs the filter cannot apply, so libfoo appears as well. It
    // comes first because it and nginx both have updates, and between those two the name decides.
    EXPECT_EQ(p->installed_table()->rowCount(), 4);
    EXPECT_EQ(p->installed_table()->item(0, 0)->text(), "libfoo");
    EXPECT_EQ(p->installed_hint()->text(), i18n::tr("apps.manual_unsupported"));
    p->manual_only_box()->setChecked(false);
    EXPECT_TRUE(p->manual_only_box()->isEnabled());

    // No way to root: by key, with sudo that wants a password.
    auto csh = page();
    open(*csh, session_for("TV_USER_CSH"));
    csh->_on_inventory(fixture_inventory(true));
    // Syncing repeatedly would show a note that is appended to the old status text on each call,
    // since it would then appear more than once. The count of exactly one below depends on the
    // text being built afresh or checked first.
    for (int i = 0; i < 3; ++i)
        csh->_sync_all_actions();
    const QString note = i18n::tr("apps.needs_root");
    EXPECT_EQ(csh->status_label()->text().count(note), 1) << "the root note, once";
    EXPECT_TRUE(csh->status_label()->text().endsWith("  " + note));
    select_rows(csh->catalog_table(), {"htop", "nginx"});
    EXPECT_FALSE(csh->catalog_install()->isEnabled());
    EXPECT_FALSE(csh->catalog_remove()->isEnabled());
    EXPECT_FALSE(csh->refresh_button()->isEnabled());
    EXPECT_TRUE(csh->search_button()->isEnabled());
    // isVisible() is true only when the widget's parents are shown as well, so the page has to be
    // shown before the button's visibility can be tested.
    csh->show();
    EXPECT_TRUE(csh->sudo_button()->isVisible());
    password = QString();  // an empty password changes nothing
    csh->_ask_sudo_password();
    EXPECT_TRUE(csh->sudo_button()->isVisible());
    EXPECT_FALSE(csh->_ready());
    // Holding a password is enough to count as ready, whether or not sudo would accept it. This
    // login is not even in the sudoers file, yet the buttons turn on; a refusal is found out only
    // when an operation runs.
    password = QString("typed-later");
    csh->_ask_sudo_password();
    EXPECT_FALSE(csh->sudo_button()->isVisible());
    EXPECT_TRUE(csh->_ready());
    EXPECT_EQ(csh->session()->params().sudo_password, "typed-later");
    EXPECT_TRUE(csh->catalog_install()->isEnabled());
    EXPECT_FALSE(csh->status_label()->text().contains(note));
}

TEST_F(AppsPage, FilteringThreeThousandRowsPerKeystroke) {
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    packages::Inventory inv;
    // The names run from package-0000 to package-2999 and contain each of the prefixes typed
    // below, so no keystroke thins the list and each one refills the full 3000 rows. Every seventh
    // package, 429 of them, has an update, so the sorting has both groups to handle.
    for (int i = 0; i < 3000; ++i) {
        Package pkg;
        pkg.name = QString("package-%1").arg(i, 4, 10, QChar('0'));
        pkg.version = "1.2.3-4";
        pkg.summary = "a package for the filter test number " + QString::number(i);
        pkg.size = 1000 + i;
        pkg.installed = true;
        if (i % 7 == 0) {
            pkg.upgrade_to = "1.2.4-1";
            inv.upgradable.insert(pkg.name, pkg.upgrade_to);
        }
        inv.manual.insert(pkg.name);
        inv.by_name.insert(pkg.name, pkg);
        inv.installed.push_back(pkg);
    }
    inv.manual_known = true;
    p->_on_inventory(inv);
    ASSERT_EQ(p->installed_table()->rowCount(), 3000);
    ThreadCpuTimer t;
    qint64 worst = 0;
    for (const char* text : {"p", "pa", "pac", "pack", "packa", "packag", "package", ""}) {
        t.start();
        // Only work done inside setText is timed. The row count is checked right after it without
        // turning the event loop, so a refill put off to a later event would no longer be covered
        // by this measurement.
        p->filter_field()->setText(text);
        worst = std::max(worst, t.elapsed());
        EXPECT_EQ(p->installed_table()->rowCount(), 3000) << text;
    }
    std::printf("refill of 3000 installed rows: worst %lld ms\n", static_cast<long long>(worst));
    EXPECT_LT(worst, 500);  // 10x the 50 ms target
}

TEST_F(AppsPage, InstallUpdateAndRemoveWithItsPreview) {
    auto p = page();
    p->show();
    auto s = session_for("TV_USER_NOPASSWD");
    open(*p, s);
    search(*p, "tv-a");
    EXPECT_EQ(state_of(*p, "tv-a"), "Not installed");
    select_rows(p->catalog_table(), {"tv-a"});
    EXPECT_TRUE(p->catalog_install()->isEnabled());

    // Install starts without a question; the older version, to update it next.
    p->_start("install", {"tv-a=1.0"});
    // _start has already put the page into its running state when it returns, so the label and the
    // buttons can be checked before any output from the server arrives.
    EXPECT_TRUE(p->operation_running());
    EXPECT_EQ(p->operation_label()->text().left(7), "Install");
    EXPECT_FALSE(p->catalog_install()->isEnabled()) << "every action button is off while it runs";
    EXPECT_TRUE(p->cancel_button()->isVisible());
    wait_idle(*p);
    // No accept is set at this point, so a question would have been declined and nothing
    // installed. The empty list and the installed version together show that the install went
    // ahead unasked.
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(p->operation_label()->text(), "Install — done.");
    EXPECT_EQ(p->progress_bar()->value(), 100);
    EXPECT_FALSE(p->cancel_button()->isVisible());
    EXPECT_FALSE(p->failure_box()->isVisible());
    EXPECT_EQ(installed_version("tv-a"), "1.0");
    EXPECT_EQ(state_of(*p, "tv-a"), "Update available: 1.1") << "the inventory reloaded";
    // A person installed tv-a; tv-b came as its dependency.
    p->filter_field()->setText("tv-");
    EXPECT_GE(row_of(p->installed_table(), "tv-a"), 0);
    EXPECT_EQ(row_of(p->installed_table(), "tv-b"), -1);
    // The box is ticked by default, which hid tv-b as an automatic install. From here on it stays
    // unticked, and the later selection of tv-b in the installed table relies on that.
    p->manual_only_box()->setChecked(false);
    EXPECT_GE(row_of(p->installed_table(), "tv-b"), 0);
    EXPECT_LT(row_of(p->installed_table(), "tv-a"), row_of(p->installed_table(), "tv-b"))
        << "with its update, tv-a comes first";

    select_rows(p->catalog_table(), {"tv-a"});
    EXPECT_FALSE(p->catalog_install()->isEnabled());
    ASSERT_TRUE(p->catalog_upgrade()->isEnabled());
    p->catalog_upgrade()->click();
    wait_idle(*p);
    EXPECT_TRUE(asked.empty()) << "an apt update asks nothing";
    EXPECT_EQ(p->operation_label()->text(), "Update — done.");
    EXPECT_EQ(installed_version("tv-a"), "1.1");
    EXPECT_EQ(state_of(*p, "tv-a"), "Installed");

    // Removing tv-b takes tv-a with it: the preview says so before anything runs.
    accept = [](const Asked&) { return true; };
    select_rows(p->installed_table(), {"tv-b"});
    p->installed_remove()->click();
    // A removal has a phase of its own before the question: the dry run that finds out what goes
    // along. During it planning() is true and the other actions are off, so nothing can change the
    // packages between the preview and the answer.
    EXPECT_TRUE(p->planning());
    EXPECT_EQ(p->operation_label()->text(), "Checking what removing tv-b would take with it…");
    EXPECT_FALSE(p->refresh_button()->isEnabled());
    // The question is answered inside the page's own call, so this wait can return only after that
    // call has returned with the answer dealt with. The checks below therefore read the recorded
    // copy, not an open dialog.
    ASSERT_TRUE(spin_until([&] { return !asked.empty(); }, 60000));
    const Asked& q = asked.back();
    EXPECT_EQ(q.title, "Remove this program?");
    EXPECT_EQ(q.message, "Will be removed: tv-b");
    // The total counts the asked package and those that go with it: tv-b plus tv-a makes 2. The
    // second line names only the ones that were not asked for, so the user sees what the selection
    // did not show.
    EXPECT_EQ(q.args.details, "Packages to be removed in total: 2.\nThese go with it: tv-a");
    EXPECT_TRUE(q.args.warning.isEmpty());
    EXPECT_TRUE(q.args.require_text.isEmpty());
    ASSERT_EQ(q.args.commands.size(), 1);
    EXPECT_TRUE(q.args.commands[0].startsWith("sudo ")) << q.args.commands[0].toStdString();
    EXPECT_TRUE(q.args.commands[0].contains(" remove ")) << q.args.commands[0].toStdString();
    // The builder is what the dialog uses to show the command for the ticked boxes. Purging swaps
    // the verb, so remove becomes purge, while removing leftovers adds a flag to the same command.
    const QString purged = q.args.command_builder({{"purge", true}, {"autoremove", true}})[0];
    EXPECT_TRUE(purged.contains(" purge ")) << purged.toStdString();
    EXPECT_TRUE(purged.contains("--auto-remove")) << purged.toStdString();
    wait_idle(*p);
    EXPECT_EQ(p->operation_label()->text(), "Remove — done.");
    EXPECT_EQ(installed_version("tv-a"), "");
    EXPECT_EQ(installed_version("tv-b"), "");
    EXPECT_EQ(state_of(*p, "tv-a"), "Not installed");
    EXPECT_FALSE(p->log_ring().empty());
}

TEST_F(AppsPage, RemovalPreviewsCountWhatGoesAlong) {
    // Declining throughout keeps the installed set the same for the three previews. It has 25
    // packages: tv-a with its dependency tv-b, and the 22 fans with tv-fan-base.
    accept = [](const Asked&) { return false; };
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    p->_start("install", QStringList{"tv-a"} + fans(1, 22));
    wait_idle(*p);
    ASSERT_EQ(installed_version("tv-fan-22"), "1.0") << p->operation_label()->text().toStdString();
    ASSERT_EQ(installed_version("tv-fan-base"), "1.0");
    const auto preview = [&](const QStringList& names) {
        // asked still holds the earlier previews' questions, so the wait is for one more than
        // before, not for a non-empty list. The arguments are returned by value because the next
        // preview may move the vector's elements.
        const size_t before = asked.size();
        p->_start("remove", names);
        EXPECT_TRUE(spin_until([&] { return asked.size() > before; }, 60000));
        wait_idle(*p);
        return asked.back().args;
    };
    {  // 25 removed, 3 asked: 22 extras, the first 20 named.
        const ConfirmArgs a = preview({"tv-fan-base", "tv-b", "tv-a"});
        EXPECT_TRUE(
            a.details.startsWith("Packages to be removed in total: 25.\nThese go with it: "))
            << a.details.toStdString();
        EXPECT_TRUE(a.details.endsWith(" (and 2 more)")) << a.details.toStdString();
        // Only fans are counted here. tv-fan-base was itself asked for, so it does not belong
        // among the extras; if it were listed there, the count would be 21.
        EXPECT_EQ(a.details.count("tv-fan-"), 20);
        EXPECT_EQ(a.require_text, "tv-fan-base");
        EXPECT_TRUE(a.warning.isEmpty());
    }
    {  // 10 removed: nothing to type.
        const ConfirmArgs a = preview(fans(1, 10));
        EXPECT_EQ(a.details, "Packages to be removed in total: 10.");
        EXPECT_TRUE(a.require_text.isEmpty());
    }
    {  // 11: the first asked name.
        // Eleven is the smallest total that needs a name typed. Together with the case of ten
        // before it, this pins the limit exactly: more than ten packages in total, whether or not
        // any extras go along.
        const ConfirmArgs a = preview(fans(3, 13));
        EXPECT_EQ(a.details, "Packages to be removed in total: 11.");
        EXPECT_EQ(a.require_text, "tv-fan-03");
    }
    EXPECT_EQ(installed_version("tv-fan-base"), "1.0") << "every removal was declined";
}

TEST_F(AppsPage, WholeSystemUpdatesAskFirst) {
    // The second half of this test approves the question, and the command then really runs on this
    // machine. Exit code 0 from the shell means a pacman was found.
    if (QProcess::execute("sh", {"-c", "command -v pacman >/dev/null"}) == 0)
        GTEST_SKIP() << "this machine has a pacman: its whole-system update must not run";
    auto s = session_for("TV_USER_FISH");
    // A pacman server, as a probe of another tab found it.
    cache_nopasswd_profile(*s, "pacman", "pacman", "Arch Linux");
    auto p = page();
    p->set_session(s);
    ASSERT_TRUE(spin_until([&] { return !p->loading(); }, 60000));
    ASSERT_TRUE(p->_ready()) << p->status_label()->text().toStdString();

    accept = [](const Asked&) { return false; };
    p->_start("upgrade_all", {});
    // A whole-system update has no dry run before it, so the question is asked and answered within
    // _start and can be checked without waiting, unlike that of a removal.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Update every program on the server?");
    EXPECT_EQ(asked[0].args.commands,
              (QStringList{"sudo pacman --noconfirm --noprogressbar -Syu"}));
    EXPECT_EQ(asked[0].args.warning, i18n::tr("apps.confirm_upgrade_all_warning"));
    const qsizetype n = p->inventory().upgradable.size();
    EXPECT_EQ(asked[0].message, i18n::tr_plural("apps.confirm_upgrade_all_body", n, {{"n", n}}))
        << "the question says how many packages change";
    EXPECT_FALSE(p->operation_running()) << "declined: nothing runs";

    // One package cannot be updated alone there: the whole system is, once approved.
    accept = [](const Asked&) { return true; };
    p->_start("upgrade", {"nginx"});
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].title, "Update the whole system?");
    EXPECT_EQ(asked[1].message,
              "On Arch Linux a single package (nginx) can't be updated apart from the rest.");
    ASSERT_TRUE(p->operation_running());
    EXPECT_EQ(p->operation_label()->text(), "Update everything: nginx");
    wait_idle(*p);  // no pacman here: it fails, explained
    // This page was never shown, so isVisible() would be false for any of its widgets.
    // isVisibleTo() asks instead whether the box would be visible if the page were.
    EXPECT_TRUE(p->failure_box()->isVisibleTo(p.get()));
    // 127 is the shell's exit code for a command it cannot find, here pacman.
    EXPECT_TRUE(p->failure_box()->text().endsWith("Exit code: 127"))
        << p->failure_box()->text().toStdString();
}

TEST_F(AppsPage, ProtectedRemovalAsksForTheNameAlsoWhenThePreviewFails) {
    // Never approved: this is the machine's own sshd.
    accept = [](const Asked&) { return false; };
    auto p = page();
    auto s = session_for("TV_USER_NOPASSWD");
    open(*p, s);
    p->_start("remove", {"openssh-server"});
    ASSERT_TRUE(spin_until([&] { return asked.size() == 1; }, 60000));
    EXPECT_TRUE(asked[0].args.warning.contains("openssh-server"));
    EXPECT_EQ(asked[0].args.require_text, "openssh-server");
    EXPECT_TRUE(asked[0].args.details.startsWith("Packages to be removed in total: "));
    wait_idle(*p);

    s->close();  // the preview now fails
    // A failed dry run must not lower the guard. The warning and the name to type are still there,
    // although the server could no longer say what would go along, and only the details change, to
    // the reason the preview failed.
    p->_start("remove", {"openssh-server"});
    ASSERT_TRUE(spin_until([&] { return asked.size() == 2; }, 60000));
    EXPECT_TRUE(asked[1].args.details.startsWith("Couldn't preview what would be removed: "))
        << asked[1].args.details.toStdString();
    EXPECT_EQ(asked[1].args.warning,
              i18n::tr("apps.confirm_remove_protected", {{"names", QString("openssh-server")}}));
    EXPECT_EQ(asked[1].args.require_text, "openssh-server");
    EXPECT_FALSE(p->operation_running());
    EXPECT_EQ(p->operation_label()->text(), "Ready.");
}

TEST_F(AppsPage, EndsOfAnOperation) {
    {  // A non-zero exit: the explained failure box.
        auto p = page();
        p->show();
        open(*p, session_for("TV_USER_NOPASSWD"));
        p->_start("install", {"tv-no-such-package"});
        wait_idle(*p);
        EXPECT_EQ(p->operation_label()->text(), "That didn't work.");
        EXPECT_TRUE(p->failure_box()->isVisible());
        // The box is put together from a title, a hint, the server's own line that led to them and
        // the exit code, which is 100 when apt fails. The whole text is compared, so a change to
        // the order or to the blank line between the parts shows up here.
        EXPECT_EQ(p->failure_box()->text(),
                  "No package with that name.\nCheck the name — it differs between "
                  "distributions. Refreshing the package list sometimes helps too.\n\nThe "
                  "server said: E: Unable to locate package tv-no-such-package\nExit code: 100");
        EXPECT_FALSE(p->progress_bar()->isVisible());
        EXPECT_EQ(p->details_button()->text(), "Show the full log");
        p->details_button()->click();
        EXPECT_TRUE(p->log_view()->isVisible());
        EXPECT_EQ(p->details_button()->text(), "Hide details");
        EXPECT_TRUE(p->log_view()->toPlainText().contains("Unable to locate package"));
    }
    {  // Sudo refuses the password: no exit line (-1), explained as rights.
        auto p = page();
        p->show();
        auto s = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
        open(*p, s);
        // The password is changed after the page has opened, so detection still worked with the
        // right one and only the operation meets sudo's refusal. The package command behind sudo
        // then never starts and cannot report an exit code.
        s->set_sudo_password("certainly-wrong");
        p->_start("install", {"tv-b"});
        wait_idle(*p);
        EXPECT_TRUE(p->failure_box()->text().startsWith("Not enough root rights.\n"))
            << p->failure_box()->text().toStdString();
        EXPECT_TRUE(p->failure_box()->text().endsWith(
            "\nThe command ended without reporting an exit code."))
            << p->failure_box()->text().toStdString();
        EXPECT_TRUE(p->sudo_button()->isVisible()) << "the hint's button is there";
        EXPECT_EQ(installed_version("tv-b"), "");
    }
    {  // Stopped half-way: no end report, the panel says so, the inventory reloads.
        accept = [](const Asked& a) { return a.title == "Stop the operation?"; };
        auto p = page();
        p->show();
        open(*p, session_for("TV_USER_NOPASSWD"));
        p->_start("install", {"tv-slow"});
        // Stopping is worthwhile only once the package's own script has begun. Before that line is
        // logged, apt may still be downloading, and a stop would leave nothing half-done.
        ASSERT_TRUE(spin_until([&] { return logged(*p, "tv-slow: preparing"); }, 60000));
        p->_cancel();
        EXPECT_EQ(asked.back().title, "Stop the operation?");
        EXPECT_FALSE(p->operation_running());
        EXPECT_EQ(p->operation_label()->text(), "Operation stopped.");
        EXPECT_FALSE(p->cancel_button()->isVisible());
        EXPECT_FALSE(p->progress_bar()->isVisible());
        // Gives a late end report from the stopped run time to arrive. Were it still handled, the
        // label checked below would have changed to a success or failure text, or the failure box
        // would have opened.
        spin_until([] { return false; }, 1500);
        wait_idle(*p, 30000);
        EXPECT_EQ(p->operation_label()->text(), "Operation stopped.");
        EXPECT_FALSE(p->failure_box()->isVisible());
        EXPECT_NE(installed_version("tv-slow"), "1.0");
    }
    {  // The channel cannot open: the reason, no failure box, no reload.
        auto p = page();
        p->show();
        auto s = session_for("TV_USER_NOPASSWD");
        open(*p, s);
        s->close();
        // The operation counts as running until the attempt to open a channel fails, so the test
        // sees it start and then end. Nothing ran on the server, which is why there is no reload
        // of the inventory to wait for.
        p->_start("install", {"tv-b"});
        ASSERT_TRUE(p->operation_running());
        ASSERT_TRUE(spin_until([&] { return !p->operation_running(); }, 30000));
        EXPECT_TRUE(p->operation_label()->text().startsWith("Error: "))
            << p->operation_label()->text().toStdString();
        EXPECT_FALSE(p->failure_box()->isVisible());
        EXPECT_FALSE(p->progress_bar()->isVisible());
        EXPECT_FALSE(p->loading());
    }
}

// A stop inside a package's install script leaves it half-installed ("iHR"),
// which finishing dpkg's run does not mend. Every tab reads it the same way,
// the counts add up, and the way out that works is offered: Repair installs
// it again, a removal installs it again first. Through password sudo and as
// root; once it is half-installed, the slow package installs quickly.
class HalfInstalled : public AppsPage {
  protected:
    void TearDown() override {
        // While the marker exists tv-slow installs quickly, and a later test could then no longer
        // stop it in the middle of its script. The base class's TearDown still has to be called to
        // remove the packages.
        QFile::remove(quick_marker());
        AppsPage::TearDown();
    }
    static QString quick_marker() {
        return QString::fromStdString(server_env("TV_APT_REPO")) + "/quick";
    }
    void stop_mid_unpack(AppsScreen& p) {
        // The caller must have set accept so that it approves "Stop the operation?"; with a
        // declined question the install would run to its end and the status check below would
        // fail.
        p._start("install", {"tv-slow"});
        ASSERT_TRUE(spin_until([&] { return logged(p, "tv-slow: preparing"); }, 60000));
        p._cancel();
        wait_idle(p, 30000);
        // The three letters are dpkg's wanted action, actual state and error flag: install was
        // wanted, the package is half-installed, and it needs to be installed again.
        ASSERT_EQ(dpkg_status("tv-slow"), "iHR");
        // The marker is made only now, after the stop, so the first install was slow enough to be
        // caught and the repair that follows is quick. Its content does not matter; opening it for
        // writing creates it.
        QFile quick(quick_marker());
        ASSERT_TRUE(quick.open(QIODevice::WriteOnly)) << quick.errorString().toStdString();
    }

    static void expect_read_alike(AppsScreen& p) {
        const QString half = i18n::tr("apps.state_broken");
        // This changes the page for what follows: the manual box is left unticked, the filter
        // empty and the catalogue on the search for tv-slow. Tests that go on with the installed
        // table set their own filter again.
        p.manual_only_box()->setChecked(false);
        p.filter_field()->setText("tv-slow");
        const int row = row_of(p.installed_table(), "tv-slow");
        ASSERT_GE(row, 0);
        EXPECT_EQ(p.installed_table()->item(row, 2)->text(), half);
        search(p, "tv-slow");
        EXPECT_EQ(state_of(p, "tv-slow"), half) << "the catalogue says what the installed tab says";
        // Every package listed: shown and total are one number.
        p.filter_field()->clear();
        // If the half-installed package were a row in the table but not part of the total, or the
        // other way round, the two numbers in the hint would differ by one.
        const qsizetype rows = p.installed_table()->rowCount();
        EXPECT_EQ(p.installed_hint()->text(),
                  i18n::tr("apps.installed_hint", {{"shown", rows}, {"total", rows}}));
        EXPECT_TRUE(p.status_label()->text().contains("tv-slow"));
        EXPECT_TRUE(p.repair_button()->isVisible());
    }

    static void expect_mended(AppsScreen& p) {
        // The visibility checks say something only about a page that is shown, since a hidden page
        // makes its children invisible too. Callers therefore call show() before they get here.
        EXPECT_FALSE(p.repair_button()->isVisible()) << "the problem went, so did the button";
        EXPECT_TRUE(p.inventory().broken.empty());
        EXPECT_FALSE(p.status_label()->text().contains("tv-slow"))
            << p.status_label()->text().toStdString();
        EXPECT_FALSE(p.failure_box()->isVisible()) << p.failure_box()->text().toStdString();
    }
};

TEST_F(HalfInstalled, RepairInstallsItAgain) {
    accept = [](const Asked& a) {
        return a.title == "Stop the operation?" || a.title == "Repair the package system?";
    };
    auto p = page();
    p->show();
    open(*p, session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO"));
    EXPECT_FALSE(p->repair_button()->isVisible());
    stop_mid_unpack(*p);
    expect_read_alike(*p);

    ASSERT_TRUE(p->repair_button()->isEnabled());
    // The stop question is already in asked, so back() is valid while waiting, and the wait ends
    // when its title changes to that of the repair question.
    p->repair_button()->click();
    // The states are read again first: the question names what is half-installed now.
    ASSERT_TRUE(
        spin_until([&] { return asked.back().title == "Repair the package system?"; }, 30000));
    ASSERT_EQ(asked.back().args.commands.size(), 1);
    const QString command = asked.back().args.commands[0];
    // Both steps under root, as they run.
    EXPECT_TRUE(command.startsWith("sudo sh -c '")) << command.toStdString();
    EXPECT_TRUE(command.contains("dpkg --force-confdef --force-confold --configure -a && "))
        << command.toStdString();
    EXPECT_TRUE(command.contains("apt-get install -y --reinstall ")) << command.toStdString();
    // The command sits inside the single quotes of sh -c, where a quote has to be written as '\''.
    // The inner 'tv-slow' thus becomes '\''tv-slow'\'', and the last quote closes the sh -c
    // argument. The -- before it keeps a name from being read as an option.
    EXPECT_TRUE(command.endsWith("-- '\\''tv-slow'\\'''")) << command.toStdString();
    EXPECT_EQ(asked.back().message, apps::repair_question({"tv-slow"}).message);
    EXPECT_EQ(asked.back().args.details, apps::repair_question({"tv-slow"}).details);
    wait_idle(*p, 240000);
    EXPECT_EQ(p->operation_label()->text(), "Repair — done.")
        << p->failure_box()->text().toStdString();
    EXPECT_EQ(dpkg_status("tv-slow"), "ii ");
    EXPECT_TRUE(logged(*p, "Setting up tv-slow")) << "the log shows what the repair did";
    expect_mended(*p);
    search(*p, "tv-slow");
    EXPECT_EQ(state_of(*p, "tv-slow"), "Installed");
}

// After each end (done, stopped, repaired, removed) the row, the banner and
// the buttons say what dpkg holds as soon as the fast states read is shown,
// before the slower full read, which changes none of that.
TEST_F(HalfInstalled, EveryEndShowsWhatDpkgHolds) {
    accept = [](const Asked& a) {
        return a.title == "Stop the operation?" || a.title == "Repair the package system?" ||
               a.title == "Remove this program?";
    };
    auto p = page();
    p->show();
    open(*p, session_for("TV_USER_NOPASSWD"));
    // The catalogue must list every package compared later on. For a name without a row state_of
    // gives an empty text and select_rows fails the test, even when the page and dpkg agree.
    search(*p, "tv-");
    // What the page shows of one package against what dpkg says; empty when they agree.
    const auto mismatch = [&](const QString& name) -> QString {
        // The second letter of the status decides. "ii " is installed; an n (not installed) or c
        // (only configuration files left) counts as gone, as does an empty status; anything else
        // is half-installed. So "iHR" has H and reads as broken, while "rc " has c and reads as
        // not installed.
        const QString status = dpkg_status(name);
        const bool installed = status.startsWith("ii");
        const bool half =
            !status.isEmpty() && !installed && status.mid(1, 1) != "n" && status.mid(1, 1) != "c";
        const QString state = state_of(*p, name);
        // For an installed package both texts are right, since dpkg does not know whether the
        // repository has a newer version. For the other two states there is exactly one right
        // text.
        const QString expected_state =
            half        ? i18n::tr("apps.state_broken")
            : installed ? (state.startsWith("Update available") ? state : QString("Installed"))
                        : QString("Not installed");
        QStringList wrong;
        if (state != expected_state) wrong << "row " + state;
        if (p->status_label()->text().contains(name) != half)
            wrong << "banner " + p->status_label()->text();
        select_rows(p->catalog_table(), {name});
        // A half-installed package is neither installed nor absent: Install has to stay off for
        // it, because Repair is the way to mend it, while Remove has to be on. With "iHR" the
        // expected pair is therefore off and on.
        if (p->catalog_install()->isEnabled() != (!installed && !half)) wrong << "install button";
        if (p->catalog_remove()->isEnabled() != (installed || half)) wrong << "remove button";
        return wrong.isEmpty() ? QString()
                               : name + " '" + status + "' (listed " +
                                     p->inventory().by_name.value(name).version +
                                     "): " + wrong.join("; ") + "\n";
    };
    // The Repair button: shown, and usable, while any of them is half-installed.
    const auto repair_mismatch = [&](const QStringList& names) -> QString {
        bool half = false;
        for (const QString& n : names) {
            const QString status = dpkg_status(n);
            // The same reading of the status letters as in mismatch, joined over the names: a
            // single half-installed package is enough. If one of the two conditions changes, the
            // other has to follow, or rows and button would be held to different rules.
            half |= !status.isEmpty() && !status.startsWith("ii") && status.mid(1, 1) != "n" &&
                    status.mid(1, 1) != "c";
        }
        if (p->repair_button()->isVisible() != half || (half && !p->repair_button()->isEnabled()))
            return QString("repair button (half-installed: %1)")
                .arg(p->inventory().broken_names().join(", "));
        return {};
    };
    const auto all_mismatches = [&](const QStringList& names) {
        QString out = repair_mismatch(names);
        for (const QString& n : names)
            out += mismatch(n);
        return out;
    };
    // The fast states read is shown before the full inventory, which takes
    // seconds of apt on the server: the page agrees with dpkg while that
    // full read still runs.
    const auto follows_dpkg = [&](const QStringList& names) {
        QString last;
        bool before_full_read = false;
        // Both variables keep their values from the last round, which is the one in which page and
        // dpkg agreed. loading() is read right after the comparison with no event handled in
        // between, so it tells whether the full read was still going on when the right states were
        // on show.
        const bool agreed = spin_until(
            [&] {
                last = all_mismatches(names);
                before_full_read = p->loading();
                return last.isEmpty();
            },
            30000);
        EXPECT_TRUE(agreed) << last.toStdString();
        EXPECT_TRUE(before_full_read) << "shown only once the full inventory was read";
        wait_idle(*p);  // the full inventory after it
        EXPECT_EQ(all_mismatches(names), "") << "after the full read";
    };

    p->_start("install", {"tv-a"});
    // wait_idle would not do here: it also waits for the inventory, and then follows_dpkg could no
    // longer see the time between the quick read and the full one. The same holds for the other
    // ends below.
    ASSERT_TRUE(spin_until([&] { return !p->operation_running(); }, 120000));
    ASSERT_EQ(p->operation_label()->text(), "Install — done.");
    follows_dpkg({"tv-a", "tv-b", "tv-slow"});

    p->_start("install", {"tv-slow"});
    ASSERT_TRUE(spin_until([&] { return logged(*p, "tv-slow: preparing"); }, 60000));
    p->_cancel();
    EXPECT_FALSE(p->catalog_install()->isEnabled()) << "nothing starts on states of before";
    ASSERT_TRUE(spin_until([&] { return !p->stopping(); }, 60000));
    ASSERT_EQ(dpkg_status("tv-slow"), "iHR");
    follows_dpkg({"tv-slow", "tv-a"});
    EXPECT_EQ(p->operation_label()->text(), "Operation stopped.");
    QFile quick(quick_marker());
    ASSERT_TRUE(quick.open(QIODevice::WriteOnly)) << quick.errorString().toStdString();

    p->repair_button()->click();
    // The repair reads the states and asks before it starts, so right after the click nothing runs
    // yet. A wait for the end alone would be met at once, hence first the start, then the end. The
    // removal below does the same because of its dry run.
    ASSERT_TRUE(spin_until([&] { return p->operation_running(); }, 30000));
    ASSERT_TRUE(spin_until([&] { return !p->operation_running(); }, 240000));
    ASSERT_EQ(p->operation_label()->text(), "Repair — done.")
        << p->failure_box()->text().toStdString();
    follows_dpkg({"tv-slow", "tv-a"});

    p->_start("remove", {"tv-slow", "tv-a"});
    ASSERT_TRUE(spin_until([&] { return p->operation_running(); }, 60000));
    ASSERT_TRUE(spin_until([&] { return !p->operation_running(); }, 240000));
    ASSERT_EQ(p->operation_label()->text(), "Remove — done.")
        << p->failure_box()->text().toStdString();
    follows_dpkg({"tv-slow", "tv-a", "tv-b"});
}

// Two removed, one of them half-installed: only that one is installed again
// (the other is neither downloaded nor can it hold the removal up), and the
// question names each step.
TEST_F(HalfInstalled, OfTwoRemovedOnlyTheHalfInstalledIsInstalledAgain) {
    accept = [](const Asked& a) {
        return a.title == "Stop the operation?" || a.title == "Remove this program?";
    };
    auto p = page();
    p->show();
    open(*p, session_for("TV_USER_ROOT"));
    p->_start("install", {"tv-a"});
    wait_idle(*p);
    ASSERT_EQ(installed_version("tv-a"), "1.1") << p->failure_box()->text().toStdString();
    stop_mid_unpack(*p);
    expect_read_alike(*p);

    p->filter_field()->setText("tv-");
    select_rows(p->installed_table(), {"tv-a", "tv-slow"});
    ASSERT_TRUE(p->installed_remove()->isEnabled());
    p->installed_remove()->click();
    ASSERT_TRUE(spin_until(
        [&] { return !asked.empty() && asked.back().title == "Remove this program?"; }, 60000));
    const ConfirmArgs& q = asked.back().args;
    ASSERT_EQ(q.commands.size(), 1);
    EXPECT_FALSE(q.commands[0].startsWith("sudo ")) << "root needs no sudo";
    // What the command installs again, and what it removes after that.
    const auto steps = [](const QString& command, const char* verb) {
        // Cuts the command in two at the start of the removal: the first part holds what is
        // installed again, the second what is removed. The check that the removal comes after the
        // reinstall matters, since dpkg does not remove a package in this state before it has been
        // installed again.
        const qsizetype again = command.indexOf("apt-get install -y --reinstall ");
        const qsizetype gone = command.indexOf(QString("apt-get %1 -y ").arg(verb));
        EXPECT_GE(again, 0) << command.toStdString();
        EXPECT_GT(gone, again) << command.toStdString();
        return std::pair{command.mid(again, gone - again), command.mid(gone)};
    };
    // Both the command first shown and the one built for a ticked purge box are checked, so that
    // changing a box cannot lose the reinstall step or widen it to the other package.
    for (const auto& [command, verb] :
         {std::pair{q.commands[0], "remove"},
          std::pair{q.command_builder({{"purge", true}, {"autoremove", false}})[0], "purge"}}) {
        const auto [again, gone] = steps(command, verb);
        EXPECT_TRUE(again.contains("-- 'tv-slow' && ") && !again.contains("tv-a"))
            << "only the half-installed one: " << command.toStdString();
        EXPECT_TRUE(gone.contains("'tv-a'") && gone.contains("'tv-slow'")) << command.toStdString();
    }
    // The order in which the page passes on the two selected names is not part of what is tested.
    // It is read from the command, and the expected step text below is then built in that same
    // order.
    const QString asked_names = q.commands[0].contains("-- 'tv-a' 'tv-slow'")
                                    ? QString("tv-a, tv-slow")
                                    : QString("tv-slow, tv-a");
    // apt's dry run leaves the half-installed one out: the count has it.
    const QStringList steps_shown = {i18n::tr("apps.remove_steps_intro"),
                                     i18n::tr("apps.step_configure"),
                                     i18n::tr("apps.step_reinstall", {{"names", "tv-slow"}}),
                                     i18n::tr("apps.step_remove", {{"names", asked_names}})};
    EXPECT_EQ(q.details, "Packages to be removed in total: 2.\n" + steps_shown.join('\n'));
    wait_idle(*p, 240000);
    EXPECT_EQ(p->operation_label()->text(), "Remove — done.")
        << p->failure_box()->text().toStdString();
    // A plain removal may leave configuration files behind, so a c as the second letter is
    // accepted next to n and an empty status.
    for (const QString& name : {QString("tv-a"), QString("tv-slow")}) {
        const QString left = dpkg_status(name);
        EXPECT_TRUE(left.isEmpty() || left.mid(1, 1) == "n" || left.mid(1, 1) == "c")
            << name.toStdString() << ": " << left.toStdString();
    }
    EXPECT_TRUE(logged(*p, "Unpacking tv-slow")) << "installed again";
    // tv-a was unpacked earlier by this same page, so the check also relies on the log ring
    // holding only the lines of the removal and not those of the first install.
    EXPECT_FALSE(logged(*p, "Unpacking tv-a")) << "not downloaded or installed again";
    EXPECT_TRUE(logged(*p, "Removing tv-a"));
    expect_mended(*p);
}

// A preinst that prints 20 MB on one line: each line is cut before a widget
// sees it, and the page never stalls.
TEST_F(AppsPage, ATwentyMegabyteLineNeverStallsThePage) {
    auto p = page();
    p->show();
    open(*p, session_for("TV_USER_NOPASSWD"));
    p->details_button()->click();  // the log view shown, where a long line costs most
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer tick;
    // The timer asks for a tick every 5 ms on the page's own thread, so a longer gap between two
    // ticks is time in which the event loop could not turn. The longest gap is what a user would
    // feel as a freeze.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    p->_start("install", {"tv-big"});
    clock.start();
    tick.start(5);
    wait_idle(*p, 240000);
    tick.stop();
    EXPECT_EQ(p->operation_label()->text(), "Install — done.")
        << p->failure_box()->text().toStdString();
    std::fprintf(stderr, "longest stall of the page: %lld ms over %lld ms\n",
                 static_cast<long long>(longest), static_cast<long long>(clock.elapsed()));
    // 17-30 ms on a quiet machine, 191 ms seen beside a CPU stress at full
    // load; uncut, the line froze the page for 21 s. The widths below check
    // the cause.
    EXPECT_LT(longest, 2000);
    qsizetype widest = 0;
    for (QTextBlock b = p->log_view()->document()->firstBlock(); b.isValid(); b = b.next())
        widest = std::max<qsizetype>(widest, b.text().size());
    // The two extra characters are the space and the ellipsis that mark a cut line. The view and
    // the ring are checked separately because each could receive the uncut text on its own.
    EXPECT_LE(widest, apps::SHOWN_LINE + 2);
    bool cut = false;
    for (const QString& l : p->log_ring()) {
        EXPECT_LE(l.size(), apps::SHOWN_LINE + 2);
        cut |= l.startsWith("xxxx") && l.endsWith(" …");
    }
    EXPECT_TRUE(cut) << "the long line is there, cut";
}

// A name that would be an option never reaches the server's package manager.
TEST_F(AppsPage, ANameLikeAnOptionIsRefused) {
    // The process id in the file name keeps test runs that go on at the same time from seeing each
    // other's marker.
    const QString mark = QDir::temp().filePath("tv-pk-option-" + QString::number(getpid()));
    QFile::remove(mark);
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    // Read as an option, the second name would make dpkg run touch before it installs, and the
    // marker file would appear. It stands next to a good name to show that the whole operation is
    // refused: tv-b is not installed either.
    p->_start("install", {"tv-b", "-oDpkg::Pre-Invoke::=touch " + mark});
    ASSERT_TRUE(spin_until([&] { return !p->operation_running(); }, 60000));
    EXPECT_TRUE(p->operation_label()->text().contains("invalid package name"))
        << p->operation_label()->text().toStdString();
    EXPECT_FALSE(QFile::exists(mark));
    EXPECT_EQ(installed_version("tv-b"), "");
}

// sudo refuses a login outside the sudoers file: its words stay, the hint
// fits them, and the page offers nothing that needs root.
TEST_F(AppsPage, ALoginOutsideSudoersIsToldSo) {
    auto p = page();
    p->show();
    // Logging in with a password leaves the session holding one, unlike the key login of the same
    // user in other tests. That alone makes the page ready, so the refusal comes from sudo during
    // the operation.
    open(*p, session_for("TV_USER_CSH", "TV_SSH_PORT", "TV_PASSWORD_CSH"));
    ASSERT_TRUE(p->_ready()) << "a held password lets it try";
    p->_start("install", {"tv-b"});
    wait_idle(*p);
    const QString box = p->failure_box()->text();
    EXPECT_TRUE(box.contains("is not in the sudoers file")) << box.toStdString();
    EXPECT_TRUE(box.contains(i18n::tr("apps.err_permission_sudoers_hint"))) << box.toStdString();
    EXPECT_FALSE(box.contains(i18n::tr("apps.err_permission_hint")));
    EXPECT_FALSE(box.contains("Exit code: -1"));
    EXPECT_TRUE(p->status_label()->text().endsWith(i18n::tr("apps.needs_root")))
        << p->status_label()->text().toStdString();
    // The page learns from the refusal and stays locked afterwards. This differs from a wrong
    // password, where the button to type another one is shown: here another password would change
    // nothing, so that button is hidden as well.
    EXPECT_FALSE(p->_ready());
    EXPECT_FALSE(p->upgrade_all_button()->isEnabled());
    EXPECT_FALSE(p->refresh_button()->isEnabled());
    EXPECT_FALSE(p->sudo_button()->isVisible()) << "no password helps";
    search(*p, "tv-a");
    select_rows(p->catalog_table(), {"tv-a"});
    EXPECT_FALSE(p->catalog_install()->isEnabled());
}

// The preview is the dry run of the command that will run: other options
// are previewed and asked again before anything runs.
TEST_F(AppsPage, TheRemovalPreviewFollowsItsOptions) {
    // The second question is declined: a real --auto-remove would also take
    // whatever this machine no longer needs.
    accept = [this](const Asked&) { return asked.size() == 1; };
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    p->_start("install", {"tv-a"});
    wait_idle(*p);
    ASSERT_EQ(installed_version("tv-b"), "1.0");
    // These are handed back with the answer to the first question, which was previewed without
    // autoremove. The accepted options then differ from the previewed ones, so the page must run
    // the dry run anew and ask a second time before it may act.
    options = {{"purge", false}, {"autoremove", true}};
    p->_start("remove", {"tv-a"});
    ASSERT_TRUE(spin_until([&] { return asked.size() >= 2; }, 60000));
    wait_idle(*p);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].args.details, "Packages to be removed in total: 1.");
    EXPECT_FALSE(asked[0].args.commands[0].contains("--auto-remove"));
    // Index 1 is the autoremove box, after purge at index 0.
    EXPECT_FALSE(asked[0].args.options[1].checked);
    // The same dry run as the command: apt's count with the dependency in it.
    EXPECT_TRUE(asked[1].args.details.contains("tv-b")) << asked[1].args.details.toStdString();
    EXPECT_FALSE(asked[1].args.details.startsWith("Packages to be removed in total: 1."));
    EXPECT_TRUE(asked[1].args.commands[0].contains("--auto-remove"));
    EXPECT_TRUE(asked[1].args.options[1].checked) << "the box stays as it was ticked";
    EXPECT_FALSE(p->operation_running());
    EXPECT_EQ(installed_version("tv-a"), "1.1") << "declined: nothing ran";
}

// In the question itself: each box change runs the dry run again off the
// window's thread, and one press of Remove runs what the question shows.
// (A real --auto-remove would also take whatever this machine no longer
// needs: that box is only previewed; the purge runs.)
TEST_F(AppsPage, TheQuestionPreviewsEachBoxAndOnePressRemoves) {
    auto p = page();
    open(*p, session_for("TV_USER_NOPASSWD"));
    p->_start("install", {"tv-a"});
    wait_idle(*p);
    ASSERT_EQ(installed_version("tv-b"), "1.0");
    QStringList seen;  // the details after each box change
    int questions = 0;
    // This replaces the scripted answer with the real dialog, whose boxes run the dry run
    // themselves. The callback changes the test's locals by reference, and they have to exist for
    // as long as the page may ask.
    p->ask_confirm = [&](const QString& title, const QString& message, const ConfirmArgs& args) {
        ++questions;
        // The dialog is shown but not run modally. The code below ticks its boxes and waits, and
        // then returns the result that a press of its confirm button would give.
        ConfirmDialog d(title, message, args, p.get());
        d.show();
        seen << d.details_label()->text();
        // Each change must lock the confirm button at once, before the event loop turns; otherwise
        // a quick press could approve a removal whose preview is out of date. It may open again
        // only when the new preview is in the details.
        const auto tick = [&](const char* key, bool on) {
            d.option_box(key)->setChecked(on);
            EXPECT_TRUE(d.rechecking());
            EXPECT_FALSE(d.confirm_button()->isEnabled());
            EXPECT_TRUE(p->isEnabled()) << "the window is not held up";
            EXPECT_TRUE(spin_until([&] { return !d.rechecking(); }, 60000));
            seen << d.details_label()->text();
        };
        tick("autoremove", true);
        tick("autoremove", false);
        tick("purge", true);
        EXPECT_TRUE(d.confirm_button()->isEnabled());
        return ConfirmResult{true, d.selected_options()};
    };
    p->_start("remove", {"tv-a"});
    ASSERT_TRUE(spin_until([&] { return questions > 0; }, 60000));
    wait_idle(*p);
    // One text from the opening and one after each of the three changes. They follow the boxes: 1
    // package, more than 1 with autoremove, 1 again once it is unticked, and still 1 with purge,
    // which changes how tv-a is removed but not what goes.
    ASSERT_EQ(seen.size(), 4) << seen.join(" | ").toStdString();
    EXPECT_EQ(seen[0], "Packages to be removed in total: 1.");
    EXPECT_FALSE(seen[1].startsWith("Packages to be removed in total: 1."))
        << seen[1].toStdString();
    EXPECT_TRUE(seen[1].contains("tv-b")) << seen[1].toStdString();
    EXPECT_EQ(seen[2], "Packages to be removed in total: 1.");
    // apt's purge mark is not part of a name.
    EXPECT_EQ(seen[3], "Packages to be removed in total: 1.");
    // The options handed back are the ones last previewed, so there is nothing to preview again
    // and no second question, in contrast to a result whose options the page has not seen yet.
    EXPECT_EQ(questions, 1) << "one press";
    EXPECT_EQ(p->operation_label()->text(), "Remove — done.");
    EXPECT_EQ(installed_version("tv-a"), "");
    EXPECT_EQ(dpkg_status("tv-a"), "") << "purged, not only removed";
    EXPECT_EQ(installed_version("tv-b"), "1.0");
}

// After every fill the last column still reaches the table's edge; sizes
// read in the interface language's units; no base line under the tabs.
TEST_F(AppsPage, TablesKeepStretchingAndSizesAreTranslated) {
    auto s = session_for("TV_USER_NOPASSWD");
    for (const char* lang : {"en", "uk"}) {
        // The language is set before the page is built, so that its texts are made in it. It
        // applies to the whole process, and the line after the loop puts English back for the
        // tests that compare English texts.
        i18n::set_language(lang);
        auto owned = page();
        AppsScreen& p = *owned;
        p.resize(1400, 800);
        p.show();
        open(p, s);
        p.manual_only_box()->setChecked(false);
        // Filling twice matters because a refill could set the column widths anew and so lose the
        // stretch that the first layout had.
        for (int fill = 0; fill < 2; ++fill)
            p._on_inventory(fixture_inventory(true));
        for (int tab : {0, 1}) {
            p.tabs()->setCurrentIndex(tab);
            spin_until([] { return false; }, 100);
            QTableWidget* table = tab == 0 ? p.catalog_table() : p.installed_table();
            // Guards the comparison below: before the layout has run a table still has a small
            // default size, and the edge check would then say little about a wide page.
            ASSERT_GT(table->viewport()->width(), 1000);
            const QHeaderView* h = table->horizontalHeader();
            const int last = table->columnCount() - 1;
            // The last column's left edge plus its width has to equal the viewport's width: a
            // smaller sum leaves a gap at the right, a larger one means the row is cut off or
            // scrolls.
            EXPECT_EQ(h->sectionViewportPosition(last) + h->sectionSize(last),
                      table->viewport()->width())
                << lang << " column " << last;
        }
        const int row = 0;
        EXPECT_EQ(p.installed_table()->item(row, 3)->text(), texts::size_text(2048.0)) << lang;
        EXPECT_FALSE(p.tabs()->tabBar()->drawBase());
    }
    i18n::set_language("en");
}

// A narrow page: the state shows whole and the description gives way.
TEST_F(AppsPage, TheStateColumnShowsWholeWhereTheRowIsNarrow) {
    auto s = session_for("TV_USER_NOPASSWD");
    auto owned = page();
    AppsScreen& p = *owned;
    p.resize(720, 800);
    p.show();
    open(p, s);
    packages::Inventory inv = fixture_inventory(true);
    const QString version = "1.25.4-1~bookworm+deb12u1+build7";
    // The long version has to go into upgradable, by_name and the entry in installed, because the
    // fixture holds the update in each of them.
    inv.upgradable["nginx"] = version;
    inv.by_name["nginx"].upgrade_to = version;
    for (Package& installed : inv.installed) {
        if (installed.name == "nginx") installed.upgrade_to = version;
    }
    p._on_inventory(inv);
    p.tabs()->setCurrentIndex(0);
    spin_until([] { return false; }, 100);
    QTableWidget* table = p.catalog_table();
    const int last = table->columnCount() - 1;
    ASSERT_TRUE(state_of(p, "nginx").contains("deb12u1+build7"));
    // QTableView declares sizeHintForColumn as protected, while QAbstractItemView has it public.
    // The cast makes the call possible, and as the method is virtual the table's own version still
    // runs. It gives the width the contents need, so a narrower column would cut the state short.
    EXPECT_GE(table->columnWidth(last),
              static_cast<const QAbstractItemView*>(table)->sizeHintForColumn(last));
    const QHeaderView* h = table->horizontalHeader();
    EXPECT_EQ(h->sectionViewportPosition(last) + h->sectionSize(last), table->viewport()->width());
}

TEST_F(AppsPage, LogRingKeepsFiveThousandAndTheViewFiveThousandOneHundred) {
    auto p = page();
    p->set_session(session_for("TV_USER_NOPASSWD"));
    // Line 1 would be read as a lock, line 1500 as a missing package.
    for (int batch = 0; batch < 60; ++batch) {
        QStringList lines;
        for (int i = 1; i <= 100; ++i) {
            // n counts through the batches from 1 to 6000: the first line of batch 0 is 1, and the
            // last line of batch 14 is 14 * 100 + 100 = 1500, the one with the unknown package.
            const int n = batch * 100 + i;
            lines << (n == 1      ? QString("E: Could not get lock /var/lib/dpkg/lock-frontend")
                      : n == 1500 ? QString("E: Unable to locate package tv-gone")
                                  : QString("line %1").arg(n));
        }
        p->_on_log_lines(lines);
    }
    ASSERT_EQ(p->log_ring().size(), 5000u);
    EXPECT_EQ(p->log_ring().front(), "line 1001");
    EXPECT_EQ(p->log_view()->document()->blockCount(), 5100);
    EXPECT_EQ(p->log_view()->document()->firstBlock().text(), "line 901");
    // The explanation is looked for in the ring. With the lock line gone, the unknown package is
    // the one known error left, so the title shows which lines were searched.
    p->_show_failure(100);
    EXPECT_TRUE(p->failure_box()->text().startsWith("No package with that name.\n"))
        << "the lock line fell out of the ring: " << p->failure_box()->text().toStdString();
    // The session was handed over without waiting for detection to end, so it is taken away again
    // before the page is destroyed.
    p->set_session(nullptr);
}

Target target(const char* id, const char* label, std::shared_ptr<SSHSession> s) {
    return Target{id, label, std::move(s)};
}

TEST_F(AppsPage, TheServerListFollowsTheOpenTabsAndKeepsTicks) {
    auto own = session_for("TV_USER_NOPASSWD");
    auto other = session_for("TV_USER_FISH");
    // The provider lambdas below capture this vector by reference. Adding or erasing an entry acts
    // like opening or closing a tab, and the page sees it at its next _reload_targets().
    std::vector<Target> open_tabs = {target("srv-own", "own", own)};
    // Built as the tab builds it, with the workspace's list of open tabs.
    QWidget stack;
    SectionHub hub;
    const SectionContext context{&stack, Connection{}, [&] { return open_tabs; }, &hub};
    auto* p = qobject_cast<AppsScreen*>(page_factory("apps")(context));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->fleet_targets().size(), 1u);
    EXPECT_EQ(p->fleet_hint()->text(), i18n::tr("apps.fleet_no_targets"));
    EXPECT_EQ(p->fleet_target_table()->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_TRUE(p->fleet_run_button()->isEnabled()) << "one server may run alone";
    const std::string user = server_env("TV_USER_NOPASSWD");
    EXPECT_EQ(p->fleet_target_table()->item(0, 3)->text().toStdString(),
              user + "@127.0.0.1:" + server_env("TV_SSH_PORT"));

    // One server is unticked before a second one appears, so the reload has to tell the two apart:
    // the known server keeps its cleared box, while the new one starts out ticked. Ticking every
    // row anew would put a server the user had excluded back into the next run.
    p->fleet_target_table()->item(0, 0)->setCheckState(Qt::Unchecked);
    open_tabs.push_back(target("srv-other", "other", other));
    p->tabs()->setCurrentIndex(AppsScreen::_FLEET_TAB);
    p->_reload_targets();
    ASSERT_EQ(p->fleet_targets().size(), 2u);
    EXPECT_EQ(p->fleet_target_table()->item(0, 0)->checkState(), Qt::Unchecked) << "kept";
    EXPECT_EQ(p->fleet_target_table()->item(1, 0)->checkState(), Qt::Checked) << "new: ticked";
    EXPECT_EQ(p->fleet_hint()->text(), i18n::tr("apps.fleet_hint"));

    open_tabs.erase(open_tabs.begin());
    p->_reload_targets();
    ASSERT_EQ(p->fleet_targets().size(), 1u);
    EXPECT_EQ(p->fleet_target_table()->item(0, 1)->text(), "other");

    // Nothing to run on, or nothing named: a box, nothing else.
    auto checked = page();
    checked->set_fleet_provider([&] { return open_tabs; });
    // The field is still empty here, so the first run stops at the package name; the second has a
    // name but no ticked server. The order of the two texts in infos shows which run gave which.
    checked->_run_fleet();
    checked->fleet_package_field()->setText("tv-b");
    checked->fleet_target_table()->item(0, 0)->setCheckState(Qt::Unchecked);
    checked->_run_fleet();
    EXPECT_EQ(infos, (QStringList{"Enter a package name.", "Tick at least one server."}));
    EXPECT_TRUE(asked.empty());
    // The row index is valid for the list of servers but not for a report, as there has been no
    // run yet. The call has to leave the page as it was, with the label still on "Ready."
    checked->_show_fleet_log(0);  // before any run
    EXPECT_EQ(checked->operation_label()->text(), "Ready.");
}

TEST_F(AppsPage, ProtectedRemovalOnSeveralServersIsTypedOut) {
    accept = [](const Asked&) { return false; };
    auto a = session_for("TV_USER_NOPASSWD");
    auto b = session_for("TV_USER_ROOT");
    std::vector<Target> open_tabs = {target("a", "alpha", a), target("b", "beta", b)};
    auto p = page();
    p->set_fleet_provider([&] { return open_tabs; });
    p->fleet_package_field()->setText("openssh-server");
    // The entry is found by its data and not by its text, since the text depends on the interface
    // language.
    p->fleet_action_list()->setCurrentIndex(p->fleet_action_list()->findData("remove"));
    p->_run_fleet();
    ASSERT_TRUE(spin_until([&] { return !asked.empty(); }, 60000));
    const Asked& q = asked[0];
    EXPECT_EQ(q.message, "Remove: openssh-server — on 2 servers.");
    EXPECT_EQ(q.args.details, "alpha\nbeta");
    EXPECT_EQ(q.args.require_text, "openssh-server");
    EXPECT_TRUE(q.args.warning.startsWith(i18n::tr("apps.fleet_confirm_warning")));
    EXPECT_TRUE(q.args.warning.contains("openssh-server"));
    // Both profiles were read first: the non-root line and root's own.
    ASSERT_EQ(q.args.commands.size(), 2) << q.args.commands.join(" | ").toStdString();
    EXPECT_TRUE(q.args.commands[0].startsWith("sudo "));
    EXPECT_FALSE(q.args.commands[1].startsWith("sudo "));
    EXPECT_FALSE(p->fleet_running());
    EXPECT_EQ(p->fleet_report()->rowCount(), 0) << "declined: nothing ran";
    EXPECT_TRUE(p->fleet_run_button()->isEnabled());

    // apt's other forms name the same package: the servers' dry runs say so.
    for (const QString& typed : {QString("openssh-serv*"), QString("openssh-server$"),
                                 QString("openssh-server/bookworm")}) {
        SCOPED_TRACE(typed.toStdString());
        const size_t before = asked.size();
        p->fleet_package_field()->setText(typed);
        p->_run_fleet();
        ASSERT_TRUE(spin_until([&] { return asked.size() > before; }, 60000));
        const Asked& form = asked.back();
        // What has to be typed is the text as it was entered, even where it is a pattern, while
        // the warning names the real package it stands for. For openssh-serv* the user types the
        // star too, but reads openssh-server in the warning.
        EXPECT_EQ(form.args.require_text, typed);
        EXPECT_TRUE(form.args.warning.contains("openssh-server"))
            << form.args.warning.toStdString();
        EXPECT_EQ(p->fleet_report()->rowCount(), 0);
    }
    // A plain package with nothing protected along: no name to type.
    const size_t before = asked.size();
    p->fleet_package_field()->setText("tv-a");
    p->_run_fleet();
    ASSERT_TRUE(spin_until([&] { return asked.size() > before; }, 60000));
    EXPECT_TRUE(asked.back().args.require_text.isEmpty()) << "tv-a is not installed: apt says so";
}

TEST_F(AppsPage, AMixedRunOnThreeServers) {
    accept = [](const Asked&) { return true; };
    auto ok = session_for("TV_USER_NOPASSWD");
    auto no_sudo = session_for("TV_USER_CSH");  // by key: sudo wants a password it lacks
    auto closed = session_for("TV_USER_FISH");
    closed->close();  // its tab was closed
    std::vector<Target> open_tabs = {target("ok", "works", ok), target("ns", "no sudo", no_sudo),
                                     target("cl", "closed", closed)};
    auto p = page();
    p->set_fleet_provider([&] { return open_tabs; });
    // The page's own session is also the first target. That is what makes the page reload its
    // inventory after the run, which the end of this test waits for.
    open(*p, ok);
    p->tabs()->setCurrentIndex(AppsScreen::_FLEET_TAB);
    // The spaces around the name are there on purpose; the question below shows it trimmed.
    p->fleet_package_field()->setText("  tv-b ");
    p->_run_fleet();
    p->_run_fleet();  // a second click while the profiles are read does nothing
    // The profiles of the servers are read before the question, so nothing is asked yet when
    // _run_fleet returns. Exactly one question afterwards shows that the second call did not start
    // a run of its own.
    ASSERT_TRUE(spin_until([&] { return p->fleet_running() || !asked.empty(); }, 60000));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Run on several servers?");
    EXPECT_EQ(asked[0].message, "Install: tv-b — on 3 servers.");
    ASSERT_EQ(asked[0].args.commands.size(), 1) << "two non-root apt logins share one line: "
                                                << asked[0].args.commands.join(" | ").toStdString();
    EXPECT_TRUE(asked[0].args.warning.isEmpty());
    EXPECT_FALSE(p->fleet_run_button()->isEnabled());
    EXPECT_EQ(p->fleet_report()->rowCount(), 3);

    ASSERT_TRUE(spin_until([&] { return !p->fleet_running(); }, 120000));
    // One server failing does not stop the others: the first succeeds, the second has no way to
    // root and the third's session is closed, which makes 1 of 3 done and 2 failed.
    EXPECT_EQ(p->fleet_summary()->text(),
              "Done: 1 of 3, failed: 2.  Double-click a server for its full log.");
    const auto cell = [&](int r, int c) { return p->fleet_report()->item(r, c)->text(); };
    EXPECT_EQ(cell(0, 1), "Done");
    EXPECT_EQ(cell(0, 2), "100%");
    EXPECT_EQ(cell(0, 3), "Succeeded");
    EXPECT_EQ(cell(1, 1), "Failed");
    EXPECT_EQ(cell(1, 3), i18n::tr("apps.needs_root"));
    EXPECT_EQ(cell(2, 1), "Failed");
    // The exact wording of the reason is left open here; it only has to be there, so that the
    // failed row explains itself.
    EXPECT_FALSE(cell(2, 3).isEmpty());
    EXPECT_EQ(p->fleet_report()->item(1, 3)->foreground().color(), QColor(theme::DANGER));
    EXPECT_EQ(installed_version("tv-b"), "1.0");
    EXPECT_TRUE(p->fleet_run_button()->isEnabled());

    p->_show_fleet_log(0);
    EXPECT_EQ(p->operation_label()->text(), "Log of works");
    EXPECT_TRUE(p->details_button()->isChecked());
    // Other runs on this machine may have installed it already: apt names it either way.
    EXPECT_TRUE(p->log_view()->toPlainText().contains("tv-b"))
        << p->log_view()->toPlainText().toStdString();
    p->_show_fleet_log(1);
    // The second server was turned down for want of root rights and so has no output. Its log
    // shows a sentence saying so, which also proves that the first server's lines were replaced.
    EXPECT_EQ(p->log_view()->toPlainText(), "This server printed nothing.");
    // The page's own server was among them: its inventory reloads.
    ASSERT_TRUE(spin_until([&] { return p->inventory().by_name.contains("tv-b"); }, 60000));
    // The reload has just ended, and the short wait lets any further updates come through. The
    // summary of the run must still stand afterwards and not be overwritten by the reload.
    spin_until([] { return false; }, 500);
    EXPECT_EQ(p->fleet_summary()->text(),
              "Done: 1 of 3, failed: 2.  Double-click a server for its full log.");
}

// The workspace hands the page its open tabs, through the tab.
TEST(AppsInWorkspace, TheServerListIsTheWorkspacesOpenTabs) {
    TempAppDir tmp;
    const QString home = tmp.root() + "/home";
    // HOME points into the temporary directory, so that the test neither reads nor changes the SSH
    // files of the user who runs it.
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    QDir().mkpath(home + "/.ssh");
    config::app_dir();
    const int port = std::stoi(server_env("TV_SSH_PORT"));
    // A public key file is one line of key type, key data and an optional comment, separated by
    // spaces. Parts 0 and 1 are stored as the trusted host key, so that the connections below do
    // not stop at the question about an unknown server.
    const QList<QByteArray> key =
        read_file(QString::fromStdString(server_env("TV_SSH_HOST_KEYS") + "/host_ed25519.pub"))
            .trimmed()
            .split(' ');
    host_keys::trust("127.0.0.1", port, key.value(0).toStdString(), key.value(1).toStdString());
    Vault vault{Vault::generate_key()};
    auto ws = std::make_unique<MainWorkspace>(vault);
    ws->resize(1400, 900);
    ws->show();
    QStringList ids;
    for (const auto& [name, user, password] :
         {std::tuple{"alpha", "TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD"},
          std::tuple{"beta", "TV_USER_SUDO", "TV_PASSWORD_SUDO"}}) {
        Connection c;
        c.name = name;
        c.host = "127.0.0.1";
        c.port = port;
        c.username = QString::fromStdString(server_env(user));
        c.password_enc = ws->store().encrypt_secret(QString::fromStdString(server_env(password)));
        ws->store().upsert(c);
        ws->connect_to(c);
        // The tab is made while the event loop turns, not within connect_to, so it has to be
        // waited for. Connecting one server after the other also fixes the order of the tabs,
        // which the rows of the server list are compared with below.
        ASSERT_TRUE(spin_until([&] { return ws->tab_for(c.id) != nullptr; }, 30000)) << name;
        ids << c.id;
    }
    SessionTab* first = ws->tab_for(ids[0]);
    ws->tabs()->setCurrentWidget(first);
    first->navigate("apps");
    auto* apps = first->page_as<AppsScreen>("apps");
    ASSERT_NE(apps, nullptr);
    apps->tabs()->setCurrentIndex(AppsScreen::_FLEET_TAB);
    ASSERT_EQ(apps->fleet_targets().size(), 2u);
    EXPECT_EQ(apps->fleet_target_table()->item(0, 1)->text(), "alpha");
    EXPECT_EQ(apps->fleet_target_table()->item(1, 1)->text(), "beta");
    // The list carries the very session the other tab uses, not a second connection to the same
    // server.
    EXPECT_EQ(apps->fleet_targets()[1].session, ws->tab_for(ids[1])->session());

    ws->_close_tab_for(ids[1]);
    apps->_reload_targets();
    ASSERT_EQ(apps->fleet_targets().size(), 1u);
    EXPECT_EQ(apps->fleet_hint()->text(), i18n::tr("apps.fleet_no_targets"));
    // The tabs are closed while the temporary directory and the changed HOME still exist, since
    // both go away at the end of the test.
    ws->close_all();
}

}  // namespace
}  // namespace tv::test
