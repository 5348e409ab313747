/*
 * Declares a dialog that collects connection parameters and the wish to remember the password. It
 * is filled once, in the constructor; the getters read the widgets live, so their values must be
 * fetched before the dialog is destroyed.
 */
#pragma once

// How to reach a server's database, and with which credentials.

#include <QDialog>
#include <optional>

#include "core/sql/sql_client.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace tv {

class SQLConnectDialog : public QDialog {
    Q_OBJECT
  public:
    // Nothing stands for the defaults of SQLParams. The password shown is the
    // one in `profile`.
    explicit SQLConnectDialog(const std::optional<sql::SQLParams>& profile, bool remember = false,
                              QWidget* parent = nullptr);

    sql::SQLParams params() const;
    bool remember_password() const;

    // The accessors hand out the dialog's own widgets, which it keeps owning as their Qt parent.
    QRadioButton* tunnel_button() const { return tunnel_; }
    QRadioButton* direct_button() const { return direct_; }
    QLabel* hint() const { return hint_; }
    QComboBox* engine_box() const { return engine_; }
    QLineEdit* host_edit() const { return host_; }
    QSpinBox* port_box() const { return port_; }
    QLineEdit* user_edit() const { return user_; }
    QLineEdit* password_edit() const { return password_; }
    QLineEdit* database_edit() const { return database_; }
    QCheckBox* remember_box() const { return remember_; }
    QPushButton* connect_button() const { return connect_; }

  private:
    void update_hint();
    void engine_changed();

    QRadioButton* tunnel_;
    QRadioButton* direct_;
    QLabel* hint_;
    QComboBox* engine_;
    QLineEdit* host_;
    QSpinBox* port_;
    QLineEdit* user_;
    QLineEdit* password_;
    QLineEdit* database_;
    QCheckBox* remember_;
    QPushButton* connect_;
    // The engine selected before the current change; engine_changed() needs it to tell whether the
    // port is still that engine's default.
    QString last_engine_;
};

}  // namespace tv
