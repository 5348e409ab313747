/*
 * Builds a modal form for creating or editing a saved server and turns its fields back into a
 * Connection. The constructor lays out the widgets and then fills them from the record, which is a
 * fresh one when none was passed in. Typing changes only the widgets; the shared record is written
 * when result_connection() is called, so a caller that skips that call after a cancel leaves it
 * untouched. Typed secrets are not put in the record but are handed out as plain text by three
 * separate getters.
 */
#include "ui/workspace/new_connection_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv {
namespace {

QLineEdit* masked_field() {
    auto* field = new QLineEdit;
    field->setEchoMode(QLineEdit::Password);
    return field;
}

QCheckBox* spaced_check_box(const QString& text) {
    auto* box = new QCheckBox(text);
    box->setStyleSheet(QString("QCheckBox { spacing: %1px; }").arg(theme::SPACE_8));
    return box;
}

QLabel* note_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName("Subtitle");
    label->setWordWrap(true);
    return label;
}

}  // namespace

// A null editing pointer means a new server: editing_ then gets a default Connection, so the other
// methods can dereference it without a check. is_edit_ has to be taken from the parameter, because
// editing_ itself is not null in either case.
NewConnectionDialog::NewConnectionDialog(std::shared_ptr<Connection> editing, QWidget* parent,
                                         const QStringList& groups)
    : QDialog(parent),
      editing_(editing ? editing : std::make_shared<Connection>()),
      is_edit_(editing != nullptr) {
    build(groups);
    load_record();
}

void NewConnectionDialog::build(const QStringList& groups) {
    setWindowTitle(i18n::tr(is_edit_ ? "new_conn.title_edit" : "new_conn.title_new"));
    setModal(true);
    setMinimumWidth(MIN_WIDTH);
    // Without the window frame and with a translucent background, only the panel is seen; the 18
    // pixel outer margin leaves room around it for the card's shadow.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    auto* panel = new GlassPanel(this, theme::RADIUS_LG, theme::color(theme::ACCENT));
    apply_card_shadow(panel);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(18, 18, 18, 18);
    outer->addWidget(panel);

    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(22, 20, 22, 20);
    column->setSpacing(theme::SPACE_12);

    // The frameless window has no title bar, so its title is repeated as a label inside the panel.
    auto* title = new QLabel(windowTitle());
    title->setObjectName("Title");
    column->addWidget(title);

    form_ = new QFormLayout;
    form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form_->setHorizontalSpacing(14);
    form_->setVerticalSpacing(10);

    name_ = new QLineEdit;
    group_ = new QComboBox;
    group_->setEditable(true);
    // The blank first entry lets the user go back to no group, and the loop skips empty names so
    // that it is not repeated.
    group_->addItem(QString());
    for (const QString& g : groups)
        if (!g.isEmpty()) group_->addItem(g);
    group_->lineEdit()->setPlaceholderText(i18n::tr("new_conn.group_placeholder"));
    host_ = new QLineEdit;
    port_ = new QSpinBox;
    port_->setRange(1, 65535);
    port_->setValue(22);
    user_ = new QLineEdit;
    auth_ = new QComboBox;
    auth_->addItem(i18n::tr("new_conn.auth_password"));
    auth_->addItem(i18n::tr("new_conn.auth_key"));
    password_ = masked_field();

    key_row_ = new QWidget;
    auto* key_layout = new QHBoxLayout(key_row_);
    key_layout->setContentsMargins(0, 0, 0, 0);
    key_layout->setSpacing(theme::SPACE_8);
    key_path_ = new QLineEdit;
    browse_ = new QPushButton(i18n::tr("new_conn.browse"));
    key_layout->addWidget(key_path_, 1);
    key_layout->addWidget(browse_);

    passphrase_ = masked_field();
    sudo_ = masked_field();
    sudo_->setPlaceholderText(i18n::tr("new_conn.sudo_placeholder"));
    sudo_ask_ = spaced_check_box(i18n::tr("new_conn.sudo_ask"));
    save_secrets_ = spaced_check_box(i18n::tr("new_conn.save_secrets"));

    form_->addRow(i18n::tr("new_conn.name"), name_);
    form_->addRow(i18n::tr("new_conn.group"), group_);
    form_->addRow(i18n::tr("new_conn.host"), host_);
    form_->addRow(i18n::tr("new_conn.port"), port_);
    form_->addRow(i18n::tr("new_conn.user"), user_);
    form_->addRow(i18n::tr("new_conn.auth_type"), auth_);
    form_->addRow(i18n::tr("new_conn.password"), password_);
    form_->addRow(i18n::tr("new_conn.key_file"), key_row_);
    form_->addRow(i18n::tr("new_conn.key_passphrase"), passphrase_);
    form_->addRow(i18n::tr("new_conn.sudo_password"), sudo_);
    // Unlabelled rows sit in the field column, under the fields they concern.
    form_->addRow(QString(), sudo_ask_);
    form_->addRow(QString(), note_label(i18n::tr("new_conn.sudo_note")));
    form_->addRow(QString(), save_secrets_);
    // The form and its hint scroll on a screen too short for them; the title
    // and the buttons stay in view.
    auto* body = new QWidget;
    auto* body_column = new QVBoxLayout(body);
    body_column->setContentsMargins(0, 0, 0, 0);
    body_column->setSpacing(theme::SPACE_12);
    body_column->addLayout(form_);
    body_column->addWidget(note_label(i18n::tr("new_conn.linux_hint")));
    // The stretch of 1 gives spare height to the scroll area, while the title and the button row
    // keep their own.
    scroll_ = new FormScrollArea(body);
    column->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(i18n::tr("new_conn.cancel"));
    save_ = new QPushButton(i18n::tr("new_conn.save"));
    save_->setObjectName("Primary");
    save_->setDefault(true);
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);

    // Connected after the rows exist, because adding the first item to an empty combo box already
    // changes its index and would run the slot too early.
    connect(auth_, &QComboBox::currentIndexChanged, this, &NewConnectionDialog::on_auth_changed);
    connect(browse_, &QPushButton::clicked, this, &NewConnectionDialog::browse_key);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &QDialog::accept);
}

// Copies the record into the widgets. The password, passphrase and sudo fields stay empty even if
// the record holds encrypted secrets, so an empty field on an edit means nothing was typed, not
// that nothing is stored.
void NewConnectionDialog::load_record() {
    const Connection& c = *editing_;
    name_->setText(c.name);
    // Sets the text rather than an index, so a group missing from the list is still shown.
    group_->setEditText(c.group);
    host_->setText(c.host);
    // A port of 0 counts as unset and becomes 22; the spin box would otherwise clamp it to 1.
    port_->setValue(c.port == 0 ? 22 : c.port);
    user_->setText(c.username);
    // Any method other than "key" is shown as password.
    auth_->setCurrentIndex(c.auth_method == "key" ? 1 : 0);
    key_path_->setText(c.key_path);
    sudo_ask_->setChecked(c.ask_sudo_password);
    save_secrets_->setChecked(c.save_secrets);
    // Called directly because the combo box signals only a real change: a password record sets
    // index 0, which is already current, and the key rows would stay visible.
    on_auth_changed();
}

void NewConnectionDialog::on_auth_changed() {
    const bool key = auth_->currentIndex() == 1;
    // Hiding the whole row takes its label along. Hidden fields keep their text, so switching the
    // method back and forth loses nothing.
    form_->setRowVisible(password_, !key);
    form_->setRowVisible(key_row_, key);
    form_->setRowVisible(passphrase_, key);
}

void NewConnectionDialog::browse_key() {
    const QString path = QFileDialog::getOpenFileName(this, i18n::tr("new_conn.choose_key_file"),
                                                      key_path_->text().trimmed());
    // A cancelled file dialog returns an empty path, and the path entered before is then kept.
    if (!path.isEmpty()) key_path_->setText(path);
}

// Writes the fields into the shared record and returns that same pointer, so everyone holding it
// sees the new values at once. Fields without a widget here, such as the encrypted secrets, keep
// their values unless saving secrets is switched off.
std::shared_ptr<Connection> NewConnectionDialog::result_connection() {
    Connection& c = *editing_;
    const QString name = name_->text().trimmed();
    c.host = host_->text().trimmed();
    // Needs the trimmed host set just above: a name of only spaces with host " web1 " is saved as
    // "web1".
    c.name = name.isEmpty() ? c.host : name;
    c.group = group_->currentText().trimmed();
    c.port = port_->value();
    c.username = user_->text().trimmed();
    c.auth_method = auth_->currentIndex() == 1 ? "key" : "password";
    c.key_path = key_path_->text().trimmed();
    // A typed sudo password is asked for again later, never stored.
    c.ask_sudo_password = sudo_ask_->isChecked() || !sudo_->text().isEmpty();
    c.save_secrets = save_secrets_->isChecked();
    if (!c.save_secrets) {
        // Opting out of stored secrets forgets the ones already stored.
        c.password_enc.clear();
        c.key_passphrase_enc.clear();
    }
    return editing_;
}

// Returned untrimmed, unlike the host or user name, since spaces can be part of a password.
QString NewConnectionDialog::plaintext_password() const {
    return password_->text();
}

QString NewConnectionDialog::plaintext_key_passphrase() const {
    return passphrase_->text();
}

QString NewConnectionDialog::plaintext_sudo_password() const {
    return sudo_->text();
}

}  // namespace tv
