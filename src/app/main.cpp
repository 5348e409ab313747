#include <QApplication>
#include <QFile>
#include <QTimer>
#include <cstdlib>
#include <optional>

#include "app/root_window.h"
#include "core/alerts/webhook.h"
#include "core/config.h"

namespace {

// Two seams for tests and the start-up benchmark, both off unless set:
// TERVANA_STARTUP_BOX_FILE receives the failure box's text instead of a modal
// box; TERVANA_EXIT_AFTER_FIRST_PAINT ends the run once the window has painted.
class FirstPaintExit : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!done_ && event->type() == QEvent::Paint && watched->isWidgetType()) {
            done_ = true;
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        }
        return false;
    }

  private:
    bool done_ = false;
};

void show_box(const QString& text) {
    const QString file = qEnvironmentVariable("TERVANA_STARTUP_BOX_FILE");
    if (!file.isEmpty()) {
        QFile out(file);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(text.toUtf8());
        return;
    }
    if (QApplication::instance()) {
        tv::app::show_failure_box(nullptr, text);
        return;
    }
    // The failure came before the application: one is made for the box alone.
    static int argc = 1;
    static char name[] = "tervana";
    static char* argv[] = {name, nullptr};
    const QApplication box_app(argc, argv);
    tv::app::show_failure_box(nullptr, text);
}

// Qt ends the process on a fatal message, as when no window platform can be
// loaded while the application is made: the report is written first.
QtMessageHandler previous_handler = nullptr;
bool creating_application = false;

void startup_message_handler(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (type == QtFatalMsg && creating_application) {
        creating_application = false;
        tv::app::StartupFailure failure;
        failure.type = QStringLiteral("Qt fatal error");
        failure.message = message;
        tv::app::_log_startup_failure(failure);
        std::_Exit(1);
    }
    if (previous_handler) previous_handler(type, context, message);
}

struct ApplicationCreation {
    ApplicationCreation() {
        creating_application = true;
        previous_handler = qInstallMessageHandler(startup_message_handler);
    }
    ~ApplicationCreation() {
        creating_application = false;
        qInstallMessageHandler(previous_handler);
    }
    ApplicationCreation(const ApplicationCreation&) = delete;
    ApplicationCreation& operator=(const ApplicationCreation&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    // Declared in this order so that the application goes before libcurl.
    std::optional<tv::alerts::HttpClientScope> http_client;
    std::optional<QApplication> app;
    return tv::app::run_guarded(
        [&] {
            // Before QApplication and any worker thread: libcurl's global set-up is not
            // thread-safe.
            http_client.emplace();
            {
                const ApplicationCreation creation;
                app.emplace(argc, argv);
            }
            if (qEnvironmentVariableIsSet("TERVANA_EXIT_AFTER_FIRST_PAINT")) {
                app->installEventFilter(new FirstPaintExit(&*app));
            }
            return tv::app::_run(*app);
        },
        show_box);
}
