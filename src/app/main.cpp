#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <exception>
#include <optional>
#include <typeinfo>

#include "core/auth.h"
#include "core/config.h"
#include "core/crypto.h"

namespace {

// Start-up failures go to standard error, to "startup-error.log" and to a box.
void report_startup_failure(const char* type, const QString& message) {
    const QString text = QString::fromLatin1(type) + ": " + message;
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    QString log_path;
    try {
        log_path = tv::config::app_dir() + "/startup-error.log";
        QFile log(log_path);
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            log.write((text + "\n").toUtf8()) < 0) {
            log_path.clear();
        }
    } catch (const std::exception&) {
        log_path.clear();
    }
    QString box = text;
    if (!log_path.isEmpty())
        box += "\n\n" + log_path;
    QMessageBox::critical(nullptr, tv::config::APP_NAME, box);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName(tv::config::APP_NAME);

    std::optional<tv::Vault> vault;
    QWidget window;
    try {
        vault.emplace(tv::auth::get_or_create_local_vault());
        window.setWindowTitle(tv::config::APP_NAME);
        window.resize(1280, 800);
        window.setMinimumSize(760, 480);
        auto* layout = new QVBoxLayout(&window);
        auto* label = new QLabel(tv::config::APP_NAME, &window);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    } catch (const std::exception& e) {
        report_startup_failure(typeid(e).name(), QString::fromUtf8(e.what()));
        return 1;
    }
    window.show();
    return app.exec();
}
