// Every dialog with fields, opened over a window of the first size on a
// 1280x800 screen (the test's platform setting), in each language: each
// single-line field, combo and spin box leaves room for a whole line of its
// font (underscores and descenders included), and the dialog stays on the
// screen, scrolling its form when it has to. TV_LAYOUT_SHOTS=DIR saves a
// picture of each dialog there.

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QTest>
#include <functional>
#include <memory>

#include "core/crypto.h"
#include "core/i18n.h"
#include "core/servers/connection_store.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/palette/snippets_dialog.h"
#include "ui/sections/files/chmod_dialog.h"
#include "ui/sections/sql/sql_connect_dialog.h"
#include "ui/sections/users/users_dialogs.h"
#include "ui/workspace/alert_manager.h"
#include "ui/workspace/alerts_dialog.h"
#include "ui/workspace/new_connection_dialog.h"

namespace tv::test {
namespace {

// The height a line edit leaves for its text: its contents less the text
// margins and the one pixel above and below that the edit keeps itself.
int text_height(const QLineEdit* e) {
    // The option is filled in by hand to match what a line edit gives its style, so that the
    // style, sheet padding included, answers with the rectangle used for drawing. A frameless edit
    // gets a line width of 0.
    QStyleOptionFrame option;
    option.initFrom(e);
    option.rect = e->rect();
    option.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
    option.state |= QStyle::State_Sunken;
    QRect r = e->style()->subElementRect(QStyle::SE_LineEditContents, &option, e);
    r = r.marginsRemoved(e->textMargins());
    return r.height() - 2;
}

int text_height(const QComboBox* c) {
    QStyleOptionComboBox option;
    option.initFrom(c);
    // Whether the combo is editable and framed can change the rectangle a style reserves for its
    // text, so both are copied from the widget.
    option.editable = c->isEditable();
    option.frame = c->hasFrame();
    option.subControls = QStyle::SC_All;
    return c->style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, c)
        .height();
}

// Labels a widget in failure messages by class, object name and current text: an unnamed line edit
// holding "db" gives QLineEdit "db". Both values go into one arg() call, so a percent sign in the
// text is not taken for a placeholder.
QString name_of(const QWidget* w) {
    QString text = w->objectName();
    if (const auto* e = qobject_cast<const QLineEdit*>(w)) text += " \"" + e->text() + "\"";
    if (const auto* c = qobject_cast<const QComboBox*>(w)) text += " \"" + c->currentText() + "\"";
    return QStringLiteral("%1%2").arg(w->metaObject()->className(), text);
}

// Laying out a dialog can post further events, so a single pass may stop too early. Five rounds
// with a 10 ms wait each take about 50 ms per dialog.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(10);
    }
}

// What is wrong with the shown dialog, one line each.
QStringList check(QDialog& dialog) {
    QStringList found;
    // The available area leaves out space the desktop reserves, and frameGeometry() below includes
    // the window's title bar and borders.
    const QRect screen = dialog.screen()->availableGeometry();
    if (dialog.frameGeometry().height() > screen.height()) {
        found << QStringLiteral("the dialog is %1 px high on a %2 px screen")
                     .arg(dialog.frameGeometry().height())
                     .arg(screen.height());
    }
    // The search goes through all descendants, so it also finds the line edits inside spin boxes
    // and editable combos; that is how those two are covered. Hidden fields are skipped, as they
    // may never have been laid out.
    for (QLineEdit* e : dialog.findChildren<QLineEdit*>()) {
        if (!e->isVisible()) continue;
        const int line = e->fontMetrics().height();
        if (text_height(e) < line) {
            found << QStringLiteral("%1 leaves %2 px for a %3 px line")
                         .arg(name_of(e))
                         .arg(text_height(e))
                         .arg(line);
        }
    }
    for (QComboBox* c : dialog.findChildren<QComboBox*>()) {
        if (!c->isVisible() || c->isEditable()) continue;  // an editable one is its line edit
        const int line = c->fontMetrics().height();
        if (text_height(c) < line) {
            found << QStringLiteral("%1 leaves %2 px for a %3 px line")
                         .arg(name_of(c))
                         .arg(text_height(c))
                         .arg(line);
        }
    }
    return found;
}

// The temporary directory is declared first, so it is set up before the vault and outlives it. The
// theme supplies the fonts and padding being measured. TearDown() also runs after a failed
// assertion, so the language goes back to English in any case.
class DialogFields : public ::testing::Test {
  protected:
    TempAppDir tmp;
    Vault vault{Vault::generate_key()};

    void SetUp() override { theme::apply_theme(*qApp); }
    void TearDown() override { i18n::set_language("en"); }
};

TEST_F(DialogFields, EveryFieldShowsAWholeLineAndTheDialogStaysOnScreen) {
    // Fatal, because the height check in check() would mean little on a screen of another size.
    ASSERT_EQ(QApplication::primaryScreen()->availableGeometry().height(), 800)
        << "the test's platform setting gives the screen (run it through ctest)";
    ConnectionStore store(vault);
    Connection keyed;
    keyed.name = "db";
    keyed.host = "db.internal";
    keyed.username = "tvtestdv_sudo";
    keyed.auth_method = "key";
    keyed.key_path = "/root/.ssh/id_ed25519";
    keyed.group = "Production_eu";
    users::Inventory inventory;
    inventory.has_useradd = inventory.has_usermod = inventory.has_chpasswd = true;
    inventory.shells = {"/bin/bash", "/bin/sh"};
    users::User user;
    user.name = "deploy_user";
    user.uid = 1001;
    inventory.users.push_back(user);
    AlertManager manager(nullptr);

    using Make = std::function<std::unique_ptr<QDialog>(QWidget*)>;
    // Factories, not finished dialogs, since each one is built anew for every language with that
    // round's window as its parent. Several capture locals by reference, so those must stay alive
    // until the loops end.
    const std::vector<std::pair<const char*, Make>> dialogs = {
        {"new server",
         [](QWidget* w) {
             auto d = std::make_unique<NewConnectionDialog>(nullptr, w, QStringList{"Prod"});
             d->user_edit()->setText("tvtestdv_sudo");
             return d;
         }},
        {"edit server (key)",
         [&](QWidget* w) {
             // Each dialog gets its own copy of the connection, so nothing it changes can reach
             // the next language's round.
             return std::make_unique<NewConnectionDialog>(std::make_shared<Connection>(keyed), w,
                                                          QStringList{"Production_eu"});
         }},
        {"sql connect",
         [](QWidget* w) { return std::make_unique<SQLConnectDialog>(std::nullopt, false, w); }},
        {"permissions",
         [](QWidget* w) {
             // The mode is octal: the directory type bit together with permissions 755.
             return std::make_unique<files::ChmodDialog>("/srv/app_data", 040755, true, w);
         }},
        {"new user", [&](QWidget* w) { return std::make_unique<NewUserDialog>(inventory, w); }},
        {"password", [](QWidget* w) { return std::make_unique<PasswordDialog>("deploy_user", w); }},
        {"groups", [&](QWidget* w) { return std::make_unique<GroupsDialog>(user, inventory, w); }},
        {"alerts",
         [&](QWidget* w) { return std::make_unique<AlertsDialog>("s1", "web_01", &manager, w); }},
        {"snippet",
         [](QWidget* w) { return std::make_unique<SnippetEditDialog>(std::nullopt, w); }},
    };
    for (const char* code : {"en", "uk", "ru"}) {
        i18n::set_language(code);
        QWidget window;
        window.resize(1280, 800);
        window.show();
        for (const auto& [what, make] : dialogs) {
            SCOPED_TRACE(std::string(code) + " " + what);
            // The dialog has both a unique_ptr and a parent window. It is destroyed at the end of
            // each round, before the window, and a destroyed child removes itself from its parent,
            // so it is not deleted twice.
            std::unique_ptr<QDialog> dialog = make(&window);
            dialog->show();
            settle();
            const QStringList found = check(*dialog);
            // The picture is taken before the expectation, so a failing dialog gets one too.
            // Blanks in the name become underscores, as in en-dialog-new_server.png.
            if (const QString shots = qEnvironmentVariable("TV_LAYOUT_SHOTS"); !shots.isEmpty()) {
                QDir().mkpath(shots);
                dialog->grab().save(QStringLiteral("%1/%2-dialog-%3.png")
                                        .arg(shots, code, QString(what).replace(' ', '_')));
            }
            // Not fatal, so one bad dialog does not hide problems in the remaining dialogs and
            // languages.
            EXPECT_TRUE(found.isEmpty()) << found.join('\n').toStdString();
            dialog->hide();
        }
    }
}

}  // namespace
}  // namespace tv::test
