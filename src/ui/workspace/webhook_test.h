#pragma once

// The "test webhook" round of the settings page and the alerts dialog: an
// empty address is refused with a warning, the button is held while the post
// runs, and the answer lands in the status line in its colour.

#include <QString>

class QLabel;
class QPushButton;

namespace tv {

struct WebhookTest {
    QPushButton* button = nullptr;
    QLabel* status = nullptr;

    // False, with the warning shown, for an empty address.
    bool accepts(const QString& address) const;
    // The button held, "Sending…" shown.
    void sending() const;
    // "" for success, else the error.
    void finish(const QString& error) const;
};

}  // namespace tv
