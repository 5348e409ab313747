// API keys in the credential store: the real keyring of the test session
// (TV_STORE_WORKS=1), or a process without one (TV_STORE_WORKS=0).

#include <gtest/gtest.h>

#include <QUuid>

#include "core/ai/ai_config.h"
#include "core/keystore.h"
#include "support/test_env.h"

namespace tv::ai::config {
namespace {

const char* PROVIDERS[] = {"anthropic", "openai", "google"};

class AiKeys : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char* p : PROVIDERS)
            set_key(p, "");
    }
    test::TempAppDir tmp;
};

#if TV_STORE_WORKS

TEST_F(AiKeys, StoredOnlyInTheCredentialStore) {
    ASSERT_TRUE(keys_available()) << keystore::unavailable_reason().toStdString();
    const std::string secret = "sk-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    EXPECT_TRUE(set_key("openai", "  " + secret + "\n"));
    EXPECT_EQ(get_key("openai"), secret);
    EXPECT_TRUE(has_key("openai"));
    EXPECT_FALSE(has_key("google"));
    EXPECT_EQ(masked_key("openai"), mask(secret));
    EXPECT_EQ(masked_key("google"), "");
    EXPECT_EQ(keystore::get_secret("ai-key-openai"), QString::fromStdString(secret));

    // Everything else that the settings write still never holds the key.
    set_active_provider("openai");
    set_active_model("openai", "gpt-5.6-luna");
    remember_consent("openai", true);
    set_agentic_probe("openai", "gpt-5.6-luna", true);
    const QByteArray file = test::read_file(tmp.app_dir() + "/settings.json");
    EXPECT_FALSE(file.isEmpty());
    EXPECT_FALSE(file.contains(QByteArray::fromStdString(secret)));

    // A blank value deletes.
    EXPECT_TRUE(set_key("openai", "   "));
    EXPECT_FALSE(has_key("openai"));
    EXPECT_EQ(keystore::get_secret("ai-key-openai"), std::nullopt);
}

#else

TEST_F(AiKeys, NoStoreHoldsNothing) {
    // No session bus at all, before the first call probes the store.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", "/nonexistent/tervana");
    EXPECT_FALSE(keys_available());
    EXPECT_FALSE(set_key("anthropic", "sk-ant-123456"));
    EXPECT_EQ(get_key("anthropic"), "");
    EXPECT_FALSE(has_key("anthropic"));
    EXPECT_EQ(masked_key("anthropic"), "");
    EXPECT_TRUE(set_key("anthropic", " "));  // deleting without a store succeeds
    EXPECT_FALSE(test::read_file(tmp.app_dir() + "/settings.json").contains("sk-ant"));
}

#endif

}  // namespace
}  // namespace tv::ai::config
