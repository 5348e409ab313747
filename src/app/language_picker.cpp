/*
 * Builds a centred card offering the languages in i18n::LANGUAGES and, when the button is clicked,
 * sets the chosen one before emitting chosen. Each combo row shows a language's name and carries
 * its code as item data, which the button's slot reads back. Whoever receives the signal can
 * therefore already ask i18n for the new language.
 */
#include "app/language_picker.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/i18n.h"
#include "ui/widgets/small_widgets.h"

namespace tv {

LanguagePickerScreen::LanguagePickerScreen(QWidget* parent)
    : QWidget(parent), combo_(new QComboBox), continue_(new QPushButton) {
    // A plain QWidget paints no style-sheet background unless asked to.
    setAttribute(Qt::WA_StyledBackground);

    auto* card = new QFrame(this);
    card->setObjectName("Card");
    card->setFixedWidth(CARD_WIDTH);
    apply_card_shadow(card, "rest");
    auto* inner = new QVBoxLayout(card);
    inner->setContentsMargins(32, 32, 32, 32);
    inner->setSpacing(14);

    auto* title = new QLabel(i18n::tr("lang_picker.title"), card);
    title->setObjectName("Title");
    title->setAlignment(Qt::AlignCenter);
    auto* subtitle = new QLabel(i18n::tr("lang_picker.subtitle"), card);
    subtitle->setObjectName("Subtitle");
    subtitle->setWordWrap(true);
    subtitle->setAlignment(Qt::AlignCenter);

    // Both controls were created without a parent, before the card existed; from here the card
    // owns them.
    combo_->setParent(card);
    for (const auto& lang : i18n::LANGUAGES) {
        combo_->addItem(QString::fromUtf8(lang.name), QString::fromLatin1(lang.code));
    }
    combo_->setCurrentIndex(0);

    continue_->setParent(card);
    continue_->setText(i18n::tr("lang_picker.continue"));
    continue_->setObjectName("Primary");
    continue_->setDefault(true);

    inner->addWidget(title);
    inner->addWidget(subtitle);
    inner->addWidget(combo_);
    inner->addWidget(continue_);

    auto* outer = new QVBoxLayout(this);
    // Equal stretches above and below keep the card vertically centred at any window height.
    outer->addStretch(1);
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    connect(continue_, &QPushButton::clicked, this, &LanguagePickerScreen::on_continue);
}

void LanguagePickerScreen::on_continue() {
    const QString code = combo_->currentData().toString();
    // With no current row the item data is invalid and the code empty: nothing is set and the
    // screen stays.
    if (code.isEmpty()) return;
    i18n::set_language(code.toStdString());
    emit chosen();
}

}  // namespace tv
