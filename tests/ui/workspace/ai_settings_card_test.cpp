// The settings page's AI card against a scripted provider server and the real
// keyring (TV_STORE_WORKS=1), or in a process without a credential store.

#include "ui/workspace/ai_settings_card.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include "core/ai/ai_config.h"
#include "core/app_settings.h"
#include "core/keystore.h"
#include "support/provider_server.h"
#include "support/test_env.h"
#include "ui/workspace/settings_screen.h"

namespace tv {
namespace {

namespace cfg = ai::config;
using test::spin_until;

constexpr const char* KEY = "sk-ant-card-test-7f3a";

class AiCard : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* p : {"anthropic", "openai", "google"})
            cfg::set_key(p, "");
        cfg::_forget_run_consents();
    }
    void enter_key(AISettingsCard& card, const QString& text) {
        card.key_field()->setText(text);
        QTest::keyClick(card.key_field(), Qt::Key_Return);
    }
    test::TempAppDir tmp;
};

#if TV_STORE_WORKS

class AiCardServer : public AiCard {
  protected:
    void SetUp() override { ASSERT_TRUE(server.running()); }
    void answer(const QByteArray& body, int status = 200) {
        ASSERT_TRUE(server.script(
            "/v1/messages", {{.status = status, .body = body, .headers = {{"retry-after", "0"}}}}));
    }
    test::ProviderServer server;
};

TEST_F(AiCardServer, SaveTestProbeAndForget) {
    AISettingsCard card;
    card.set_base_url(server.base_url());
    QSignalSpy changed(&card, &AISettingsCard::changed);
    ASSERT_TRUE(card.key_field()->isEnabled());
    EXPECT_FALSE(card.test_button()->isEnabled());
    EXPECT_FALSE(card.probe_button()->isEnabled());
    EXPECT_EQ(card.key_field()->placeholderText(), "Anthropic (Claude) key");

    enter_key(card, QString("  ") + KEY + " ");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cfg::get_key("anthropic"), KEY);
    EXPECT_EQ(card.key_field()->text(), "");
    EXPECT_EQ(card.key_field()->placeholderText(), QString::fromStdString(cfg::mask(KEY)));
    EXPECT_EQ(card.key_status()->text(), "The key is stored in the system password store.");
    EXPECT_TRUE(card.test_button()->isEnabled());
    EXPECT_TRUE(card.forget_button()->isEnabled());
    EXPECT_FALSE(test::read_file(tmp.app_dir() + "/settings.json").contains(KEY));
    enter_key(card, "   ");  // a blank entry changes nothing
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cfg::get_key("anthropic"), KEY);

    // Test: success, then a rejected key in plain words.
    answer(R"({"content":[{"type":"text","text":"OK"}]})");
    card.test_button()->click();
    EXPECT_FALSE(card.test_button()->isEnabled());
    ASSERT_TRUE(spin_until([&] { return card.test_button()->isEnabled(); }, 15000));
    EXPECT_EQ(card.key_status()->text(), "The key works.");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("x-api-key"), KEY);
    EXPECT_EQ(
        reqs[0].body,
        R"({"model":"claude-opus-5","max_tokens":16000,"messages":[{"role":"user","content":"Reply with: OK"}]})");
    answer(
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
        401);
    card.test_button()->click();
    ASSERT_TRUE(spin_until([&] { return card.test_button()->isEnabled(); }, 15000));
    EXPECT_TRUE(
        card.key_status()->text().startsWith("The key was rejected by Anthropic (Claude)."));
    EXPECT_TRUE(card.key_status()->text().contains("\nProvider said: HTTP 401: "));
    EXPECT_EQ(changed.count(), 1);  // a key test changes nothing

    // Probe: text only stores ok:false; a tool call stores ok:true; a failure stores nothing.
    answer(R"({"content":[{"type":"text","text":"ok"}]})");
    card.probe_button()->click();
    ASSERT_TRUE(spin_until([&] { return card.probe_button()->isEnabled(); }, 15000));
    ASSERT_TRUE(cfg::agentic_probe("anthropic", "claude-opus-5"));
    EXPECT_FALSE(cfg::agentic_probe("anthropic", "claude-opus-5")->ok);
    EXPECT_EQ(card.probe_status()->text(),
              "The model did not call the tool. Agent mode may work erratically on it.");
    EXPECT_EQ(changed.count(), 2);
    const QByteArray probe_body = server.requests().back().body;
    EXPECT_TRUE(probe_body.contains(R"("tools":[{"name":"report_status")"))
        << probe_body.toStdString();
    EXPECT_TRUE(
        probe_body.contains("Call the report_status tool once with status set to \\\"ok\\\"."));

    answer(
        R"({"content":[{"type":"tool_use","id":"t1","name":"report_status","input":{"status":"ok"}}]})");
    card.probe_button()->click();
    ASSERT_TRUE(spin_until([&] { return changed.count() == 3; }, 15000));
    EXPECT_TRUE(cfg::agentic_probe("anthropic", "claude-opus-5")->ok);
    EXPECT_EQ(card.probe_status()->text(), "The model called the tool — agent mode works.");

    answer(R"({"error":{"message":"boom"}})", 500);
    card.probe_button()->click();
    ASSERT_TRUE(spin_until([&] { return card.probe_button()->isEnabled(); }, 15000));
    EXPECT_TRUE(card.probe_status()->text().startsWith("The provider had a failure on its side."));
    EXPECT_TRUE(cfg::agentic_probe("anthropic", "claude-opus-5")->ok);  // the record stays
    EXPECT_EQ(changed.count(), 3);

    // Forget removes the key and both kinds of consent.
    cfg::remember_consent("anthropic", true);
    cfg::remember_consent("anthropic", false);
    card.forget_button()->click();
    EXPECT_EQ(changed.count(), 4);
    EXPECT_FALSE(cfg::has_key("anthropic"));
    EXPECT_FALSE(cfg::consent_given("anthropic"));
    EXPECT_FALSE(card.test_button()->isEnabled());
    EXPECT_EQ(card.key_status()->text(), "No key set — the AI sections will ask for one.");
    card.wait_jobs();
}

TEST_F(AiCard, ProvidersModelsAndQuietSettings) {
    app_settings::set_value("ai_models", app_settings::Json{{"anthropic", "my-own-model"}});
    AISettingsCard card;
    QSignalSpy changed(&card, &AISettingsCard::changed);
    // A model the catalogue lacks: "Another model…" with the id in its field.
    EXPECT_EQ(card.model_box()->currentIndex(), card.model_box()->count() - 1);
    EXPECT_EQ(card.model_box()->currentText(), "Another model…");
    EXPECT_FALSE(card.model_field()->isHidden());
    EXPECT_EQ(card.model_field()->text(), "my-own-model");
    EXPECT_TRUE(card.model_note()->text().startsWith("The identifier was entered by hand."));

    // Another provider: its own models, stored and announced.
    card.provider_box()->setCurrentIndex(card.provider_box()->findData("openai"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cfg::active_provider(), "openai");
    EXPECT_EQ(card.model_box()->currentData().toString(), "gpt-5.6-sol");
    EXPECT_TRUE(card.model_field()->isHidden());
    // The other provider's hand-typed id is not offered here, nor stored for it by Enter.
    card.model_box()->setCurrentIndex(card.model_box()->count() - 1);
    EXPECT_EQ(card.model_field()->text(), "");
    QTest::keyClick(card.model_field(), Qt::Key_Return);
    EXPECT_EQ(cfg::active_model("openai"), "gpt-5.6-sol");
    EXPECT_EQ(changed.count(), 1);
    card.model_box()->setCurrentIndex(2);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(cfg::active_model("openai"), "gpt-5.6-luna");
    EXPECT_EQ(
        card.model_note()->text(),
        "The cheapest and fastest. Fine for simple questions, more often wrong on hard ones.");
    // "Another model…" with an empty field stores and announces nothing.
    card.model_box()->setCurrentIndex(card.model_box()->count() - 1);
    card.model_field()->clear();
    QTest::keyClick(card.model_field(), Qt::Key_Return);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(cfg::active_model("openai"), "gpt-5.6-luna");
    card.model_field()->setText(" gpt-x ");
    QTest::keyClick(card.model_field(), Qt::Key_Return);
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(cfg::active_model("openai"), "gpt-x");

    // Back again: each provider keeps its own model.
    card.provider_box()->setCurrentIndex(card.provider_box()->findData("anthropic"));
    EXPECT_EQ(card.model_field()->text(), "my-own-model");
    EXPECT_EQ(changed.count(), 4);

    // Budget, rate and the commands switch are written but not announced.
    card.budget_box()->setValue(77);
    emit card.budget_box()->editingFinished();
    card.rate_box()->setValue(3);
    emit card.rate_box()->editingFinished();
    card.commands_box()->setChecked(true);
    EXPECT_EQ(cfg::tool_budget(), 77);
    EXPECT_EQ(cfg::rate_limit(), 3);
    EXPECT_TRUE(cfg::commands_enabled());
    EXPECT_EQ(changed.count(), 4);
}

TEST_F(AiCard, TheSettingsPageCarriesTheCard) {
    SettingsScreen page(nullptr, false);
    ASSERT_NE(page.ai_card(), nullptr);
    QSignalSpy spy(&page, &SettingsScreen::ai_settings_changed);
    page.ai_card()->provider_box()->setCurrentIndex(2);
    EXPECT_EQ(spy.count(), 1);

    // Asked for from an AI section, the page opens at the card, not above the fold.
    page.resize(1200, 600);
    page.show();
    page.show_ai_card();
    QApplication::processEvents();
    const QWidget* viewport = page.ai_card()->parentWidget()->parentWidget();
    const int top = page.ai_card()->mapTo(viewport, QPoint(0, 0)).y();
    EXPECT_GE(top, 0);
    EXPECT_LT(top, 60);
}

#else

TEST_F(AiCard, WithoutAStoreTheKeyControlsAreOff) {
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/tervana");
    AISettingsCard card;
    EXPECT_FALSE(card.key_field()->isEnabled());
    EXPECT_FALSE(card.test_button()->isEnabled());
    EXPECT_FALSE(card.forget_button()->isEnabled());
    EXPECT_FALSE(card.probe_button()->isEnabled());
    EXPECT_TRUE(card.keyring_note()->text().startsWith("This system has no password store"));
    EXPECT_EQ(card.key_status()->text(), "No key set — the AI sections will ask for one.");
}

#endif

}  // namespace
}  // namespace tv
