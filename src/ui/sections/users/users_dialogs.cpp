/*
 * Builds three modal dialogs that gather the input for account changes and run no command
 * themselves. Their constructors lay out the widgets with the shared column and button helpers,
 * and the caller reads the result after exec() through account(), password() or changes(). The
 * new-account dialog checks its values on Create and stays open with a reason, the password dialog
 * keeps its confirm button off until both fields agree, and the groups dialog compares its ticks
 * with the membership it was opened with.
 */
#include "ui/sections/users/users_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

// The layout is installed on the dialog itself, so widgets that callers add to the returned column
// belong to the dialog.
QVBoxLayout* dialog_column(QDialog* dialog, const QString& title, const QString& heading) {
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    auto* header = new QLabel(heading, dialog);
    header->setObjectName("SectionHeader");
    // A heading can carry an account name, which must show as typed and not be read as rich text.
    header->setTextFormat(Qt::PlainText);
    column->addWidget(header);
    return column;
}

// Cancel on the left of the confirm button, which is the default.
QPushButton* add_buttons(QDialog* dialog, QVBoxLayout* column, const QString& confirm_text) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* cancel = new QPushButton(i18n::tr("common.cancel"), dialog);
    cancel->setObjectName("Ghost");
    // Buttons in a dialog are auto-default, so a focused Cancel would take the Enter key; with
    // this off, Enter goes to the confirm button.
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(cancel);
    auto* ok = new QPushButton(confirm_text, dialog);
    ok->setObjectName("Primary");
    ok->setDefault(true);
    // accept() is virtual, so this connection also reaches NewUserDialog::accept() and its check
    // of the values.
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(ok);
    column->addLayout(row);
    return ok;
}

QLineEdit* hidden_field(QWidget* parent, const QString& placeholder = {}) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    return field;
}

}  // namespace

NewUserDialog::NewUserDialog(const users::Inventory& inventory, QWidget* parent) : QDialog(parent) {
    setMinimumWidth(460);
    auto* column =
        dialog_column(this, i18n::tr("users.new_user_title"), i18n::tr("users.new_user_title"));
    auto* form = new QFormLayout();
    form->setSpacing(8);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText(i18n::tr("users.new_user_label"));
    form->addRow(i18n::tr("users.col_name"), name_);
    full_name_ = new QLineEdit(this);
    form->addRow(i18n::tr("users.full_name"), full_name_);
    password_ = hidden_field(this);
    form->addRow(i18n::tr("users.password"), password_);
    shell_ = new QComboBox(this);
    // A shell missing from the list can be typed, which is why problem() checks the shell text
    // too.
    shell_->setEditable(true);
    const QStringList shells = inventory.shells.isEmpty() ? QStringList{QStringLiteral("/bin/bash"),
                                                                        QStringLiteral("/bin/sh")}
                                                          : inventory.shells;
    shell_->addItems(shells);
    // Prefers bash to the first entry: for a list of /bin/sh, /bin/bash the index is 1; without
    // bash it is -1 and entry 0 is chosen.
    const qsizetype bash = shells.indexOf(QStringLiteral("/bin/bash"));
    shell_->setCurrentIndex(bash >= 0 ? int(bash) : 0);
    form->addRow(i18n::tr("users.col_shell"), shell_);
    column->addLayout(form);

    home_ = new QCheckBox(i18n::tr("users.create_home"), this);
    home_->setChecked(true);
    column->addWidget(home_);
    // An empty name means there is no group to grant sudo through: the label then shows a dash and
    // the box is disabled.
    const QString group = users::sudo_group_for(inventory);
    sudo_ = new QCheckBox(
        i18n::tr("users.grant_sudo", {{"group", group.isEmpty() ? QStringLiteral("—") : group}}),
        this);
    sudo_->setChecked(false);
    sudo_->setEnabled(!group.isEmpty());
    column->addWidget(sudo_);
    error_ = new QLabel(this);
    error_->setObjectName("Caption");
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: %1;").arg(theme::DANGER));
    error_->hide();
    column->addWidget(error_);
    add_buttons(this, column, i18n::tr("users.create"));
    // Connected only now because recheck() reads error_, and filling the shell box above already
    // changes its current text.
    for (QLineEdit* field : {name_, full_name_, password_})
        connect(field, &QLineEdit::textChanged, this, &NewUserDialog::recheck);
    connect(shell_, &QComboBox::currentTextChanged, this, &NewUserDialog::recheck);
}

void NewUserDialog::recheck() {
    // A hidden label means no reason has been shown yet, so a half-typed value brings up no error
    // before Create is pressed.
    if (error_->isHidden()) return;
    const QString reason = problem();
    error_->setText(reason);
    error_->setVisible(!reason.isEmpty());
}

QString NewUserDialog::problem() const {
    const users::NewUser a = account();
    // A blank name ends the check before the other values are looked at; the dialog then closes
    // and the page drops the account.
    if (a.name.isEmpty()) return {};
    if (!users::valid_name(a.name)) return i18n::tr("users.invalid_name");
    if (!users::valid_field(a.gecos) || !users::valid_field(a.shell))
        return i18n::tr("users.invalid_value");
    // chpasswd reads one account per line, so a line break inside the password would cut the entry
    // in two.
    if (a.password.contains('\n') || a.password.contains(QChar(0)))
        return i18n::tr("users.invalid_password");
    return {};
}

void NewUserDialog::accept() {
    const QString reason = problem();
    error_->setText(reason);
    error_->setVisible(!reason.isEmpty());
    if (!reason.isEmpty()) {
        name_->setFocus();
        return;
    }
    QDialog::accept();
}

// problem() judges this same result, so the values checked are the trimmed ones the page receives.
users::NewUser NewUserDialog::account() const {
    users::NewUser s;
    s.name = name_->text().trimmed();
    s.password = password_->text();
    s.shell = shell_->currentText().trimmed();
    s.create_home = home_->isChecked();
    // A disabled box counts as not ticked, so sudo is asked for only where a group can grant it.
    s.sudo = sudo_->isChecked() && sudo_->isEnabled();
    s.gecos = full_name_->text().trimmed();
    return s;
}

PasswordDialog::PasswordDialog(const QString& account, QWidget* parent) : QDialog(parent) {
    setMinimumWidth(420);
    auto* column = dialog_column(this, i18n::tr("users.set_password"),
                                 i18n::tr("users.password_for", {{"name", account}}));
    first_ = hidden_field(this, i18n::tr("users.password"));
    repeat_ = hidden_field(this, i18n::tr("users.password_repeat"));
    column->addWidget(first_);
    column->addWidget(repeat_);
    caption_ = new QLabel(this);
    caption_->setObjectName("Caption");
    caption_->setTextFormat(Qt::PlainText);
    column->addWidget(caption_);
    confirm_ = add_buttons(this, column, i18n::tr("users.set_password"));
    connect(first_, &QLineEdit::textChanged, this, &PasswordDialog::sync);
    connect(repeat_, &QLineEdit::textChanged, this, &PasswordDialog::sync);
    // Run once by hand so that the confirm button starts disabled while both fields are still
    // empty.
    sync();
}

void PasswordDialog::sync() {
    const QString a = first_->text();
    const QString b = repeat_->text();
    // Two empty fields are equal too, hence the separate test for an empty first field.
    confirm_->setEnabled(!a.isEmpty() && a == b);
    // With "abc" and "ab" the mismatch shows; with an empty first field no caption shows, though
    // the button stays off.
    caption_->setText(!a.isEmpty() && a != b ? i18n::tr("users.password_mismatch") : QString());
}

QString PasswordDialog::password() const {
    return first_->text() == repeat_->text() ? first_->text() : QString();
}

GroupsDialog::GroupsDialog(const users::User& user, const users::Inventory& inventory,
                           QWidget* parent)
    : QDialog(parent), member_of_(user.groups), primary_(user.primary_group) {
    setMinimumSize(420, 480);
    auto* column = dialog_column(this, i18n::tr("users.manage_groups"),
                                 i18n::tr("users.groups_for", {{"name", user.name}}));
    search_ = new QLineEdit(this);
    search_->setObjectName("SearchField");
    search_->setPlaceholderText(i18n::tr("users.group_filter"));
    search_->setClearButtonEnabled(true);
    column->addWidget(search_);
    list_ = new QListWidget(this);
    // The box keeps room from the list's edge, and its label a gap after it.
    list_->setStyleSheet(QStringLiteral("QListWidget::item { padding: 4px 8px; }"));
    list_->setItemDelegate(new CheckListDelegate(list_));
    column->addWidget(list_, 1);
    for (const QString& name : inventory.group_names()) {
        const bool primary = name == primary_;
        auto* item = new QListWidgetItem(
            primary ? name + QStringLiteral("  (") + i18n::tr("users.primary_group") + ')' : name,
            list_);
        // The shown text may carry the primary-group suffix, so the bare name is kept here for
        // set_ticked() and changes() to read.
        item->setData(Qt::UserRole, name);
        item->setCheckState(member_of_.contains(name) ? Qt::Checked : Qt::Unchecked);
        if (primary) {
            // The primary group is shown but cannot be clicked, and changes() skips it whatever
            // its tick says.
            item->setFlags(item->flags() & ~(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled));
        } else if (users::is_root_group(name)) {
            item->setForeground(QColor(theme::WARNING));
        }
    }
    connect(search_, &QLineEdit::textChanged, this, &GroupsDialog::filter);
    add_buttons(this, column, i18n::tr("users.apply"));
}

// Only hides items: a hidden one keeps its tick and still counts in changes(). An empty needle is
// contained in every text, so clearing the search shows the whole list again.
void GroupsDialog::filter(const QString& text) {
    const QString needle = text.trimmed().toLower();
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        item->setHidden(!item->text().toLower().contains(needle));
    }
}

void GroupsDialog::set_ticked(const QString& group, bool ticked) {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        if (item->data(Qt::UserRole).toString() != group) continue;
        if (item->flags() & Qt::ItemIsUserCheckable)
            item->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}

// Compares each listed group's tick with the membership at opening. A member of dev and sudo who
// leaves dev ticked, clears sudo and ticks docker gets docker in added and sudo in removed. A
// group the list does not hold is never reported as removed.
GroupChanges GroupsDialog::changes() const {
    GroupChanges c;
    for (int i = 0; i < list_->count(); ++i) {
        const QListWidgetItem* item = list_->item(i);
        const QString name = item->data(Qt::UserRole).toString();
        if (name == primary_) continue;
        const bool ticked = item->checkState() == Qt::Checked;
        const bool was = member_of_.contains(name);
        if (ticked && !was) c.added << name;
        if (!ticked && was) c.removed << name;
    }
    std::sort(c.added.begin(), c.added.end());
    std::sort(c.removed.begin(), c.removed.end());
    return c;
}

}  // namespace tv
