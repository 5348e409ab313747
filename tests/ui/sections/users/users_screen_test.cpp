// The users page offscreen: the table and its filters on a canned inventory,
// the enabling rules, the confirmations and their warnings, and real changes
// through the loopback sshd on throw-away tvt_ accounts.

#include "ui/sections/users/users_screen.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTextDocument>

#include "core/admin/admin_script.h"
#include "core/admin/users_fixture.h"
#include "core/i18n.h"
#include "core/ssh/remote_stream.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"
#include "ui/widgets/toast.h"

namespace tv::test {
namespace {

using users::Inventory;
using users::User;

User account(const QString& name, qint64 uid, QString primary, QStringList groups,
             std::optional<bool> locked = std::nullopt, const QString& shell = "/bin/bash") {
    User u;
    u.name = name;
    u.uid = uid;
    u.gid = uid;
    u.primary_group = std::move(primary);
    u.groups = std::move(groups);
    u.locked = locked;
    u.shell = shell;
    u.home = "/home/" + name;
    u.gecos = name == "alice" ? "Alice Liddell" : "";
    return u;
}

Inventory canned(bool tools = true) {
    Inventory inv;
    inv.users = {
        account("zed", 4294967294, "nogroup", {"nogroup"}, false),
        account("root", 0, "root", {"root"}, false),
        account("daemon", 1, "daemon", {"daemon"}, std::nullopt, "/usr/sbin/nologin"),
        account("alice", 1000, "alice", {"alice", "wheel", "docker"}, true),
        account("bob", 1001, "wheel", {"wheel"}, std::nullopt),
        account("carol", 1002, "1002", {"admin", "sudo"}, false),
        account("dan", 500, "dan", {"dan"}, false),
        account("gus", 1003, "gus", {"gus", "<b>admins</b>"}, true, "/bin/false"),
    };
    for (const auto& [name, gid] : std::vector<std::pair<QString, qint64>>{{"root", 0},
                                                                           {"wheel", 10},
                                                                           {"sudo", 27},
                                                                           {"admin", 28},
                                                                           {"docker", 999},
                                                                           {"alice", 1000},
                                                                           {"nogroup", 65534}})
        inv.groups.push_back(users::Group{name, gid, {}});
    inv.has_useradd = tools;
    inv.has_usermod = tools;
    inv.has_userdel = tools;
    inv.has_chpasswd = tools;
    inv.has_gpasswd = tools;
    inv.shells = {"/bin/sh", "/bin/bash"};
    inv.logged_in = "alice pts/0";
    return inv;
}

QStringList shown_names(const UsersScreen& page) {
    QStringList names;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        names << page.model()->user(r).name;
    return names;
}

QString cell(const UsersScreen& page, const QString& name, int column) {
    for (int r = 0; r < page.model()->rowCount(); ++r) {
        if (page.model()->user(r).name == name)
            return page.model()->index(r, column).data().toString();
    }
    return "<not shown>";
}

// What a tooltip puts on screen: markup rendered when it looks like markup.
QString shown_tooltip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

QString last_toast(QWidget& page) {
    const auto toasts = page.findChildren<Toast*>();
    return toasts.isEmpty() ? QString() : toasts.last()->label()->text().remove(QChar(0x200B));
}

TEST(UsersPage, TableFiltersAndCells) {
    UsersScreen page;
    page.resize(1100, 700);
    page._show_inventory(canned());
    // Without system accounts: root and a uid far above UID_MIN stay, uid 1 and 500 go.
    EXPECT_EQ(shown_names(page), QStringList({"root", "alice", "bob", "carol", "gus", "zed"}));
    page.system_box()->setChecked(true);
    EXPECT_EQ(shown_names(page),
              QStringList({"root", "daemon", "dan", "alice", "bob", "carol", "gus", "zed"}));
    page.system_box()->setChecked(false);

    // The group filter matches primary and secondary groups, and the full name.
    page.filter_field()->setText("  WHEEL ");
    EXPECT_EQ(shown_names(page), QStringList({"alice", "bob"}));
    page.filter_field()->setText("liddell");
    EXPECT_EQ(shown_names(page), QStringList({"alice"}));
    page.filter_field()->clear();

    using M = UsersTableModel;
    EXPECT_EQ(cell(page, "bob", M::SUDO), "yes");  // primary group wheel
    EXPECT_EQ(page.model()->index(0, M::UID).data().typeId(), QMetaType::LongLong);
    EXPECT_EQ(cell(page, "zed", M::SUDO), "");
    EXPECT_EQ(cell(page, "alice", M::GROUPS), "alice  +wheel, docker");
    EXPECT_EQ(cell(page, "carol", M::GROUPS), "1002  +admin, sudo");
    EXPECT_EQ(cell(page, "bob", M::GROUPS), "wheel");
    EXPECT_EQ(cell(page, "alice", M::STATE), "password locked");
    EXPECT_EQ(cell(page, "bob", M::STATE), "—");
    EXPECT_EQ(cell(page, "root", M::STATE), "");
    page.system_box()->setChecked(true);
    // The dash of a state not read stands alone, never as a word of a list.
    EXPECT_EQ(cell(page, "daemon", M::STATE), "login disabled");
    EXPECT_EQ(cell(page, "gus", M::STATE), "password locked, login disabled");

    // A group name from the server is shown as it stands, in the tooltip too.
    for (int r = 0; r < page.model()->rowCount(); ++r) {
        if (page.model()->user(r).name != "gus") continue;
        const QString tip = page.model()->index(r, M::GROUPS).data(Qt::ToolTipRole).toString();
        EXPECT_EQ(shown_tooltip(tip), "gus  +<b>admins</b>") << tip.toStdString();
    }

    // A header click sorts; the uid column as numbers.
    page.table()->sortByColumn(M::UID, Qt::DescendingOrder);
    EXPECT_EQ(shown_names(page).first(), "zed");
    page.table()->sortByColumn(M::NAME, Qt::AscendingOrder);
    EXPECT_EQ(shown_names(page).first(), "alice");

    EXPECT_EQ(page.status_label()->text(),
              "Accounts: 8 · people: 6 · with sudo: 4  "
              "Only root can read password state, so the State column shows a dash.");
    EXPECT_EQ(page.who_box()->toPlainText(), "alice pts/0");
}

TEST(UsersPage, WhichActionsAreOn) {
    UsersScreen page;
    page.system_box()->setChecked(true);
    // Before any load Add is on (and does nothing).
    EXPECT_TRUE(page.add_button()->isEnabled());
    EXPECT_FALSE(page.lock_button()->isEnabled());
    page._show_inventory(canned());
    struct Case {
        const char* name;
        bool password, groups, lock, del;
        const char* lock_text;
    };
    for (const Case& c : {Case{"root", true, true, false, false, "Lock"},
                          Case{"daemon", true, true, false, false, "Lock"},
                          Case{"alice", true, true, true, true, "Unlock"},
                          Case{"bob", true, true, true, true, "Lock"}}) {  // state not read
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(page.select_account(c.name));
        EXPECT_EQ(page.password_button()->isEnabled(), c.password);
        EXPECT_EQ(page.groups_button()->isEnabled(), c.groups);
        EXPECT_EQ(page.lock_button()->isEnabled(), c.lock);
        EXPECT_EQ(page.delete_button()->isEnabled(), c.del);
        EXPECT_EQ(page.lock_button()->text(), c.lock_text);
        EXPECT_TRUE(page.add_button()->isEnabled());
    }
    // Without useradd and adduser nothing is on, and the status says why.
    page._show_inventory(canned(false));
    ASSERT_TRUE(page.select_account("alice"));
    for (QPushButton* b : {page.add_button(), page.password_button(), page.groups_button(),
                           page.lock_button(), page.delete_button()})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    EXPECT_TRUE(page.status_label()->text().contains(i18n::tr("users.no_tools")));
}

// The search hint shows whole under the application's style sheet in every
// language, also where the header row is crowded (the page beside the
// window's side bars).
TEST(UsersPage, SearchHintFitsInEveryLanguage) {
    TempAppDir tmp;
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    for (const char* code : {"en", "uk", "ru"}) {
        SCOPED_TRACE(code);
        i18n::set_language(code);
        UsersScreen page;
        page.resize(900, 700);
        page.show();
        QCoreApplication::processEvents();
        QLineEdit* field = page.filter_field();
        const QString hint = field->placeholderText();
        EXPECT_EQ(hint, i18n::tr("users.filter_placeholder"));
        // The style's frame, padding and clear button: the size hint less its
        // 17 "x" of text.
        const QFontMetrics fm(field->font());
        const int frame = field->sizeHint().width() - 17 * fm.horizontalAdvance(QLatin1Char('x'));
        EXPECT_GE(field->width() - frame, fm.horizontalAdvance(hint)) << field->width() << " px";
    }
    i18n::_forget_language();
    qApp->setStyleSheet(sheet);
}

TEST(UsersPage, TenThousandRowsQuickly) {
    Inventory inv = canned();
    inv.users.clear();
    for (int i = 0; i < 10000; ++i)
        inv.users.push_back(account(QString("user%1").arg(i), 100000 - i, "users",
                                    {"users", "docker", "wheel"}, i % 2 == 0));
    UsersScreen page;
    page.resize(1100, 700);
    page.show();
    ThreadCpuTimer t;
    t.start();
    page._show_inventory(inv);
    QCoreApplication::processEvents();
    const qint64 ms = t.elapsed();
    EXPECT_EQ(page.model()->rowCount(), 10000);
    EXPECT_EQ(page.model()->user(0).uid, 90001);  // ascending uid
    // The target is 200 ms; the bound leaves room for a busy machine.
    EXPECT_LT(ms, 2000) << ms << " ms";
    RecordProperty("fill_ms", int(ms));
}

TEST(UsersDialogs, NewUser) {
    Inventory inv = canned();
    inv.shells = {"/bin/sh", "/usr/bin/zsh"};
    NewUserDialog dialog(inv);
    EXPECT_EQ(dialog.shell_box()->currentText(), "/bin/sh");  // no bash listed: the first
    EXPECT_TRUE(dialog.home_box()->isChecked());
    EXPECT_TRUE(dialog.sudo_box()->isEnabled());
    EXPECT_FALSE(dialog.sudo_box()->isChecked());
    EXPECT_EQ(dialog.sudo_box()->text(), "Grant sudo rights (group sudo)");
    dialog.name_field()->setText("  tvt_x ");
    dialog.full_name_field()->setText(" Full Name ");
    dialog.password_field()->setText(" pw with blanks ");
    dialog.shell_box()->setEditText(" /bin/dash ");
    dialog.home_box()->setChecked(false);
    dialog.sudo_box()->setChecked(true);
    const users::NewUser account = dialog.account();
    EXPECT_EQ(account.name, "tvt_x");
    EXPECT_EQ(account.gecos, "Full Name");
    EXPECT_EQ(account.password, " pw with blanks ");
    EXPECT_EQ(account.shell, "/bin/dash");
    EXPECT_FALSE(account.create_home);
    EXPECT_TRUE(account.sudo);

    // No shells listed: bash and sh, bash first; no sudo group: the box stays off.
    Inventory bare;
    bare.groups = {users::Group{"users", 100, {}}};
    NewUserDialog plain(bare);
    EXPECT_EQ(plain.shell_box()->count(), 2);
    EXPECT_EQ(plain.shell_box()->currentText(), "/bin/bash");
    EXPECT_FALSE(plain.sudo_box()->isEnabled());
    EXPECT_EQ(plain.sudo_box()->text(), "Grant sudo rights (group —)");
    EXPECT_FALSE(plain.account().sudo);
}

// The reason of a refusal goes once the name is fixed, before Create is
// pressed again, and names the new fault when the text turns bad again.
TEST(UsersDialogs, NewUserReasonFollowsTheTypedName) {
    NewUserDialog dialog(canned());
    dialog.show();
    dialog.name_field()->setText("Ann");
    dialog.accept();
    ASSERT_FALSE(dialog.error_label()->isHidden());
    dialog.name_field()->setText("ann");
    EXPECT_TRUE(dialog.error_label()->isHidden());
    // Hidden, it does not come back while typing: only Create brings it.
    dialog.name_field()->setText("-o");
    EXPECT_TRUE(dialog.error_label()->isHidden());
    dialog.accept();
    ASSERT_FALSE(dialog.error_label()->isHidden());
    dialog.full_name_field()->setText(QString("A") + QChar(0));
    EXPECT_EQ(dialog.error_label()->text(), i18n::tr("users.invalid_name"));
    dialog.name_field()->setText("ann");
    EXPECT_FALSE(dialog.error_label()->isHidden());
    EXPECT_EQ(dialog.error_label()->text(), i18n::tr("users.invalid_value"));
    dialog.full_name_field()->setText("Ann");
    EXPECT_TRUE(dialog.error_label()->isHidden());
    EXPECT_TRUE(dialog.isVisible());
}

// A refused value keeps the dialog open with the reason and what was typed.
TEST(UsersDialogs, NewUserRefusalKeepsTheDialogOpen) {
    NewUserDialog dialog(canned());
    dialog.show();
    QPushButton* create = nullptr;
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == i18n::tr("users.create")) create = b;
    }
    ASSERT_TRUE(create);
    struct Case {
        QString name, full_name, shell;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"-o", "Ann", "/bin/sh", "users.invalid_name"},
        {"tvt x", "Ann", "/bin/sh", "users.invalid_name"},
        {"Ann", "Ann", "/bin/sh", "users.invalid_name"},
        {"tvt_x", QString("A") + QChar(0) + "nn", "/bin/sh", "users.invalid_value"},
        {"tvt_x", "Ann", "/bin/sh:x", "users.invalid_value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        dialog.name_field()->setText(c.name);
        dialog.full_name_field()->setText(c.full_name);
        dialog.shell_box()->setEditText(c.shell);
        dialog.password_field()->setText("Typed pw 1");
        create->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.error_label()->isHidden());
        EXPECT_EQ(dialog.error_label()->text(), i18n::tr(c.reason));
        EXPECT_EQ(dialog.password_field()->text(), "Typed pw 1");
        EXPECT_EQ(dialog.full_name_field()->text(), c.full_name);
    }
    dialog.name_field()->setText("tvt_x");
    dialog.full_name_field()->setText("Ann");
    dialog.shell_box()->setEditText("/bin/sh");
    create->click();
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.account().name, "tvt_x");
}

TEST(UsersDialogs, Password) {
    PasswordDialog dialog("alice");
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
    dialog.first_field()->setText("secret");
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
    EXPECT_EQ(dialog.caption()->text(), "Passwords do not match.");
    EXPECT_EQ(dialog.password(), "");
    dialog.repeat_field()->setText("secret");
    EXPECT_TRUE(dialog.confirm_button()->isEnabled());
    EXPECT_EQ(dialog.caption()->text(), "");
    EXPECT_EQ(dialog.password(), "secret");
    dialog.first_field()->clear();
    EXPECT_EQ(dialog.caption()->text(), "");  // nothing typed first: no complaint
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
}

TEST(UsersDialogs, Groups) {
    const Inventory inv = canned();
    const User alice = inv.users[3];
    GroupsDialog dialog(alice, inv);
    QListWidget* list = dialog.list();
    ASSERT_EQ(list->count(), 7);
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    EXPECT_EQ(texts, QStringList({"admin", "alice  (primary)", "docker", "nogroup", "root", "sudo",
                                  "wheel"}));
    // The primary group is ticked and fixed; other root groups are drawn as a warning.
    EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
    EXPECT_FALSE(list->item(1)->flags() & Qt::ItemIsUserCheckable);
    EXPECT_EQ(list->item(0)->foreground().color(), QColor(theme::WARNING));
    EXPECT_NE(list->item(2)->foreground().color(), QColor(theme::WARNING));
    EXPECT_EQ(list->item(6)->checkState(), Qt::Checked);

    dialog.search_field()->setText("  AD ");
    EXPECT_FALSE(list->item(0)->isHidden());
    EXPECT_TRUE(list->item(6)->isHidden());
    dialog.set_ticked("wheel", false);  // hidden items keep and take ticks
    dialog.set_ticked("sudo", true);
    dialog.set_ticked("admin", true);
    dialog.set_ticked("alice", false);  // the primary group cannot be left
    dialog.search_field()->clear();
    EXPECT_FALSE(list->item(6)->isHidden());
    const GroupChanges c = dialog.changes();
    EXPECT_EQ(c.added, QStringList({"admin", "sudo"}));

    // Under the application's style sheet each label starts a gap after its box.
    const QString sheet = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    dialog.show();
    QCoreApplication::processEvents();
    auto* delegate = qobject_cast<CheckListDelegate*>(list->itemDelegate());
    ASSERT_TRUE(delegate);
    for (int i : {0, 1}) {
        QStyleOptionViewItem option;
        option.initFrom(list->viewport());
        option.widget = list;
        option.rect = list->visualItemRect(list->item(i));
        const QModelIndex index = list->model()->index(i, 0);
        QStyleOptionViewItem full = option;
        full.features |= QStyleOptionViewItem::HasCheckIndicator;
        const QRect box =
            list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &full, list);
        EXPECT_GE(box.left() - option.rect.left(), 4) << i;
        EXPECT_GE(delegate->text_rect(option, index).left() - box.right(), CheckListDelegate::GAP)
            << i;
    }
    qApp->setStyleSheet(sheet);
    EXPECT_EQ(c.removed, QStringList({"wheel"}));
}

// ---- against the loopback sshd ----

struct Asked {
    QString title;
    QString message;
    ConfirmArgs args;
};

class UsersPageServer : public ::testing::Test {
  protected:
    void SetUp() override { root_ = session_for("TV_USER_ROOT"); }
    void TearDown() override {
        if (page_) page_->set_session(nullptr);
        page_.reset();
        for (const QString& name : made_)
            remove_account(*root_, name);
    }
    QString made_account(const QString& password, const QString& extra = "") {
        const QString name = made_.emplace_back(random_account());
        const ExecResult r = root_->exec_command(
            admin::script_command("useradd -m -s /bin/sh " + extra + " " + quote(name) +
                                  " && echo " + quote(name + ":" + password) + " | chpasswd"),
            30);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        return name;
    }
    // A page on the session, loaded; every confirmation is recorded and
    // answered by `accept`.
    UsersScreen& open(std::shared_ptr<SSHSession> session) {
        page_ = std::make_unique<UsersScreen>();
        page_->resize(1100, 700);
        page_->ask_confirm = [this](const QString& title, const QString& message,
                                    const ConfirmArgs& args) {
            asked_.push_back({title, message, args});
            return ConfirmResult{accept_, options_};
        };
        page_->set_session(std::move(session));
        EXPECT_TRUE(wait_loaded());
        return *page_;
    }
    bool wait_loaded() {
        return spin_until([&] { return !page_->loading() && !page_->inventory().users.empty(); },
                          30000);
    }
    // Waits for the batch and the reload after it.
    bool run_and_reload(const std::function<void()>& action) {
        bool done = false;
        bool ok = false;
        auto c = QObject::connect(page_.get(), &UsersScreen::batch_finished, [&](bool result) {
            done = true;
            ok = result;
        });
        action();
        seen_toast_.clear();
        const bool finished = spin_until(
            [&] {
                if (const QString t = last_toast(*page_); !t.isEmpty()) seen_toast_ = t;
                return done && !page_->loading();
            },
            60000);
        QObject::disconnect(c);
        return finished && ok;
    }

    std::shared_ptr<SSHSession> root_;
    std::unique_ptr<UsersScreen> page_;
    std::vector<QString> made_;
    std::vector<Asked> asked_;
    // The last toast shown while run_and_reload waited: on a loaded machine
    // the reload can outlast it.
    QString seen_toast_;
    bool accept_ = false;
    OptionStates options_;
};

TEST_F(UsersPageServer, ConfirmationsAndSelfWarnings) {
    const QString me = QString::fromStdString(server_env("TV_USER_NOPASSWD"));
    UsersScreen& page = open(session_for("TV_USER_NOPASSWD"));
    EXPECT_TRUE(page.inventory().can_manage());  // the sbin tools are found
    // Accounts of our own on the real session: nothing is accepted, so nothing runs.
    Inventory inv = canned();
    inv.users.push_back(account(me, 1500, me, {me, "wheel"}, false));
    inv.users.push_back(account("erin", 1501, "erin", {"erin", "sudo", "admin"}, false));
    inv.groups.push_back(users::Group{"erin", 1501, {}});
    page._show_inventory(inv);

    struct Case {
        const char* what;
        QString account;
        std::function<void()> act;
        const char* warning;  // a key, or "" for none
    };
    const auto groups = [&](QStringList added, QStringList removed) {
        page.ask_groups = [=](const User&, const Inventory&) {
            return std::optional<GroupChanges>(GroupChanges{added, removed});
        };
        page.manage_groups();
    };
    page.ask_password = [](const QString&) { return QString("x"); };
    const std::vector<Case> cases = {
        {"own lock", me, [&] { page.toggle_lock(); }, "users.warn_lock_self"},
        {"other's lock", "bob", [&] { page.toggle_lock(); }, ""},
        {"own password", me, [&] { page.change_password(); }, "users.warn_password_self"},
        {"other's password", "bob", [&] { page.change_password(); }, ""},
        {"own delete", me, [&] { page.delete_selected(); }, "users.warn_delete_self"},
        {"other's delete", "bob", [&] { page.delete_selected(); }, "users.warn_delete"},
        // Losing sudo through a root group other than the sudo group warns too.
        {"own wheel", me, [&] { groups({}, {"wheel"}); }, "users.warn_sudo_revoke_self"},
        {"still a sudoer without admin", "erin", [&] { groups({}, {"admin"}); }, ""},
        {"sudo group removed", "erin", [&] { groups({"docker"}, {"sudo"}); },
         "users.warn_sudo_revoke"},
        {"last root group removed", "carol",
         [&] {
             groups({}, {"admin", "sudo"});
         },
         "users.warn_sudo_revoke"},
        {"sudo granted", "bob", [&] { groups({"sudo"}, {"wheel"}); }, "users.warn_sudo_grant"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asked_.clear();
        ASSERT_TRUE(page.select_account(c.account));
        c.act();
        ASSERT_EQ(asked_.size(), 1u);
        const QString expected =
            QString(c.warning).isEmpty()
                ? QString()
                : (QString(c.warning) == "users.warn_sudo_revoke"
                       ? i18n::tr("users.warn_sudo_revoke", {{"name", c.account}})
                       : i18n::tr(c.warning));
        EXPECT_EQ(asked_[0].args.warning, expected);
        EXPECT_FALSE(page.batch_running());
    }

    // Locking and unlocking each explain what they do.
    asked_.clear();
    page.select_account("bob");
    page.toggle_lock();
    page.select_account("alice");  // locked: the action unlocks
    page.toggle_lock();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[0].args.details, i18n::tr("users.lock_explains_password"));
    EXPECT_EQ(asked_[1].title, i18n::tr("users.confirm_unlock_title"));
    EXPECT_EQ(asked_[1].args.details, i18n::tr("users.unlock_explains_password"));
    EXPECT_EQ(asked_[1].args.commands, QStringList({"sudo usermod -U 'alice'"}));

    // The lines as shown: with sudo, groups added before removed.
    asked_.clear();
    page.select_account("erin");
    groups({"docker"}, {"sudo"});
    EXPECT_EQ(asked_[0].args.commands,
              QStringList({"sudo usermod -aG 'docker' 'erin'", "sudo gpasswd -d 'erin' 'sudo'"}));
    EXPECT_EQ(asked_[0].message, "User “erin”. Add: docker. Remove: sudo.");
    asked_.clear();
    page.select_account("bob");
    page.change_password();
    EXPECT_EQ(asked_[0].args.commands, QStringList({"sudo chpasswd  # bob"}));
    // A creation with sudo asked for: the useradd line and the line joining the sudo group.
    asked_.clear();
    page.ask_new_user = [](const Inventory&) {
        return std::optional<users::NewUser>(
            users::NewUser{"tvt_new", "", "/bin/sh", true, true, ""});
    };
    page.add_user();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].args.commands, QStringList({"sudo useradd -m -s '/bin/sh' 'tvt_new'",
                                                    "sudo usermod -aG 'sudo' 'tvt_new'"}));
    EXPECT_EQ(asked_[0].args.warning, i18n::tr("users.warn_sudo_grant"));
    // An empty name ends the action without a question; a bad one is refused.
    asked_.clear();
    page.ask_new_user = [](const Inventory&) {
        return std::optional<users::NewUser>(users::NewUser{""});
    };
    page.add_user();
    page.ask_new_user = [](const Inventory&) {
        return std::optional<users::NewUser>(users::NewUser{"-o"});
    };
    page.add_user();
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(last_toast(page), i18n::tr("users.invalid_name"));

    // The delete confirmation as a person sees it: the line follows the box,
    // and Delete waits for the exact name (blanks around it ignored).
    asked_.clear();
    page.select_account("bob");
    page.delete_selected();
    ASSERT_EQ(asked_.size(), 1u);
    ConfirmDialog dialog(asked_[0].title, asked_[0].message, asked_[0].args);
    EXPECT_EQ(dialog.command_view()->toPlainText(), "sudo userdel 'bob'");
    dialog.option_box("remove_home")->setChecked(true);
    EXPECT_EQ(dialog.command_view()->toPlainText(), "sudo userdel -r 'bob'");
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
    dialog.text_field()->setText(" bo");
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());
    dialog.text_field()->setText("  bob \t");
    EXPECT_TRUE(dialog.confirm_button()->isEnabled());
    // Root cannot be deleted, even when asked directly.
    asked_.clear();
    page.select_account("root");
    page.delete_selected();
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(last_toast(page), i18n::tr("users.protected"));
}

TEST_F(UsersPageServer, CreateLockDeleteThroughThePage) {
    UsersScreen& page = open(session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO"));
    const QString name = made_.emplace_back(random_account());
    accept_ = true;
    page.ask_new_user = [&](const Inventory&) {
        return std::optional<users::NewUser>(
            users::NewUser{name, "Pw-one 1", "/bin/sh", true, false, "Page Made"});
    };
    ASSERT_TRUE(run_and_reload([&] { page.add_user(); }));
    EXPECT_EQ(seen_toast_, "User " + name + " created");
    const User* made = page.inventory().find_user(name);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->gecos, "Page Made");
    EXPECT_EQ(made->locked, false);  // the password was set after useradd
    EXPECT_TRUE(can_log_in(name, "Pw-one 1"));

    ASSERT_TRUE(page.select_account(name));  // the selection survives the reload
    ASSERT_EQ(page.lock_button()->text(), "Lock");
    ASSERT_TRUE(run_and_reload([&] { page.toggle_lock(); }));
    EXPECT_EQ(page.inventory().find_user(name)->locked, true);
    EXPECT_FALSE(can_log_in(name, "Pw-one 1"));
    ASSERT_TRUE(page.select_account(name));
    EXPECT_EQ(page.lock_button()->text(), "Unlock");

    options_ = {{"remove_home", true}};
    ASSERT_TRUE(page.select_account(name));
    ASSERT_TRUE(run_and_reload([&] { page.delete_selected(); }));
    EXPECT_EQ(asked_.back().args.require_text, name);
    EXPECT_EQ(page.inventory().find_user(name), nullptr);
    EXPECT_EQ(root_->exec_command("test -e " + quote("/home/" + name) + " && echo yes || echo gone")
                  .out.trimmed(),
              "gone");
}

TEST_F(UsersPageServer, FailedUseraddSendsNothingFurther) {
    const QString name = made_account("Old-pw 1");
    UsersScreen& page = open(session_for("TV_USER_NOPASSWD"));
    accept_ = true;
    page.ask_new_user = [&](const Inventory&) {
        return std::optional<users::NewUser>(users::NewUser{name, "New-pw 2", "", true, true, ""});
    };
    EXPECT_FALSE(run_and_reload([&] { page.add_user(); }));
    // useradd's own words, in the toast and, after the reload, in the status line.
    const QString said = "useradd: user '" + name + "' already exists";
    EXPECT_EQ(seen_toast_, i18n::tr("users.action_failed_said", {{"error", said}}));
    EXPECT_TRUE(page.status_label()->text().startsWith("Accounts: "));
    EXPECT_TRUE(
        page.status_label()->text().endsWith("\n" + i18n::tr("users.error", {{"error", said}})))
        << page.status_label()->text().toStdString();
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].args.commands.size(), 2);
    // Neither the sudo group line nor the password reached the server.
    const User* u = page.inventory().find_user(name);
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->groups.contains("sudo"));
    EXPECT_TRUE(can_log_in(name, "Old-pw 1"));
    EXPECT_FALSE(can_log_in(name, "New-pw 2"));
}

// A login that sudo refuses: the page tells sudo's words, and they stay
// until the next action.
TEST_F(UsersPageServer, RefusedLockKeepsTheServersWords) {
    const QString name = made_account("Lock-pw 1");
    UsersScreen& page = open(session_for("TV_USER_CSH"));
    accept_ = true;
    ASSERT_TRUE(page.select_account(name));
    EXPECT_FALSE(run_and_reload([&] { page.toggle_lock(); }));
    const QString status = page.status_label()->text();
    const QString toast = seen_toast_;
    EXPECT_TRUE(status.startsWith("Accounts: ")) << status.toStdString();
    EXPECT_TRUE(status.contains("\nError: sudo: ")) << status.toStdString();
    EXPECT_TRUE(toast.startsWith("The command failed: sudo: ")) << toast.toStdString();
    EXPECT_TRUE(can_log_in(name, "Lock-pw 1"));  // the account is unchanged
    RecordProperty("shown", status.toStdString());
    // A selection change is no action: the words stay; a refresh asked for ends them.
    ASSERT_TRUE(page.select_account("root"));
    EXPECT_EQ(page.status_label()->text(), status);
    page.refresh_button()->click();
    ASSERT_TRUE(wait_loaded());
    EXPECT_FALSE(page.status_label()->text().contains("Error: "))
        << page.status_label()->text().toStdString();
}

#ifdef TV_PICTURES
// Pictures of the page and its dialogs as the application styles them, in
// each language, for a look on screen
// (scripts/pictures.sh builds and runs them).
TEST_F(UsersPageServer, Pictures) {
    const QString dir = qEnvironmentVariable("TV_LOOK_DIR");
    ASSERT_FALSE(dir.isEmpty()) << "TV_LOOK_DIR names the folder for the pictures";
    theme::apply_theme(*qApp);
    const QString name = made_account("Look-pw 1");
    for (const char* code : {"en", "uk", "ru"}) {
        i18n::set_language(code);
        UsersScreen& page = open(session_for("TV_USER_CSH"));
        page.resize(1600, 1000);
        page.show();
        page.system_box()->setChecked(true);
        accept_ = true;
        ASSERT_TRUE(page.select_account(name));
        run_and_reload([&] { page.toggle_lock(); });
        page.system_box()->setChecked(false);
        page.select_account(name);
        QCoreApplication::processEvents();
        page.grab().save(dir + "/users_" + code + ".png");
        const User* u = page.inventory().find_user(name);
        ASSERT_NE(u, nullptr);
        GroupsDialog groups(*u, page.inventory());
        groups.show();
        QCoreApplication::processEvents();
        groups.grab().save(dir + "/groups_" + code + ".png");
        NewUserDialog add(page.inventory());
        add.show();
        add.name_field()->setText("Bad Name");
        for (QPushButton* b : add.findChildren<QPushButton*>()) {
            if (b->text() == i18n::tr("users.create")) b->click();
        }
        QCoreApplication::processEvents();
        add.grab().save(dir + "/new_user_" + code + ".png");
        Inventory inv = page.inventory();
        for (User& x : inv.users) {
            if (x.name == name) x.locked = true;
        }
        page._show_inventory(inv);
        page.select_account(name);
        page.ask_confirm = [&](const QString& title, const QString& message,
                               const ConfirmArgs& args) {
            ConfirmDialog d(title, message, args);
            d.show();
            QCoreApplication::processEvents();
            d.grab().save(dir + "/unlock_" + code + ".png");
            return ConfirmResult{false, {}};
        };
        page.toggle_lock();
        page_->set_session(nullptr);
        page_.reset();
    }
    i18n::_forget_language();
}
#endif

TEST_F(UsersPageServer, OwnPasswordChangeKeepsSudoWorking) {
    const QString name = made_account("Before-1", "-G sudo");
    auto session = password_session(name, "Before-1");
    UsersScreen& page = open(session);
    EXPECT_TRUE(page.inventory().shadow_read);  // sudo took the login password
    accept_ = true;
    page.ask_password = [](const QString&) { return QString("After-2 'x'"); };
    ASSERT_TRUE(page.select_account(name));
    ASSERT_TRUE(run_and_reload([&] { page.change_password(); }));
    EXPECT_EQ(asked_.back().args.warning, i18n::tr("users.warn_password_self"));
    EXPECT_EQ(session->params().password, "After-2 'x'");
    EXPECT_EQ(session->params().sudo_password, "After-2 'x'");
    // sudo asks again (-k) and takes the new password.
    const auto asked_again = [&] {
        RunForm form;
        form.sudo = true;
        form.sudo_options = {"-k"};
        return session->run("id -u", form, RunLimits{});
    };
    EXPECT_EQ(asked_again().out.trimmed(), "0");
    EXPECT_TRUE(page.inventory().shadow_read);  // the reload read the states through sudo
    EXPECT_TRUE(can_log_in(name, "After-2 'x'"));
    // Without the follow the old password would be refused.
    session->set_login_password("Before-1");
    session->set_sudo_password("Before-1");
    EXPECT_NE(asked_again().status, 0);
}

}  // namespace
}  // namespace tv::test
