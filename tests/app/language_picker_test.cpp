/*
 * Checks the first-start language screen through its combo box and button: what it offers, and
 * that Continue sets the language, stores it and emits chosen. The language is held in memory as
 * well as in the settings, so the tests forget the copy in memory to act out a new start on the
 * same folder.
 */
#include "app/language_picker.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPushButton>

#include "core/app_settings.h"
#include "core/config.h"
#include "core/i18n.h"
#include "support/test_env.h"

namespace tv {
namespace {

// The language in memory outlives a test, so it is dropped on both sides: before, so that the
// picker starts with none, and after, so that the next test doesn't inherit one.
class LanguagePicker : public ::testing::Test {
  protected:
    void SetUp() override { i18n::_forget_language(); }
    void TearDown() override { i18n::_forget_language(); }
    test::TempAppDir dir_;
};

TEST_F(LanguagePicker, OffersTheLanguagesInTableOrderWithUkrainianFirst) {
    LanguagePickerScreen picker;
    QComboBox* combo = picker.combo();
    ASSERT_EQ(combo->count(), 3);
    const QStringList codes = {"uk", "ru", "en"};
    const QStringList names = {"Українська", "Русский", "English"};
    // The item data carries the code and the item text the language's own name; the tests below
    // count on this order when they pick index 1 for "ru".
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(combo->itemData(i).toString(), codes[i]);
        EXPECT_EQ(combo->itemText(i), names[i]);
    }
    EXPECT_EQ(combo->currentIndex(), 0);

    // No language yet, so the screen speaks English.
    EXPECT_EQ(picker.continue_button()->text(), "Continue");
    EXPECT_EQ(picker.continue_button()->objectName(), "Primary");
    auto* card = picker.findChild<QFrame*>("Card");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->minimumWidth(), 360);
    EXPECT_EQ(card->maximumWidth(), 360);
    EXPECT_NE(qobject_cast<QGraphicsDropShadowEffect*>(card->graphicsEffect()), nullptr);
    auto* title = picker.findChild<QLabel*>("Title");
    auto* subtitle = picker.findChild<QLabel*>("Subtitle");
    ASSERT_TRUE(title && subtitle);
    EXPECT_EQ(title->text(), "Choose a language");
    EXPECT_EQ(subtitle->text(), "You can always change the interface language later in Settings.");
    EXPECT_TRUE(subtitle->wordWrap());
}

TEST_F(LanguagePicker, ContinueStoresTheChoiceAndEmitsChosen) {
    LanguagePickerScreen picker;
    int chosen = 0;
    QObject::connect(&picker, &LanguagePickerScreen::chosen, [&] {
        ++chosen;
        // The language is set before anyone hears of the choice.
        EXPECT_EQ(i18n::get_language(), std::optional<std::string>("ru"));
    });
    picker.combo()->setCurrentIndex(1);
    picker.continue_button()->click();
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(app_settings::get("language"), "ru");

    // With the copy in memory gone, the answer can only come from the stored settings.
    i18n::_forget_language();  // as the next start
    EXPECT_EQ(i18n::get_language(), std::optional<std::string>("ru"));
}

TEST_F(LanguagePicker, UnwritableSettingsStillApplyForThisRun) {
    // The application folder is a plain file, so nothing can be stored.
    test::write_file(dir_.app_dir(), "not a folder");
    LanguagePickerScreen picker;
    int chosen = 0;
    QObject::connect(&picker, &LanguagePickerScreen::chosen, [&] { ++chosen; });
    picker.combo()->setCurrentIndex(1);
    picker.continue_button()->click();

    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(i18n::get_language(), std::optional<std::string>("ru"));
    EXPECT_EQ(i18n::tr("lang_picker.continue"), "Продолжить");
    // The failed store neither replaced the file nor wrote into it.
    EXPECT_EQ(test::read_file(dir_.app_dir()), "not a folder");

    i18n::_forget_language();  // the next start asks again
    EXPECT_EQ(i18n::get_language(), std::nullopt);
}

}  // namespace
}  // namespace tv
