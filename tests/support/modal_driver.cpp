/*
 * Polls every 10 ms from the event loop, so it also runs inside a dialog's own exec(), and hands
 * each new modal widget to the next queued handler.
 */
#include "support/modal_driver.h"

#include <QApplication>
#include <QDialog>

namespace tv::test {

ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalDriver::~ModalDriver() {
    timer_.stop();
}

ModalDriver& ModalDriver::then(Handler handler) {
    handlers_.push_back(std::move(handler));
    return *this;
}

void ModalDriver::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == last_) return;
    last_ = modal;
    ++seen_;
    if (handlers_.empty()) {
        ++unexpected_;
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        return;
    }
    Handler handler = std::move(handlers_.front());
    // Removed before the call, because a handler may open another dialog and poll() then runs
    // again inside it.
    handlers_.pop_front();
    handler(modal);
}

}  // namespace tv::test
