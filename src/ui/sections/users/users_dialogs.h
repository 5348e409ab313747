#pragma once

// The three inputs of the users section: a new account, a new password and
// an account's groups. Each only collects; the page builds and confirms the
// commands.

#include <QDialog>
#include <QStringList>

#include "core/admin/users.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace tv {

class NewUserDialog : public QDialog {
    Q_OBJECT
  public:
    NewUserDialog(const users::Inventory& inventory, QWidget* parent = nullptr);

    // Name, shell and full name trimmed; the password as typed.
    users::NewUser account() const;
    // Why the typed values cannot be sent, or empty; an empty name is no
    // problem here (it ends the action).
    QString problem() const;
    // Closes only when nothing is wrong; otherwise the reason shows and
    // everything typed stays.
    void accept() override;

    QLineEdit* name_field() const { return name_; }
    QLineEdit* full_name_field() const { return full_name_; }
    QLineEdit* password_field() const { return password_; }
    QComboBox* shell_box() const { return shell_; }
    QCheckBox* home_box() const { return home_; }
    QCheckBox* sudo_box() const { return sudo_; }
    QLabel* error_label() const { return error_; }

  private:
    // Once a reason shows, it follows what is typed: it goes when the values
    // are fixed, and says what is wrong now while they are not.
    void recheck();

    QLabel* error_;
    QLineEdit* name_;
    QLineEdit* full_name_;
    QLineEdit* password_;
    QComboBox* shell_;
    QCheckBox* home_;
    QCheckBox* sudo_;
};

class PasswordDialog : public QDialog {
    Q_OBJECT
  public:
    PasswordDialog(const QString& account, QWidget* parent = nullptr);

    // The first field when both agree, else empty.
    QString password() const;

    QLineEdit* first_field() const { return first_; }
    QLineEdit* repeat_field() const { return repeat_; }
    QLabel* caption() const { return caption_; }
    QPushButton* confirm_button() const { return confirm_; }

  private:
    void sync();

    QLineEdit* first_;
    QLineEdit* repeat_;
    QLabel* caption_;
    QPushButton* confirm_;
};

struct GroupChanges {
    QStringList added;    // sorted
    QStringList removed;  // sorted; never the primary group
    bool empty() const { return added.isEmpty() && removed.isEmpty(); }
};

class GroupsDialog : public QDialog {
    Q_OBJECT
  public:
    GroupsDialog(const users::User& user, const users::Inventory& inventory,
                 QWidget* parent = nullptr);

    GroupChanges changes() const;

    QLineEdit* search_field() const { return search_; }
    QListWidget* list() const { return list_; }
    // Ticks or clears a group's item, as a click would (the primary one stays).
    void set_ticked(const QString& group, bool ticked);

  private:
    void filter(const QString& text);

    QStringList member_of_;
    QString primary_;
    QLineEdit* search_;
    QListWidget* list_;
};

}  // namespace tv
