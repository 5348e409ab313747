#pragma once

// The "users" section: the server's accounts with their sudo rights, groups,
// shell, home and lock state, who is logged in, and five changes (create,
// password, groups, lock or unlock, delete), each shown as its exact sudo
// lines and confirmed before anything is sent.

#include <QAbstractTableModel>
#include <functional>
#include <optional>
#include <vector>

#include "core/admin/users.h"
#include "ui/sections/users/users_dialogs.h"
#include "ui/widgets/confirm_dialog.h"
#include "ui/widgets/session_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;

namespace tv {

class WorkerPool;
struct SectionContext;

// The shown accounts; a click on a header sorts them.
class UsersTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { NAME, UID, SUDO, GROUPS, SHELL, HOME, STATE, COLUMNS };

    explicit UsersTableModel(QObject* parent = nullptr);

    void set_rows(std::vector<users::User> rows);
    const users::User& user(int row) const { return rows_[size_t(row)]; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // A column below 0 keeps the order the rows came in.
    void sort(int column, Qt::SortOrder order) override;

    static QString groups_text(const users::User& user);
    static QString state_text(const users::User& user);

  private:
    std::vector<users::User> rows_;
    // Texts made once per fill, so sorting and painting do not rebuild them.
    std::vector<QString> groups_;
    std::vector<QString> states_;
    QString sudo_yes_;
};

class UsersScreen : public SessionPage {
    Q_OBJECT
  public:
    static constexpr int TEARDOWN_WAIT_MS = 3000;

    explicit UsersScreen(QWidget* parent = nullptr);

    // Seams for headless runs: the confirmation and the three dialogs.
    std::function<ConfirmResult(const QString& title, const QString& message,
                                const ConfirmArgs& args)>
        ask_confirm;
    std::function<std::optional<users::NewUser>(const users::Inventory&)> ask_new_user;
    std::function<QString(const QString& account)> ask_password;  // empty: cancelled
    std::function<std::optional<GroupChanges>(const users::User&, const users::Inventory&)>
        ask_groups;

    void refresh();
    void add_user();
    void change_password();
    void manage_groups();
    void toggle_lock();
    void delete_selected();

    const users::Inventory& inventory() const { return inventory_; }
    // Tests: shows an inventory as a finished load would.
    void _show_inventory(users::Inventory inventory);
    // The account of the first selected row.
    std::optional<users::User> selected_user() const;
    bool select_account(const QString& name);
    bool loading() const { return loads_ > 0; }
    bool batch_running() const { return batches_ > 0; }

    QTableView* table() const { return table_; }
    UsersTableModel* model() const { return model_; }
    QLineEdit* filter_field() const { return filter_; }
    QCheckBox* system_box() const { return system_; }
    QPushButton* refresh_button() const { return refresh_; }
    QPushButton* add_button() const { return add_; }
    QPushButton* password_button() const { return password_; }
    QPushButton* groups_button() const { return groups_; }
    QPushButton* lock_button() const { return lock_; }
    QPushButton* delete_button() const { return delete_; }
    QLabel* status_label() const { return status_; }
    QPlainTextEdit* who_box() const { return who_; }

  signals:
    // After a batch, before its reload: whether it succeeded.
    void batch_finished(bool ok);

  protected:
    QWidget* build_content() override;
    void on_session_ready() override;
    void on_session_cleared() override;

  private:
    void on_loaded(users::Inventory inventory);
    void fill_table();
    void fit_columns();
    void sync_buttons();
    void set_actions_enabled(bool on);
    // A failed change: the server's words in the status line and the toast.
    void fail(const QString& said);
    // Confirms and runs; `password` goes to `account` after every line succeeded.
    void confirm_and_run(const QString& title, const QString& message, ConfirmArgs args,
                         const QStringList& lines, const QString& account, const QString& password,
                         const QString& success);
    void run_batch(const QStringList& lines, const QString& account, const QString& password,
                   const QString& success);
    // A builder's refusal, translated; false when it threw.
    bool build(const std::function<void()>& builder);

    WorkerPool* pool_;
    users::Inventory inventory_;
    bool loaded_ = false;
    int loads_ = 0;
    int batches_ = 0;
    QString failure_;  // the last change's failure, until the next action

    QTableView* table_ = nullptr;
    UsersTableModel* model_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* system_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* password_ = nullptr;
    QPushButton* groups_ = nullptr;
    QPushButton* lock_ = nullptr;
    QPushButton* delete_ = nullptr;
    QLabel* status_ = nullptr;
    QPlainTextEdit* who_ = nullptr;
};

SessionPage* make_users_page(const SectionContext& context);

}  // namespace tv
