/*
 * Carries the program from start to event loop. _run settles whether this instance goes on,
 * applies the theme, then builds and shows the window; run_guarded turns an exception from the
 * function it runs into a report, a box and exit code 1. The window opens the vault while it is
 * being constructed, then shows either the workspace or the language picker, whose signal leads to
 * the workspace later. What opening the vault had to note stays in the window, for the workspace's
 * delayed toasts and for the key-store toast in _show_window.
 */
#include "app/root_window.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

#include "app/language_picker.h"
#include "app/qt_translations.h"
#include "app/single_instance.h"
#include "app/vault_notices.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/keystore.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/toast.h"
#include "ui/widgets/window_shell.h"
#include "ui/workspace/main_workspace.h"

namespace tv {
namespace {

QString demangle(const char* name) {
#if __has_include(<cxxabi.h>)
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. If demangling
    // fails, the raw name is returned instead.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    if (status == 0 && out) return QString::fromUtf8(out.get());
#endif
    return QString::fromUtf8(name);
}

}  // namespace

RootWindow::RootWindow() : stack_(new QStackedWidget) {
    setWindowTitle(config::APP_NAME);
    resize(1280, 800);
    setMinimumSize(760, 480);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    shell_ = new WindowShell(this, config::APP_NAME, stack_, this);
    setCentralWidget(shell_);
    shell_->sync_window_state();

    // This must come before either branch below, since show_workspace dereferences vault_ to build
    // the workspace.
    auth::OpenedVault opened = app::open_vault();
    vault_.emplace(std::move(opened.vault));
    vault_notes_ = opened.notes;

    // Qt's own buttons follow the language; a change in the settings applies at the next start.
    if (const auto language = i18n::get_language()) {
        app::install_qt_translations(*language);
        show_workspace();
    } else {
        language_picker_ = new LanguagePickerScreen(stack_);
        connect(language_picker_, &LanguagePickerScreen::chosen, this, [this] {
            app::install_qt_translations(i18n::get_language().value_or(i18n::DEFAULT_LANGUAGE));
            // Exceptions must not cross the event loop: report and end the run instead.
            try {
                show_workspace();
            } catch (...) {
                auto failure = app::describe_failure(std::current_exception());
                // The path is filled in before box_text() is called, so the box can name the log.
                // The exit(1) below then makes exec() return 1, the same code run_guarded gives
                // for a failure outside the event loop.
                failure.log_path = app::_log_startup_failure(failure);
                app::show_failure_box(this, failure.box_text());
                QCoreApplication::exit(1);
            }
        });
        stack_->addWidget(language_picker_);
        stack_->setCurrentWidget(language_picker_);
    }
}

// The workspace is built on the first call only; a later call would just fade to the existing
// page, without a second set of notes or another aboutToQuit connection.
void RootWindow::show_workspace() {
    if (!main_workspace_) {
        auto* workspace = new MainWorkspace(*vault_, stack_);
        main_workspace_ = workspace;
        stack_->addWidget(main_workspace_);
        QTimer::singleShot(app::VAULT_NOTE_DELAY_MS, this, [this] {
            for (const QString& note : app::vault_notes(main_workspace_->store(), vault_notes_))
                show_toast(this, note, "error", app::VAULT_NOTE_MS);
        });
        // Both ways of ending (closing the window, the tray's quit) end the
        // event loop; the tabs are closed before it returns.
        connect(qApp, &QCoreApplication::aboutToQuit, workspace, &MainWorkspace::close_all);
    }
    fade_switch(stack_, main_workspace_, PAGE_FADE_MS);
}

void RootWindow::toggle_fullscreen() {
    if (isFullScreen()) {
        if (was_maximized_) {
            showMaximized();
        } else {
            showNormal();
        }
        return;
    }
    // Noted before showFullScreen, so that leaving returns to the earlier state: a maximized
    // window goes maximized, full screen, maximized, and a normal one ends at showNormal.
    was_maximized_ = isMaximized();
    showFullScreen();
}

void RootWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F11) {
        toggle_fullscreen();
        event->accept();
        return;
    }
    // Escape is taken only in full screen; otherwise it falls through to the base class like other
    // keys.
    if (event->key() == Qt::Key_Escape && isFullScreen()) {
        toggle_fullscreen();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void RootWindow::changeEvent(QEvent* event) {
    // The window manager can change the state too, so the shell is synced on the event rather than
    // in toggle_fullscreen.
    if (event->type() == QEvent::WindowStateChange) shell_->sync_window_state();
    QMainWindow::changeEvent(event);
}

namespace app {

bool _opacity_supported(const QString& platform_name) {
    const QString name = platform_name.toLower();
    // Matching by prefix also covers variants: "wayland-egl" gives false, while "xcb" matches
    // nothing and gives true.
    for (const char* prefix : {"wayland", "offscreen", "minimal"}) {
        if (name.startsWith(QLatin1String(prefix))) return false;
    }
    return true;
}

bool _opacity_supported() {
    return _opacity_supported(QGuiApplication::platformName());
}

void _show_window(RootWindow& window) {
    if (_opacity_supported()) {
        // Made transparent before show(), or the window would flash at full opacity ahead of the
        // fade. The animation deletes itself when it stops.
        window.setWindowOpacity(0.0);
        window.show();
        auto* fade = new QPropertyAnimation(&window, "windowOpacity", &window);
        fade->setDuration(WINDOW_FADE_MS);
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        fade->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        window.show();
    }
    // The store may also have answered and yet not said whether it holds the
    // key: the key then stayed a file all the same.
    QString reason = keystore::unavailable_reason();
    if (reason.isEmpty() && window.vault_notes().store == keystore::ReadStatus::failed)
        reason = window.vault_notes().store_error;
    if (!reason.isEmpty()) {
        // The window is the timer's context object, so the toast is dropped if the window is
        // destroyed during the delay.
        QTimer::singleShot(DEGRADED_TOAST_DELAY_MS, &window, [w = &window, reason] {
            show_toast(w, texts::keystore_degraded_note(reason), "error", DEGRADED_TOAST_MS);
        });
    }
}

int _run(QApplication& app) {
    app.setApplicationName(config::APP_NAME);
    // Before the vault: a second program on the folder hands over and ends.
    SingleInstance instance(config::app_dir());
    // Decided before the theme, the window and the vault exist: a run that hands over returns 0
    // without touching them, and an undecided one throws, which run_guarded reports when it is the
    // caller.
    switch (instance.start()) {
        case SingleInstance::Start::handed_over:
            return 0;
        case SingleInstance::Start::undecided:
            throw std::runtime_error(instance.error().toStdString());
        case SingleInstance::Start::first:
            break;
    }
    QObject::connect(&instance, &SingleInstance::activation_requested, &app, &bring_to_front);
    theme::apply_theme(app);
    // Declared after the instance, so it is destroyed first and the instance outlives the window.
    RootWindow window;
    _show_window(window);
    return app.exec();
}

auth::OpenedVault open_vault(auth::VaultOptions options) {
    // Shown only once the wait is noticeable; the store's read runs an event
    // loop, so the timer fires and the notice paints and takes clicks meanwhile.
    const QDeadlineTimer deadline(options.store_wait_ms);
    options.user_input = true;
    std::unique_ptr<VaultWaitNotice> notice;
    // Declared after the notice and the deadline its handler refers to, so it is destroyed before
    // them. Returning or throwing ends both: an answer within KEYRING_NOTICE_DELAY_MS (700 ms)
    // shows no notice, and a later one takes the notice away.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&notice, &deadline] {
        notice = std::make_unique<VaultWaitNotice>(deadline);
        notice->show();
    });
    timer.start(KEYRING_NOTICE_DELAY_MS);
    return auth::open_local_vault(options);
}

void show_failure_box(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, config::APP_NAME, text, QMessageBox::Ok, parent);
    // With the default automatic detection, a type name such as std::vector<int> could be taken
    // for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// For example, type "std::runtime_error" and message "no folder" give "std::runtime_error: no
// folder", followed by a blank line and the log's path if there is one.
QString StartupFailure::box_text() const {
    QString text = type + ": " + message;
    if (!log_path.isEmpty()) text += "\n\n" + log_path;
    return text;
}

// Rethrows the exception to get at its type. For a std::exception, typeid on the reference yields
// the most derived type, not the base. Anything else has no message: a thrown int is reported as
// type "int" with empty text, or as "unknown exception" where the ABI header is missing. The
// pointer must not be null.
StartupFailure describe_failure(std::exception_ptr error) {
    StartupFailure failure;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        failure.type = demangle(typeid(e).name());
        failure.message = QString::fromUtf8(e.what());
    } catch (...) {
#if __has_include(<cxxabi.h>)
        if (const std::type_info* t = abi::__cxa_current_exception_type())
            failure.type = demangle(t->name());
#endif
        if (failure.type.isEmpty()) failure.type = QStringLiteral("unknown exception");
    }
    return failure;
}

// Standard error comes first, so the report gets out even if finding the folder throws or the file
// cannot be opened. The path is returned only after the whole report is written and flushed.
// Truncating keeps just the latest failure in the log.
QString _log_startup_failure(const StartupFailure& failure) {
    const QByteArray report = (failure.type + ": " + failure.message + "\n").toUtf8();
    std::fwrite(report.constData(), 1, static_cast<size_t>(report.size()), stderr);
    std::fflush(stderr);
    try {
        const QString path = config::app_dir() + "/" + STARTUP_LOG;
        QFile log(path);
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
        if (log.write(report) != report.size()) return {};
        if (!log.flush()) return {};
        return path;
    } catch (...) {
        return {};
    }
}

// A normal result of run passes through unchanged. On failure the log is written before the box is
// shown, so its text can include the path, and an exception from show_box is swallowed so that the
// exit code is still 1.
int run_guarded(const std::function<int()>& run,
                const std::function<void(const QString&)>& show_box) {
    try {
        return run();
    } catch (...) {
        StartupFailure failure = describe_failure(std::current_exception());
        failure.log_path = _log_startup_failure(failure);
        try {
            show_box(failure.box_text());
        } catch (...) {
            // The report is already on standard error and in the log.
        }
        return 1;
    }
}

}  // namespace app
}  // namespace tv
