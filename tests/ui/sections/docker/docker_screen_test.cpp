// The Docker page offscreen against the loopback sshd and the test servers'
// engine: why Docker cannot be used, which buttons a selection allows, the
// confirmations and what they send, and the container log panel.

#include "ui/sections/docker/docker_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>

#include "core/admin/docker_fixture.h"
#include "core/i18n.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/toast.h"

namespace tv::test {
namespace {

// Drives a real DockerScreen the way a user would, by clicking its buttons and reading its labels,
// tables and dialogs, and checks the outcome with Docker itself through the fixture. A test
// usually goes from open() to select(), then clicks an action and waits in reloaded() before it
// looks at the page again. Answers to dialogs are queued in a ModalDriver before the click that
// brings them up. The order of these names fixes the first six digits of the words that buttons()
// returns. Each test ends by taking the session away from the page.
const char* const ACTIONS[] = {"start", "stop", "restart", "pause", "unpause", "rm"};

// Opens the page on a session and waits until the probe (and a load) is in.
void open(DockerScreen& page, std::shared_ptr<SSHSession> s) {
    page.resize(1200, 800);
    page.show();
    page.set_session(std::move(s));
    // The probing and ready texts are passing states, so the wait goes on through both until
    // another text stands there and refresh is enabled again. That text may be the summary of a
    // load or the reason why Docker cannot be used. The ASSERT ends only this helper, not the test
    // that called it.
    ASSERT_TRUE(spin_until(
        [&] {
            const QString t = page.status_line()->text();
            return t != i18n::tr("docker.probing") && t != i18n::tr("docker.ready") &&
                   !t.startsWith(i18n::tr("docker.ready")) && page.refresh_button()->isEnabled();
        },
        20000))
        << page.status_line()->text().toStdString();
}

// Selects the rows of these container names, and only those.
void select(DockerScreen& page, const QStringList& names) {
    QTableWidget* t = page.containers_table();
    // The selection starts from nothing because the Select flag below adds to what is there.
    t->clearSelection();
    for (int row = 0; row < t->rowCount(); ++row) {
        // Column 1 holds the container's name. The Rows flag widens the one selected cell to its
        // whole row.
        if (names.contains(t->item(row, 1)->text()))
            t->selectionModel()->select(t->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Fails when a name is not in the table, for example because a filter hides its row.
    ASSERT_EQ(page.selected().size(), size_t(names.size()));
}

// The on/off state of the six action buttons and the logs button, as a word.
QString buttons(const DockerScreen& page) {
    // Seven digits in the order start, stop, restart, pause, unpause, rm, logs: "0111011" is one
    // running container, which can be stopped, restarted, paused, removed or read.
    QString out;
    for (const char* a : ACTIONS)
        out += page.action_button(a)->isEnabled() ? '1' : '0';
    out += page.logs_button()->isEnabled() ? '1' : '0';
    return out;
}

// Waits for the reload that follows an action: its summary is back.
bool reloaded(DockerScreen& page) {
    // The summary is recognised by its English beginning, so this works only while the language is
    // "en". After 30 seconds it gives up and returns false, which callers turn into a failure with
    // ASSERT_TRUE.
    return spin_until(
        [&] {
            return page.status_line()->text().startsWith("Containers: ") &&
                   page.refresh_button()->isEnabled();
        },
        30000);
}

// The width a column needs to show its cells whole, as the view measures it.
int contents_width(QTableWidget* table, int column) {
    // QTableView makes sizeHintForColumn protected, while it is public in QAbstractItemView. The
    // function is virtual, so the call through the base class still runs the table's own
    // measurement.
    return static_cast<QAbstractItemView*>(table)->sizeHintForColumn(column);
}

QStringList toasts(const QWidget& page) {
    QStringList out;
    // Zero-width spaces (U+200B) in a label are invisible but would break a search for a phrase,
    // so they are taken out before comparing.
    for (auto* t : page.findChildren<Toast*>())
        out << t->label()->text().remove(QChar(0x200B));
    return out;
}

QStringList view_lines(const DockerScreen& page) {
    return page.shown_rows();
}

TEST(DockerPage, UnusableStatesAreTold) {
    struct Case {
        const char* user_var;
        const char* text_key;
    };
    // Each variable names a login that meets Docker in a different state, and each state has its
    // own message: the daemon is absent, access is denied, or Docker is not installed.
    const Case cases[] = {
        {"TV_USER_CSH", "docker.no_daemon"},
        {"TV_USER_SUDO", "docker.no_permission"},
        {"TV_DOCKER_USER_NONE", "docker.not_installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user_var);
        // Every case gets a fresh page, so no message or row of the previous login can satisfy the
        // checks.
        DockerScreen page;
        open(page, session_for(c.user_var));
        EXPECT_EQ(page.status_line()->text(), i18n::tr(c.text_key));
        EXPECT_EQ(page.containers_table()->rowCount(), 0);
        EXPECT_EQ(page.images_table()->rowCount(), 0);
        // With no rows there is nothing to select, and all seven buttons must be off.
        EXPECT_EQ(buttons(page), "0000000");
        EXPECT_TRUE(page.version_label()->text().isEmpty());
        page.set_session(nullptr);
    }
}

// GoogleTest builds a new fixture object for every test, so each one has its own DockerContainers.
// name() puts their prefix before a short name, which tells the test's containers from others on
// the same engine.
class DockerPageReal : public ::testing::Test {
  protected:
    DockerContainers box;
    QString name(const char* n) const { return box.prefix() + n; }
};

TEST_F(DockerPageReal, ListsButtonsAndFilter) {
    box.run("run");
    box.run("paused");
    ASSERT_EQ(box.docker("pause " + quote(name("paused"))).status, 0);
    box.exited("done");
    DockerScreen page;
    open(page, session_for("TV_DOCKER_USER"));
    EXPECT_TRUE(page.version_label()->text().contains("20.10."))
        << page.version_label()->text().toStdString();
    EXPECT_TRUE(page.status_line()->text().startsWith("Containers: "))
        << page.status_line()->text().toStdString();
    // The engine may hold other images as well, so only a lower bound can be checked.
    EXPECT_GE(page.images_table()->rowCount(), 1);
    EXPECT_EQ(buttons(page), "0000000");

    // State cells: dot, label, colour.
    QTableWidget* t = page.containers_table();
    // Rows are found by name, since neither their order nor the absence of other containers is
    // given. That the names are in the table is proved by the select() calls below.
    for (int row = 0; row < t->rowCount(); ++row) {
        if (t->item(row, 1)->text() == name("paused")) {
            EXPECT_EQ(t->item(row, 0)->text(), QString("● ") + i18n::tr("docker.state_paused"));
            EXPECT_EQ(t->item(row, 0)->foreground().color(), QColor(theme::WARNING));
        }
        if (t->item(row, 1)->text() == name("done")) {
            EXPECT_EQ(t->item(row, 0)->text(), QString("● ") + i18n::tr("docker.state_exited"));
        }
    }

    struct Case {
        QStringList names;
        const char* on;  // start stop restart pause unpause rm logs
    };
    // A mixed selection is not simply the sum of its parts. Running plus exited allows both start
    // and stop, but running plus paused allows unpause and not pause, although the running one
    // alone could be paused. Logs need exactly one container, so the last digit is 0 for both
    // pairs.
    const Case cases[] = {
        {{name("run"), name("done")}, "1111010"},
        {{name("paused")}, "0010111"},
        {{name("run")}, "0111011"},
        {{name("done")}, "1010011"},
        {{name("run"), name("paused")}, "0110110"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.join(',').toStdString());
        select(page, c.names);
        EXPECT_EQ(buttons(page), c.on);
    }

    // The filter matches name, image or id, in any case; running only hides the rest.
    page.filter_field()->setText("  " + box.prefix().toUpper());
    // The blanks around the text and its upper case do not matter: the prefix matches exactly the
    // three containers this test made.
    EXPECT_EQ(t->rowCount(), 3);
    page.running_only_box()->setChecked(true);
    // The box works together with the text still in the filter. A paused container does not count
    // as running, so one of the three is left. ASSERT guards the reads of row 0 below.
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->item(0, 1)->text(), name("run"));
    // Column 5 holds the id. Its first six characters are read before the new text changes the
    // table.
    page.filter_field()->setText(t->item(0, 5)->text().left(6));
    EXPECT_EQ(t->rowCount(), 1);
    // Other running containers may use the same image, hence a lower bound and not a count.
    page.filter_field()->setText("TV/BUSY");
    EXPECT_GE(t->rowCount(), 1);
    // Both filters are taken off so that the widths below are measured with all rows shown.
    page.filter_field()->clear();
    page.running_only_box()->setChecked(false);

    // At 1600 px every column shows its texts whole; Name and Image take the rest.
    page.resize(1600, 1000);
    // The new size reaches the columns through events, so these have to be handled before anything
    // is measured.
    QCoreApplication::processEvents();
    for (int col : {0, 3, 4, 5}) {
        SCOPED_TRACE(col);
        EXPECT_GE(t->horizontalHeader()->sectionSize(col), contents_width(t, col));
    }
    for (int col : {1, 2})
        EXPECT_GE(t->horizontalHeader()->sectionSize(col), 200) << col;
    QTableWidget* images = page.images_table();
    // The images table is on the second tab; it is brought to the front and laid out before its
    // columns are measured.
    page.tabs()->setCurrentIndex(1);
    QCoreApplication::processEvents();
    for (int col : {1, 2, 3}) {
        SCOPED_TRACE(col);
        EXPECT_GE(images->horizontalHeader()->sectionSize(col), contents_width(images, col));
    }
    page.set_session(nullptr);
}

TEST_F(DockerPageReal, StartAndUnpauseAskNothingTheOthersAsk) {
    box.run("a");
    ASSERT_EQ(box.docker("stop " + quote(name("a"))).status, 0);
    box.run("b");
    ASSERT_EQ(box.docker("pause " + quote(name("b"))).status, 0);
    DockerScreen page;
    open(page, session_for("TV_DOCKER_USER"));
    {
        // No answer is queued here, so a dialog would count as unexpected. The block ends this
        // driver before the next one is made.
        ModalDriver none;  // any dialog would be seen and refused
        select(page, {name("a")});
        page.action_button("start")->click();
        // The reload has to be in before the next container is selected, as it fills the table
        // anew.
        ASSERT_TRUE(reloaded(page));
        select(page, {name("b")});
        page.action_button("unpause")->click();
        ASSERT_TRUE(reloaded(page));
        EXPECT_EQ(none.seen(), 0);
        EXPECT_EQ(none.unexpected(), 0);
    }
    EXPECT_EQ(box.state("a"), "running");
    EXPECT_EQ(box.state("b"), "running");
    // The selection is kept through the action's reload.
    ASSERT_EQ(page.selected().size(), 1u);
    EXPECT_EQ(page.selected()[0].name, name("b"));
    // Container b was paused when it was selected; pause being on now shows that the buttons
    // follow its new state and not the one from before the action.
    EXPECT_TRUE(page.action_button("pause")->isEnabled());

    // Stop asks with the exact line; refusing sends nothing.
    QString shown;
    ModalDriver driver;
    // The answer must be queued before the click: the dialog is modal, and click() returns only
    // once it is closed. An ASSERT inside the lambda leaves just the lambda.
    driver.then([&](QWidget* w) {
        auto* d = qobject_cast<ConfirmDialog*>(w);
        ASSERT_TRUE(d);
        shown = d->command_view()->toPlainText();
        // Stopping can be undone, so there is no field to type a name into, unlike the removal in
        // the next test.
        EXPECT_EQ(d->text_field(), nullptr);
        d->cancel_button()->click();
    });
    select(page, {name("a"), name("b")});
    // The ids are joined in the order selected() gives, which is the order the command line has to
    // show.
    const QString ids = page.selected()[0].id + ' ' + page.selected()[1].id;
    page.action_button("stop")->click();
    EXPECT_EQ(shown, "docker stop " + ids);
    // Docker itself is asked, so this shows that the refused dialog sent nothing, whatever the
    // page says.
    EXPECT_EQ(box.state("a"), "running");

    driver.then([&](QWidget* w) { qobject_cast<ConfirmDialog*>(w)->confirm_button()->click(); });
    page.action_button("stop")->click();
    ASSERT_TRUE(reloaded(page));
    EXPECT_EQ(box.state("a"), "exited");
    EXPECT_EQ(box.state("b"), "exited");
    EXPECT_EQ(driver.unexpected(), 0);
    page.set_session(nullptr);
}

TEST_F(DockerPageReal, RemovalIsTypedAndForceStartsUnticked) {
    box.exited("old");
    box.exited("old2");
    box.run("live");
    DockerScreen page;
    open(page, session_for("TV_DOCKER_USER"));

    // One exited container: its name is typed, no force offered.
    ModalDriver driver;
    driver.then([&](QWidget* w) {
        auto* d = qobject_cast<ConfirmDialog*>(w);
        ASSERT_TRUE(d);
        // Force matters for a container that is not stopped, so for an exited one the dialog has
        // no such box at all.
        EXPECT_EQ(d->option_box("force"), nullptr);
        ASSERT_TRUE(d->text_field());
        // The button stays off until the typed text matches, and turns on in the same moment.
        EXPECT_FALSE(d->confirm_button()->isEnabled());
        d->text_field()->setText(name("old"));
        EXPECT_TRUE(d->confirm_button()->isEnabled());
        d->confirm_button()->click();
    });
    select(page, {name("old")});
    page.action_button("rm")->click();
    ASSERT_TRUE(reloaded(page));
    // The fixture gives an empty state for a container that no longer exists.
    EXPECT_EQ(box.state("old"), "");

    // A running container with force left unticked: "rm" without -f, refused by docker.
    QString shown;
    driver.then([&](QWidget* w) {
        auto* d = qobject_cast<ConfirmDialog*>(w);
        ASSERT_TRUE(d && d->option_box("force") && d->text_field());
        EXPECT_FALSE(d->option_box("force")->isChecked());
        // The line is taken while force is still unticked. The box is then ticked and unticked to
        // show that the displayed command follows it, so what is confirmed in the end is again the
        // line without -f.
        shown = d->command_view()->toPlainText();
        d->option_box("force")->setChecked(true);
        EXPECT_TRUE(d->command_view()->toPlainText().startsWith("docker rm -f "));
        d->option_box("force")->setChecked(false);
        d->text_field()->setText(name("live"));
        d->confirm_button()->click();
    });
    select(page, {name("live")});
    const QString live_id = page.selected()[0].id;
    page.action_button("rm")->click();
    EXPECT_EQ(shown, "docker rm " + live_id);
    // Docker's own words: in the toast, and after the reload still in the
    // status line, under the summary; the selection outlives the reload.
    const auto said_running = [](const QString& text) {
        return text.contains("You cannot remove a running container");
    };
    // The refusal has to be seen as the newest toast before the wait for the reload, since the two
    // are separate places where Docker's words must appear.
    ASSERT_TRUE(spin_until(
        [&] {
            const QStringList t = toasts(page);
            return !t.isEmpty() && t.last().startsWith(i18n::tr("docker.action_failed")) &&
                   said_running(t.last());
        },
        30000))
        << toasts(page).join('|').toStdString();
    ASSERT_TRUE(reloaded(page));
    EXPECT_EQ(box.state("live"), "running");
    // The condition is never true, so this is a plain wait of 600 ms with events still handled,
    // and its result is of no interest.
    spin_until([] { return false; }, 600);  // no later text replaces them
    const QString status = page.status_line()->text();
    EXPECT_TRUE(status.startsWith("Containers: ")) << status.toStdString();
    // The error stands on a second line under the summary, which is why the text both starts with
    // "Containers: " and contains a line break.
    EXPECT_TRUE(status.contains("\nError: ") && said_running(status)) << status.toStdString();
    ASSERT_EQ(page.selected().size(), 1u);
    EXPECT_EQ(page.selected()[0].id, live_id);
    EXPECT_TRUE(page.action_button("rm")->isEnabled());

    // Several containers: their number is typed; forced, both go.
    driver.then([&](QWidget* w) {
        auto* d = qobject_cast<ConfirmDialog*>(w);
        ASSERT_TRUE(d && d->text_field() && d->option_box("force"));
        // With two containers selected, the name of one of them is not enough. The number 2 is,
        // and blanks around it are ignored.
        d->text_field()->setText(name("live"));
        EXPECT_FALSE(d->confirm_button()->isEnabled());
        d->text_field()->setText(" 2 ");
        // "live" is still running, and the step above showed that Docker refuses to remove it
        // without force.
        d->option_box("force")->setChecked(true);
        d->confirm_button()->click();
    });
    select(page, {name("live"), name("old2")});
    page.action_button("rm")->click();
    ASSERT_TRUE(reloaded(page));
    EXPECT_EQ(box.state("live"), "");
    EXPECT_EQ(box.state("old2"), "");
    // The next action ended the old failure's words.
    EXPECT_FALSE(said_running(page.status_line()->text()));
    EXPECT_EQ(driver.unexpected(), 0);
    page.set_session(nullptr);
}

TEST_F(DockerPageReal, ThroughSudoEveryLineBeginsWithSudo) {
    box.run("s");
    DockerScreen page;
    open(page, session_for("TV_DOCKER_USER_SUDO"));
    EXPECT_TRUE(page.status().needs_sudo);
    select(page, {name("s")});
    QStringList shown;
    ModalDriver driver;
    // One answer is queued for each of the four actions below that ask. All of them cancel, so the
    // container keeps running and stays selected for the next click. start and unpause are not
    // among them because they show no dialog.
    for (int i = 0; i < 4; ++i) {
        driver.then([&](QWidget* w) {
            auto* d = qobject_cast<ConfirmDialog*>(w);
            shown << d->command_view()->toPlainText();
            d->cancel_button()->click();
        });
    }
    for (const char* a : {"stop", "restart", "pause", "rm"})
        page.action_button(a)->click();
    // A count below four means that one of the actions opened no dialog.
    ASSERT_EQ(shown.size(), 4);
    for (const QString& line : shown)
        EXPECT_TRUE(line.startsWith("sudo docker ")) << line.toStdString();
    page.set_session(nullptr);
}

#ifdef TV_PICTURES
// Pictures of the page as the application styles it, in each language, after
// a refused removal, for a look on screen
// (scripts/pictures.sh builds and runs them).
TEST_F(DockerPageReal, Pictures) {
    const QString dir = qEnvironmentVariable("TV_LOOK_DIR");
    ASSERT_FALSE(dir.isEmpty()) << "TV_LOOK_DIR names the folder for the pictures";
    theme::apply_theme(*qApp);
    box.run("web-frontend-with-a-long-name");
    box.run("paused");
    ASSERT_EQ(box.docker("pause " + quote(name("paused"))).status, 0);
    box.exited("done");
    for (const char* code : {"en", "uk", "ru"}) {
        // The language is set before the page is built, so that its labels and column titles are
        // made in it.
        i18n::set_language(code);
        DockerScreen page;
        open(page, session_for("TV_DOCKER_USER"));
        page.resize(1600, 1000);
        ModalDriver driver;
        // The name is typed but force is left unticked, so Docker refuses to remove the running
        // container and the page has a failure to show.
        driver.then([&](QWidget* w) {
            auto* d = qobject_cast<ConfirmDialog*>(w);
            d->text_field()->setText(name("web-frontend-with-a-long-name"));
            d->confirm_button()->click();
        });
        select(page, {name("web-frontend-with-a-long-name")});
        page.action_button("rm")->click();
        // Waits for the second line of the status, which carries the refusal. reloaded() would not
        // do here, because it looks for the English summary.
        spin_until([&] { return page.status_line()->text().contains('\n'); }, 30000);
        select(page, {name("web-frontend-with-a-long-name"), name("done")});
        QCoreApplication::processEvents();
        page.grab().save(dir + "/docker_" + code + ".png");
        page.tabs()->setCurrentIndex(1);
        QCoreApplication::processEvents();
        page.grab().save(dir + "/docker_images_" + code + ".png");
        page.set_session(nullptr);
    }
    // The loop leaves "ru" behind, and tests that compare English texts may follow.
    i18n::_forget_language();
}
#endif

TEST_F(DockerPageReal, ContainerLogPanel) {
    box.run("log");
    // The container must have written its first lines before the page opens its log.
    ASSERT_TRUE(box.wait_log("log", "err 2"));
    DockerScreen page;
    open(page, session_for("TV_DOCKER_USER"));
    EXPECT_EQ(page.line_count()->minimum(), 10);
    EXPECT_EQ(page.line_count()->maximum(), 20000);
    EXPECT_EQ(page.line_count()->value(), 300);
    EXPECT_TRUE(page.follow_box()->isChecked());
    EXPECT_FALSE(page.timestamps_box()->isChecked());
    EXPECT_FALSE(page.stop_logs_button()->isEnabled());

    select(page, {name("log")});
    page.logs_button()->click();
    EXPECT_EQ(page.logs_title()->text(), i18n::tr("docker.logs_of", {{"name", name("log")}}));
    EXPECT_TRUE(page.stop_logs_button()->isEnabled());
    // Both streams have to arrive: this waits for three lines written to stderr, and the next
    // check looks for one from stdout.
    ASSERT_TRUE(spin_until(
        [&] { return view_lines(page).filter(QRegularExpression("^err \\d+$")).size() >= 3; },
        10000));
    EXPECT_FALSE(view_lines(page).filter(QRegularExpression("^out \\d+$")).isEmpty());

    // Timestamps opens the logs again with -t, in an emptied view.
    page.timestamps_box()->setChecked(true);
    // Ticking the box starts a new read at once, so the worker is there without a wait. ASSERT
    // guards the calls on it.
    ASSERT_TRUE(page.logs_worker());
    EXPECT_TRUE(page.logs_worker()->command_line().contains(" -t "));
    EXPECT_TRUE(page.logs_worker()->command_line().contains(" -f "));
    ASSERT_TRUE(spin_until([&] { return !view_lines(page).isEmpty(); }, 10000));
    // Date, "T", time and a closing "Z", then the container's own words. Every shown line has to
    // fit, so a line left over from the read without timestamps would fail the loop below.
    static const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\dT\S+Z (out|err) \d+$)");
    for (const QString& line : view_lines(page))
        EXPECT_TRUE(stamped.match(line).hasMatch()) << line.toStdString();

    // Stop reading: nothing more arrives, and toggling opens nothing.
    page.stop_logs_button()->click();
    EXPECT_FALSE(page.stop_logs_button()->isEnabled());
    // Stopping also forgets the container, and so the toggle below has nothing to open.
    EXPECT_TRUE(page.logs_container().isEmpty());
    const qsizetype frozen = page.view()->row_count();
    // Leaves 1.2 seconds for lines still on their way, so that a read that had not really ended
    // would be noticed.
    spin_until([] { return false; }, 1200);
    EXPECT_EQ(page.view()->row_count(), frozen);
    page.timestamps_box()->setChecked(false);
    EXPECT_EQ(page.logs_worker(), nullptr);

    // A read without follow ends by itself and keeps its container.
    page.follow_box()->setChecked(false);
    page.logs_button()->click();
    // The stop button going off is the sign that the read has ended; nobody clicks it here.
    ASSERT_TRUE(spin_until([&] { return !page.stop_logs_button()->isEnabled(); }, 10000));
    EXPECT_FALSE(page.logs_container().isEmpty());
    EXPECT_FALSE(view_lines(page).isEmpty());
    // The box was unticked after the stop, so this is a real change. The container is still known
    // after a read that ended by itself, so the toggle reads its log again, this time without -f.
    page.timestamps_box()->setChecked(true);
    ASSERT_TRUE(page.logs_worker());
    EXPECT_FALSE(page.logs_worker()->command_line().contains(" -f "));

    const QString png = qEnvironmentVariable("TV_DOCKER_PAGE_PNG");
    if (!png.isEmpty()) {
        // Gives the last read up to five seconds to finish so that the picture shows its lines.
        // Running out of time is not a failure.
        spin_until([&] { return !page.stop_logs_button()->isEnabled(); }, 5000);
        EXPECT_TRUE(page.grab().save(png));
    }
    page.set_session(nullptr);
}

}  // namespace
}  // namespace tv::test
