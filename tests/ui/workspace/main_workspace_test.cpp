/*
 * Runs the whole main window against a real sshd whose port, users and keys come from environment
 * values. A test usually trusts the host key, builds the window, saves a server and connects; a
 * worker makes the connection in the background and the tab appears later, so waiting means
 * spinning the event loop. Questions are modal and block the call that raised them, which is why a
 * ModalDriver must hold its answers before that call. Closed connections are checked from both
 * ends, by the local ports still in use and by the server's log.
 */
#include "ui/workspace/main_workspace.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <map>

#include "core/config.h"
#include "core/crypto.h"
#include "core/health/metrics_store.h"
#include "core/health/monitor.h"
#include "core/i18n.h"
#include "core/servers/connect_worker.h"
#include "core/ssh/host_keys.h"
#include "support/modal_driver.h"
#include "support/ssh_probe.h"
#include "support/test_env.h"
#include "ui/session/home_screen.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/top_bar.h"
#include "ui/workspace/ai_settings_card.h"
#include "ui/workspace/alert_manager.h"
#include "ui/workspace/connections_screen.h"
#include "ui/workspace/host_key_dialog.h"
#include "ui/workspace/new_connection_dialog.h"
#include "ui/workspace/server_rail.h"
#include "ui/workspace/settings_screen.h"

namespace tv::test {
namespace {

// A public key line is type, key and optional comment, separated by blanks. value() yields an
// empty string for a part that is not there, so an empty file gives two empty strings and no
// crash.
std::pair<std::string, std::string> pub_key(const std::string& path) {
    const QList<QByteArray> f = read_file(QString::fromStdString(path)).trimmed().split(' ');
    return {f.value(0).toStdString(), f.value(1).toStdString()};
}

// Types the text into an input dialog and accepts it.
ModalDriver::Handler type_and_accept(const QString& text, bool* was_masked = nullptr) {
    // Runs later, when the dialog is up, so the text is captured by copy. The pointer is written
    // at that time and has to outlive the driver.
    return [text, was_masked](QWidget* w) {
        auto* dialog = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
        if (was_masked) *was_masked = dialog->textEchoMode() == QLineEdit::Password;
        dialog->setTextValue(text);
        dialog->accept();
    };
}

// Refuses any QDialog, so it serves for input dialogs as well as for the host key prompt.
ModalDriver::Handler reject() {
    return [](QWidget* w) {
        if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    };
}

ModalDriver::Handler answer(QMessageBox::StandardButton button, QString* text = nullptr) {
    return [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->metaObject()->className();
        // Read before the click, which closes the box. The title comes first, followed by a line
        // break, so a test can check the two parts separately.
        if (text) *text = box->windowTitle() + "\n" + box->text();
        box->button(button)->click();
    };
}

class WorkspaceTest : public ::testing::Test {
  protected:
    // The members below build on one another: the home path lies inside the temporary folder, and
    // HOME points there before the window exists, so ~/.ssh is a test folder and not the user's
    // own.
    TempAppDir tmp;
    QString home = tmp.root() + "/home";
    ScopedEnv home_env{"HOME", QFile::encodeName(home)};
    int port = std::stoi(server_env("TV_SSH_PORT"));
    Vault vault{Vault::generate_key()};
    std::unique_ptr<MainWorkspace> ws;

    void SetUp() override {
        QDir().mkpath(home + "/.ssh");
        config::app_dir();
        // The interval is shared by the whole process and one test sets it to 250, so it is put
        // back to a known value before each test.
        monitor::set_poll_interval(5);
    }
    void TearDown() override {
        // Tabs and connections are closed before the window is destroyed. Tests that have already
        // called close_all() or reset the window come through here too, so a second call and a
        // null pointer must both be fine.
        if (ws) ws->close_all();
        ws.reset();
    }
    // Stores the server's real key in advance, so connecting raises no host key question. Tests
    // about that question leave this out.
    void trust_server() {
        const auto [type, key] = pub_key(server_env("TV_SSH_HOST_KEYS") + "/host_ed25519.pub");
        host_keys::trust("127.0.0.1", port, type, key);
    }
    void build() {
        ws = std::make_unique<MainWorkspace>(vault);
        // Half a second between polls keeps the waits for a live sample short. It is set before a
        // tab is opened.
        ws->set_tab_poll_interval(0.5);
        ws->resize(1280, 800);
        ws->show();
    }
    // A saved server of the passwordless-sudo user; `password` stored when given.
    Connection save(const QString& name, const char* user_var = "TV_USER_NOPASSWD",
                    const char* password_var = "TV_PASSWORD_NOPASSWD", bool ask_sudo = false) {
        Connection c;
        c.name = name;
        c.host = "127.0.0.1";
        c.port = port;
        c.username = QString::fromStdString(server_env(user_var));
        c.ask_sudo_password = ask_sudo;
        if (password_var) {
            // Secrets are encrypted by the window's own store, so build() has to run before
            // save().
            c.password_enc =
                ws->store().encrypt_secret(QString::fromStdString(server_env(password_var)));
        }
        ws->store().upsert(c);
        // The record went into the store behind the window's back; showing the overview refreshes
        // the lists, so row() and the cards can find it.
        ws->_show_overview();
        return c;
    }
    // The sshd reported the end of the connection from that local port.
    bool ended(int local_port) { return sshd_saw_disconnect(local_port, log_from_[local_port]); }
    // Gives null for an id that has no row, which the test of deletion relies on.
    ServerRow* row(const QString& id) { return ws->rail()->rows().value(id); }
    void click_row(const QString& id) {
        ServerRow* r = row(id);
        ASSERT_NE(r, nullptr);
        QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(20, 10));
    }
    bool wait_tab(const QString& id, int ms = 30000) {
        return spin_until([&] { return ws->tab_for(id) != nullptr; }, ms);
    }
    // For a local port, the size of the sshd log before its connection was opened. ended()
    // searches from there, so a line about an earlier connection that used the same port number is
    // not taken for this one.
    std::map<int, long long> log_from_;
    // Opens the server's tab; the local port of its new connection.
    int open(const Connection& c) {
        // Taken before connecting, so that everything the server logs about the new connection
        // lies after this point.
        const long long log_size = sshd_log_size();
        const auto before = local_ports_to(port);
        ws->connect_to(c);
        EXPECT_TRUE(wait_tab(c.id));
        // The new connection is found by difference: the first local port that was not in use
        // towards the server before the call. This works as long as one connection is opened at a
        // time.
        for (int p : local_ports_to(port)) {
            if (std::find(before.begin(), before.end(), p) != before.end()) continue;
            log_from_[p] = log_size;
            return p;
        }
        ADD_FAILURE() << "no new connection";
        return -1;
    }
};

TEST_F(WorkspaceTest, RailClickConnectsOnceAndOpensTheTabOnItsHomePage) {
    trust_server();
    build();
    const Connection c = save("alpha");
    click_row(c.id);
    EXPECT_TRUE(ws->connecting(c.id));
    EXPECT_TRUE(ws->progress()->isVisibleTo(ws.get()));
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "Connecting to 127.0.0.1…");
    // A second click while connecting is ignored.
    click_row(c.id);
    // The first attempt is still running, so a second worker would mean that two connections and
    // perhaps two tabs are on their way.
    EXPECT_EQ(ws->running_connect_workers(), 1);

    ASSERT_TRUE(wait_tab(c.id));
    SessionTab* tab = ws->tab_for(c.id);
    EXPECT_FALSE(ws->progress()->isVisibleTo(ws.get()));
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_TABS);
    EXPECT_EQ(ws->tabs()->currentWidget(), tab);
    EXPECT_EQ(tab->current(), "home");
    // The toast names the server, not the address another server may share.
    QStringList toasts;
    // Zero-width spaces are stripped from the toast before comparing, since one inside the name
    // would break the match.
    for (auto* t : ws->findChildren<Toast*>())
        toasts << t->label()->text().remove(QChar(0x200B));
    EXPECT_TRUE(toasts.join('\n').contains("Connected to alpha"))
        << toasts.join('\n').toStdString();
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "alpha");
    EXPECT_EQ(ws->top_bar()->subtitle_label()->text(),
              c.username + "@127.0.0.1:" + QString::number(port));
    EXPECT_TRUE(ws->top_bar()->disconnect_button()->isVisibleTo(ws->top_bar()));
    // Opening the tab also registers the server for alerts and stamps its last use, so both are
    // checked along with the visible state.
    EXPECT_EQ(ws->alert_manager()->registered(), QStringList{c.id});
    EXPECT_FALSE(ws->store().get(c.id)->last_used.isEmpty());

    // The first live sample reaches the headline, the rail and the home page.
    ASSERT_TRUE(spin_until([&] { return ws->health().value(c.id).live; }, 20000));
    EXPECT_NE(tab->page_as<HomeScreen>("home")->badge()->caption()->text(), "No data");
    EXPECT_EQ(row(c.id)->dot()->kind() == "neutral", false);

    // A click on the open server from another page shows its tab again.
    ws->_show_settings();
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "Settings");
    EXPECT_FALSE(ws->top_bar()->disconnect_button()->isVisibleTo(ws->top_bar()));
    click_row(c.id);
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_TABS);
    // Showing an open server again must not start another connection.
    EXPECT_EQ(ws->running_connect_workers(), 0);
    EXPECT_EQ(ws->open_ids(), QStringList{c.id});
    const auto targets = ws->open_targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].label, "alpha");
    // The target refers to the tab's own session, not to a second one for the same server.
    EXPECT_EQ(targets[0].session, tab->session());

    // Asked for from a tab (its AI sections), Settings opens at the AI card.
    emit tab->settings_requested();
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_SETTINGS);
    // Gives the page a moment in the event loop to lay itself out and scroll.
    spin_until([] { return false; }, 100);
    const QWidget* card = ws->settings_screen()->ai_card();
    // Measured against the widget two levels up, because the position inside the direct parent
    // does not change with scrolling. A top between 0 and 99 means that the card was brought to
    // the upper edge.
    const int top = card->mapTo(card->parentWidget()->parentWidget(), QPoint(0, 0)).y();
    EXPECT_GE(top, 0);
    EXPECT_LT(top, 100);
}

TEST_F(WorkspaceTest, UnknownKeyAcceptedOnceThenConnectsWithoutASecondSudoQuestion) {
    build();
    const Connection c = save("beta", "TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD", true);
    bool masked = false;
    ModalDriver driver;
    // The order is part of the test: the sudo password is asked for first, then the key. A driver
    // that met them the other way round would fail in the type checks.
    driver.then(type_and_accept("sudo-secret", &masked)).then([](QWidget* w) {
        auto* prompt = qobject_cast<HostKeyPromptDialog*>(w);
        ASSERT_NE(prompt, nullptr) << w->metaObject()->className();
        prompt->trust_btn->click();
    });
    ws->connect_to(c);
    ASSERT_TRUE(wait_tab(c.id));
    EXPECT_TRUE(masked);
    // Accepting the key lets the attempt go on with the sudo password already given; asking again
    // would make this 3.
    EXPECT_EQ(driver.seen(), 2);
    EXPECT_EQ(driver.unexpected(), 0);
    EXPECT_TRUE(host_keys::is_known("127.0.0.1", port));
    // Readable and writable by the owner alone.
    EXPECT_EQ(file_mode(tmp.app_dir() + "/known_hosts"), 0600u);
    EXPECT_EQ(ws->tab_for(c.id)->session()->params().sudo_password, "sudo-secret");
}

TEST_F(WorkspaceTest, DecliningTheKeyEndsTheAttemptAndWritesNothing) {
    build();
    const Connection c = save("gamma");
    ModalDriver driver;
    driver.then(reject());
    ws->connect_to(c);
    // Both conditions are needed: the prompt was answered, and the attempt was then really given
    // up.
    ASSERT_TRUE(spin_until([&] { return driver.done() && !ws->connecting(c.id); }, 30000));
    // Extra time for anything that might still arrive, since the checks below are about things
    // that must not happen.
    spin_until([] { return false; }, 200);
    EXPECT_EQ(ws->tab_for(c.id), nullptr);
    EXPECT_FALSE(QFile::exists(tmp.app_dir() + "/known_hosts"));
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "All servers");
}

TEST_F(WorkspaceTest, AWrongPasswordShowsTheExplanation) {
    trust_server();
    build();
    Connection c = save("delta", "TV_USER_NOPASSWD", nullptr);
    // The wrong password is stored, so no password prompt comes up and the error box is the one
    // modal to answer.
    c.password_enc = ws->store().encrypt_secret("not-the-password");
    ws->store().upsert(c);
    QString text;
    ModalDriver driver;
    driver.then(answer(QMessageBox::Ok, &text));
    ws->connect_to(c);
    ASSERT_TRUE(spin_until([&] { return driver.done(); }, 30000));
    EXPECT_TRUE(text.startsWith("Couldn't connect\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("авторизация не")) << text.toStdString();
    // The box is still answered inside the connect call's aftermath, and by then neither a tab nor
    // a running attempt may be left for this server.
    EXPECT_EQ(ws->tab_for(c.id), nullptr);
    EXPECT_FALSE(ws->connecting(c.id));
}

TEST_F(WorkspaceTest, AMissingSecretIsAskedForAndCancellingEndsQuietly) {
    trust_server();
    build();
    Connection c = save("epsilon", "TV_USER_NOPASSWD", nullptr);
    // No stored password and no wish to store one: the window has to ask before it can start.
    c.save_secrets = false;
    ws->store().upsert(c);
    {
        ModalDriver driver;
        driver.then(reject());
        ws->connect_to(c);  // the prompt runs inside this call
        EXPECT_EQ(driver.seen(), 1);
        EXPECT_FALSE(ws->connecting(c.id));
        spin_until([] { return false; }, 200);
        EXPECT_EQ(driver.unexpected(), 0);  // no error box after cancelling
    }
    {
        bool masked = false;
        ModalDriver driver;
        driver.then(
            type_and_accept(QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD")), &masked));
        ws->connect_to(c);
        ASSERT_TRUE(wait_tab(c.id));
        EXPECT_TRUE(masked);
        // Nothing typed at the prompt is stored.
        EXPECT_TRUE(ws->store().get(c.id)->password_enc.isEmpty());
    }

    // An encrypted key without a stored passphrase asks for it too.
    Connection k = save("zeta", "TV_USER_NOPASSWD", nullptr);
    k.auth_method = "key";
    k.key_path = QString::fromStdString(server_env("TV_SSH_KEYS") + "/id_ed25519_pass");
    ws->store().upsert(k);
    ModalDriver keys;
    // The second handler is for failure only: if connecting goes wrong, it closes the error box
    // and its text ends up in the assertion message. On success just the passphrase question is
    // seen.
    QString box;
    keys.then(type_and_accept(QString::fromStdString(server_env("TV_SSH_KEY_PASSPHRASE"))))
        .then(answer(QMessageBox::Ok, &box));
    ws->connect_to(k);
    ASSERT_TRUE(wait_tab(k.id)) << box.toStdString();
    EXPECT_EQ(keys.seen(), 1);
}

TEST_F(WorkspaceTest, ANewServerConnectsAtOnceAndAnEditKeepsOrReplacesItsSecret) {
    trust_server();
    build();
    const QString password = QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD"));
    const auto fill = [&](const QString& typed, bool store) {
        // The typed text and the flag are parameters of the outer lambda, gone by the time the
        // handler runs, so they are copied; the port and the rest live as long as the test.
        return [&, typed, store](QWidget* w) {
            auto* dialog = qobject_cast<NewConnectionDialog*>(w);
            ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
            dialog->name_edit()->setText("fresh");
            dialog->host_edit()->setText("127.0.0.1");
            dialog->port_box()->setValue(port);
            dialog->user_edit()->setText(QString::fromStdString(server_env("TV_USER_NOPASSWD")));
            dialog->password_edit()->setText(typed);
            dialog->save_secrets_box()->setChecked(store);
            dialog->save_button()->click();
        };
    };
    {
        ModalDriver driver;
        driver.then(fill(password, false));
        // The dialog runs inside this call, so the record is already in the store when it returns,
        // while the connection is still being made.
        ws->new_connection();
    }
    ASSERT_EQ(ws->store().all().size(), 1u);
    const QString id = ws->store().all().front()->id;
    // Connected with the typed password, which was not stored.
    ASSERT_TRUE(wait_tab(id));
    EXPECT_TRUE(ws->store().get(id)->password_enc.isEmpty());
    // Closed here so that the last check can tell whether an edit opens a tab.
    ws->_close_tab_for(id);

    // Storing on: a typed password replaces the stored one, an empty field keeps it.
    for (const QString& typed : {password, QString()}) {
        ModalDriver driver;
        driver.then(fill(typed, true));
        ws->edit_connection(*ws->store().get(id));
        // Compared after decryption. The first round stores the password for the first time; the
        // second leaves the field empty and must find the same one still there.
        EXPECT_EQ(ws->store().decrypt_secret(ws->store().get(id)->password_enc), password);
    }
    EXPECT_EQ(ws->tab_for(id), nullptr);  // an edit never connects
}

// Covers the key types and the older PEM form, each as a plain file and as a protected one. A
// missing file and a public key count as not encrypted, so neither leads to a passphrase question.
TEST(KeyFileEncrypted, ReadsTheFormOfEveryGeneratedKey) {
    const std::string dir = server_env("TV_SSH_KEYS");
    for (const char* name : {"id_ed25519", "id_rsa", "id_ecdsa", "id_rsa_pem"}) {
        EXPECT_FALSE(key_file_encrypted(dir + "/" + name)) << name;
        EXPECT_TRUE(key_file_encrypted(dir + "/" + name + "_pass")) << name;
    }
    EXPECT_FALSE(key_file_encrypted(dir + "/missing"));
    EXPECT_FALSE(key_file_encrypted(dir + "/id_ed25519.pub"));
}

TEST_F(WorkspaceTest, ClosingATabStopsItsPollerAndEndsItsConnection) {
    trust_server();
    build();
    const Connection a = save("one");
    const Connection b = save("two", "TV_USER_CSH", "TV_PASSWORD_CSH");
    const int port_a = open(a);
    const int port_b = open(b);
    // Waits for a live sample so that the poller of the first tab is known to be running when the
    // tab is closed.
    ASSERT_TRUE(spin_until([&] { return ws->health().value(a.id).live; }, 20000));

    // Disconnect asks; No keeps the tab.
    {
        ModalDriver driver;
        driver.then(answer(QMessageBox::No));
        ws->_request_close(a.id);
        EXPECT_NE(ws->tab_for(a.id), nullptr);
    }
    // A guarded pointer, because the tab object goes away some time after the closing call and
    // this shows when.
    QPointer<SessionTab> tab = ws->tab_for(a.id);
    ModalDriver driver;
    driver.then(answer(QMessageBox::Yes));
    // However long the teardown takes, it has ended when this returns.
    ws->_request_close(a.id);
    EXPECT_EQ(ws->tab_for(a.id), nullptr);
    EXPECT_FALSE(ws->health().value(a.id).live);
    EXPECT_EQ(ws->alert_manager()->registered(), QStringList{b.id});
    // The exact list proves two things at once: the first connection is gone from this side, and
    // the second was not touched.
    EXPECT_EQ(local_ports_to(port), std::vector<int>{port_b});
    // The log is written by another process, so the server's view may lag behind and has to be
    // awaited.
    EXPECT_TRUE(spin_until([&] { return ended(port_a); }, 30000));
    EXPECT_FALSE(ended(port_b));
    // One of several closed: the remaining tab is current.
    EXPECT_EQ(ws->tabs()->currentWidget(), ws->tab_for(b.id));
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "two");
    EXPECT_TRUE(spin_until([&] { return tab.isNull(); }));

    // Closing the last one shows all servers.
    ws->_close_tab_for(b.id);
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_OVERVIEW);
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "All servers");
}

TEST_F(WorkspaceTest, EndOfTheApplicationClosesEveryTab) {
    trust_server();
    build();
    const int port_a = open(save("one"));
    const int port_b = open(save("two", "TV_USER_CSH", "TV_PASSWORD_CSH"));
    QList<QPointer<SessionTab>> tabs;
    for (const QString& id : ws->open_ids())
        tabs.append(ws->tab_for(id));
    ASSERT_EQ(tabs.size(), 2);
    ws->close_all();
    // Asked directly after close_all(), before the event loop runs again, while the tab objects
    // still exist.
    for (const auto& tab : tabs)
        EXPECT_TRUE(tab->torn_down());
    EXPECT_TRUE(local_ports_to(port).empty());
    EXPECT_TRUE(spin_until([&] { return ended(port_a) && ended(port_b); }, 30000));
}

TEST_F(WorkspaceTest, AChangedKeyIsShownWithBothKeysAndReplacedWhenAccepted) {
    build();
    // Some other key stored for this server's name.
    const auto [type, other] = pub_key(server_env("TV_SSH_KEYS") + "/id_ed25519.pub");
    // A user's public key serves as the wrong host key. It is of the same type as the server's
    // ed25519 key, so the mismatch lies in the key itself.
    host_keys::trust("127.0.0.1", port, type, other);
    const Connection c = save("moved");
    ModalDriver driver;
    driver.then([](QWidget* w) {
        auto* changed = qobject_cast<HostKeyChangedDialog*>(w);
        ASSERT_NE(changed, nullptr) << w->metaObject()->className();
        // The box has to be ticked first, since the accepting button is disabled without it.
        changed->ack->setChecked(true);
        changed->accept_btn->click();
    });
    ws->connect_to(c);
    ASSERT_TRUE(wait_tab(c.id));
    EXPECT_EQ(driver.seen(), 1);
    const QByteArray known = read_file(tmp.app_dir() + "/known_hosts");
    // The old key must be replaced, not joined by the new one: a leftover line would go on
    // accepting the former key.
    EXPECT_FALSE(known.contains(QByteArray::fromStdString(other)));
    EXPECT_TRUE(known.contains(QByteArray::fromStdString(
        pub_key(server_env("TV_SSH_HOST_KEYS") + "/host_ed25519.pub").second)));
}

TEST_F(WorkspaceTest, EndingWhileAConnectRunsLeavesNoTabAndNoConnection) {
    trust_server();
    build();
    const Connection a = save("one");
    ws->connect_to(a);
    // connect_to() returns while its worker is still busy; without that the test would close an
    // idle window and prove nothing.
    ASSERT_TRUE(ws->connecting(a.id));
    ws->close_all();
    EXPECT_EQ(ws->tab_for(a.id), nullptr);
    // The window is destroyed with the attempt possibly unfinished, so the worker's late result
    // must not touch it.
    ws.reset();
    // Whatever the worker still made is closed on its own thread.
    EXPECT_TRUE(spin_until([&] { return local_ports_to(port).empty(); }, 10000));
}

TEST_F(WorkspaceTest, DeletingAnOpenServerAsksOnceAndRemovesItsHistory) {
    trust_server();
    build();
    const Connection c = save("doomed");
    ws->connect_to(c);
    ASSERT_TRUE(wait_tab(c.id));
    // Waits until the server has history on record. Otherwise the check that it was removed would
    // pass without anything having been deleted.
    ASSERT_TRUE(spin_until(
        [&] { return metrics_store::get_store().latest(c.id.toStdString()).has_value(); }, 20000));
    ModalDriver driver;
    driver.then(answer(QMessageBox::Yes));
    ws->delete_connection(c);
    // One question covers both the open tab and the deletion.
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_EQ(ws->tab_for(c.id), nullptr);
    EXPECT_EQ(ws->store().get(c.id), nullptr);
    EXPECT_FALSE(metrics_store::get_store().latest(c.id.toStdString()).has_value());
    EXPECT_FALSE(ws->health().contains(c.id));
    // The server has to vanish from the places that know it: tab, store, history, health and rail.
    EXPECT_EQ(row(c.id), nullptr);
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_OVERVIEW);
    EXPECT_TRUE(local_ports_to(port).empty());
}

TEST_F(WorkspaceTest, APollerThatGivesUpLeavesTheHeadlineNotLive) {
    trust_server();
    build();
    const Connection c = save("fading");
    ws->connect_to(c);
    ASSERT_TRUE(wait_tab(c.id));
    ASSERT_TRUE(spin_until([&] { return ws->health().value(c.id).live; }, 20000));
    // The server stops answering: every later poll fails and the poller ends.
    ws->tab_for(c.id)->session()->close();
    ASSERT_TRUE(spin_until([&] { return !ws->health().value(c.id).live; }, 30000));
    EXPECT_EQ(ws->tab_for(c.id)->page_as<HomeScreen>("home")->badge()->caption()->text(),
              "Metrics stopped");
    EXPECT_EQ(ws->tab_for(c.id)->monitor(), nullptr);
}

TEST_F(WorkspaceTest, RailVisibilityFollowsTheWidthUntilTheFirstToggle) {
    build();
    struct Step {
        int width;
        bool rail;
        bool compact;
    };
    // The order of the steps matters, as 950 appears twice with different results. The rail hides
    // at 899 but returns only at 1000, so small changes around one width do not make it flicker.
    // The compact top bar has a single limit between 1079 and 1080.
    for (const Step& s :
         {Step{950, true, true}, Step{899, false, true}, Step{950, false, true},
          Step{1000, true, true}, Step{1079, true, true}, Step{1080, true, false}}) {
        ws->resize(s.width, 700);
        EXPECT_EQ(ws->rail_holder()->isVisibleTo(ws.get()), s.rail) << s.width;
        EXPECT_EQ(ws->top_bar()->compact(), s.compact) << s.width;
    }
    // From the first toggle on the user's choice wins over the width: hidden stays hidden at 1300,
    // and shown stays shown at 800, where the rail falls back to its minimum width.
    ws->_toggle_rail();
    EXPECT_FALSE(ws->rail_holder()->isVisibleTo(ws.get()));
    ws->resize(1300, 700);
    EXPECT_FALSE(ws->rail_holder()->isVisibleTo(ws.get()));
    ws->_toggle_rail();
    ws->resize(800, 700);
    EXPECT_TRUE(ws->rail_holder()->isVisibleTo(ws.get()));
    EXPECT_EQ(ws->rail()->width(), ServerRail::_MIN_WIDTH);
}

TEST_F(WorkspaceTest, PaletteKeysAreBoundForTheWholeApplication) {
    build();
    QStringList keys;
    for (auto* shortcut : ws->findChildren<QShortcut*>()) {
        EXPECT_EQ(shortcut->context(), Qt::ApplicationShortcut);
        keys << shortcut->key().toString();
    }
    // Sorted because the order in which the shortcuts are found does not matter here.
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"Ctrl+K", "Ctrl+Shift+K"}));
    EXPECT_TRUE(ws->top_bar()->palette_button()->text().endsWith("Ctrl+K"));
}

TEST_F(WorkspaceTest, StoredHealthShowsBeforeAnyConnectionAndTheTopBarCountsServers) {
    metrics::MetricSample sample;
    // Ten minutes old, so the value can only be a remembered one.
    sample.ts = QDateTime::currentSecsSinceEpoch() - 600;
    sample.cpu_percent = 12.0;
    sample.load1 = 0.5;
    metrics_store::get_store().append("stored", sample);  // an earlier run's
    build();
    Connection c;
    // The id must equal the key under which the sample was stored, since that is what links
    // history and server.
    c.id = "stored";
    c.name = "remembered";
    c.host = "127.0.0.1";
    ws->store().upsert(c);
    ws->_show_overview();
    ASSERT_TRUE(ws->health().contains("stored"));
    EXPECT_FALSE(ws->health().value("stored").live);
    EXPECT_EQ(ws->top_bar()->title_label()->text(), "All servers");
    EXPECT_EQ(ws->top_bar()->subtitle_label()->text(), "saved servers: 1");
    // Not connected: a grey dot whatever the stored level says.
    EXPECT_EQ(row("stored")->dot()->kind(), "neutral");
}

// Whether the label puts its text on screen literally, markup and all.
bool shows_literally(const QLabel* label) {
    // Text is literal if the label is set to plain text, or if automatic detection sees no markup
    // in it; mightBeRichText() is the test that Qt itself applies for that mode.
    return label->textFormat() == Qt::PlainText ||
           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

TEST_F(WorkspaceTest, PromptsShowNamesUsersAndKeyPathsAsPlainText) {
    trust_server();
    build();
    // A copy of an encrypted key under a name that looks like markup.
    const QString key_path = tmp.root() + "/<b>key & co";
    write_file(key_path,
               read_file(QString::fromStdString(server_env("TV_SSH_KEYS") + "/id_ed25519_pass")));

    Connection by_password = save("p", "TV_USER_NOPASSWD", nullptr);
    by_password.username = "<i>root</i>";
    by_password.save_secrets = false;
    Connection by_key = save("k", "TV_USER_NOPASSWD", nullptr);
    by_key.auth_method = "key";
    by_key.key_path = key_path;
    Connection with_sudo =
        save("<b>Tom</b> & Jerry", "TV_USER_NOPASSWD", "TV_PASSWORD_NOPASSWD", true);
    struct Case {
        Connection connection;
        QString label;
    };
    // One case for each secret that can be asked for. Every case puts text from the user with tags
    // or an ampersand in it into the prompt.
    const Case cases[] = {
        {by_password, "Password for <i>root</i>@127.0.0.1"},
        {by_key, "Passphrase of the key " + key_path},
        {with_sudo, "Sudo password for “<b>Tom</b> & Jerry” (this session only)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        // The changes above were made to copies, so the store receives them just before the
        // attempt.
        ws->store().upsert(c.connection);
        ModalDriver driver;
        QString text;
        bool literal = false;
        driver.then([&](QWidget* w) {
            auto* dialog = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
            const auto* label = dialog->findChild<QLabel*>();
            ASSERT_NE(label, nullptr);
            // Text and format are read while the dialog is still open, and the checks on them wait
            // until the call has returned.
            text = label->text();
            literal = shows_literally(label);
            dialog->reject();
        });
        ws->connect_to(c.connection);
        EXPECT_EQ(driver.seen(), 1);
        EXPECT_EQ(text, c.label);
        EXPECT_TRUE(literal);
    }
    // The cancelled sudo question still connects.
    EXPECT_TRUE(wait_tab(with_sudo.id));
}

TEST_F(WorkspaceTest, AHeadlineThatStoppedGreysAtFiveMinutesWithoutANewSample) {
    trust_server();
    build();
    const Connection c = save("quiet");
    ws->connect_to(c);
    ASSERT_TRUE(wait_tab(c.id));
    SessionTab* tab = ws->tab_for(c.id);
    ASSERT_TRUE(spin_until([&] { return ws->health().value(c.id).live; }, 20000));
    tab->session()->close();
    // Once the poller has ended no real sample can come in and overwrite the one sent by hand
    // below.
    ASSERT_TRUE(spin_until([&] { return tab->monitor() == nullptr; }, 30000));

    // The last headline was healthy and is a second short of going stale.
    metrics::MetricSample sample;
    // 299 seconds old, so about one second is left before the limit of 300 is crossed.
    sample.ts = QDateTime::currentMSecsSinceEpoch() / 1000.0 - 299.0;
    sample.cpu_percent = 5.0;
    sample.mem_percent = 10.0;
    sample.disk_percent = 10.0;
    // The tab's signals are sent by hand: the sample becomes the headline, and the stop then takes
    // its live mark away. A live headline would never go grey.
    emit tab->sample_ready(c.id, sample);
    emit tab->monitor_stopped(c.id);
    ASSERT_FALSE(ws->health().value(c.id).live);
    // Both dots must still be coloured at this point, or the wait below would succeed at once
    // without any time having passed.
    ASSERT_NE(row(c.id)->dot()->kind(), "neutral");
    ConnectionCard* card = ws->connections_screen()->cards().value(c.id);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->health_badge()->dot()->kind(), "neutral");

    // Nothing new arrives; both grey once five minutes have passed.
    EXPECT_TRUE(spin_until(
        [&] {
            return row(c.id)->dot()->kind() == "neutral" &&
                   card->health_badge()->dot()->kind() == "neutral";
        },
        30000));
}

TEST_F(WorkspaceTest, TheActiveRowFollowsTheShownTab) {
    trust_server();
    build();
    const Connection a = save("one");
    const Connection b = save("two", "TV_USER_CSH", "TV_PASSWORD_CSH");
    open(a);
    open(b);
    // The tab opened last is the current one.
    EXPECT_TRUE(row(b.id)->is_active());
    for (const Connection& c : {b, a}) {
        SCOPED_TRACE(c.name.toStdString());
        ws->_show_overview();
        // On the overview no tab is shown, so neither row may look active although both servers
        // are connected.
        EXPECT_FALSE(row(a.id)->is_active());
        EXPECT_FALSE(row(b.id)->is_active());
        // Back to a tab: the current one (b) first, then the other.
        click_row(c.id);
        EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_TABS);
        EXPECT_EQ(ws->current_tab(), ws->tab_for(c.id));
        EXPECT_TRUE(row(c.id)->is_active());
        EXPECT_EQ(row(c.id == a.id ? b.id : a.id)->is_active(), false);
    }
}

TEST_F(WorkspaceTest, AFinishedIntervalEditMakesEveryOpenTabPollAtOnce) {
    trust_server();
    build();
    ws->set_tab_poll_interval(monitor::MAX_INTERVAL);  // no poll of its own after the first
    const Connection a = save("one");
    const Connection b = save("two", "TV_USER_CSH", "TV_PASSWORD_CSH");
    std::map<QString, int> samples;
    // Counts the samples of each tab by server id, so that a new poll can be seen as a higher
    // count.
    for (const Connection& c : {a, b}) {
        open(c);
        ASSERT_NE(ws->tab_for(c.id), nullptr);
        QObject::connect(ws->tab_for(c.id), &SessionTab::sample_ready, ws.get(),
                         [&samples](const QString& id) { ++samples[id]; });
    }
    ASSERT_TRUE(spin_until(
        [&] { return ws->health().value(a.id).live && ws->health().value(b.id).live; }, 20000));
    // Leaves time for first samples still on their way, which must not be mistaken for polls
    // caused by the edit.
    spin_until([] { return false; }, 300);
    const std::map<QString, int> before = samples;

    ws->_show_settings();
    QSpinBox* box = ws->settings_screen()->interval_box();
    // Selected first so that the typing replaces the old number; Return then finishes the edit,
    // which is what applies it.
    box->selectAll();
    QTest::keyClicks(box, "250");
    QTest::keyClick(box, Qt::Key_Return);
    // Checked in two places: the process-wide value for pollers to come, and below the interval of
    // the pollers already running.
    EXPECT_EQ(monitor::poll_interval(), 250.0);
    for (const Connection& c : {a, b})
        EXPECT_EQ(ws->tab_for(c.id)->monitor()->interval(), 250.0) << c.name.toStdString();
    // Each poller woke at once, not after the interval it was waiting out.
    EXPECT_TRUE(spin_until(
        [&] { return samples[a.id] > before.at(a.id) && samples[b.id] > before.at(b.id); }, 15000));
}

TEST_F(WorkspaceTest, AFailedSaveIsTranslatedKeepsWhatWasTypedAndConnectsNothing) {
    trust_server();
    // Set before the window is built, so that its texts are made in this language from the start.
    i18n::set_language("uk");
    build();
    // A non-empty folder where the file belongs cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(tmp.app_dir() + "/connections.json/sub"));
    const QString password = QString::fromStdString(server_env("TV_PASSWORD_NOPASSWD"));
    QString box;
    QStringList kept;
    ModalDriver driver;
    // Three modals in a row, all inside new_connection(): the form, the error box, and the form
    // again with its contents. Cancelling the last one is what lets the call return.
    driver
        .then([&](QWidget* w) {
            auto* dialog = qobject_cast<NewConnectionDialog*>(w);
            ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
            dialog->name_edit()->setText("fresh");
            dialog->host_edit()->setText("127.0.0.1");
            dialog->port_box()->setValue(port);
            dialog->user_edit()->setText(QString::fromStdString(server_env("TV_USER_NOPASSWD")));
            dialog->password_edit()->setText(password);
            dialog->save_button()->click();
        })
        .then(answer(QMessageBox::Ok, &box))
        .then([&](QWidget* w) {
            auto* dialog = qobject_cast<NewConnectionDialog*>(w);
            ASSERT_NE(dialog, nullptr) << w->metaObject()->className();
            kept << dialog->name_edit()->text() << dialog->password_edit()->text();
            dialog->cancel_button()->click();
        });
    ws->new_connection();
    // The fixture does not reset the language, so it is done here as soon as the translated part
    // is over.
    i18n::_forget_language();
    EXPECT_EQ(driver.seen(), 3);
    EXPECT_EQ(driver.unexpected(), 0);
    // Translated, with the error's own words.
    EXPECT_TRUE(box.contains(QString::fromUtf8("Не вдалося зберегти"))) << box.toStdString();
    EXPECT_TRUE(box.contains("connections file could not be written")) << box.toStdString();
    // The password is compared too: losing it would make the user type it again after a failure
    // that had nothing to do with it.
    EXPECT_EQ(kept, (QStringList{"fresh", password}));
    // Nothing saved, so nothing listed and nothing connects.
    EXPECT_TRUE(ws->store().all().empty());
    EXPECT_TRUE(ws->rail()->rows().isEmpty());
    // A connection started by mistake would show up within this time, as a running worker or as an
    // open tab.
    spin_until([] { return false; }, 300);
    EXPECT_EQ(ws->running_connect_workers(), 0);
    EXPECT_TRUE(ws->open_ids().isEmpty());
}

}  // namespace
}  // namespace tv::test
