#include "core/ai/ai_provider.h"

#include <gtest/gtest.h>

namespace tv::ai {
namespace {

TEST(AiModel, Classify429) {
    struct Case {
        const char* text;
        const char* code;
    };
    const Case cases[] = {
        {"", ERR_RATE},
        {"something odd happened", ERR_RATE},
        {"Limit per minute reached: insufficient_quota", ERR_RATE},  // a rate marker wins
        {"Your CREDIT BALANCE is too low", ERR_QUOTA},
        {"billing_not_active", ERR_QUOTA},
        {"RESOURCE_EXHAUSTED", ERR_RATE},
        {"You exceeded your current quota, please check your plan and billing details.", ERR_RATE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_429(c.text), c.code) << c.text;
    }
}

TEST(AiModel, ClipMakesOneBoundedLine) {
    const std::string exact(400, 'x');
    EXPECT_EQ(clip("  " + exact + "\n "), exact);
    EXPECT_EQ(clip(exact + "y"), exact + "\u2026");
    EXPECT_EQ(clip("one\ntwo\r\nthree"), "one two\r three");
    EXPECT_EQ(clip(""), "");
    // Characters, not bytes: 400 Cyrillic letters stay whole.
    std::string cyr;
    for (int i = 0; i < 401; ++i)
        cyr += "ж";
    const std::string cut = clip(cyr);
    EXPECT_EQ(cut.size(), 400 * 2 + std::string("\u2026").size());
    EXPECT_EQ(clip("abcdef", 3), "abc\u2026");
}

TEST(AiModel, ParseArguments) {
    EXPECT_EQ(parse_arguments(std::string_view("[1,2]")), Json::object());
    EXPECT_EQ(parse_arguments(std::string_view("7")), Json::object());
    EXPECT_EQ(parse_arguments(std::string_view("{not json")), Json::object());
    EXPECT_EQ(parse_arguments(Json()), Json::object());
    EXPECT_EQ(parse_arguments(Json("")), Json::object());
    EXPECT_EQ(parse_arguments(Json(R"({"path":"a"})")), Json({{"path", "a"}}));
    EXPECT_EQ(parse_arguments(Json({{"n", 1}})), Json({{"n", 1}}));
}

TEST(AiModel, BuildRefusesUnknownProvidersAndBlankKeys) {
    try {
        build("mistral", "key");
        FAIL();
    } catch (const AIError& e) {
        EXPECT_EQ(e.code(), ERR_BAD_REQUEST);
        EXPECT_EQ(e.evidence(), "unknown provider 'mistral'");
        EXPECT_STREQ(e.what(), "bad_request: unknown provider 'mistral'");
    }
    for (const char* p : {"anthropic", "openai", "google"}) {
        try {
            build(p, "  \t ");
            FAIL() << p;
        } catch (const AIError& e) {
            EXPECT_EQ(e.code(), ERR_NO_KEY);
            EXPECT_EQ(e.provider(), p);
            EXPECT_STREQ(e.what(), "no_key");
        }
    }
    auto provider = build("google", " k ", "");
    EXPECT_EQ(provider->model(), "gemini-3.6-flash");
    EXPECT_DOUBLE_EQ(provider->timeout(), 180.0);
}

TEST(AiModel, CatalogueLookups) {
    EXPECT_EQ(info("nope").key, "anthropic");
    EXPECT_EQ(info("openai").default_model, "gpt-5.6-sol");
    EXPECT_EQ(model_label("google", "gemini-2.5-pro"), "Gemini 2.5 Pro");
    EXPECT_EQ(model_label("google", "my-model"), "my-model");
    ASSERT_EQ(providers().size(), 3u);
    for (size_t i = 0; i < providers().size(); ++i) {
        EXPECT_EQ(providers()[i].key, provider_order()[i]);
        EXPECT_EQ(providers()[i].models.size(), 3u);
        EXPECT_EQ(providers()[i].keys_url.rfind("https://", 0), 0u);
    }
}

TEST(AiModel, ForeignTurnsAndReplyTurns) {
    Turn t{.role = ROLE_ASSISTANT, .raw = std::vector<Json>{Json::object()}, .provider = "openai"};
    EXPECT_TRUE(t.is_foreign("google"));
    EXPECT_FALSE(t.is_foreign("openai"));
    t.raw = std::vector<Json>{};
    EXPECT_FALSE(t.is_foreign("google"));
    t.raw = std::vector<Json>{Json::object()};
    t.provider = "";
    EXPECT_FALSE(t.is_foreign("google"));

    AIReply r;
    r.text = "t";
    r.provider = "google";
    r.tool_calls = {{"1", "a", Json::object()}, {"2", "b", Json::object()}};
    const Turn made = r.as_turn();
    EXPECT_EQ(made.role, ROLE_ASSISTANT);
    ASSERT_EQ(made.tool_calls.size(), 2u);
    EXPECT_EQ(made.tool_calls[0].id, "1");
    EXPECT_EQ(made.tool_calls[1].id, "2");
    EXPECT_TRUE(made.tool_results.empty());
    EXPECT_EQ(made.provider, "google");
}

}  // namespace
}  // namespace tv::ai
