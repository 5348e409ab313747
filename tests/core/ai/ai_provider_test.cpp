#include "core/ai/ai_provider.h"
#include "core/ai/ai_json.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cstdint>
#include <functional>
#include <string_view>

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

// The parser of outside JSON: nesting bounded, order kept, a repeated name
// in its first place with its last value (as the library's own parse does).
TEST(AiModel, ReadJsonBoundsNestingAndKeepsOrder) {
    EXPECT_TRUE(read_json(std::string(512, '[') + std::string(512, ']')).ok());
    const ParsedJson deep = read_json(std::string(513, '[') + std::string(513, ']'));
    EXPECT_FALSE(deep.ok());
    EXPECT_TRUE(deep.too_deep);
    EXPECT_FALSE(read_json("{\"a\":").ok());
    EXPECT_FALSE(read_json("{\"a\":").too_deep);
    EXPECT_FALSE(nested_deeper(R"({"s":"[[[[[[","t":[1]})", 2));
    EXPECT_TRUE(nested_deeper(R"({"s":"\"[","t":[[1]]})", 2));

    std::string many = "{";
    for (int i = 40; i > 0; --i)
        many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    many += R"("k7":"again","k1":null})";
    const ParsedJson p = read_json(many);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value.dump(), Json::parse(many).dump());
    EXPECT_EQ(p.value.size(), 40u);
    EXPECT_EQ(p.value.begin().key(), "k40");
    EXPECT_EQ(p.value["k7"], "again");
    EXPECT_EQ(read_json(R"([{"a":1,"a":2},"x",1.5,true,null])").value.dump(),
              R"([{"a":2},"x",1.5,true,null])");
}

// Names chosen so that an unseeded string hash puts them all in one run of
// the member index (the low 18 bits of std::hash under 1024): with such a
// hash 30,000 members take seconds, each probing past all before it.
TEST(AiModel, ReadJsonStaysLinearForNamesMadeToCollide) {
    constexpr size_t COUNT = 30000;
    std::string text = "{";
    char name[8];
    size_t found = 0;
    for (uint64_t i = 0; found < COUNT; ++i) {
        uint64_t x = i;
        for (char& c : name) {
            c = "abcdefghijklmnopqrstuvwxyz012345"[x & 31];
            x >>= 5;
        }
        const std::string_view v(name, sizeof name);
        if ((std::hash<std::string_view>()(v) & ((1u << 18) - 1)) >= 1024) continue;
        text += (found++ ? ",\"" : "\"") + std::string(v) + "\":1";
    }
    text += "}";
    QElapsedTimer clock;
    clock.start();
    const ParsedJson parsed = read_json(text);
    const qint64 ms = clock.elapsed();
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value.size(), COUNT);
    EXPECT_LT(ms, 1000) << "members made to collide parsed in " << ms << " ms";
}

// Calls dropped or rewritten in the reply's own parts, in each provider's form.
TEST(AiModel, RawPartsFollowCallsKeptAndArgumentsReplaced) {
    AIReply r;
    r.raw = std::vector<Json>{
        Json{{"type", "text"}, {"text", "hi"}},
        Json{{"type", "tool_use"}, {"id", "a"}, {"input", {{"p", "1"}}}},
        Json{{"type", "function_call"}, {"id", "fc"}, {"call_id", "b"}, {"arguments", "{}"}},
        Json{{"type", "function_call"}, {"id", "c"}, {"arguments", Json::object()}}};
    r.tool_calls = {
        {"a", "x", Json::object()}, {"b", "x", Json::object()}, {"c", "x", Json::object()}};
    const Json note = {{"p", "[short]"}};
    for (const char* id : {"a", "b", "c"})
        r.replace_arguments(id, note);
    EXPECT_EQ((*r.raw)[1]["input"], note);
    EXPECT_EQ((*r.raw)[2]["arguments"], note.dump());
    EXPECT_EQ((*r.raw)[3]["arguments"], note);
    EXPECT_EQ(r.tool_calls[1].arguments, note);
    r.keep_calls(1);
    ASSERT_EQ(r.tool_calls.size(), 1u);
    ASSERT_EQ(r.raw->size(), 2u);
    EXPECT_EQ((*r.raw)[1]["id"], "a");
}

}  // namespace
}  // namespace tv::ai
