#pragma once

// The application's one main window and its start-up sequence.

#include <QMainWindow>
#include <QString>
#include <exception>
#include <functional>
#include <optional>

#include "app/vault_notices.h"
#include "core/auth.h"
#include "core/crypto.h"

class QApplication;
class QStackedWidget;

namespace tv {

class LanguagePickerScreen;
class MainWorkspace;
class WindowShell;

class RootWindow : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr int PAGE_FADE_MS = 110;

    // Opens the vault; throws when it cannot be built.
    RootWindow();

    QStackedWidget* stack() const { return stack_; }
    WindowShell* shell() const { return shell_; }
    const Vault& vault() const { return *vault_; }
    const auth::VaultNotes& vault_notes() const { return vault_notes_; }
    LanguagePickerScreen* language_picker() const { return language_picker_; }
    MainWorkspace* main_workspace() const { return main_workspace_; }

    void toggle_fullscreen();

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void show_workspace();

    QStackedWidget* stack_;
    WindowShell* shell_;
    std::optional<Vault> vault_;
    auth::VaultNotes vault_notes_;
    LanguagePickerScreen* language_picker_ = nullptr;
    MainWorkspace* main_workspace_ = nullptr;
    bool was_maximized_ = false;
};

namespace app {

inline constexpr int WINDOW_FADE_MS = 200;
inline constexpr int DEGRADED_TOAST_DELAY_MS = 900;
inline constexpr int DEGRADED_TOAST_MS = 9000;
inline constexpr const char* STARTUP_LOG = "startup-error.log";
inline constexpr int KEYRING_NOTICE_DELAY_MS = 700;
// The notes on saved secrets that cannot be opened: long enough to read names.
inline constexpr int VAULT_NOTE_DELAY_MS = 900;
inline constexpr int VAULT_NOTE_MS = 15000;

// Opens the installation's vault. While the credential store's first answer
// is awaited (an unlock prompt may be open), a small window says so and
// offers to go on without the store.
auth::OpenedVault open_vault(auth::VaultOptions options = {});

// False on platforms that cannot fade a whole window.
bool _opacity_supported(const QString& platform_name);
bool _opacity_supported();

// Shows the window (faded in where supported) and schedules the credential-store
// notice when the store is unavailable.
void _show_window(RootWindow& window);

// Theme, window, event loop; returns the event loop's exit code.
int _run(QApplication& app);

// What a start-up failure is reported as.
struct StartupFailure {
    QString type;  // demangled type name
    QString message;
    QString log_path;  // empty when the log could not be written
    QString box_text() const;
};

// The modal box of a start-up failure; the report is shown as plain text.
void show_failure_box(QWidget* parent, const QString& text);

// The failure in flight as type name and message.
StartupFailure describe_failure(std::exception_ptr error);

// Prints the report to standard error and writes "startup-error.log" in the
// application folder; the log's path, or empty when it could not be written.
QString _log_startup_failure(const StartupFailure& failure);

// Runs `run` and turns any failure into the report, the box and exit code 1.
int run_guarded(const std::function<int()>& run,
                const std::function<void(const QString&)>& show_box);

}  // namespace app
}  // namespace tv
