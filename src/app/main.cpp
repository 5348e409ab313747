#include <QApplication>
#include <QFile>
#include <QTimer>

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
    tv::app::show_failure_box(nullptr, text);
}

}  // namespace

int main(int argc, char** argv) {
    // Before QApplication and any worker thread: libcurl's global set-up is not thread-safe.
    const tv::alerts::HttpClientScope http_client;
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("TERVANA_EXIT_AFTER_FIRST_PAINT")) {
        app.installEventFilter(new FirstPaintExit(&app));
    }
    return tv::app::run_guarded([&app] { return tv::app::_run(app); }, show_box);
}
