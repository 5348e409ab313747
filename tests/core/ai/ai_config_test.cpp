#include "core/ai/ai_config.h"

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "support/test_env.h"

namespace tv::ai::config {
namespace {

using Json = app_settings::Json;

class AiConfig : public ::testing::Test {
  protected:
    void SetUp() override { _forget_run_consents(); }
    void TearDown() override { _forget_run_consents(); }
    test::TempAppDir tmp;
};

TEST_F(AiConfig, WholeNumberSettings) {
    struct Case {
        Json stored;
        int budget;
        int rate;
    };
    const Case cases[] = {
        {nullptr, 40, 15},
        {3, 5, 3},
        {250, 200, 250},
        {12.9, 12, 12},
        {"20", 20, 20},
        {Json::array({1}), 40, 15},
        {true, 5, 1},
        {0, 5, 1},
        {"x", 40, 15},
        {5000, 200, 1000},
        {Json::object(), 40, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        app_settings::set_value(KEY_TOOL_BUDGET, c.stored);
        app_settings::set_value(KEY_RATE_LIMIT, c.stored);
        EXPECT_EQ(tool_budget(), c.budget);
        EXPECT_EQ(rate_limit(), c.rate);
    }
    set_tool_budget(1);
    set_rate_limit(2000);
    EXPECT_EQ(app_settings::get(KEY_TOOL_BUDGET), 5);
    EXPECT_EQ(app_settings::get(KEY_RATE_LIMIT), 1000);
}

TEST_F(AiConfig, CommandsSwitch) {
    struct Case {
        Json stored;
        bool on;
    };
    const Case cases[] = {
        {nullptr, false},       {false, false},          {0, false},   {"", false},
        {Json::array(), false}, {Json::object(), false}, {true, true}, {1, true},
        {"no", true},           {Json::array({0}), true}};
    for (const auto& c : cases) {
        app_settings::set_value(KEY_COMMANDS, c.stored);
        EXPECT_EQ(commands_enabled(), c.on) << c.stored.dump();
    }
    set_commands_enabled(true);
    EXPECT_EQ(app_settings::get(KEY_COMMANDS), true);
}

TEST_F(AiConfig, ProviderAndModels) {
    EXPECT_EQ(active_provider(), "anthropic");
    app_settings::set_value(KEY_PROVIDER, "mistral");
    EXPECT_EQ(active_provider(), "anthropic");
    set_active_provider("nope");
    EXPECT_EQ(app_settings::get(KEY_PROVIDER), "mistral");  // left unchanged
    set_active_provider("google");
    EXPECT_EQ(active_provider(), "google");

    app_settings::set_value(KEY_MODELS,
                            Json{{"openai", "  "}, {"anthropic", " custom-1 "}, {"google", 7}});
    EXPECT_EQ(active_model("openai"), "gpt-5.6-sol");
    EXPECT_EQ(active_model("anthropic"), "custom-1");
    EXPECT_EQ(active_model(), "gemini-3.6-flash");  // the selected provider's
    EXPECT_EQ(active_model("nope"), "claude-opus-5");

    // A list reads as defaults and is replaced by an object at the next write.
    app_settings::set_value(KEY_MODELS, Json::array({"gpt-5.6-luna"}));
    EXPECT_EQ(active_model("openai"), "gpt-5.6-sol");
    set_active_model("google", " ");
    EXPECT_EQ(app_settings::get(KEY_MODELS), Json({{"google", "gemini-3.6-flash"}}));
    set_active_model("openai", " gpt-x ");
    EXPECT_EQ(active_model("openai"), "gpt-x");
    EXPECT_EQ(active_model("google"), "gemini-3.6-flash");
}

TEST_F(AiConfig, Consent) {
    EXPECT_FALSE(consent_given("openai"));
    remember_consent("openai", false);
    EXPECT_TRUE(consent_given("openai"));
    EXPECT_EQ(app_settings::get(KEY_CONSENT), nullptr);  // nothing written
    forget_consent("openai");
    EXPECT_FALSE(consent_given("openai"));

    remember_consent("google", true);
    EXPECT_TRUE(app_settings::get(KEY_CONSENT)["google"].is_number_integer());
    _forget_run_consents();  // a new run
    EXPECT_TRUE(consent_given("google"));
    forget_consent("google");
    EXPECT_FALSE(consent_given("google"));
    EXPECT_EQ(app_settings::get(KEY_CONSENT), Json::object());

    for (const Json& v : {Json(false), Json(0), Json(""), Json(nullptr)}) {
        app_settings::set_value(KEY_CONSENT, Json{{"anthropic", v}});
        EXPECT_FALSE(consent_given("anthropic")) << v.dump();
    }
    app_settings::set_value(KEY_CONSENT, "junk");
    EXPECT_FALSE(consent_given("anthropic"));
    remember_consent("anthropic", true);
    EXPECT_TRUE(consent_given("anthropic"));
}

TEST_F(AiConfig, ProbeRecords) {
    EXPECT_FALSE(agentic_probe("google", "gemini-2.5-pro"));
    set_agentic_probe("google", "gemini-2.5-pro", true, std::string(300, 'n'));
    const auto r = agentic_probe("google", "gemini-2.5-pro");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_GT(r->at, 1700000000);
    EXPECT_EQ(r->note.size(), 200u);
    EXPECT_TRUE(app_settings::get(KEY_PROBE).contains("google/gemini-2.5-pro"));
    set_agentic_probe("google", "gemini-3.6-flash", false);
    EXPECT_TRUE(agentic_probe("google", "gemini-2.5-pro")->ok);  // other models stay
    EXPECT_FALSE(agentic_probe("google", "gemini-3.6-flash")->ok);
    app_settings::set_value(KEY_PROBE, Json{{"openai/x", "yes"}});
    EXPECT_FALSE(agentic_probe("openai", "x"));
}

TEST(AiConfigMask, Masks) {
    EXPECT_EQ(mask(""), "");
    EXPECT_EQ(mask("abcd"), "\u2022\u2022\u2022\u2022");
    EXPECT_EQ(mask("ab"), "\u2022\u2022");
    EXPECT_EQ(mask("sk-abcdef1234"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u20221234");
    EXPECT_EQ(mask("abcde"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022bcde");
    EXPECT_EQ(key_entry("google"), "ai-key-google");
}

}  // namespace
}  // namespace tv::ai::config
