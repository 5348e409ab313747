// What the desktop side does when the desktop says no. Root ignores modes, so
// this binary runs as an unprivileged user (ctest starts it through setpriv)
// and skips itself when run as root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include "core/files/files_fixture.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "ui/sections/files/chmod_dialog.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/files/file_pane.h"

namespace tv::test {
namespace {

using namespace tv::files;

unsigned mode_of(const QString& p) {
    struct stat st {};
    ::lstat(QFile::encodeName(p).constData(), &st);
    return st.st_mode & 07777;
}

void set_mode(const QString& p, unsigned mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), mode), 0);
}

class Denied : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED(::geteuid() != 0, "root ignores modes: run through setpriv");
        d = dir.path();
    }
    void TearDown() override {
        // Let the temporary folder go again.
        if (!d.isEmpty()) std::system(("chmod -R u+rwx '" + d.toStdString() + "'").c_str());
    }
    // The page's local pane, shown at `path`.
    void open_at(FileManagerScreen& page, const QString& path) {
        page.local_pane()->navigate(path);
        ASSERT_TRUE(spin_until([&] { return page.local_pane()->current_path() == path; }));
    }
    void select(FilePane& pane, const QString& name) {
        pane.tree()->clearSelection();
        for (int i = 0; i < pane.tree()->topLevelItemCount(); ++i) {
            auto* item = pane.tree()->topLevelItem(i);
            if (item->text(0).startsWith(name)) item->setSelected(true);
        }
        ASSERT_EQ(pane.selected_paths().size(), 1);
    }
    QTemporaryDir dir;
    QString d;
};

// Desktop drops into a folder that refuses writes: one box per path, the
// others still tried, and nothing written.
TEST_F(Denied, DropIntoAReadOnlyFolderReportsEachPath) {
    write_file(d + "/a", "a");
    write_file(d + "/b", "b");
    QDir().mkpath(d + "/ro");
    set_mode(d + "/ro", 0555);
    FileManagerScreen page;
    open_at(page, d + "/ro");
    QStringList texts;
    ModalDriver driver;
    for (int i = 0; i < 2; ++i) {
        driver.then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            texts << box->text();
            box->button(QMessageBox::Ok)->click();
        });
    }
    page.drop_on_local({d + "/a", d + "/b"});
    ASSERT_EQ(texts.size(), 2);
    EXPECT_TRUE(texts[0].contains("Permission denied")) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].contains("/b")) << texts[1].toStdString();
    EXPECT_EQ(scan(d + "/ro"), "");
    EXPECT_EQ(driver.unexpected(), 0);
}

// A folder the user may not read: the pane keeps what it showed and says why.
TEST_F(Denied, UnreadableFolderKeepsTheShownOne) {
    write_file(d + "/seen", "s");
    QDir().mkpath(d + "/closed");
    set_mode(d + "/closed", 0);
    FileManagerScreen page;
    open_at(page, d);
    FilePane& pane = *page.local_pane();
    pane.navigate(d + "/closed");
    ASSERT_TRUE(spin_until([&] { return !pane.count_label()->toolTip().isEmpty(); }));
    EXPECT_TRUE(pane.count_label()->toolTip().contains("Permission denied"));
    EXPECT_EQ(pane.current_path(), d);
    EXPECT_EQ(pane.tree()->topLevelItemCount(), 2);
}

// chmod -R 600 from the pane: every entry inside is reached although 600
// takes the folders' x bit, and a link inside leaves its outside target.
TEST_F(Denied, RecursiveChmodReachesEverythingAndLeavesLinkTargets) {
    write_file(d + "/canary", "keep");
    set_mode(d + "/canary", 0640);
    QDir().mkpath(d + "/proj/sub/deeper");
    write_file(d + "/proj/sub/deeper/f", "x");
    write_file(d + "/proj/top", "t");
    QFile::link(d + "/canary", d + "/proj/sub/key");
    FileManagerScreen page;
    open_at(page, d);
    select(*page.local_pane(), "proj");
    ModalDriver driver;
    driver.then([](QWidget* w) {
        auto* dialog = qobject_cast<ChmodDialog*>(w);
        ASSERT_NE(dialog, nullptr);
        dialog->set_mode(0600);
        ASSERT_NE(dialog->recursive_box(), nullptr);
        dialog->recursive_box()->setChecked(true);
        dialog->accept();
    });
    page.local_pane()->chmod_selected();
    ASSERT_TRUE(spin_until([&] { return mode_of(d + "/proj") == 0600; }));
    EXPECT_EQ(mode_of(d + "/canary"), 0640u);
    set_mode(d + "/proj", 0700);
    set_mode(d + "/proj/sub", 0700);
    set_mode(d + "/proj/sub/deeper", 0700);
    EXPECT_EQ(mode_of(d + "/proj/sub/deeper/f"), 0600u);
    EXPECT_EQ(mode_of(d + "/proj/top"), 0600u);
    EXPECT_EQ(driver.unexpected(), 0);
}

// Delete and rename refused by the folder: a box with the system's words, and
// the entry stays.
TEST_F(Denied, RefusedDeleteAndRenameLeaveTheEntry) {
    QDir().mkpath(d + "/locked");
    write_file(d + "/locked/f", "f");
    set_mode(d + "/locked", 0555);
    FileManagerScreen page;
    open_at(page, d + "/locked");
    FilePane& pane = *page.local_pane();
    ASSERT_TRUE(spin_until([&] { return pane.tree()->topLevelItemCount() == 1; }));
    QStringList boxes;
    ModalDriver driver;
    auto answer = [&](QMessageBox::StandardButton button) {
        return [&boxes, button](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            boxes << box->text();
            box->button(button)->click();
        };
    };
    driver.then(answer(QMessageBox::Yes)).then(answer(QMessageBox::Ok));
    select(pane, "f");
    pane.delete_selected();
    ASSERT_TRUE(spin_until([&] { return boxes.size() == 2; }, 30000));
    EXPECT_TRUE(boxes[1].contains("Permission denied")) << boxes[1].toStdString();
    EXPECT_EQ(read_file(d + "/locked/f"), "f");

    driver.then([](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        input->setTextValue("g");
        input->accept();
    });
    driver.then(answer(QMessageBox::Ok));
    pane.rename_selected();
    ASSERT_TRUE(spin_until([&] { return boxes.size() == 3; }, 30000));
    EXPECT_TRUE(boxes[2].contains("Permission denied")) << boxes[2].toStdString();
    EXPECT_EQ(scan(d + "/locked"), "/f");
    EXPECT_EQ(driver.unexpected(), 0);
}

}  // namespace
}  // namespace tv::test
