/*
 * Runs the main window and the startup code around it in one offscreen process. The window tests
 * store a language or leave it out, build a RootWindow on the test's own folder and check which
 * page it shows, how it fades, and how the frame and Qt's own texts follow. The later tests go
 * through _show_window() for the notices and through run_guarded() for startup failures. Language,
 * Qt translations and environment belong to the whole process, so the fixture and the global
 * environment reset them.
 */
#include "app/root_window.h"
#include "ui/workspace/main_workspace.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <functional>
#include <stdexcept>

#include "app/language_picker.h"
#include "app/qt_translations.h"
#include "core/app_settings.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/i18n.h"
#include "core/keystore.h"
#include "core/servers/connection_store.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/window_shell.h"

using tv::test::spin_until;

namespace tv {
namespace {

// Keeps this binary away from the session's real credential store: the vault
// then lives in "vault.key" of each test's own folder.
class NoCredentialStore : public ::testing::Environment {
  public:
    void SetUp() override {
        // A D-Bus client without the address can still look for the session bus under
        // XDG_RUNTIME_DIR, so both variables have to go.
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("XDG_RUNTIME_DIR");
    }
};
// Registered during static initialisation, hence before the tests are run; the framework takes
// ownership and deletes the object.
const auto* const no_store = ::testing::AddGlobalTestEnvironment(new NoCredentialStore);

// sendEvent() delivers the key straight to the widget before it returns: no focus is needed, and
// the effect can be checked on the next line.
void press_key(QWidget* w, int key) {
    QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

class Root : public ::testing::Test {
  protected:
    void SetUp() override { i18n::_forget_language(); }
    // A window in another language leaves its Qt translations installed in the shared application.
    // They go back to the default here, since a later test may begin by expecting the English
    // texts.
    void TearDown() override {
        i18n::_forget_language();
        app::install_qt_translations(i18n::DEFAULT_LANGUAGE);
    }
    // Writes the setting only. A window picks it up because no language is in memory at that
    // point; after an earlier window, call _forget_language() first.
    void store_language(const char* code) { app_settings::set_value("language", code); }
    test::TempAppDir dir_;
};

TEST_F(Root, WindowIsFramelessTranslucentAndHoldsTheShell) {
    store_language("en");
    RootWindow w;
    EXPECT_EQ(w.windowTitle(), "Tervana");
    EXPECT_EQ(w.size(), QSize(1280, 800));
    EXPECT_EQ(w.minimumSize(), QSize(760, 480));
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(w.centralWidget(), w.shell());
    EXPECT_EQ(w.shell()->content(), w.stack());
}

struct SettingsCase {
    const char* name;
    std::optional<QByteArray> file;  // nothing: no settings.json
    bool picker;
};

// The picker is skipped as soon as a readable settings object holds a language, even one the
// program doesn't offer: "de" goes straight to the workspace. A file that can't be parsed, or an
// array in place of an object, counts as no language.
TEST_F(Root, PickerShowsOnlyWhenNoLanguageIsStored) {
    const std::vector<SettingsCase> cases = {
        {"no file", std::nullopt, true},
        {"broken file", QByteArray("{not json"), true},
        {"not an object", QByteArray("[\"ru\"]"), true},
        {"no language key", QByteArray("{\"monitor_interval_sec\": 15}"), true},
        {"stored language", QByteArray("{\"language\": \"ru\"}"), false},
        {"unknown language", QByteArray("{\"language\": \"de\"}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        i18n::_forget_language();
        // The cases share one folder, so a case without a file would otherwise meet the one left
        // by the case before it.
        QFile::remove(config::settings_path());
        if (c.file) test::write_file(config::settings_path(), *c.file);
        RootWindow w;
        if (c.picker) {
            ASSERT_NE(w.language_picker(), nullptr);
            EXPECT_EQ(w.stack()->currentWidget(), w.language_picker());
            EXPECT_EQ(w.main_workspace(), nullptr);
        } else {
            EXPECT_EQ(w.language_picker(), nullptr);
            ASSERT_NE(w.main_workspace(), nullptr);
            EXPECT_EQ(w.stack()->currentWidget(), w.main_workspace());
            // The picker was not built and hidden: the workspace is the only page.
            EXPECT_EQ(w.stack()->count(), 1);
        }
    }
}

TEST_F(Root, ContinueFadesTheWorkspaceInOnce) {
    RootWindow w;
    w.show();
    ASSERT_NE(w.language_picker(), nullptr);
    w.language_picker()->combo()->setCurrentIndex(1);
    w.language_picker()->continue_button()->click();

    QWidget* ws = w.main_workspace();
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(w.stack()->currentWidget(), ws);
    auto* fade = qobject_cast<QGraphicsOpacityEffect*>(ws->graphicsEffect());
    ASSERT_NE(fade, nullptr);
    // No event loop has run since the click, so the fade can't have reached its end yet.
    EXPECT_LT(fade->opacity(), 1.0);
    EXPECT_EQ(app_settings::get("language"), "ru");
    // The fade is over when the effect is taken off the workspace, not merely when it reaches full
    // opacity.
    ASSERT_TRUE(spin_until([&] { return ws->graphicsEffect() == nullptr; }));

    // A second chosen signal reuses the workspace rather than building another.
    emit w.language_picker()->chosen();
    EXPECT_EQ(w.main_workspace(), ws);
    // The picker keeps its page beside the workspace; a second workspace would make it three.
    EXPECT_EQ(w.stack()->count(), 2);

    // The next start goes straight to the workspace.
    i18n::_forget_language();
    RootWindow next;
    EXPECT_EQ(next.language_picker(), nullptr);
    EXPECT_NE(next.main_workspace(), nullptr);
}

// The texts Qt draws itself: a confirmation's Yes/No and "Show Details...",
// an input dialog's OK/Cancel.
struct QtTexts {
    QString yes, no, details, ok, cancel;
    bool operator==(const QtTexts&) const = default;
};

// Builds new boxes on each call, because a button takes its text from the translations installed
// when it is made.
QtTexts qt_texts() {
    QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No);
    box.setDetailedText("d");
    QtTexts texts;
    texts.yes = box.button(QMessageBox::Yes)->text();
    texts.no = box.button(QMessageBox::No)->text();
    for (auto* b : box.buttons()) {
        // The details button has no standard id to ask for. It is the one button here with the
        // action role, as Yes and No have roles of their own.
        if (box.buttonRole(b) == QMessageBox::ActionRole) texts.details = b->text();
    }
    QInputDialog input;
    input.setLabelText("name");
    // The input dialog creates its button box only when it is laid out, which show() brings about.
    input.show();
    // Without a button box both texts stay empty, and the comparison in the test fails.
    if (auto* buttons = input.findChild<QDialogButtonBox*>()) {
        texts.ok = buttons->button(QDialogButtonBox::Ok)->text();
        texts.cancel = buttons->button(QDialogButtonBox::Cancel)->text();
    }
    return texts;
}

// gtest finds this overload through the argument's namespace and uses it to print both sides of a
// failed comparison.
void PrintTo(const QtTexts& t, std::ostream* os) {
    *os << QStringList{t.yes, t.no, t.details, t.ok, t.cancel}.join(" | ").toStdString();
}

TEST_F(Root, QtsOwnButtonsFollowTheLanguage) {
    const QtTexts english{"&Yes", "&No", "Show Details...", "OK", "Cancel"};
    ASSERT_EQ(qt_texts(), english);
    struct Case {
        const char* code;
        QtTexts texts;
    };
    const Case cases[] = {
        {"uk", {"Т&ак", "&Ні", "Показати деталі...", "OK", "Скасувати"}},
        {"ru", {"&Да", "&Нет", "Показать подробности...", "OK", "Отмена"}},
        {"en", english},
    };
    // English comes last on purpose for the check: after "ru" it passes only if the earlier
    // translations are out of use again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The window of the case before has left its language in memory, which would hide the
        // newly stored one.
        i18n::_forget_language();
        store_language(c.code);
        RootWindow w;
        EXPECT_EQ(qt_texts(), c.texts);
    }
}

// Chosen on the first start: the boxes of this very run already follow.
TEST_F(Root, QtsOwnButtonsFollowTheLanguageChosenInThePicker) {
    RootWindow first;
    ASSERT_NE(first.language_picker(), nullptr);
    EXPECT_EQ(qt_texts().yes, "&Yes");
    first.language_picker()->combo()->setCurrentIndex(0);  // Ukrainian
    first.language_picker()->continue_button()->click();
    EXPECT_EQ(qt_texts().yes, "Т&ак");
    EXPECT_EQ(qt_texts().cancel, "Скасувати");
}

TEST_F(Root, ShellFollowsTheWindowState) {
    store_language("en");
    RootWindow w;
    w.show();
    // A lambda, so that each check reads the margin afresh after the state has changed.
    const auto margin = [&] { return w.shell()->layout()->contentsMargins().top(); };
    EXPECT_EQ(margin(), WindowShell::_MARGIN);
    w.showMaximized();
    EXPECT_EQ(margin(), 0);
    EXPECT_TRUE(w.shell()->title_bar()->max_btn()->restore());
    w.showNormal();
    EXPECT_EQ(margin(), WindowShell::_MARGIN);
    EXPECT_FALSE(w.shell()->title_bar()->max_btn()->restore());
}

TEST_F(Root, F11AndEscapeToggleFullScreenBackToTheEarlierState) {
    store_language("en");
    RootWindow w;
    w.show();

    press_key(&w, Qt::Key_Escape);  // not in full screen: nothing happens
    EXPECT_FALSE(w.isFullScreen());

    // The two ways out are both covered: F11 leaves full screen here, Escape does further down.
    press_key(&w, Qt::Key_F11);
    EXPECT_TRUE(w.isFullScreen());
    EXPECT_EQ(w.shell()->layout()->contentsMargins().top(), 0);
    press_key(&w, Qt::Key_F11);
    EXPECT_FALSE(w.isFullScreen());
    EXPECT_FALSE(w.isMaximized());

    // Started from maximized, leaving full screen must give back maximized; a window that simply
    // went to normal would pass the first half only.
    w.showMaximized();
    press_key(&w, Qt::Key_F11);
    EXPECT_TRUE(w.isFullScreen());
    press_key(&w, Qt::Key_Escape);
    EXPECT_FALSE(w.isFullScreen());
    EXPECT_TRUE(w.isMaximized());
}

// The name is matched without regard to case and with its variants: "Wayland-EGL" is refused like
// "wayland", and "minimalegl" like "minimal". An empty name counts as supported.
TEST(OpacitySupported, DependsOnThePlatformName) {
    const std::vector<std::pair<QString, bool>> cases = {
        {"xcb", true},        {"windows", true},  {"cocoa", true},
        {"", true},           {"wayland", false}, {"Wayland-EGL", false},
        {"offscreen", false}, {"minimal", false}, {"minimalegl", false},
    };
    for (const auto& [name, supported] : cases)
        EXPECT_EQ(app::_opacity_supported(name), supported) << name.toStdString();
}

TEST_F(Root, WithoutCredentialStoreTheNoteFollowsTheWindow) {
    // The note appears only without a credential store, so the test means nothing if one is
    // reachable.
    ASSERT_FALSE(keystore::available());
    store_language("en");
    RootWindow w;
    QElapsedTimer clock;
    // Started before the window is shown, so the measured time can't come out shorter than the
    // real delay.
    clock.start();
    app::_show_window(w);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.windowOpacity(), 1.0);  // offscreen: no window fade
    EXPECT_EQ(w.findChild<Toast*>(), nullptr);

    ASSERT_TRUE(spin_until([&] { return w.findChild<Toast*>() != nullptr; }));
    // Qt's timers may fire slightly ahead of time; the 50 ms leave room for that.
    EXPECT_GE(clock.elapsed(), app::DEGRADED_TOAST_DELAY_MS - 50);
    Toast* toast = w.findChild<Toast*>();
    EXPECT_EQ(toast->kind(), "error");
    // Zero-width spaces (U+200B) in the label offer places to break a line; they are taken out
    // before comparing.
    EXPECT_EQ(toast->label()->text().remove(QChar(0x200B)), texts::keystore_degraded_note());
}

// Saved secrets this run cannot open are named in one notice with the reason;
// servers whose secrets open, or that keep none, are not.
TEST_F(Root, ServersWhoseSecretsCannotBeOpenedAreNamed) {
    ASSERT_FALSE(keystore::available());
    store_language("en");
    {
        // Seals the secrets under a key that the key file written below does not hold, so the
        // window's vault can't open them.
        const Vault earlier(Vault::generate_key());
        ConnectionStore store(earlier);
        for (const char* name : {"alpha", "beta", "gamma"}) {
            Connection c;
            c.name = name;
            // "beta" is saved without a secret: there is nothing to open, so it must not be named.
            if (QString(name) != "beta") c.key_passphrase_enc = store.encrypt_secret("secret");
            store.upsert(c);
        }
    }
    test::write_file(config::vault_key_path(), Vault::generate_key().toLatin1());
    RootWindow w;
    {  // a secret sealed in this run opens and names nobody
        Connection c;
        c.name = "delta";
        // Sealed through the window's own store, hence under the key this run uses.
        c.password_enc = w.main_workspace()->store().encrypt_secret("pw");
        w.main_workspace()->store().upsert(c);
    }
    app::_show_window(w);
    const QString expected = i18n::tr(
        "keystore.unopened",
        {{"servers", "alpha, gamma"}, {"reason", i18n::tr("keystore.unopened_unavailable")}});
    // Other notices may be up at the same time, such as the one about the missing credential
    // store, so the toast is looked for by its text.
    auto find = [&]() -> Toast* {
        for (Toast* t : w.findChildren<Toast*>())
            if (t->label()->text().remove(QChar(0x200B)) == expected) return t;
        return nullptr;
    };
    ASSERT_TRUE(spin_until([&] { return find() != nullptr; }, 5000));
    EXPECT_EQ(find()->kind(), "error");
    // Server names are the user's text, so markup in them must not be interpreted.
    EXPECT_EQ(find()->label()->textFormat(), Qt::PlainText);
}

// Ends a run that unexpectedly reached the event loop, so the test fails instead of hanging.
struct LoopGuard {
    LoopGuard() {
        // The code 99 differs from the 1 a failed start returns, so the check of the exit code
        // shows that the loop was reached.
        QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(99); });
    }
};

TEST_F(Root, BrokenVaultKeyIsReportedInBoxLogAndExitCode) {
    test::write_file(config::vault_key_path(), "not a vault key");
    const QString log = config::app_dir() + "/startup-error.log";
    // The new report is one short line; if the file were not cut to length, the rest of these 4096
    // bytes would show up in the comparison below.
    test::write_file(log, QByteArray(4096, 'x'));  // an earlier, longer report
    LoopGuard guard;
    QString box;
    testing::internal::CaptureStderr();
    // The second argument stands in for the message box and keeps its text, so no modal window
    // blocks the test.
    const int code =
        app::run_guarded([] { return app::_run(*qApp); }, [&](const QString& t) { box = t; });
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 1);
    const QString report = "tv::InvalidKey: " + QString::fromUtf8(InvalidKey().what());
    // The box adds a blank line and the log's path to the report; the log itself holds the report
    // and a line end.
    EXPECT_EQ(box, report + "\n\n" + log);
    EXPECT_EQ(QString::fromUtf8(test::read_file(log)), report + "\n");
    EXPECT_NE(err.find(report.toStdString()), std::string::npos);
}

TEST_F(Root, UnwritableAppFolderLeavesThePathOut) {
    test::write_file(dir_.app_dir(), "not a folder");
    LoopGuard guard;
    QString box;
    testing::internal::CaptureStderr();
    const int code =
        app::run_guarded([] { return app::_run(*qApp); }, [&](const QString& t) { box = t; });
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(code, 1);
    EXPECT_TRUE(box.startsWith("std::runtime_error: cannot create folder")) << box.toStdString();
    // The path would follow after a blank line, as in the test above. The log belongs in the very
    // folder that can't be created, so there is none to point to.
    EXPECT_FALSE(box.contains("\n"));
    EXPECT_NE(err.find("std::runtime_error: cannot create folder"), std::string::npos);
}

TEST(StartupFailure, TheBoxShowsTheReportAsPlainText) {
    // A message and a log path are outside text: markup in them stays literal.
    const QString report = "std::runtime_error: <b>cannot</b> open <i>/tmp/x&y</i>";
    test::ModalDriver driver;
    QString shown;
    // Starts as the opposite of what is expected, so PlainText can only have come from the box.
    Qt::TextFormat format = Qt::RichText;
    // Set up before the call below, which doesn't return until the box is closed; accept() is what
    // closes it.
    driver.then([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->metaObject()->className();
        shown = box->text();
        format = box->textFormat();
        box->accept();
    });
    app::show_failure_box(nullptr, report);
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(shown, report);
}

TEST(StartupFailure, NamesTheThrownType) {
    struct Case {
        std::function<void()> thrower;
        QString type;
        QString message;
    };
    // The type is named as thrown, with its namespace. An int carries no what(), so its message is
    // empty.
    const std::vector<Case> cases = {
        {[] { throw std::runtime_error("boom"); }, "std::runtime_error", "boom"},
        {[] { throw InvalidToken(); }, "tv::InvalidToken", "invalid token"},
        {[] { throw 42; }, "int", ""},
    };
    for (const auto& c : cases) {
        // An exception_ptr holds a thrown value of whatever type, so the int takes the same path
        // as the exceptions.
        std::exception_ptr error;
        try {
            c.thrower();
        } catch (...) {
            error = std::current_exception();
        }
        const auto failure = app::describe_failure(error);
        EXPECT_EQ(failure.type, c.type);
        EXPECT_EQ(failure.message, c.message);
    }
    // A failing box is ignored; the exit code stays 1.
    test::TempAppDir dir;
    // Here both the run and the box throw, and neither exception may leave run_guarded().
    EXPECT_EQ(app::run_guarded([]() -> int { throw 1; },
                               [](const QString&) { throw std::runtime_error("no box"); }),
              1);
}

}  // namespace
}  // namespace tv
