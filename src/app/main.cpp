#include <QApplication>
#include <QMessageBox>

#include "app/root_window.h"
#include "core/config.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    return tv::app::run_guarded(
        [&app] { return tv::app::_run(app); },
        [](const QString& text) { QMessageBox::critical(nullptr, tv::config::APP_NAME, text); });
}
