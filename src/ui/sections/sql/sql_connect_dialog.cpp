/*
 * Builds a modal form for a database connection, prefilled from a given profile or from the
 * defaults of SQLParams. The constructor fills the widgets first and connects their change signals
 * afterwards, so prefilling triggers no handler. From then on the port follows the engine and the
 * hint follows the chosen mode. Nothing is stored here: the caller reads the fields once exec()
 * has returned.
 */
#include "ui/sections/sql/sql_connect_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "core/sql/sql_profiles.h"

namespace tv {

SQLConnectDialog::SQLConnectDialog(const std::optional<sql::SQLParams>& profile, bool remember,
                                   QWidget* parent)
    : QDialog(parent) {
    const sql::SQLParams p = profile.value_or(sql::SQLParams{});
    setWindowTitle(i18n::tr("sql.connect_title"));
    setModal(true);
    setMinimumWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);

    auto* header = new QLabel(i18n::tr("sql.connect_title"), this);
    header->setObjectName("SectionHeader");
    column->addWidget(header);

    tunnel_ = new QRadioButton(i18n::tr("sql.mode_tunnel"), this);
    direct_ = new QRadioButton(i18n::tr("sql.mode_direct"), this);
    auto* modes = new QButtonGroup(this);
    modes->addButton(tunnel_);
    // The start mode is checked before hint_ exists, so the toggled signal must not be connected
    // yet; the closing update_hint() call sets the first text.
    modes->addButton(direct_);
    (p.use_tunnel ? tunnel_ : direct_)->setChecked(true);
    column->addWidget(tunnel_);
    column->addWidget(direct_);
    hint_ = new QLabel(this);
    hint_->setObjectName("Caption");
    hint_->setWordWrap(true);
    column->addWidget(hint_);
    // One signal is enough: the two buttons exclude each other, so a change of mode also toggles
    // tunnel_.
    connect(tunnel_, &QRadioButton::toggled, this, &SQLConnectDialog::update_hint);

    auto* form = new QFormLayout();
    engine_ = new QComboBox(this);
    engine_->addItem("MySQL / MariaDB", QString(sql::MYSQL));
    engine_->addItem("PostgreSQL", QString(sql::POSTGRES));
    // An engine other than MYSQL selects PostgreSQL.
    engine_->setCurrentIndex(p.engine == sql::MYSQL ? 0 : 1);
    last_engine_ = engine_->currentData().toString();
    form->addRow(i18n::tr("sql.engine"), engine_);
    host_ = new QLineEdit(QString::fromStdString(p.host), this);
    form->addRow(i18n::tr("sql.host"), host_);
    port_ = new QSpinBox(this);
    port_->setRange(1, 65535);
    port_->setValue(p.port);
    form->addRow(i18n::tr("sql.port"), port_);
    user_ = new QLineEdit(QString::fromStdString(p.user), this);
    form->addRow(i18n::tr("sql.user"), user_);
    password_ = new QLineEdit(QString::fromStdString(p.password), this);
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(i18n::tr("sql.password"), password_);
    database_ = new QLineEdit(QString::fromStdString(p.database), this);
    form->addRow(i18n::tr("sql.database"), database_);
    column->addLayout(form);
    // Connected only now because engine_changed() uses port_ and would otherwise react to the
    // preselection above.
    connect(engine_, &QComboBox::currentIndexChanged, this, &SQLConnectDialog::engine_changed);

    remember_ = new QCheckBox(i18n::tr("sql.remember_password"), this);
    // Without a password store the box is unchecked as well as disabled, so remember_password()
    // returns false whatever the caller asked for.
    if (sql::profiles::password_available()) {
        remember_->setChecked(remember);
    } else {
        remember_->setChecked(false);
        remember_->setEnabled(false);
        remember_->setToolTip(i18n::tr("sql.remember_unavailable"));
    }
    column->addWidget(remember_);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(i18n::tr("sql.cancel"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel);
    connect_ = new QPushButton(i18n::tr("sql.connect"), this);
    connect_->setObjectName("Primary");
    connect_->setDefault(true);
    connect(connect_, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(connect_);
    column->addLayout(buttons);
    update_hint();
}

void SQLConnectDialog::update_hint() {
    hint_->setText(
        i18n::tr(tunnel_->isChecked() ? "sql.mode_tunnel_hint" : "sql.mode_direct_hint"));
}

// Moves the port along with the engine, but only while it still holds the default of the engine
// being left. If the defaults are the usual 3306 and 5432, a MySQL form at 3306 switches to 5432,
// while a port typed as 3307 stays.
void SQLConnectDialog::engine_changed() {
    const QString now = engine_->currentData().toString();
    const auto& ports = sql::DEFAULT_PORTS;
    const auto left = ports.find(last_engine_.toStdString());
    const auto chosen = ports.find(now.toStdString());
    if (left != ports.end() && chosen != ports.end() && port_->value() == left->second) {
        port_->setValue(chosen->second);
    }
    last_engine_ = now;
}

// An empty host becomes 127.0.0.1. Host, user and database are trimmed, but the password is taken
// as typed, since spaces can belong to it.
sql::SQLParams SQLConnectDialog::params() const {
    sql::SQLParams p;
    p.engine = engine_->currentData().toString().toStdString();
    const QString host = host_->text().trimmed();
    p.host = host.isEmpty() ? "127.0.0.1" : host.toStdString();
    p.port = port_->value();
    p.user = user_->text().trimmed().toStdString();
    p.password = password_->text().toStdString();
    p.database = database_->text().trimmed().toStdString();
    p.use_tunnel = tunnel_->isChecked();
    return p;
}

bool SQLConnectDialog::remember_password() const {
    return remember_->isChecked();
}

}  // namespace tv
