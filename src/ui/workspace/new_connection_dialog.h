/*
 * Puts one server connection's settings in a scrollable form and hands the outcome back in two
 * parts. The record travels as a shared_ptr, so the dialog and its caller can hold the same
 * object, while the password, key passphrase and sudo password come from separate getters. The
 * controls are reachable through accessors, so other code can read or drive the form directly.
 */
#pragma once

// Creates or edits one saved server. Stored secrets are never shown; typed
// ones are handed back as plain text for the caller to seal or use.

#include <QDialog>
#include <QStringList>
#include <memory>

#include "core/servers/connection_store.h"

// Forward declarations are enough because the dialog only stores and returns pointers to these;
// code that calls into a control must include its Qt header itself.
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;

namespace tv {

class NewConnectionDialog : public QDialog {
    Q_OBJECT
  public:
    static constexpr int MIN_WIDTH = 480;

    explicit NewConnectionDialog(std::shared_ptr<Connection> editing = nullptr,
                                 QWidget* parent = nullptr, const QStringList& groups = {});

    // Writes the form into the record being edited and returns that record.
    std::shared_ptr<Connection> result_connection();

    // The three secrets are not part of what result_connection() returns as plain text, so a
    // caller has to ask for them while the dialog still exists.
    QString plaintext_password() const;
    QString plaintext_key_passphrase() const;
    QString plaintext_sudo_password() const;

    // These return the live controls: const protects the dialog's pointer, not the widget, so a
    // caller can still change what the form holds.
    QLineEdit* name_edit() const { return name_; }
    QComboBox* group_box() const { return group_; }
    QLineEdit* host_edit() const { return host_; }
    QSpinBox* port_box() const { return port_; }
    QLineEdit* user_edit() const { return user_; }
    QComboBox* auth_box() const { return auth_; }
    QLineEdit* password_edit() const { return password_; }
    QLineEdit* key_path_edit() const { return key_path_; }
    QPushButton* browse_button() const { return browse_; }
    QLineEdit* passphrase_edit() const { return passphrase_; }
    QLineEdit* sudo_edit() const { return sudo_; }
    QCheckBox* sudo_ask_box() const { return sudo_ask_; }
    QCheckBox* save_secrets_box() const { return save_secrets_; }
    QPushButton* save_button() const { return save_; }
    QPushButton* cancel_button() const { return cancel_; }
    QFormLayout* form() const { return form_; }
    QScrollArea* form_scroll() const { return scroll_; }

  private:
    void build(const QStringList& groups);
    void load_record();
    void on_auth_changed();
    void browse_key();

    std::shared_ptr<Connection> editing_;
    bool is_edit_;

    QFormLayout* form_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* group_ = nullptr;
    QLineEdit* host_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLineEdit* user_ = nullptr;
    QComboBox* auth_ = nullptr;
    QLineEdit* password_ = nullptr;
    QWidget* key_row_ = nullptr;
    QLineEdit* key_path_ = nullptr;
    QPushButton* browse_ = nullptr;
    QLineEdit* passphrase_ = nullptr;
    QLineEdit* sudo_ = nullptr;
    QCheckBox* sudo_ask_ = nullptr;
    QCheckBox* save_secrets_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tv
