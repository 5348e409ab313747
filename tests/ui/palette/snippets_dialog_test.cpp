/*
 * Tests the snippet editor and the manager dialog against a real store file in a temporary folder.
 * Modal windows block the code that opens them, so each test first hands a ModalDriver the handler
 * that will answer the next window and then triggers the action. The handlers read or fill in the
 * window and close it, after which the test checks the table, the store and the file. The driver's
 * counts show whether windows appeared that were not planned for.
 */
#include "ui/palette/snippets_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "support/modal_driver.h"
#include "support/test_env.h"

namespace tv {
namespace {

using snippets::Snippet;
using snippets::SnippetStore;
using test::ModalDriver;

// Makes a handler that checks a message box, keeps its text and presses one button. The string
// behind text must outlive the driver that runs the handler.
ModalDriver::Handler answer(QMessageBox::StandardButton button, QString* text = nullptr) {
    return [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->metaObject()->className();
        // Snippet titles can appear in these messages; as plain text, any markup in a title is
        // shown as typed instead of being interpreted.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // Copied before the click, because the click ends the box.
        if (text) *text = box->text();
        box->button(button)->click();
    };
}

class SnippetDialogs : public ::testing::Test {
  protected:
    test::TempAppDir tmp;
    // The members depend on each other in this order: the folder gives the path, and the path
    // gives the store.
    QString path = tmp.root() + "/snippets.json";
    SnippetStore store{path};

    // Saves a snippet with a chosen creation time, so the order in the table does not depend on
    // the clock. The returned copy carries the id by which tests find it again.
    Snippet add(const QString& title, const QString& command, double created) {
        Snippet s;
        s.title = title;
        s.command = command;
        s.created = created;
        store.upsert(s);
        return s;
    }
};

TEST_F(SnippetDialogs, EditorRefusesAnEmptyCommandAndNamesAnUntitledOneFromItsFirstLine) {
    SnippetEditDialog dialog(std::nullopt);
    EXPECT_EQ(dialog.windowTitle(), "New snippet");
    dialog.show();
    // Blanks and line breaks alone count as empty.
    dialog.command_edit()->setPlainText("   \n  ");
    QString said;
    ModalDriver driver;
    driver.then(answer(QMessageBox::Ok, &said));
    dialog.save_button()->click();
    EXPECT_EQ(said, "The command cannot be empty.");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), 0);
    // A refused save leaves the result untouched, so the caller cannot pick up a half-filled
    // snippet.
    EXPECT_TRUE(dialog.result_snippet().command.isEmpty());

    // Leading blanks go, including the empty first line, while the end stays as typed. The title
    // is then the first remaining line, "ls -la  " with its two trailing spaces.
    dialog.command_edit()->setPlainText("  \n  ls -la  \nx");
    dialog.tags_edit()->setText("  files ");
    dialog.run_box()->setChecked(true);
    dialog.save_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const Snippet& s = dialog.result_snippet();
    EXPECT_EQ(s.title, "ls -la  ");
    EXPECT_EQ(s.command, "ls -la  \nx");
    EXPECT_EQ(s.tags, "files");
    EXPECT_TRUE(s.run_immediately);
    EXPECT_EQ(driver.unexpected(), 0);
}

TEST_F(SnippetDialogs, ManagerListsByUseEditsDeletesAndCancelChangesNothing) {
    const Snippet older = add("older", "df -h\nfree -m", 100.0);
    const Snippet newer = add("newer", "uptime", 200.0);
    // One use puts the older snippet above the newer one, so use counts before age.
    store.mark_used(older.id);
    SnippetsDialog dialog(store);
    QTableWidget* table = dialog.table();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 0)->text(), "older");
    EXPECT_EQ(table->item(0, 0)->data(Qt::UserRole).toString(), older.id);
    // A command of several lines is shown in one row, with a visible sign where each line ends.
    EXPECT_EQ(table->item(0, 1)->text(), "df -h ⏎ free -m");
    EXPECT_EQ(table->item(0, 2)->text(), "1");

    // Nothing current: Edit and Delete do nothing.
    table->setCurrentCell(-1, -1);
    {
        ModalDriver none;
        dialog.edit_current();
        dialog.delete_current();
        EXPECT_EQ(none.seen(), 0);
    }

    // The raw bytes are compared, so even rewriting the file with other content on Cancel would be
    // noticed.
    const QByteArray before = test::read_file(path);
    table->setCurrentCell(1, 0);
    {
        ModalDriver driver;
        driver.then([](QWidget* w) {
            auto* editor = qobject_cast<SnippetEditDialog*>(w);
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->windowTitle(), "Edit snippet");
            EXPECT_EQ(editor->command_edit()->toPlainText(), "uptime");
            editor->title_edit()->setText("changed");
            // The title was changed first, so this shows that edits live in the dialog until it is
            // accepted.
            editor->reject();
        });
        dialog.edit_current();
    }
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(table->item(1, 0)->text(), "newer");

    table->setCurrentCell(1, 0);
    {
        ModalDriver driver;
        driver.then([](QWidget* w) {
            auto* editor = qobject_cast<SnippetEditDialog*>(w);
            ASSERT_NE(editor, nullptr);
            editor->command_edit()->setPlainText("uptime -p");
            editor->save_button()->click();
        });
        dialog.edit_current();
        EXPECT_EQ(driver.seen(), 1);
        EXPECT_EQ(driver.unexpected(), 0);
    }
    EXPECT_EQ(store.get(newer.id)->command, "uptime -p");
    // Editing keeps the id and the place in the store instead of removing the snippet and
    // appending a new one.
    EXPECT_EQ(store.stored()[1].id, newer.id);  // edited in place
    EXPECT_EQ(table->item(1, 1)->text(), "uptime -p");

    table->setCurrentCell(0, 0);
    QString asked;
    {
        ModalDriver driver;
        driver.then(answer(QMessageBox::No, &asked));
        dialog.delete_current();
    }
    EXPECT_EQ(asked, "Delete the “older” snippet?");
    EXPECT_EQ(store.size(), 2);
    // Selects the row again, so the second attempt does not rely on what the declined one left
    // selected.
    table->setCurrentCell(0, 0);
    {
        ModalDriver driver;
        driver.then(answer(QMessageBox::Yes));
        dialog.delete_current();
    }
    EXPECT_EQ(table->rowCount(), 1);
    // A second store reads the file afresh, which shows that the deletion reached the disk and not
    // just memory.
    EXPECT_EQ(SnippetStore(path).size(), 1);
}

// The limit is checked before the editor opens, so nobody types a snippet that cannot be kept. One
// window seen means that the message came without an editor.
TEST_F(SnippetDialogs, AFullStoreIsToldBeforeTheEditorOpens) {
    for (int i = 0; i < snippets::MAX_SNIPPETS; ++i) {
        Snippet s;
        s.command = "echo";
        ASSERT_EQ(store.upsert(s), SnippetStore::Upsert::saved);
    }
    SnippetsDialog dialog(store);
    QString said;
    ModalDriver driver;
    driver.then(answer(QMessageBox::Ok, &said));
    dialog.add_button()->click();
    EXPECT_EQ(said, "The snippet limit is reached (500). Delete a snippet to add a new one.");
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_EQ(store.size(), snippets::MAX_SNIPPETS);
}

TEST_F(SnippetDialogs, AFailedWriteIsToldAndTheSnippetStaysForThisRun) {
    test::write_file(tmp.root() + "/plain", "x");
    // The parent of this path is a plain file, so writing fails whatever rights the user has.
    SnippetStore broken(tmp.root() + "/plain/snippets.json");
    Snippet s;
    s.command = "ls";
    QString said;
    ModalDriver driver;
    driver.then(answer(QMessageBox::Ok, &said));
    EXPECT_FALSE(store_snippet(broken, s, nullptr));
    // The message may appear after store_snippet has returned, so the event loop runs until the
    // handler has read it.
    EXPECT_TRUE(test::spin_until([&] { return !said.isEmpty(); }));
    EXPECT_TRUE(said.startsWith("The snippets could not be saved to ")) << qPrintable(said);
    // The failed write does not undo the change in memory; the snippet stays usable until the
    // program ends.
    EXPECT_NE(broken.get(s.id), nullptr);
}

}  // namespace
}  // namespace tv
