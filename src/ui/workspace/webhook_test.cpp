/*
 * Drives one test round through a button and a label it only points to: accepts() screens the
 * address, sending() disables the button, and finish() enables it again whatever the answer, so a
 * sending() without a finish() leaves it disabled.
 */
#include "ui/workspace/webhook_test.h"

#include <QLabel>
#include <QPushButton>

#include "core/i18n.h"
#include "theme/theme.h"

namespace tv {
namespace {

void show(QLabel* label, const QString& text, const char* colour) {
    label->setText(text);
    label->setStyleSheet(QString("color: %1;").arg(colour));
}

}  // namespace

// Needs status set; a non-empty address leaves the label as it was.
bool WebhookTest::accepts(const QString& address) const {
    if (!address.isEmpty()) return true;
    show(status, i18n::tr("alerts.webhook_empty"), theme::WARNING);
    return false;
}

void WebhookTest::sending() const {
    button->setEnabled(false);
    show(status, i18n::tr("alerts.webhook_sending"), theme::TEXT);
}

void WebhookTest::finish(const QString& error) const {
    button->setEnabled(true);
    if (error.isEmpty()) {
        show(status, i18n::tr("alerts.webhook_ok"), theme::SUCCESS);
    } else {
        show(status, i18n::tr("alerts.webhook_error", {{"error", error}}), theme::DANGER);
    }
}

}  // namespace tv
