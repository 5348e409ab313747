/*
 * Delivers notifications as tray messages while a tray icon exists, and otherwise as toasts in the
 * widget's window. The tray_ pointer doubles as the enabled state: set_enabled builds the icon and
 * its menu together and takes them down together. notify keeps the latest server id, which a later
 * click on a message hands on through the activated signal after raising the window.
 */
#include "ui/widgets/notifier.h"

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "core/i18n.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/toast.h"

namespace tv {

Notifier::Notifier(QWidget* widget, QObject* parent) : QObject(parent), widget_(widget) {}

// The icon is a child of this object too, but children are deleted in the QObject destructor, when
// menu_ has already gone. An explicit delete also takes it off the child list, so it is not freed
// twice.
Notifier::~Notifier() {
    // The icon goes before the menu it points at.
    delete tray_;
}

bool Notifier::tray_available() {
    return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages();
}

void Notifier::set_enabled(bool on) {
    // Without a usable tray the call leaves tray_ null, so notify keeps using toasts and a later
    // call tries again.
    if (on && tray_ == nullptr && tray_available()) {
        build_tray();
    } else if (!on && tray_ != nullptr) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
        menu_.reset();
    }
}

void Notifier::build_tray() {
    tray_ = new QSystemTrayIcon(app_icon(64), this);
    tray_->setToolTip(i18n::tr("common.app_name"));

    // setContextMenu does not take ownership, so menu_ must hold the menu for as long as the icon
    // lives.
    menu_ = std::make_unique<QMenu>();
    connect(menu_->addAction(i18n::tr("notify.tray_show")), &QAction::triggered, this,
            &Notifier::raise_window);
    menu_->addSeparator();
    connect(menu_->addAction(i18n::tr("notify.tray_quit")), &QAction::triggered, qApp,
            &QCoreApplication::quit);
    tray_->setContextMenu(menu_.get());

    connect(tray_, &QSystemTrayIcon::messageClicked, this, &Notifier::message_clicked);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger) raise_window();
            });
    tray_->show();
}

void Notifier::notify(const QString& title, const QString& body, const QString& server_id,
                      bool critical) {
    // An empty id replaces the old one too, so a click then raises the window without opening an
    // earlier server.
    last_server_id_ = server_id;
    if (tray_ != nullptr) {
        tray_->showMessage(title, body,
                           critical ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning,
                           TRAY_MESSAGE_MS);
    } else if (widget_) {
        show_toast(widget_->window(), title + '\n' + body, critical ? "error" : "info", TOAST_MS);
    }
}

void Notifier::message_clicked() {
    raise_window();
    if (!last_server_id_.isEmpty()) emit activated(last_server_id_);
}

void Notifier::raise_window() {
    if (!widget_) return;
    QWidget* window = widget_->window();
    window->showNormal();
    window->raise();
    window->activateWindow();
}

}  // namespace tv
