#include "ui/widgets/confirm_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <functional>

#include "support/test_env.h"
#include "theme/theme.h"

using tv::test::spin_until;

namespace tv {
namespace {

ConfirmDialog* open_dialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<ConfirmDialog*>(w);
        if (dialog != nullptr && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Runs confirm() and drives the dialog from inside its modal loop. A dialog the
// driver leaves open is rejected after a bounded wait, failing the test.
ConfirmResult run_confirm(const ConfirmArgs& args, std::function<void(ConfirmDialog*)> drive) {
    QTimer::singleShot(0, [drive] {
        ConfirmDialog* dialog = open_dialog();
        if (dialog == nullptr) {
            ADD_FAILURE() << "no confirmation dialog on screen";
            return;
        }
        drive(dialog);
        QTimer::singleShot(3000, dialog, [dialog] {
            ADD_FAILURE() << "dialog left open";
            dialog->reject();
        });
    });
    return confirm(nullptr, "Remove nginx", "The package will be removed.", args);
}

void press(QWidget* target, int key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &up);
}

QStringList apt_remove(const OptionStates& states) {
    QString line =
        states.value("purge") ? "sudo apt-get purge -y nginx" : "sudo apt-get remove -y nginx";
    QStringList lines{line};
    if (states.value("autoremove")) lines << "sudo apt-get autoremove -y";
    return lines;
}

TEST(ConfirmDialog, TypedNameEnablesConfirmOnlyOnExactMatch) {
    struct Case {
        QString required;
        QString typed;
        bool enabled;
    };
    const Case cases[] = {
        {"nginx", "nginx", true},
        {"nginx", "  nginx\t ", true},
        {"nginx", "Nginx", false},
        {"nginx", "ngin", false},
        {"nginx", "nginx2", false},
        {"nginx", "ng inx", false},
        // Blanks at the ends of the required name do not make it unmatchable.
        {" web 01 ", "web 01", true},
        {" web 01 ", " web 01 ", true},
        {" web 01 ", "web  01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required.toStdString() + " / " + c.typed.toStdString());
        ConfirmDialog dialog("Delete", "Sure?", {.require_text = c.required});
        ASSERT_NE(dialog.text_field(), nullptr);
        EXPECT_FALSE(dialog.confirm_button()->isEnabled());
        dialog.text_field()->setText(c.typed);
        EXPECT_EQ(dialog.confirm_button()->isEnabled(), c.enabled);
    }
}

TEST(ConfirmDialog, DeletingALetterDisablesAgainAndCaptionNamesTheText) {
    ConfirmDialog dialog("Delete", "Sure?", {.require_text = "nginx"});
    dialog.text_field()->setText("nginx");
    EXPECT_TRUE(dialog.confirm_button()->isEnabled());
    dialog.text_field()->backspace();
    EXPECT_FALSE(dialog.confirm_button()->isEnabled());

    bool caption_found = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->objectName() == "Caption") {
            caption_found = true;
            EXPECT_EQ(label->text(), QString("Type “nginx” to confirm:"));
        }
    }
    EXPECT_TRUE(caption_found);
}

TEST(ConfirmDialog, BuildsOnlyTheRequestedPartsAsPlainText) {
    ConfirmDialog bare("Title <b>x</b>", "Message <i>y</i>", {});
    EXPECT_EQ(bare.command_view(), nullptr);
    EXPECT_EQ(bare.text_field(), nullptr);
    EXPECT_TRUE(bare.confirm_button()->isEnabled());
    EXPECT_EQ(bare.confirm_button()->text(), QString("Confirm"));
    EXPECT_EQ(bare.confirm_button()->objectName(), QString("Danger"));
    EXPECT_EQ(bare.cancel_button()->text(), QString("Cancel"));
    EXPECT_EQ(bare.cancel_button()->objectName(), QString("Ghost"));
    EXPECT_TRUE(bare.cancel_button()->isDefault());
    EXPECT_GE(bare.minimumWidth(), 520);
    EXPECT_EQ(bare.windowTitle(), QString("Title <b>x</b>"));
    for (QLabel* label : bare.findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }

    ConfirmDialog full("T", "M",
                       {.details = "more",
                        .commands = {"sudo ufw enable"},
                        .warning = "You may lose access.",
                        .confirm_label = "Enable"});
    EXPECT_EQ(full.confirm_button()->text(), QString("Enable"));
    ASSERT_NE(full.command_view(), nullptr);
    EXPECT_TRUE(full.command_view()->isReadOnly());
    EXPECT_EQ(full.command_view()->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(full.command_view()->toPlainText(), QString("sudo ufw enable"));
    QStringList texts;
    for (QLabel* label : full.findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains("more"));
    EXPECT_TRUE(texts.contains("You may lose access."));
}

TEST(ConfirmDialog, CommandViewIsAtMostFiveLinesHighAndKeepsItsFirstHeight) {
    const int line = QFontMetrics(theme::mono_font(theme::FONT_SM)).lineSpacing();
    struct Case {
        int shown;
        int built;  // lines the builder returns; 0 for no builder
        int height_lines;
    };
    const Case cases[] = {{1, 0, 1}, {3, 0, 3}, {5, 0, 5}, {7, 0, 5}, {1, 7, 1}, {7, 1, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << " lines, builder " << c.built);
        QStringList lines;
        for (int i = 0; i < c.shown; ++i)
            lines << QString("echo %1").arg(i);
        ConfirmArgs args{.commands = lines};
        if (c.built > 0) {
            args.command_builder = [n = c.built](const OptionStates&) {
                QStringList out;
                for (int i = 0; i < n; ++i)
                    out << QString("built %1").arg(i);
                return out;
            };
        }
        ConfirmDialog dialog("T", "M", args);
        const int first = dialog.command_view()->height();
        dialog.show();
        QApplication::processEvents();
        // Every shown line fits inside the box's padding and margins.
        const int margins =
            2 * static_cast<int>(dialog.command_view()->document()->documentMargin());
        EXPECT_GE(dialog.command_view()->viewport()->height(), line * c.height_lines + margins);
        EXPECT_EQ(dialog.command_view()->height(), first);
        const int total = c.built > 0 ? c.built : c.shown;
        EXPECT_EQ(dialog.command_view()->verticalScrollBar()->maximum() > 0, total > 5);
    }
}

TEST(ConfirmDialog, BuilderRebuildsOnEveryToggleAndCancelKeepsTheTicks) {
    int calls = 0;
    ConfirmArgs args{
        .commands = {"sudo apt-get remove -y nginx"},
        .options = {{"purge", "Remove configuration too", false},
                    {"autoremove", "Remove unused dependencies", true}},
        .command_builder =
            [&calls](const OptionStates& s) {
                ++calls;
                return apt_remove(s);
            },
    };
    const ConfirmResult result = run_confirm(args, [&calls](ConfirmDialog* d) {
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(d->command_view()->toPlainText(),
                  QString("sudo apt-get remove -y nginx\nsudo apt-get autoremove -y"));
        d->option_box("purge")->click();
        EXPECT_EQ(d->command_view()->toPlainText(),
                  QString("sudo apt-get purge -y nginx\nsudo apt-get autoremove -y"));
        d->option_box("autoremove")->click();
        EXPECT_EQ(d->command_view()->toPlainText(), QString("sudo apt-get purge -y nginx"));
        d->cancel_button()->click();
    });
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.options, (OptionStates{{"purge", true}, {"autoremove", false}}));
}

TEST(ConfirmDialog, BuilderWithoutCommandViewIsNeverCalled) {
    int calls = 0;
    ConfirmDialog dialog("T", "M",
                         {.options = {{"force", "Force", false}},
                          .command_builder = [&calls](const OptionStates& s) {
                              ++calls;
                              return apt_remove(s);
                          }});
    dialog.option_box("force")->click();
    EXPECT_EQ(dialog.command_view(), nullptr);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(dialog.selected_options(), (OptionStates{{"force", true}}));
}

TEST(ConfirmDialog, OnlyTheConfirmButtonAccepts) {
    struct Case {
        const char* name;
        std::function<void(ConfirmDialog*)> act;
        bool accepted;
    };
    const Case cases[] = {
        {"enter at once",
         [](ConfirmDialog* d) {
             EXPECT_EQ(d->focusWidget(), d->cancel_button());
             press(d->focusWidget(), Qt::Key_Return);
         },
         false},
        {"enter in the name field",
         [](ConfirmDialog* d) {
             d->activateWindow();
             ASSERT_TRUE(spin_until([d] { return QApplication::activeWindow() == d; }));
             d->text_field()->setFocus();
             EXPECT_EQ(QApplication::focusWidget(), d->text_field());
             EXPECT_TRUE(d->cancel_button()->isDefault());
             d->text_field()->setText("nginx");
             ASSERT_TRUE(d->confirm_button()->isEnabled());
             press(d->text_field(), Qt::Key_Return);
         },
         false},
        {"escape", [](ConfirmDialog* d) { press(d->focusWidget(), Qt::Key_Escape); }, false},
        {"close", [](ConfirmDialog* d) { d->close(); }, false},
        {"cancel", [](ConfirmDialog* d) { d->cancel_button()->click(); }, false},
        {"confirm",
         [](ConfirmDialog* d) {
             d->text_field()->setText(" nginx ");
             d->confirm_button()->click();
         },
         true},
        {"disabled confirm",
         [](ConfirmDialog* d) {
             d->text_field()->setText("ngin");
             d->confirm_button()->click();
             EXPECT_TRUE(d->isVisible());
             d->reject();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfirmResult result =
            run_confirm({.require_text = "nginx", .options = {{"purge", "Purge", true}}}, c.act);
        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_EQ(result.options, (OptionStates{{"purge", true}}));
    }
}

}  // namespace
}  // namespace tv
