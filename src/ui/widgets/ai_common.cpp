/*
 * Turns a failure of an AI call into text for the user and builds the card shown while no key is
 * set. An exception_ptr is rethrown to regain its type and then takes the same path as a plain
 * exception, where only an AIError is translated. The panel starts with wording that names no
 * provider; refresh() puts in the active one, so it has to be called again when the selection
 * changes.
 */
#include "ui/widgets/ai_common.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

#include "core/ai/ai_config.h"
#include "core/ai/ai_provider.h"
#include "core/i18n.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

namespace {

// The codes that error_text translates by name. A code that is not listed here is shown as
// ERR_UNKNOWN, so a new one needs an entry as well as its translation.
constexpr std::array<const char*, 12> CODES = {
    ai::ERR_NO_SDK,  ai::ERR_NO_KEY,   ai::ERR_AUTH,        ai::ERR_QUOTA,
    ai::ERR_RATE,    ai::ERR_MODEL,    ai::ERR_NETWORK,     ai::ERR_SERVER,
    ai::ERR_REFUSED, ai::ERR_TOO_LONG, ai::ERR_BAD_REQUEST, ai::ERR_UNKNOWN};

QLabel* plain_label(const QString& text, const char* style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(style);
    // Without this, Qt would guess the format and could read text that looks like markup as rich
    // text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString error_text(const std::exception& error) {
    const auto* ai_error = dynamic_cast<const ai::AIError*>(&error);
    if (!ai_error) return QString::fromUtf8(error.what());
    const std::string& code = ai_error->code();
    const bool known = std::find(CODES.begin(), CODES.end(), code) != CODES.end();
    const std::string key = "ai.err_" + (known ? code : std::string(ai::ERR_UNKNOWN));
    // An error may carry no provider. The lookup is skipped then and the placeholder is filled
    // with nothing.
    const QString label = ai_error->provider().empty()
                              ? QString()
                              : QString::fromStdString(ai::info(ai_error->provider()).label);
    QString text = i18n::tr(key, {{"provider", label}});
    if (!ai_error->evidence().empty()) {
        text += "\n" + i18n::tr("ai.err_evidence",
                                {{"evidence", QString::fromStdString(ai_error->evidence())}});
    }
    return text;
}

// A null pointer and a thrown object that is not a std::exception both fall through to the general
// message at the end.
QString error_text(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
    }
    return i18n::tr("ai.err_unknown");
}

NotConfiguredPanel::NotConfiguredPanel(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_StyledBackground, true);
    // Equal stretches above, below and on both sides keep the fixed-width card in the centre of
    // whatever space the page has.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* card = new QFrame(this);
    card->setObjectName("Card");
    card->setFixedWidth(560);
    apply_card_shadow(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(28, 26, 28, 26);
    column->setSpacing(12);
    column->addWidget(plain_label(i18n::tr("ai.no_key_title"), "SectionHeader", card));
    text_ = plain_label(i18n::tr("ai.no_key_text"), "Subtitle", card);
    column->addWidget(text_);
    note_ = plain_label({}, "Caption", card);
    column->addWidget(note_);
    button_ = new QPushButton(i18n::tr("ai.open_settings"), card);
    button_->setObjectName("Primary");
    button_->setCursor(Qt::PointingHandCursor);
    connect(button_, &QPushButton::clicked, this, &NotConfiguredPanel::settings_requested);
    column->addWidget(button_, 0, Qt::AlignLeft);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);
}

void NotConfiguredPanel::refresh() {
    const std::string provider = ai::config::active_provider();
    text_->setText(i18n::tr("ai.no_key_text_provider",
                            {{"provider", QString::fromStdString(ai::info(provider).label)}}));
    // With a key store at hand the note is emptied, which also clears one left by an earlier
    // refresh.
    note_->setText(ai::config::keys_available() ? QString() : i18n::tr("ai.no_keyring_note"));
}

}  // namespace tv
