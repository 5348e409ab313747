/*
 * Drives a whole SessionTab over a real SSH session to a test server whose port and user come from
 * the environment. Each test opens a tab through the fixture, acts on it directly, through the hub
 * or through a page's signal, and then watches the tab's state, its signals or the terminal text.
 * Polling, the shell and the summaries answer in the background, so such results are awaited with
 * spin_until, which keeps the event loop running up to a limit in milliseconds. The later tests
 * cover the poller's life: first sample, new interval, teardown and giving up.
 */
#include "ui/session/session_tab.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "core/config.h"
#include "core/health/monitor.h"
#include "core/ssh/ssh_session.h"
#include "support/ssh_probe.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "ui/sections/docker/docker_screen.h"
#include "ui/sections/firewall/firewall_screen.h"
#include "ui/sections/terminal/terminal_screen.h"
#include "ui/session/home_screen.h"
#include "ui/session/section_table.h"
#include "ui/widgets/section_bar.h"
#include "ui/widgets/session_page.h"
#include "ui/widgets/simple_text_panel.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/terminal_view.h"

namespace tv::test {
namespace {

// The tabs are locals of the test bodies, so a tab is destroyed before the fixture's members, the
// temporary directory among them.
class SessionTabTest : public ::testing::Test {
  protected:
    TempAppDir tmp;
    int port = std::stoi(server_env("TV_SSH_PORT"));

    // The result is dropped, so the call counts only for its effect. Members are built before
    // SetUp runs, so tmp is already in place.
    void SetUp() override { config::app_dir(); }

    static Connection connection() {
        // Describes the server to the tab. The port keeps its default here, since the tab is
        // handed its session separately.
        Connection c;
        c.name = "box";
        c.host = "127.0.0.1";
        c.username = QString::fromStdString(server_env("TV_USER_NOPASSWD"));
        return c;
    }
    // The session is shared: a test that keeps its own pointer can still inspect or close it while
    // the tab uses it. The interval is the time between polls in seconds.
    std::unique_ptr<SessionTab> open_tab(std::shared_ptr<SSHSession> session,
                                         double interval = 30.0) {
        return std::make_unique<SessionTab>(
            std::move(session), connection(), [] { return std::vector<Target>{}; }, nullptr,
            interval);
    }
};

TEST_F(SessionTabTest, BuildsPagesInSectionOrderAttachedAndOpensOnHome) {
    auto tab = open_tab(session_for("TV_USER_NOPASSWD"));
    ASSERT_EQ(tab->pages().size(), SECTION_ITEMS.size());
    for (size_t i = 0; i < SECTION_ITEMS.size(); ++i) {
        // One index has to fit three sequences: the bar's items, the tab's pages and the widgets
        // of the stack. A page inserted out of order breaks this for every section after it.
        EXPECT_EQ(tab->pages()[i].first, SECTION_ITEMS[i].id);
        EXPECT_EQ(tab->stack()->widget(static_cast<int>(i)), tab->pages()[i].second);
        EXPECT_TRUE(tab->pages()[i].second->showing_content()) << SECTION_ITEMS[i].id;
        // A section without a factory of its own gets the placeholder page.
        const bool own = page_factory(SECTION_ITEMS[i].id) != &make_unavailable_page;
        // Both sides are true for a section with its own factory and both false for one without,
        // so a wrong page is caught in either direction.
        EXPECT_EQ(qobject_cast<UnavailablePage*>(tab->pages()[i].second) == nullptr, own)
            << SECTION_ITEMS[i].id;
    }
    EXPECT_NE(tab->page_as<HomeScreen>("home"), nullptr);
    EXPECT_NE(tab->page_as<SimpleTextPanel>("network"), nullptr);
    EXPECT_NE(tab->page_as<TerminalScreen>("terminal"), nullptr);
    EXPECT_NE(tab->page_as<DockerScreen>("docker"), nullptr);
    EXPECT_NE(tab->page_as<FirewallScreen>("firewall"), nullptr);
    // Asking for a page under the wrong class gives null, not a miscast pointer.
    EXPECT_EQ(tab->page_as<HomeScreen>("network"), nullptr);
    EXPECT_EQ(tab->current(), "home");
    EXPECT_EQ(tab->stack()->currentWidget(), tab->page_as<HomeScreen>("home"));
    EXPECT_EQ(tab->section_bar()->current(), "home");
    // The summaries query the server at once, before they are shown.
    EXPECT_TRUE(spin_until(
        [&] {
            const QString text = tab->page_as<SimpleTextPanel>("disks")->output()->toPlainText();
            return text.contains("---") && text.contains("Filesystem");
        },
        20000));
    EXPECT_TRUE(tab->monitor() && tab->monitor()->isRunning());
}

TEST_F(SessionTabTest, NavigateIgnoresUnknownSectionsAndCommandsGoToTheTerminal) {
    auto tab = open_tab(session_for("TV_USER_NOPASSWD"));
    tab->navigate("docker");
    EXPECT_EQ(tab->current(), "docker");
    EXPECT_EQ(tab->section_bar()->current(), "docker");
    tab->navigate("nonsense");
    EXPECT_EQ(tab->current(), "docker");
    // The id and the bar are checked right after navigate, but the stack is given time to follow.
    // Code that needs the page in front must not count on it as soon as navigate returns.
    EXPECT_TRUE(spin_until([&] { return tab->stack()->currentWidget() == tab->page("docker"); }));

    // A home quick card uses the section bar's ids.
    emit tab->page_as<HomeScreen>("home")->navigate_requested("metrics");
    EXPECT_EQ(tab->current(), "metrics");

    // On a narrow tab a section chosen away from the bar comes whole into its
    // view, clear of the cue over the cut end.
    tab->resize(640, 600);
    tab->show();
    // Lets the resize and the show take effect first, so that the bar has its narrow width when
    // the section is chosen.
    QApplication::processEvents();
    SectionBar* bar = tab->section_bar();
    emit tab->page_as<HomeScreen>("home")->navigate_requested("ai_agent");
    QPushButton* pill = bar->pill("ai_agent");
    // The pill moves when the bar scrolls, so its rectangle is converted to viewport coordinates
    // before it is compared with the visible area.
    const QRect seen(pill->mapTo(bar->viewport(), QPoint(0, 0)), pill->size());
    EXPECT_TRUE(bar->viewport()->rect().contains(seen));
    // A cue on the left and none on the right is the state of a bar scrolled to its right end.
    EXPECT_TRUE(bar->cue(Qt::LeftEdge)->isVisible());
    EXPECT_FALSE(bar->cue(Qt::LeftEdge)->geometry().intersects(seen));
    EXPECT_FALSE(bar->cue(Qt::RightEdge)->isVisible());

    // A command goes into the tab's shell and runs; the terminal is shown.
    EXPECT_TRUE(
        spin_until([&] { return tab->page_as<TerminalScreen>("terminal")->has_channel(); }, 15000));
    // The shell echoes the typed line, which contains tv_$((5*5)) and not tv_25. Finding tv_25 on
    // the screen therefore proves that the command ran and was not merely typed.
    EXPECT_TRUE(tab->insert_command("echo tv_$((5*5))", true));
    EXPECT_EQ(tab->current(), "terminal");
    EXPECT_TRUE(spin_until(
        [&] {
            return tab->page_as<TerminalScreen>("terminal")
                ->view()
                ->emulator()
                .screen_text()
                .contains("tv_25");
        },
        10000));
    // The assistant reads the same text through the hub.
    EXPECT_TRUE(tab->hub()->text("terminal").contains("tv_25"));
}

// The window is visible and far wider than 80 columns, but the terminal is not the page in front.
// Its grid must stay at 80 by 24 until it is shown, or the output that arrives meanwhile would be
// laid out for a size the shell was never told.
TEST_F(SessionTabTest, ShellOutputBeforeTheTerminalIsShownKeepsTheOpenedSize) {
    auto tab = open_tab(session_for("TV_USER_NOPASSWD"));
    tab->resize(1200, 800);
    tab->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tab.get()));
    auto* terminal = tab->page_as<TerminalScreen>("terminal");
    ASSERT_TRUE(spin_until([&] { return terminal->has_channel(); }, 15000));
    // A reference into the view, so each call of screen reads the current text. It is valid as
    // long as the tab lives.
    const TerminalEmulator& em = terminal->view()->emulator();
    auto screen = [&] { return em.screen_text(); };
    // Typed while the home page is shown: the shell's output arrives hidden.
    emit terminal->view()->data_ready("stty size; printf '%070d\\n' 0 | tr 0 w\r");
    const QString line(70, QChar(u'w'));
    ASSERT_TRUE(spin_until([&] { return screen().contains(line); }, 10000))
        << screen().toStdString();
    EXPECT_TRUE(screen().contains("24 80")) << screen().toStdString();
    EXPECT_EQ(em.columns(), 80);
    EXPECT_EQ(em.lines(), 24);
    // Shown, the grid takes the view's size and the pty follows.
    tab->navigate("terminal");
    // The new size reaches the remote side later than the view. Asking stty before that could
    // still bring the old answer.
    ASSERT_TRUE(spin_until([&] { return terminal->pty_resize_count() > 0; }, 30000));
    const auto [cols, rows] = terminal->view()->grid_size();
    EXPECT_GT(cols, 80);
    emit terminal->view()->data_ready("stty size\r");
    // stty prints rows before columns, hence the order of the arguments. As cols is above 80, the
    // earlier "24 80" cannot satisfy this.
    EXPECT_TRUE(
        spin_until([&] { return screen().contains(QString("%1 %2").arg(rows).arg(cols)); }, 10000))
        << screen().toStdString();
}

TEST_F(SessionTabTest, PagesReachTheTabAndOneAnotherOnlyThroughTheHub) {
    auto tab = open_tab(session_for("TV_USER_NOPASSWD"));
    SectionHub* hub = tab->hub();
    QString alerts_for;
    int settings = 0;
    QObject::connect(tab.get(), &SessionTab::alerts_requested,
                     [&](const QString& id) { alerts_for = id; });
    QObject::connect(tab.get(), &SessionTab::settings_requested, [&] { ++settings; });
    emit hub->alerts_requested();
    emit hub->settings_requested();
    // The hub's signal carries no id; the tab adds its own connection id when it passes the
    // request on.
    EXPECT_EQ(alerts_for, tab->connection_id());
    EXPECT_EQ(settings, 1);
    emit hub->navigate_requested("logs");
    EXPECT_EQ(tab->current(), "logs");

    // Whoever takes commands gets them after the tab has shown the terminal.
    auto shell = std::make_unique<QObject>();
    QString shown_at;
    // This offer comes after the terminal page has been built, and the command below must reach
    // this handler. The tab stands on logs at that point, so shown_at is "terminal" only if the
    // switch comes before the call.
    hub->offer_commands(shell.get(), [&](const QString& text, bool run) {
        shown_at = tab->current();
        return text == "uptime" && run;
    });
    EXPECT_TRUE(tab->insert_command("uptime", true));
    EXPECT_EQ(shown_at, "terminal");

    int refreshed = 0;
    QObject::connect(hub, &SectionHub::ai_settings_changed, [&] { ++refreshed; });
    tab->refresh_ai_settings();
    EXPECT_EQ(refreshed, 1);
}

TEST_F(SessionTabTest, SamplesReachHomeAndTheSignalAndANewIntervalPollsAtOnce) {
    auto tab = open_tab(session_for("TV_USER_NOPASSWD"), 300.0);
    int samples = 0;
    QObject::connect(tab.get(), &SessionTab::sample_ready,
                     [&](const QString& id, const metrics::MetricSample&) {
                         EXPECT_EQ(id, tab->connection_id());
                         ++samples;
                     });
    ASSERT_TRUE(spin_until([&] { return samples == 1; }, 20000));
    EXPECT_NE(tab->page_as<HomeScreen>("home")->cpu_card()->value_label()->text(), "—");
    // With 300 s between polls, only the new interval explains a second sample.
    tab->set_poll_interval(5);
    EXPECT_TRUE(spin_until([&] { return samples == 2; }, 60000));
}

TEST_F(SessionTabTest, CloseSessionStopsThePollerClearsEveryPageAndEndsTheConnection) {
    // Read before the session is opened, so the log check further down gets a starting point that
    // precedes this connection.
    const long long log_start = sshd_log_size();
    auto session = session_for("TV_USER_NOPASSWD");
    const auto ports = local_ports_to(port);
    auto tab = open_tab(session, 0.2);
    ASSERT_TRUE(spin_until([&] { return tab->page_as<HomeScreen>("home")->badge() != nullptr; }));
    const auto before = local_ports_to(port);
    // Opening the tab must not add a connection: pages and poller share the one session.
    ASSERT_EQ(before.size(), ports.size());
    ASSERT_FALSE(before.empty());

    // However long the teardown takes, it has ended when this returns.
    tab->close_session();
    // Checked without running the event loop in between, so the teardown has to be complete when
    // close_session returns, not merely started.
    EXPECT_TRUE(tab->torn_down());
    EXPECT_EQ(tab->monitor(), nullptr);
    EXPECT_FALSE(session->transport().has_value());
    for (const auto& [id, page] : tab->pages()) {
        EXPECT_FALSE(page->showing_content()) << id.toStdString();
        EXPECT_EQ(page->placeholder_label()->text(),
                  "Connect to a server in the Connections section first.");
    }
    EXPECT_TRUE(local_ports_to(port).empty());
    EXPECT_TRUE(spin_until([&] { return sshd_saw_disconnect(before.front(), log_start); }, 30000));

    // No sample after the teardown, and a second close changes nothing.
    int late = 0;
    QObject::connect(tab.get(), &SessionTab::sample_ready, [&] { ++late; });
    // The condition is never true, so this only runs the event loop for 400 ms, two polling
    // intervals of 0.2 s. A poller still alive would have time to deliver a sample.
    spin_until([] { return false; }, 400);
    EXPECT_EQ(late, 0);
    tab->close_session();
}

TEST_F(SessionTabTest, APollerThatGivesUpIsReported) {
    auto session = session_for("TV_USER_NOPASSWD");
    auto tab = open_tab(session, 0.05);
    QString stopped;
    QObject::connect(tab.get(), &SessionTab::monitor_stopped,
                     [&](const QString& id) { stopped = id; });
    // The server goes away under the tab: every poll fails from now on.
    session->close();
    ASSERT_TRUE(spin_until([&] { return !stopped.isEmpty(); }, 20000));
    EXPECT_EQ(stopped, tab->connection_id());
    // The tab lets go of a poller that has given up, so callers of monitor() have to expect null
    // on an open tab too.
    EXPECT_EQ(tab->monitor(), nullptr);
    EXPECT_EQ(tab->page_as<HomeScreen>("home")->badge()->caption()->text(), "Metrics stopped");
}

}  // namespace
}  // namespace tv::test
