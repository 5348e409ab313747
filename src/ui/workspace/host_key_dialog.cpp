/*
 * Builds two modal questions about a host key on a shared frameless base. The base constructor
 * makes the panel and the body layout, and its helpers append to body, so the order of calls in a
 * subclass constructor is the order on screen. _add_buttons ties one button to reject and the
 * other to accept, so a caller can go by the result of exec. The dialogs show fingerprints and
 * keep the presented key in info; acting on the answer is up to the caller.
 */
#include "ui/workspace/host_key_dialog.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "theme/theme.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

constexpr int MIN_WIDTH = 520;
constexpr int OUTER_MARGIN = 18;
// Only shown, for the user to run on the server and compare fingerprints; the dialog does not
// execute it.
constexpr const char* VERIFY_COMMAND = "ssh-keygen -lf /etc/ssh/ssh_host_*_key.pub";

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// QLabel guesses between plain and rich text by default, so a host name with markup in it could be
// rendered; plain text shows it as it is.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The text can be selected, so that a fingerprint or command can be copied. A null colour leaves
// the label's colour to the style in force.
QLabel* mono_label(const QString& text, int size, const char* colour, QWidget* parent) {
    auto* label = plain_label(text, parent);
    theme::set_mono_font(label, size);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (colour) label->setStyleSheet(QString("color: %1;").arg(colour));
    return label;
}

QString server_label(const QString& display_name, const host_keys::HostKeyInfo& info) {
    return display_name.isEmpty() ? qs(info.host) : display_name;
}

}  // namespace

_HostKeyDialogBase::_HostKeyDialogBase(const QString& title, const char* glow, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // The window paints no background of its own, so the outer margin around the panel stays
    // see-through and leaves room for its shadow.
    setAttribute(Qt::WA_TranslucentBackground);
    setModal(true);
    setMinimumWidth(MIN_WIDTH);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN, OUTER_MARGIN);
    auto* panel = new GlassPanel(this, theme::RADIUS_LG, theme::color(glow));
    apply_card_shadow(panel);
    outer->addWidget(panel);

    body = new QVBoxLayout(panel);
    body->setContentsMargins(22, 20, 22, 20);
    body->setSpacing(12);
    auto* heading = plain_label(title, panel);
    heading->setObjectName("Title");
    body->addWidget(heading);
}

QLabel* _HostKeyDialogBase::_add_text(const QString& text, bool muted, const char* colour) {
    auto* label = plain_label(text, this);
    if (muted) label->setObjectName("Subtitle");
    if (colour) label->setStyleSheet(QString("color: %1;").arg(colour));
    body->addWidget(label);
    return label;
}

QFrame* _HostKeyDialogBase::_fingerprint_block(const host_keys::HostKeyInfo& info,
                                               const char* accent) {
    auto* card = new QFrame(this);
    card->setObjectName("Card");
    // The #Card selector matters because QLabel is itself a QFrame: a bare QFrame rule would give
    // each label inside the card the border too.
    card->setStyleSheet(QString("QFrame#Card { border: none; border-left: 3px solid %1; "
                                "background: %2; }")
                            .arg(accent, theme::BG_SURFACE));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(14, 12, 14, 12);
    rows->setSpacing(4);
    auto* type = plain_label(
        i18n::tr("hostkey.key_type", {{"type", qs(info.key_type)}, {"bits", info.bits}}), card);
    type->setObjectName("Caption");
    rows->addWidget(type);
    rows->addWidget(mono_label(qs(info.fingerprint_sha256), theme::FONT_BODY, nullptr, card));
    rows->addWidget(mono_label(qs(info.fingerprint_md5), theme::FONT_XS, theme::TEXT_DIM, card));
    body->addWidget(card);
    return card;
}

_HostKeyDialogBase::Buttons _HostKeyDialogBase::_add_buttons(const QString& refuse,
                                                             const QString& accept) {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* refuse_btn = new QPushButton(refuse, this);
    auto* accept_btn = new QPushButton(accept, this);
    // Enter refuses: only the refusing button may become the default one.
    refuse_btn->setDefault(true);
    accept_btn->setAutoDefault(false);
    connect(refuse_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(accept_btn, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(refuse_btn);
    row->addWidget(accept_btn);
    body->addLayout(row);
    // With focus here the space bar refuses as well, not just Enter.
    refuse_btn->setFocus();
    return {refuse_btn, accept_btn};
}

HostKeyPromptDialog::HostKeyPromptDialog(host_keys::HostKeyInfo info_, const QString& display_name,
                                         QWidget* parent)
    : _HostKeyDialogBase(i18n::tr("hostkey.new_title"), theme::ACCENT, parent),
      info(std::move(info_)) {
    // Reads the member info, not info_, which has been moved from. An empty display_name falls
    // back to the host.
    _add_text(i18n::tr("hostkey.new_intro", {{"server", server_label(display_name, info)},
                                             {"host", qs(info.host)},
                                             {"port", info.port}}));
    _fingerprint_block(info, theme::ACCENT);
    _add_text(i18n::tr("hostkey.verify_hint"), true);
    body->addWidget(mono_label(VERIFY_COMMAND, theme::FONT_SM, theme::TEXT_DIM, this));
    _add_text(i18n::tr("hostkey.new_note"), true);
    const Buttons b = _add_buttons(i18n::tr("hostkey.cancel"), i18n::tr("hostkey.trust_button"));
    cancel_btn = b.refuse;
    trust_btn = b.accept;
    trust_btn->setObjectName("Primary");
}

// The stored key comes first in a dim tone and the presented one after it in the danger colour.
// expected is read only during construction; info keeps the presented key.
HostKeyChangedDialog::HostKeyChangedDialog(host_keys::HostKeyInfo got,
                                           const host_keys::HostKeyInfo& expected,
                                           const QString& display_name, QWidget* parent)
    : _HostKeyDialogBase(i18n::tr("hostkey.changed_title"), theme::DANGER, parent),
      info(std::move(got)) {
    _add_text(i18n::tr("hostkey.changed_intro", {{"server", server_label(display_name, info)},
                                                 {"host", qs(info.host)},
                                                 {"port", info.port}}),
              false, theme::DANGER);
    _add_text(i18n::tr("hostkey.changed_reasons"));
    _add_text(i18n::tr("hostkey.changed_expected"))->setObjectName("SectionHeader");
    _fingerprint_block(expected, theme::TEXT_DIM);
    _add_text(i18n::tr("hostkey.changed_got"))->setObjectName("SectionHeader");
    _fingerprint_block(info, theme::DANGER);
    _add_text(i18n::tr("hostkey.changed_advice"), true);

    ack = new QCheckBox(i18n::tr("hostkey.changed_ack"), this);
    ack->setStyleSheet("QCheckBox { spacing: 8px; }");
    body->addWidget(ack);

    const Buttons b =
        _add_buttons(i18n::tr("hostkey.changed_cancel"), i18n::tr("hostkey.changed_accept"));
    cancel_btn = b.refuse;
    accept_btn = b.accept;
    // Here the refusing button gets the Primary name, which the prompt dialog gives to the
    // trusting one.
    cancel_btn->setObjectName("Primary");
    accept_btn->setEnabled(false);
    accept_btn->setStyleSheet(QString("QPushButton { color: %1; } QPushButton:disabled { color: "
                                      "%2; }")
                                  .arg(theme::DANGER, theme::TEXT_DISABLED));
    // The box starts unticked, matching the disabled button, and toggled works both ways: clearing
    // the tick disables the button again.
    connect(ack, &QCheckBox::toggled, accept_btn, &QPushButton::setEnabled);
}

}  // namespace tv
