/*
 * Covers what the AI pages share: turning an error into text for the user, asking for consent
 * before a provider is used, and the panel shown while no key is set. The consent tests queue a
 * handler for the modal dialog, call ensure_consent, which returns once the dialog is answered,
 * and then look at both the memory of this run and the saved settings. Consent for one run and
 * consent for good differ only in that second place.
 */
#include "ui/widgets/ai_common.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/ai/ai_config.h"
#include "core/ai/ai_provider.h"
#include "core/app_settings.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/ai_consent_dialog.h"

namespace tv {
namespace {

// The error code selects the sentence, and a provider id such as "google" appears under its
// display name. The provider's message follows on a second line, which is left out when the
// message is empty, as in the openai row. An unknown code falls back to a general sentence, and
// {provider} inside a message stays as it is.
TEST(AiErrorText, Table) {
    struct Case {
        ai::AIError error;
        QString expected;
    };
    const Case cases[] = {
        {ai::AIError(ai::ERR_AUTH, "HTTP 401: bad key", "google"),
         "The key was rejected by Google (Gemini). Check that you copied all of it and that it "
         "has not been revoked.\nProvider said: HTTP 401: bad key"},
        {ai::AIError(ai::ERR_RATE, "", "openai"),
         "Too many requests. OpenAI (GPT) is asking you to wait — try again in a minute."},
        {ai::AIError(ai::ERR_QUOTA),
         " denied access: usually this means the account is out of "
         "credit, or the model is not available to it."},
        {ai::AIError("strange", "x {provider}"),
         "Could not get an answer.\nProvider said: x {provider}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(c.error), c.expected) << c.error.what();
    }
    EXPECT_EQ(error_text(std::runtime_error("plain words")), "plain words");
    try {
        ai::build("nope", "k");
    } catch (...) {
        // std::current_exception holds the error only while it is being handled, so the call has
        // to stay inside the catch block.
        EXPECT_EQ(error_text(std::current_exception()),
                  "The provider rejected the request.\nProvider said: unknown provider 'nope'");
    }
}

class AiConsent : public ::testing::Test {
  protected:
    // Consent for this run is kept in the process and would outlast a test, so it is cleared on
    // both sides of each one.
    void SetUp() override { ai::config::_forget_run_consents(); }
    void TearDown() override { ai::config::_forget_run_consents(); }
    test::TempAppDir tmp;
};

TEST_F(AiConsent, EnterDeclinesAndNothingIsRemembered) {
    test::ModalDriver driver;
    // Queued before ensure_consent, because that call blocks in the dialog and leaves the test no
    // chance to act afterwards.
    driver.then([](QWidget* dialog) {
        auto* d = qobject_cast<AIConsentDialog*>(dialog);
        // Inside the lambda a failed ASSERT leaves only the lambda, not the test.
        ASSERT_NE(d, nullptr);
        EXPECT_FALSE(d->remember_box()->isChecked());
        EXPECT_TRUE(d->cancel_button()->isDefault());
        // Return presses the default button, which is Cancel, so a hasty Enter never counts as
        // consent.
        QTest::keyClick(dialog, Qt::Key_Return);
    });
    EXPECT_FALSE(ensure_consent(nullptr, "openai"));
    EXPECT_EQ(driver.seen(), 1);
    EXPECT_FALSE(ai::config::consent_given("openai"));
    EXPECT_EQ(app_settings::get("ai_consent"), nullptr);
}

TEST_F(AiConsent, AcceptForThisRunOrForGood) {
    for (const bool remember : {false, true}) {
        SCOPED_TRACE(remember);
        const std::string provider = remember ? "google" : "anthropic";
        test::ModalDriver driver;
        driver.then([remember](QWidget* dialog) {
            auto* d = qobject_cast<AIConsentDialog*>(dialog);
            ASSERT_NE(d, nullptr);
            d->remember_box()->setChecked(remember);
            d->accept_button()->click();
        });
        EXPECT_TRUE(ensure_consent(nullptr, provider));
        EXPECT_EQ(driver.seen(), 1);
        // Accepting without the box leaves nothing in the settings; the consent then exists only
        // in memory.
        EXPECT_EQ(app_settings::get("ai_consent").contains(provider), remember);
        // Asked once: the next request goes without a question.
        test::ModalDriver none;
        EXPECT_TRUE(ensure_consent(nullptr, provider));
        EXPECT_EQ(none.seen(), 0);
        ai::config::_forget_run_consents();  // a new start
        // With the memory cleared only the saved setting can answer, so consent survives exactly
        // when the box was ticked.
        EXPECT_EQ(ai::config::consent_given(provider), remember);
    }
}

// Opened at its own width, the dialog gives its lines their height and no
// more: the gaps between the points are all the layout's spacing.
TEST_F(AiConsent, ThePointsAreEvenlySpaced) {
    // The style sheet belongs to the whole application, so the former one is kept and put back at
    // the end.
    const QString saved = qApp->styleSheet();
    qApp->setStyleSheet(theme::build_stylesheet());
    AIConsentDialog dialog("anthropic");
    dialog.show();
    QApplication::processEvents();
    std::vector<QLabel*> points;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text().startsWith(QString::fromUtf8("•  "))) points.push_back(label);
    }
    ASSERT_EQ(points.size(), 4u);
    for (size_t i = 1; i < points.size(); ++i) {
        // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A label of
        // height 20 at top 0 has bottom 19; with the next one at top 32 the gap is 32 - 19 - 1 =
        // 12.
        const int gap = points[i]->geometry().top() - points[i - 1]->geometry().bottom() - 1;
        EXPECT_EQ(gap, 12) << "after point " << i;
        // A label taller than its text needs at this width would hide extra space inside itself,
        // where the gap does not show it.
        EXPECT_EQ(points[i - 1]->height(), points[i - 1]->heightForWidth(points[i - 1]->width()));
    }
    qApp->setStyleSheet(saved);
}

TEST_F(AiConsent, NoKeyPanelNamesTheProvider) {
    NotConfiguredPanel panel;
    EXPECT_EQ(panel.text_label()->text(), "Add your API key in Settings.");
    ai::config::set_active_provider("openai");
    // The panel takes up a changed provider when refresh is called.
    panel.refresh();
    EXPECT_TRUE(
        panel.text_label()->text().startsWith("Add your OpenAI (GPT) API key in Settings."));
    EXPECT_EQ(panel.text_label()->textFormat(), Qt::PlainText);
    // The note is filled exactly when keys are not available on this machine, so the test holds in
    // both environments.
    EXPECT_EQ(panel.note_label()->text().isEmpty(), ai::config::keys_available());
    QSignalSpy spy(&panel, &NotConfiguredPanel::settings_requested);
    panel.settings_button()->click();
    EXPECT_EQ(spy.count(), 1);
}

}  // namespace
}  // namespace tv
