#pragma once

// What the start says about the vault: the notice while the credential store's
// first answer is awaited, and the note on saved secrets this run cannot open.

#include <QDeadlineTimer>
#include <QWidget>

#include "core/auth.h"

class QLabel;
class QPushButton;

namespace tv {

class ConnectionStore;

namespace app {

inline constexpr const char* KEYRING_NOTICE_NAME = "KeyringWaitNotice";

// Says what the wait is for and how long it lasts, and lets the user end it.
// An unlock prompt is spoken of only while the store's search finds the key's
// entry locked: the read is then waiting for the prompt's answer.
class VaultWaitNotice : public QWidget {
  public:
    static constexpr int REQUERY_MS = 3000;

    explicit VaultWaitNotice(const QDeadlineTimer& deadline);

    QLabel* text_label() const { return text_; }
    QPushButton* go_on_button() const { return go_on_; }

  private:
    void query();
    void refresh();

    QDeadlineTimer deadline_;
    QLabel* text_;
    QPushButton* go_on_;
    bool prompt_open_ = false;
};

// The remaining whole seconds of a wait, rounded up.
long long seconds_left(const QDeadlineTimer& deadline);

// The notes of this start, each one text: saved secrets of named servers that
// cannot be opened and why, and a "vault.key" that could not be read. Empty
// when there is nothing to say.
QStringList vault_notes(const ConnectionStore& store, const auth::VaultNotes& notes);

}  // namespace app
}  // namespace tv
