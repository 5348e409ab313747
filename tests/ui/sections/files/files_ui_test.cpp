// The file manager's widgets: panes over a latched fake and on real trees, the
// permissions dialog, the editor and the page against the loopback sshd.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QUrl>
#include <condition_variable>
#include <map>
#include <mutex>

#include "core/files/files_fixture.h"
#include "core/files/sftp_ops.h"
#include "core/i18n.h"
#include "core/ssh/ssh_session.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "support/test_session.h"
#include "theme/theme.h"
#include "ui/sections/files/chmod_dialog.h"
#include "ui/sections/files/file_manager_screen.h"
#include "ui/sections/files/file_pane.h"
#include "ui/sections/files/remote_editor.h"
#include "ui/widgets/toast.h"

namespace tv::test {
namespace {

using namespace tv::files;

// Drives the file manager's widgets as a user would and checks what they show and what ends up on
// disk or on the server. Pane tests use small in-memory backends or a temporary folder, while the
// Remote fixture gives each of its tests a fresh folder on a live SSH session. The work behind a
// pane or page finishes later on the event loop, so a test starts an action, spins until a visible
// result appears, and only then checks. Answers to modal boxes are queued on a ModalDriver, and
// signal spies attached, before the action that needs them.
RemoteEntry entry(const QString& name, bool dir = false) {
    RemoteEntry e;
    e.name = name;
    e.is_dir = dir;
    e.mode = dir ? 040755 : 0100644;
    e.size = 3;
    return e;
}

// Listings wait until the test releases their path, or fail when told to.
class LatchedBackend final : public FileBackend {
  public:
    // Records how the listing of this path shall end and wakes the waiting ones. The entry stays
    // in the map, so a later listing of the same path returns at once with the same outcome.
    void release(const QString& path, bool fail = false) {
        std::lock_guard l(mu_);
        released_[path] = fail;
        cv_.notify_all();
    }
    QString home() override { return "/"; }
    std::vector<RemoteEntry> list_dir(const QString& path) override {
        std::unique_lock l(mu_);
        // The wait gives up the mutex, so several listings can be held at the same time while
        // release() gets in. The 10 seconds bound a path that is not released: the lookup below
        // then inserts false for it, and the listing succeeds instead of hanging the run.
        cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_.count(path) > 0; });
        if (released_[path]) throw std::runtime_error("gone");
        // The file is named after the folder, so "/D" lists "D-file" and a row tells which request
        // it came from. The dot file comes second and is there for the checks on hidden entries.
        return {entry(path.mid(1) + "-file"), entry(".hidden")};
    }
    QString join(const QString& p, const QString& n) const override { return p + "/" + n; }
    QString parent(const QString&) const override { return "/"; }
    Crumbs split(const QString& p) const override { return Crumbs{qMakePair(p, p)}; }
    void mkdir(const QString&) override {}
    void remove_many(const Targets&) override {}
    void rename(const QString&, const QString&) override {}
    void chmod(const QString&, uint32_t, bool) override {}
    bool exists(const QString&) override { return false; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<QString, bool> released_;
};

TEST(FilePane, OnlyTheNewestListingIsShown) {
    auto backend = std::make_shared<LatchedBackend>();
    FilePane pane("t", backend, "local");
    struct Step {
        const char* release;
        bool fail;
        const char* shown;
    };
    // Neither path is released yet, so both listings are pending, and the steps below let the
    // newer one finish first.
    pane.navigate("/A");  // slow
    pane.navigate("/B");
    const Step steps[] = {{"/B", false, "/B"}, {"/A", false, "/B"}};
    for (const auto& s : steps) {
        backend->release(s.release, s.fail);
        // In the second step the path is "/B" already and this returns at once, so the fixed wait
        // that follows is what gives the late "/A" listing time to arrive and be ignored.
        spin_until([&] { return pane.current_path() == "/B"; }, 2000);
        spin_until([] { return false; }, 100);
        EXPECT_EQ(pane.current_path(), s.shown) << s.release;
    }
    // A late failure of a folder left behind says nothing.
    pane.navigate("/C");
    // Same order again, but now the older request ends in an exception after the newer one has
    // been shown.
    pane.navigate("/D");
    backend->release("/D");
    ASSERT_TRUE(spin_until([&] { return pane.current_path() == "/D"; }));
    backend->release("/C", true);
    spin_until([] { return false; }, 200);
    EXPECT_EQ(pane.count_label()->toolTip(), "");
    EXPECT_EQ(pane.tree()->topLevelItemCount(), 1);  // .hidden not shown
    // The text listing takes in entries the tree hides: one row is visible, yet both files appear
    // here, in the order the backend gave them.
    EXPECT_EQ(pane.listing_text(),
              "/D:\n-rw-r--r--           3  D-file\n-rw-r--r--           3  .hidden");

    // A failure of the newest request keeps what was shown and the typed path.
    pane.path_field()->setText("/E");
    // The field is set as if typed, then the request fails. The pane's folder and the field may
    // differ from here on: "/D" is still shown while "/E" stays in the field.
    pane.navigate("/E");
    backend->release("/E", true);
    ASSERT_TRUE(spin_until([&] { return !pane.count_label()->toolTip().isEmpty(); }));
    EXPECT_EQ(pane.current_path(), "/D");
    EXPECT_EQ(pane.path_field()->text(), "/E");
    // The toast says why, not only where.
    QStringList toasts;
    // Toast text can hold zero-width spaces (U+200B), which are taken out because one inside a
    // path would defeat the plain substring match.
    for (auto* t : pane.findChildren<Toast*>())
        toasts << t->label()->text().remove(QChar(0x200B));
    EXPECT_TRUE(toasts.join("|").contains("/E") && toasts.join("|").contains("gone"))
        << toasts.join("|").toStdString();
}

// Sorting by any column in either direction keeps every folder above every
// file, also after a refill from the stored entries.
TEST(FilePane, FoldersStayOnTopWhateverTheSort) {
    // Answers each listing at once with the same six entries, since this test is about order and
    // not about timing.
    class Fixed final : public FileBackend {
      public:
        QString home() override { return "/"; }
        std::vector<RemoteEntry> list_dir(const QString&) override {
            std::vector<RemoteEntry> out;
            // Even numbers are folders. Sizes fall from 100 to 50 in tens while dates rise by a
            // day, so ascending size and descending date both give the reverse of the name order
            // within each group.
            for (int i = 0; i < 6; ++i) {
                RemoteEntry e = entry(QString("n%1").arg(i), i % 2 == 0);
                e.size = static_cast<uint64_t>(100 - i * 10);
                e.mtime = 1.7e9 + i * 86400;
                out.push_back(e);
            }
            return out;
        }
        QString join(const QString& p, const QString& n) const override { return p + n; }
        QString parent(const QString&) const override { return "/"; }
        Crumbs split(const QString& p) const override { return Crumbs{qMakePair(p, p)}; }
        void mkdir(const QString&) override {}
        void remove_many(const Targets&) override {}
        void rename(const QString&, const QString&) override {}
        void chmod(const QString&, uint32_t, bool) override {}
        bool exists(const QString&) override { return false; }
    };
    FilePane pane("t", std::make_shared<Fixed>(), "local");
    pane.resize(900, 400);
    pane.show();
    pane.navigate("/");
    ASSERT_TRUE(spin_until([&] { return pane.tree()->topLevelItemCount() == 6; }));
    auto order = [&] {
        QStringList names;
        for (int i = 0; i < pane.tree()->topLevelItemCount(); ++i)
            names << pane.tree()->topLevelItem(i)->text(0);
        return names.join(" ");
    };
    EXPECT_EQ(order(), "n0/ n2/ n4/ n1 n3 n5");
    // By size the folders are n4 (60), n2 (80), n0 (100) and the files n5 (50), n3 (70), n1 (90).
    // Sorted without the folder rule, n5 would come first.
    pane.tree()->sortByColumn(1, Qt::AscendingOrder);
    EXPECT_EQ(order(), "n4/ n2/ n0/ n5 n3 n1");
    // Descending reverses each group on its own. Turning the whole list round would put the files
    // on top.
    pane.tree()->sortByColumn(1, Qt::DescendingOrder);
    EXPECT_EQ(order(), "n0/ n2/ n4/ n1 n3 n5");
    pane.set_show_hidden(true);  // a refill keeps the chosen sort
    EXPECT_EQ(order(), "n0/ n2/ n4/ n1 n3 n5");
    pane.tree()->sortByColumn(2, Qt::DescendingOrder);
    EXPECT_EQ(order(), "n4/ n2/ n0/ n5 n3 n1");
    // The first row is n4, the newest folder, four days after n0. The expected text goes through
    // QDateTime as local time, so the check does not depend on the machine's time zone.
    const QDateTime newest = QDateTime::fromSecsSinceEpoch(1700000000 + 4 * 86400);
    EXPECT_EQ(pane.tree()->topLevelItem(0)->text(2), newest.toString("yyyy-MM-dd HH:mm"));
}

// Names first: as the pane narrows, the date loses its time (whole in the
// tip), then Permissions, Modified and Size go, and Name keeps a 24-character
// name whole; the header's menu brings a column back.
TEST(FilePane, OtherColumnsGiveWayToTheName) {
    TempAppDir tmp;
    const QString dir = tmp.root() + "/d";
    QDir().mkpath(dir);
    const QString name = "release-notes-2026-q4.md";  // 24 characters
    write_file(dir + "/" + name, "x");
    FilePane pane("t", std::make_shared<LocalBackend>(), "local");
    pane.resize(900, 400);
    // A widget that is not shown gets its resize events only later, so the pane must be visible
    // for each width below to take effect.
    pane.show();
    pane.navigate(dir);
    ASSERT_TRUE(spin_until([&] { return pane.tree()->topLevelItemCount() == 1; }));
    QTreeWidget* tree = pane.tree();
    QHeaderView* h = tree->header();
    // The width the name cell asks for in this font and style, measured and not fixed, so the test
    // holds on machines with other fonts.
    const int needs = tree->sizeHintForIndex(tree->model()->index(0, 0)).width();
    EXPECT_EQ(pane.compact_level(), 0);
    // The whole form is "yyyy-MM-dd HH:mm", 10 + 1 + 5 = 16 characters; its first 10 are the date
    // alone, which the narrow form is compared with.
    const QString full = tree->topLevelItem(0)->text(2);
    EXPECT_EQ(full.size(), 16) << full.toStdString();
    int last = 0;
    // Narrows in steps of 20 px and keeps the last level, so the level may stay or rise from one
    // width to the next but must not fall.
    for (int width = 900; width >= 160; width -= 20) {
        SCOPED_TRACE(width);
        pane.resize(width, 400);
        QCoreApplication::processEvents();
        EXPECT_GE(pane.compact_level(), last) << "a narrower pane never shows more";
        last = pane.compact_level();
        // Up to level 3 there is still a column left to give up, so the name must fit whole. At
        // level 4 the pane may be too narrow even for that, and the width is no longer checked.
        if (pane.compact_level() < 4) {
            EXPECT_GE(h->sectionSize(0), needs);
        }
        // The short date matters only while its column shows: from level 3 on the column is
        // hidden, unless brought back by hand.
        if (pane.compact_level() >= 1 && !h->isSectionHidden(2)) {
            EXPECT_EQ(tree->topLevelItem(0)->text(2), full.left(10));
            EXPECT_EQ(tree->topLevelItem(0)->toolTip(2), full);
        }
        EXPECT_EQ(h->isSectionHidden(3), pane.compact_level() >= 2);
        EXPECT_EQ(h->isSectionHidden(2), pane.compact_level() >= 3);
    }
    EXPECT_GE(last, 3) << "a 160 px pane has no room for the dates";
    // A column asked for by hand wins over the level: it shows although the pane is still 160 px
    // wide, where the level alone would hide it.
    pane.set_column_shown(2, true);  // as the header's menu does
    EXPECT_FALSE(h->isSectionHidden(2));
    // Widening must also bring the time back into the cell, so the short form may not replace the
    // stored date.
    pane.resize(900, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(tree->topLevelItem(0)->text(2), full);
}

// Calls handle_drop() with hand-made data, so no real drag, with its own event loop, is needed.
// The origin in the data decides between ignoring the drop and passing it on.
TEST(FilePane, DropsFromTheSamePaneDoNothingAndUrlsGiveLocalPaths) {
    DraggableTreeWidget tree("local");
    QSignalSpy items(&tree, &DraggableTreeWidget::items_dropped);
    QSignalSpy files(&tree, &DraggableTreeWidget::files_dropped);
    QMimeData own;
    // The origin equals the name the tree was built with, which marks the drop as its own.
    own.setData(MIME_ORIGIN, "local");
    own.setData(MIME_PATHS, "/a\n/b");
    tree.handle_drop(&own);
    EXPECT_EQ(items.count(), 0);
    QMimeData other;
    other.setData(MIME_ORIGIN, "remote");
    // Paths are separated by newlines, and the empty line between them must not become an empty
    // path.
    other.setData(MIME_PATHS, "/a\n\n/b");
    tree.handle_drop(&other);
    ASSERT_EQ(items.count(), 1);
    EXPECT_EQ(items[0][1].toStringList(), (QStringList{"/a", "/b"}));
    QMimeData urls;
    // Of the two URLs only the file one has a local path. The web address is left out, and it does
    // not spoil the rest of the drop.
    urls.setUrls({QUrl::fromLocalFile("/tmp/x"), QUrl("https://example.org/y")});
    tree.handle_drop(&urls);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files[0][0].toStringList(), QStringList{"/tmp/x"});
    // 1536 bytes are 1.5 KB and 2560 are 2.5 KB, and both show as 2: a half goes to the even
    // neighbour.
    EXPECT_EQ(size_text(1536), "2 KB");
    EXPECT_EQ(size_text(2560), "2 KB");
    // 1048166 / 1024 is about 1023.6. The unit is chosen before rounding, so this reads 1024 KB
    // and not 1.0 MB.
    EXPECT_EQ(size_text(1048166), "1024 KB");
    EXPECT_EQ(size_text(1ull << 40), "1.0 TB");
}

TEST(ChmodDialog, FormsFollowEachOther) {
    // The mode may carry the file type bits, as stat gives them. The octal field shows the
    // permission part alone, and the type bits do not disturb it.
    ChmodDialog file("/x", 0100644, false);
    EXPECT_EQ(file.octal_field()->text(), "0644");
    EXPECT_EQ(file.ls_label()->text(), "-rw-r--r--");
    EXPECT_EQ(file.summary_label()->text(), "Owner: read, write. Group: read. Others: read.");
    // Only a folder has the recursive box, so callers must expect null here, while recursive()
    // still answers false without it.
    EXPECT_EQ(file.recursive_box(), nullptr);
    EXPECT_FALSE(file.recursive());

    // 041777 is the folder type, the sticky bit 01000 and 0777. With the others' x bit set too,
    // sticky shows as a small "t" in the last place.
    ChmodDialog dir("/d", 041777, true);
    EXPECT_EQ(dir.octal_field()->text(), "1777");
    EXPECT_EQ(dir.ls_label()->text(), "drwxrwxrwt");
    EXPECT_TRUE(dir.special_box(01000)->isChecked());
    EXPECT_TRUE(dir.summary_label()->text().contains("⚠ Any user"));

    struct Typed {
        const char* text;
        uint32_t mode;  // after typing
        bool error;
    };
    // Empty or over-long text changes nothing, the field's state included.
    const Typed table[] = {{"7", 07, false}, {"77777", 07, false}, {"", 07, false},
                           {"9", 07, true},  {"-7", 07, true},     {"0o7", 07, true},
                           {"+7", 07, true}, {"77777", 07, true}};
    // One dialog serves the whole table, so the rows depend on their order: the mode 07 comes from
    // the first row, and the last row still shows the error left by "+7".
    ChmodDialog d("/x", 0644, false);
    for (const auto& t : table) {
        d.octal_field()->setText(t.text);
        // setText() does not emit textEdited, which Qt keeps for typing by the user, so the signal
        // is sent by hand.
        emit d.octal_field()->textEdited(t.text);
        EXPECT_EQ(d.mode(), t.mode) << t.text;
        EXPECT_EQ(d.octal_field()->property("state").toString() == "error", t.error) << t.text;
    }
    // While the user types, the field is not padded: "7" must not turn into "0007" under the
    // cursor.
    d.octal_field()->setText("7");
    emit d.octal_field()->textEdited("7");
    EXPECT_EQ(d.octal_field()->text(), "7");
    // The box for shift 6, bit 4 is the owner's read bit, 0400. Added to 07 it gives 0407, and a
    // change made through a box does rewrite the field in four digits.
    d.box(6, 4)->setChecked(true);
    EXPECT_EQ(d.octal_field()->text(), "0407");
    ChmodDialog setuid("/x", 04755, false);
    // set_mode() replaces the whole mode, special bits included: 04755 becomes 0755 and does not
    // keep the setuid bit.
    setuid.set_mode(0755);
    EXPECT_EQ(setuid.mode(), 0755u);
}

// A summary that wraps to more lines makes the dialog taller; the boxes keep
// their height.
TEST(ChmodDialog, AWrappingSummaryNeverSquashesTheBoxes) {
    ChmodDialog d("/x", 0100644, false);
    d.show();
    // Lays the dialog out with the short summary first, so the longer one has to make an already
    // shown window grow.
    QApplication::processEvents();
    d.set_mode(06777);  // the setuid, setgid and world-writable warnings
    // A new summary height reaches the window through posted layout events, one causing the next,
    // so a single pass may not be enough.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    QLabel* summary = d.summary_label();
    // A wrapped label needs the height that goes with its actual width. Its plain size hint would
    // not tell whether the last line is cut.
    EXPECT_GE(summary->height(), summary->heightForWidth(summary->width()));
    // Shifts 6, 3 and 0 are owner, group and others; bits 4, 2 and 1 are read, write and execute,
    // which makes nine boxes.
    for (const int shift : {6, 3, 0}) {
        for (const int bit : {4, 2, 1}) {
            QCheckBox* b = d.box(shift, bit);
            EXPECT_GE(b->height(), b->sizeHint().height()) << shift << " " << bit;
        }
    }
    for (const uint32_t bit : {04000u, 02000u, 01000u})
        EXPECT_GE(d.special_box(bit)->height(), d.special_box(bit)->sizeHint().height());
}

// A typed name is one name in the folder shown: "/" (which would move the
// entry elsewhere), NUL, "." and ".." are refused with a clear message. A
// name holding a newline is shown with it visible, in the list and in the
// delete question.
TEST(FilePane, TypedNamesStayInTheirFolderAndControlCharactersShow) {
    QTemporaryDir dir;
    const QString d = dir.path();
    QDir().mkpath(d + "/pane");
    write_file(d + "/pane/a\nb", "x");
    FilePane pane("local", std::make_shared<LocalBackend>(), "local");
    pane.navigate(d + "/pane");
    ASSERT_TRUE(spin_until([&] { return pane.tree()->topLevelItemCount() == 1; }, 30000));
    // The bytes are U+240A, the visible sign for a line feed. The literal is split because a hex
    // escape takes in every hex digit after it, so a "b" in the same literal would become part of
    // the number.
    EXPECT_EQ(pane.tree()->topLevelItem(0)->text(0), QString::fromUtf8("a\xE2\x90\x8A"
                                                                       "b"));

    // This selection also serves the loop below: answering No deletes nothing, and
    // rename_selected() needs a selected row.
    pane.tree()->topLevelItem(0)->setSelected(true);
    QString question;
    {
        ModalDriver driver;
        driver.then([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        pane.delete_selected();
    }
    EXPECT_EQ(question.count(u'\n'), 1) << question.toStdString();  // the template's own
    EXPECT_TRUE(
        question.contains(QString::fromUtf8("a\xE2\x90\x8A"
                                            "b")));

    // Taken of the parent folder and not only of the one shown, so an entry that "../up" put one
    // level higher would be seen as well.
    const std::string before = scan(d);
    // Six names, each tried as a rename and as a new folder. The one with NUL is joined from parts
    // because a plain literal would end at that character.
    for (const QString& typed :
         QStringList{"../up", "/x/a", ".", "..", "a/b", QString("n") + QChar(0) + "ul"}) {
        for (const bool rename : {false, true}) {
            SCOPED_TRACE(typed.toStdString() + (rename ? " rename" : " new folder"));
            QString said;
            ModalDriver driver;
            // The answers are used in order: first the name is typed and accepted, then the
            // message box is read and closed. Were the name accepted, the second box would not
            // come and `said` would stay empty.
            driver
                .then([&](QWidget* w) {
                    auto* input = qobject_cast<QInputDialog*>(w);
                    ASSERT_NE(input, nullptr);
                    input->setTextValue(typed);
                    input->accept();
                })
                .then([&](QWidget* w) {
                    auto* box = qobject_cast<QMessageBox*>(w);
                    ASSERT_NE(box, nullptr);
                    said = box->text();
                    box->button(QMessageBox::Ok)->click();
                });
            if (rename) {
                pane.rename_selected();
            } else {
                pane.new_folder();
            }
            EXPECT_EQ(said, i18n::tr("files.err_bad_name"));
        }
    }
    spin_until([] { return false; }, 200);  // any action would have run by now
    EXPECT_EQ(scan(d), before);
}

// Gives each test a session and an own folder on the server, `base`. Paths are kept as
// std::string, since server names are bytes and need not be valid UTF-8.
class Remote : public ::testing::Test {
  protected:
    void SetUp() override {
        session = session_for("TV_USER_NOPASSWD");
        // The process id keeps runs side by side apart, and the counter keeps tests of one process
        // apart.
        base =
            home(*session) + "/ui-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        session->sftp().mkdir(base, 0755);
    }
    // Removes the folder by a shell command and not over SFTP, because a test may have put another
    // SFTP client into its session.
    void TearDown() override {
        session_for("TV_USER_NOPASSWD")->exec_command(QString::fromStdString("rm -rf " + base));
    }
    // Reads at most 1 MiB from the start, far more than the tests compare. It goes through the
    // session and not the widget, so it shows what was really stored.
    QByteArray server_bytes(const std::string& path) {
        auto f = session->sftp().open(path, "r");
        return QByteArray::fromStdString(f->read_at(0, 1 << 20));
    }
    // Closes the file before returning, so the content is complete when a widget opens it next.
    void put(const std::string& path, const QByteArray& bytes) {
        auto f = session->sftp().open(path, "w");
        f->write(bytes.toStdString());
        f->close();
    }
    std::shared_ptr<SSHSession> session;
    std::string base;
    // GoogleTest builds a new fixture object for each test, so the number has to be static to go
    // on counting.
    static inline int counter = 0;
};

TEST_F(Remote, EditorGivesAnUneditedFileBackByteForByte) {
    // Line ends and characters a text widget changes: QPlainTextEdit gives a no-break space back
    // as a plain space and U+2028 as a newline, so saving its plain text as it stands would alter
    // the second file.
    const QByteArray files[] = {"one\r\ntwo\r\n",
                                "nbsp\xC2\xA0sep\xE2\x80\xA8"
                                "end\n",
                                "mixed\r\nlf\n"};
    int n = 0;
    for (const auto& bytes : files) {
        const std::string path = base + "/f" + std::to_string(n++);
        put(path, bytes);
        RemoteEditorDialog editor(session, QString::fromStdString(path));
        // The save button becomes enabled once the file has been loaded, so it serves as the sign
        // that there is a text to save.
        ASSERT_TRUE(spin_until([&] { return editor.save_button()->isEnabled(); }, 30000));
        editor.save();
        ASSERT_TRUE(spin_until([&] { return editor.status()->text() == "Saved."; }, 30000))
            << editor.status()->text().toStdString();
        // n was raised when the path was built, so 3 means the third file. Its two kinds of line
        // end cannot both be kept by one rule, and it comes back with LF throughout.
        const QByteArray expected = n == 3 ? QByteArray("mixed\nlf\n") : bytes;  // mixed gets LF
        EXPECT_EQ(server_bytes(path), expected) << n;
    }
}

TEST_F(Remote, FailedSaveKeepsTheTextAndSave) {
    const std::string path = base + "/conf";
    put(path, "small");
    // Replaces the session's SFTP client before the editor is opened, so that loading and saving
    // both go through the limited server.
    session->_install_sftp([&] {
        auto channel = session->open_channel(10.0);
        // The limit is 128 blocks, 64 or 128 KiB depending on the shell, and below the 200 KiB
        // written later. XFSZ is ignored, which survives exec, so a write beyond the limit returns
        // an error instead of killing the server.
        channel->exec("sh -c 'ulimit -f 128; trap \"\" XFSZ; exec /usr/lib/openssh/sftp-server'");
        return std::make_unique<sftp::SftpClient>(std::move(channel), 10.0, false);
    }());
    RemoteEditorDialog editor(session, QString::fromStdString(path));
    ASSERT_TRUE(spin_until([&] { return editor.save_button()->isEnabled(); }, 30000));
    const QString big(200 * 1024, u'x');
    editor.editor()->setPlainText(big);
    editor.save();
    ASSERT_TRUE(
        spin_until([&] { return editor.status()->text().startsWith("Couldn't save"); }, 30000));
    // After a failure the user must be able to try again: the button is enabled and the text in
    // the editor is whole.
    EXPECT_TRUE(editor.save_button()->isEnabled());
    EXPECT_EQ(editor.editor()->toPlainText(), big);
    // The old content is still there, so a save that breaks off may not have emptied or half
    // overwritten the file.
    EXPECT_EQ(server_bytes(path), "small");
}

TEST_F(Remote, PageRefusesAFolderIntoItselfAndNoKeepsEveryConflict) {
    QTemporaryDir local;
    const QString x = local.path() + "/X";
    QDir().mkpath(x + "/sub");
    write_file(x + "/f", "f");
    // The result lists one message for each path that could not be copied. Copying X into X/sub
    // would otherwise go on finding its own copy, and the scan shows that nothing was created.
    const QStringList failures = copy_local_into({x}, x + "/sub");
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures[0].contains("cannot be copied into itself"));
    EXPECT_EQ(scan(x), "/f\n/sub");
    // The same file reached through a link is left alone.
    QFile::link(x + "/f", local.path() + "/f");
    // The target name exists as a link to the source, so opening it for writing would empty the
    // very file being read. It counts as no failure, and the content must survive.
    EXPECT_TRUE(copy_local_into({x + "/f"}, local.path()).isEmpty());
    EXPECT_EQ(read_file(x + "/f"), "f");

    QStringList sources;
    // Each name exists on both sides with different content, so all seven conflict and an
    // overwritten one would read "new".
    for (int i = 0; i < 7; ++i) {
        const QString name = "c" + QString::number(i);
        write_file(local.path() + "/" + name, "new");
        put(base + "/" + name.toStdString(), "old");
        sources << local.path() + "/" + name;
    }
    FileManagerScreen page;
    page.set_session(session);
    // A path appears once the first remote folder has been listed. Waiting for it means the pane
    // is connected before the test sends it elsewhere.
    ASSERT_TRUE(spin_until([&] { return !page.remote_pane()->current_path().isEmpty(); }, 30000));
    page.remote_pane()->navigate(QString::fromStdString(base));
    ASSERT_TRUE(spin_until(
        [&] { return page.remote_pane()->current_path() == QString::fromStdString(base); }, 30000));
    QString details;
    ModalDriver driver;
    driver.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        details = box->detailedText();
        // One No answers for the whole set: no second box is expected, and the transfer still has
        // to report its end.
        box->button(QMessageBox::No)->click();
    });
    QSignalSpy ended(&page, &FileManagerScreen::transfer_ended);
    page.upload(sources);
    ASSERT_TRUE(spin_until([&] { return ended.count() > 0; }, 10000));
    // Six names and a closing line for the rest: 7 conflicts give 6 + "… (+1)", again seven lines.
    EXPECT_EQ(details.split("\n").size(), 7);
    EXPECT_EQ(details.split("\n").last(), "… (+1)");
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(server_bytes(base + "/c" + std::to_string(i)), "old");
    // Takes the session away from the page before the page is destroyed; the fixture still holds
    // it.
    page.set_session(nullptr);
}

// Names that are not UTF-8, acted on from the panes by their own bytes: a
// server file downloaded and renamed, a server folder deleted, and the same
// on the desktop.
TEST_F(Remote, NamesThatAreNotUtf8AreActedOnByTheirBytes) {
    // A lone E9 or FF byte is not valid UTF-8, so converting these names to QString and back need
    // not give the same bytes.
    const std::string odd = "caf\xE9", dir = "d\xFF";
    // Made by a local shell, since the server runs on this machine and sees the same files. They
    // are then given to the login user, who could not otherwise rename or delete them. This is
    // also why plain stat() can check server paths below.
    std::system(("cd '" + base + "' && printf x > '" + odd + "' && mkdir '" + dir +
                 "' && printf y > '" + dir + "/in' && chown -R " + server_env("TV_USER_NOPASSWD") +
                 ": .")
                    .c_str());
    QTemporaryDir local;
    FileManagerScreen page;
    page.set_session(session);
    FilePane& remote = *page.remote_pane();
    ASSERT_TRUE(spin_until([&] { return !remote.current_path().isEmpty(); }, 30000));
    remote.navigate(QString::fromStdString(base));
    ASSERT_TRUE(spin_until([&] { return remote.entries().size() == 2; }, 30000));
    page.local_pane()->navigate(local.path());
    ASSERT_TRUE(spin_until([&] { return page.local_pane()->current_path() == local.path(); }));
    // Finds a row by its bytes, as the shown text cannot identify it: selects one row at a time
    // and compares the raw name of the selection. The matching row stays selected on return.
    // FAIL() leaves only the lambda, not the test.
    auto select = [](FilePane& pane, const std::string& raw) {
        pane.tree()->clearSelection();
        for (int i = 0; i < pane.tree()->topLevelItemCount(); ++i) {
            pane.tree()->topLevelItem(i)->setSelected(true);
            const auto chosen = pane.selected_entries();
            if (chosen.size() == 1 && chosen.front().second.raw_name == raw) return;
            pane.tree()->topLevelItem(i)->setSelected(false);
        }
        FAIL() << "no row for the name";
    };

    // Dragged from the server onto the local pane: the same bytes arrive.
    select(remote, odd);
    // The mime data belongs to the caller and is deleted after the drop. Handing it over directly
    // does without a real drag while still using both panes' own drag code.
    QMimeData* drag = remote.tree()->selection_mime();
    QSignalSpy ended(&page, &FileManagerScreen::transfer_ended);
    page.local_pane()->tree()->handle_drop(drag);
    delete drag;
    ASSERT_TRUE(spin_until([&] { return ended.count() == 1; }, 10000));
    struct stat st {};
    // The path is put together from bytes, so the check finds the file only if its name arrived
    // unchanged.
    ASSERT_EQ(::stat((path_bytes(local.path()) + "/" + odd).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);

    ModalDriver driver;
    driver.then([](QWidget* w) {
        auto* input = qobject_cast<QInputDialog*>(w);
        ASSERT_NE(input, nullptr);
        input->setTextValue("renamed");
        input->accept();
    });
    select(remote, odd);
    remote.rename_selected();
    ASSERT_TRUE(spin_until([&] { return ::stat((base + "/renamed").c_str(), &st) == 0; }, 30000));
    EXPECT_NE(::stat((base + "/" + odd).c_str(), &st), 0);

    ASSERT_TRUE(spin_until([&] { return remote.entries().size() == 2; }, 30000));
    driver.then([](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
    });
    // The folder is not empty, so its content has to be removed under the same undecodable path.
    // The renamed file beside it must stay.
    select(remote, dir);
    remote.delete_selected();
    ASSERT_TRUE(spin_until([&] { return ::stat((base + "/" + dir).c_str(), &st) != 0; }, 30000));
    EXPECT_EQ(::stat((base + "/renamed").c_str(), &st), 0);

    // The desktop pane deletes its copy by the same bytes.
    FilePane& mine = *page.local_pane();
    // The download put exactly one file into the empty local folder, so one entry means the pane
    // has listed it.
    ASSERT_TRUE(spin_until([&] { return mine.entries().size() == 1; }, 30000));
    driver.then([](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
    });
    select(mine, odd);
    mine.delete_selected();
    ASSERT_TRUE(spin_until([&] { return mine.entries().empty(); }, 30000));
    EXPECT_EQ(scan(local.path()), "");
    EXPECT_EQ(driver.unexpected(), 0);
    page.set_session(nullptr);
}

// The page's transfer flow end to end: a second upload while the first is
// still counting is refused with the busy box and the first completes; a
// cancel during the last file ends as finished, with its toast.
TEST_F(Remote, PageRefusesASecondUploadAndACancelStopsTheLastFileInsideIt) {
    QTemporaryDir local;
    write_file(local.path() + "/first", "1");
    write_file(local.path() + "/second", "2");
    FileManagerScreen page;
    page.set_session(session);
    ASSERT_TRUE(spin_until([&] { return !page.remote_pane()->current_path().isEmpty(); }, 30000));
    page.remote_pane()->navigate(QString::fromStdString(base));
    ASSERT_TRUE(spin_until(
        [&] { return page.remote_pane()->current_path() == QString::fromStdString(base); }, 30000));
    auto toasts = [&] {
        QStringList out;
        for (auto* t : page.findChildren<Toast*>())
            out << t->label()->text().remove(QChar(0x200B));
        return out;
    };

    QString busy;
    ModalDriver driver;
    driver.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        busy = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    QSignalSpy ended(&page, &FileManagerScreen::transfer_ended);
    // The call returns while the transfer is still being prepared. No events are processed before
    // the next call, so the first cannot have ended by then.
    page.upload({local.path() + "/first"});
    page.upload({local.path() + "/second"});
    // The busy box is modal and answered inside upload(), so its text can be checked without
    // waiting.
    EXPECT_EQ(busy, i18n::tr("files.transfer_busy"));
    ASSERT_TRUE(spin_until([&] { return ended.count() == 1; }, 10000));
    EXPECT_EQ(server_bytes(base + "/first"), "1");
    struct stat st {};
    EXPECT_NE(::stat((base + "/second").c_str(), &st), 0);
    EXPECT_TRUE(toasts().contains(i18n::tr("files.toast_transfer_done_n", {{"n", 1}})));

    // The big file comes last; the cancel button is pressed while it moves.
    const QString big = local.path() + "/z-big";
    // 160 MB, large enough to be still on its way when the label is seen and the button is
    // pressed.
    std::system(("head -c 160000000 /dev/zero > '" + big.toStdString() + "'").c_str());
    // Looks the button up by its text. The return type is written out because the two returns, a
    // button and nullptr, have different types.
    auto* cancel = [&]() -> QPushButton* {
        for (auto* b : page.findChildren<QPushButton*>())
            if (b->text() == i18n::tr("files.cancel_transfer")) return b;
        return nullptr;
    }();
    ASSERT_NE(cancel, nullptr);
    page.upload({local.path() + "/second", big});
    // Cancelling before this label shows could stop the plan or the first file instead, and the
    // checks below are about a stop inside the second.
    ASSERT_TRUE(spin_until(
        [&] { return page.transfer_label()->text().contains("z-big — file 2 of 2"); }, 20000))
        << page.transfer_label()->text().toStdString();
    cancel->click();
    // The label changes within the click itself; the transfer ends only later, when the signal
    // count reaches 2.
    EXPECT_EQ(page.transfer_label()->text(), i18n::tr("files.cancelling"));
    // The cancel stops the file inside it: nothing of it stays on the server.
    ASSERT_TRUE(spin_until([&] { return ended.count() == 2; }, 30000));
    EXPECT_TRUE(toasts().contains(i18n::tr("files.transfer_cancelled")))
        << toasts().join("|").toStdString();
    EXPECT_NE(::stat((base + "/z-big").c_str(), &st), 0);
    // A cancel takes back only the unfinished file: the one sent before it stays complete.
    EXPECT_EQ(server_bytes(base + "/second"), "2");
    EXPECT_FALSE(page.progress_bar()->isVisible());
    page.set_session(nullptr);
}

// Wide enough for both, the panes take equal widths, however long one's path,
// and a long path's breadcrumbs show its end.
TEST_F(Remote, PanesShareTheWidthEqually) {
    std::string deep = base;
    // Goes down one level at a time because mkdir does not create missing parents.
    for (int i = 0; i < 6; ++i) {
        deep += "/a-rather-long-folder-name-" + std::to_string(i);
        session->sftp().mkdir(deep, 0755);
    }
    for (const int width : {900, 1500}) {
        QWidget host;
        host.resize(width, 700);
        host.setStyleSheet(theme::build_stylesheet());
        // The page is owned by its host and goes with it at the end of each round, so it is not
        // deleted here.
        FileManagerScreen& page = *new FileManagerScreen(&host);
        page.set_session(session);
        ASSERT_TRUE(
            spin_until([&] { return !page.remote_pane()->current_path().isEmpty(); }, 30000));
        page.remote_pane()->navigate(QString::fromStdString(deep));
        ASSERT_TRUE(
            spin_until([&] { return page.remote_pane()->current_path().endsWith("-5"); }, 30000));
        page.setGeometry(host.rect());
        host.show();
        spin_until([] { return false; }, 100);
        // Measures the widget around each pane, the one that gets the share of the page's width.
        const int left = page.local_pane()->parentWidget()->width();
        const int right = page.remote_pane()->parentWidget()->width();
        // One pixel is allowed for widths that cannot be halved evenly.
        EXPECT_LE(std::abs(left - right), 1) << width << ": " << left << " / " << right;
        // The deepest crumb is in view whole; the first ones went behind "…".
        auto* crumbs = page.remote_pane()->findChild<Breadcrumbs*>();
        ASSERT_NE(crumbs, nullptr);
        QPushButton* deepest = nullptr;
        QPushButton* more = nullptr;
        int crumbs_shown = 0;
        int crumbs_all = 0;
        // Sorts the row's buttons into the "…" button and real crumbs, and counts how many crumbs
        // exist and how many are visible.
        for (QPushButton* b : crumbs->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("…")) {
                more = b;
                continue;
            }
            if (b->text().endsWith("-5")) deepest = b;
            ++crumbs_all;
            if (b->isVisible()) ++crumbs_shown;
        }
        ASSERT_TRUE(deepest && more);
        EXPECT_TRUE(deepest->isVisible());
        // What shows fits, unless the deepest alone is wider than the row.
        if (crumbs_shown > 1) {
            // A maximum of 0 means there is nothing to scroll to, so the visible crumbs fit the
            // row.
            EXPECT_EQ(crumbs->horizontalScrollBar()->maximum(), 0) << width;
        }
        // "…" must show exactly when some crumb is hidden: without it hidden folders could not be
        // reached, and with nothing hidden it would stand for none.
        EXPECT_EQ(more->isVisible(), crumbs_shown < crumbs_all) << width;
        // "…" opens the folder of the deepest crumb it stands for.
        if (more->isVisible()) {
            // Drops as many parts from the end as there are visible crumbs. With two shown, the
            // names ending in -5 and -4, the end index is -3 and the path ends with the folder in
            // -3.
            const QString parent =
                QString::fromStdString(deep).section('/', 0, -(crumbs_shown + 1));
            more->click();
            EXPECT_TRUE(spin_until([&] { return page.remote_pane()->current_path() == parent; }))
                << page.remote_pane()->current_path().toStdString() << " / "
                << parent.toStdString();
        }
        page.set_session(nullptr);
    }
}

// At the width the workspace leaves beside the rail in a 1280 px window, no
// pane is squeezed below its minimum, every action button keeps its whole text and the Name
// header is not cut.
TEST_F(Remote, PageBesideTheRailCutsNoText) {
    // A parent without a layout, as the workspace's stack: a window would
    // grow to the page's minimum and hide the fault.
    QWidget host;
    host.resize(830, 640);
    host.setStyleSheet(theme::build_stylesheet());
    // Text widths depend on the font, so the host gets the theme's font as well as its style sheet
    // before anything is measured.
    host.setFont(theme::ui_font(theme::FONT_BODY));
    FileManagerScreen& page = *new FileManagerScreen(&host);
    page.set_session(session);
    ASSERT_TRUE(spin_until([&] { return !page.remote_pane()->current_path().isEmpty(); }, 30000));
    page.setGeometry(host.rect());
    host.show();
    spin_until([] { return false; }, 100);
    // Makes sure the page really took the narrow width; at a larger one the checks below would
    // prove nothing.
    ASSERT_EQ(page.width(), 830);
    const QStringList texts = {i18n::tr("files.new_folder"), i18n::tr("files.rename"),
                               i18n::tr("files.permissions"), i18n::tr("files.delete")};
    for (FilePane* pane : {page.local_pane(), page.remote_pane()}) {
        SCOPED_TRACE(pane == page.local_pane() ? "local" : "remote");
        // Counts the buttons that were matched, since the loop would also pass if none were found.
        int found = 0;
        for (auto* b : pane->findChildren<QPushButton*>()) {
            if (!texts.contains(b->text())) continue;
            ++found;
            EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
            // A button can have its full width and still stick out of the page, so its place is
            // checked too, in the page's coordinates.
            const QRect on_page(b->mapTo(&page, QPoint(0, 0)), b->size());
            EXPECT_TRUE(page.rect().contains(on_page)) << b->text().toStdString();
        }
        EXPECT_EQ(found, 4);
        EXPECT_GE(pane->width(), pane->minimumSizeHint().width());
        QHeaderView* header = pane->tree()->header();
        // The header draws its text with this margin on both sides, so the section needs the text
        // width plus twice the margin.
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        EXPECT_GE(header->sectionSize(0),
                  header->fontMetrics().horizontalAdvance(i18n::tr("files.col_name")) + 2 * margin);
    }
    page.set_session(nullptr);
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

using namespace tv::files;

// Collects the text of each toast under the page, without the zero-width spaces that would break a
// comparison.
QStringList toast_texts(QWidget& page) {
    QStringList out;
    for (auto* t : page.findChildren<Toast*>())
        out << t->label()->text().remove(QChar(0x200B));
    return out;
}

// The names as the rows show them, top to bottom; hidden entries are not among them.
QStringList names_in(FilePane* pane) {
    QStringList out;
    for (int i = 0; i < pane->tree()->topLevelItemCount(); ++i)
        out << pane->tree()->topLevelItem(i)->text(0);
    return out;
}

// Every ending of a plan: a failure says our reason and shows both panes
// anew; Cancel is there while the plan is made; "/" from the desktop is asked
// about before anything is walked; and what a download left out is named.
TEST_F(Remote, PlanEndingsSayWhyAndRefreshBothPanes) {
    QTemporaryDir local;
    std::string deep = base + "/deep";
    // 70 nested folders go beyond the limit of 64 named in the expected message, so the plan fails
    // before any file is copied.
    for (int i = 0; i < 70; ++i)
        deep += "/d";
    session->exec_command(QString::fromStdString("mkdir -p '" + deep + "'"));
    FileManagerScreen page;
    page.set_session(session);
    ASSERT_TRUE(spin_until([&] { return !page.remote_pane()->current_path().isEmpty(); }, 30000));
    page.remote_pane()->navigate(QString::fromStdString(base));
    page.local_pane()->navigate(local.path());
    ASSERT_TRUE(spin_until(
        [&] {
            return page.remote_pane()->current_path() == QString::fromStdString(base) &&
                   page.local_pane()->current_path() == local.path();
        },
        30000));
    // Both files are made after the panes have listed their folders, so they can appear only
    // through a new listing, which the failed download has to cause.
    write_file(local.path() + "/late-local", "l");
    put(base + "/late-remote", "r");

    QString said;
    ModalDriver driver;
    driver.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        said = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    QSignalSpy ended(&page, &FileManagerScreen::transfer_ended);
    page.download({QString::fromStdString(base + "/deep")});
    ASSERT_TRUE(spin_until([&] { return ended.count() == 1; }, 20000));
    EXPECT_EQ(said, i18n::tr("files.transfer_failed",
                             {{"error", i18n::tr("files.err_too_deep", {{"n", 64}})}}));
    EXPECT_TRUE(spin_until(
        [&] {
            return names_in(page.local_pane()).contains("late-local") &&
                   names_in(page.remote_pane()).contains("late-remote");
        },
        30000));
    // The failed plan left nothing behind: not even the top folder of the tree was created
    // locally.
    EXPECT_EQ(scan(local.path()), "/late-local");

    // "/" from the desktop: the question comes first, and No walks nothing.
    QString asked;
    driver.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        asked = box->text();
        box->button(QMessageBox::No)->click();
    });
    // The question is answered inside the call, so after No the page must be idle at once, with no
    // wait.
    page.upload({"/"});
    EXPECT_EQ(asked, i18n::tr("files.confirm_drop_root", {{"path", "/"}}));
    EXPECT_FALSE(page.busy());

    // A server that never answers a listing: Cancel is there and ends the plan.
    auto stuck = ServerTree().session;
    stuck->_install_sftp(exec_sftp(*stuck, hostile_server_command("silent")));
    page.set_session(stuck);
    page.local_pane()->navigate(local.path());
    ASSERT_TRUE(
        spin_until([&] { return page.local_pane()->current_path() == local.path(); }, 30000));
    page.download({"/d"});
    auto* cancel = [&]() -> QPushButton* {
        for (auto* b : page.findChildren<QPushButton*>())
            if (b->text() == i18n::tr("files.cancel_transfer")) return b;
        return nullptr;
    }();
    ASSERT_NE(cancel, nullptr);
    // The page is not shown in this test, so isVisible() would be false in any case. isHidden()
    // tells whether the button itself was hidden.
    EXPECT_FALSE(cancel->isHidden());
    cancel->click();
    // The count goes on from the first download: the refused "/" upload did not add an ending, so
    // the cancelled plan is the second.
    ASSERT_TRUE(spin_until([&] { return ended.count() == 2; }, 10000));
    EXPECT_TRUE(toast_texts(page).contains(i18n::tr("files.transfer_cancelled")));

    // Names a server must not send are left out, and the result names them.
    auto hostile = ServerTree().session;
    hostile->_install_sftp(exec_sftp(*hostile, hostile_server_command()));
    page.set_session(hostile);
    page.local_pane()->navigate(local.path());
    ASSERT_TRUE(
        spin_until([&] { return page.local_pane()->current_path() == local.path(); }, 30000));
    page.download({"/d"});
    ASSERT_TRUE(spin_until([&] { return ended.count() == 3; }, 10000));
    const QString all = toast_texts(page).join("|");
    // One file is transferred and six entries are left out. The message names the first three and
    // puts "…" for the other three.
    EXPECT_TRUE(all.contains(i18n::tr("files.toast_transfer_done_n", {{"n", 1}}) +
                             "\n6 items were left out: /d/../x, /d/a/../../y, /d//abs, …"))
        << all.toStdString();
    page.set_session(nullptr);
}

}  // namespace
}  // namespace tv::test
