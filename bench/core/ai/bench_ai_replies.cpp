// Reading provider replies at size: every reply up to the 16 MiB cap is read
// the way the adapters read it (parse, nulls dropped from the raw parts,
// arguments decoded) in about a second, whatever its shape. The library's own
// ordered insertion scans the earlier members of an object for each new one,
// so one object of many members cost time quadratic in their number (160,000
// members: 25.7 s); that parse is measured beside ours at 20,000 members.

#include <benchmark/benchmark.h>

#include <string>

#include "core/ai/ai_http.h"
#include "core/ai/ai_json.h"
#include "support/provider_server.h"

namespace {

using tv::ai::Json;

// One object of members "k<n>":<n>, about `bytes` long.
std::string many_members(size_t bytes) {
    std::string out = "{";
    for (size_t i = 0; out.size() < bytes; ++i)
        out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return out + "}";
}

// An Anthropic reply whose one tool call has an input of that many members.
std::string wide_call_reply(size_t bytes) {
    return R"({"content":[{"type":"tool_use","id":"t","name":"x","input":)" + many_members(bytes) +
           "}]}";
}

// An Anthropic reply of many small tool calls.
std::string many_calls_reply(size_t bytes) {
    std::string out = R"({"content":[)";
    for (size_t i = 0; out.size() < bytes; ++i) {
        out += (i ? "," : "") + std::string(R"({"type":"tool_use","id":"toolu_)") +
               std::to_string(i) +
               R"(","name":"read_file","input":{"path":"app/a.conf"},"x":null})";
    }
    return out + "]}";
}

// An OpenAI reply whose call carries its arguments as JSON text.
std::string text_arguments_reply(size_t bytes) {
    return Json{{"output", Json::array({{{"type", "function_call"},
                                         {"call_id", "c"},
                                         {"name", "x"},
                                         {"arguments", many_members(bytes)}}})}}
        .dump();
}

// What an adapter does with a reply: parse, then each part without nulls and
// its arguments decoded.
size_t read_like_an_adapter(const std::string& body) {
    const auto answer = tv::ai::http::parse_object(body);
    if (!answer) return 0;
    const char* list = answer->contains("content") ? "content" : "output";
    size_t n = 0;
    for (const Json& part : (*answer)[list]) {
        const Json raw = tv::ai::http::without_nulls(part);
        const Json args = tv::ai::parse_arguments(
            part.contains("input") ? part["input"] : part.value("arguments", Json()));
        n += raw.size() + args.size();
    }
    return n;
}

void run(benchmark::State& state, const std::string& body) {
    for (auto _ : state)
        benchmark::DoNotOptimize(read_like_an_adapter(body));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
    state.counters["MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
}

void BM_Reply160kMembers(benchmark::State& state) {
    run(state, wide_call_reply(1'800'000));
}
BENCHMARK(BM_Reply160kMembers)->Unit(benchmark::kMillisecond);

void BM_Reply16MiBOneObject(benchmark::State& state) {
    run(state, wide_call_reply(tv::ai::http::MAX_REPLY_BYTES - 100));
}
BENCHMARK(BM_Reply16MiBOneObject)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Reply16MiBManyCalls(benchmark::State& state) {
    run(state, many_calls_reply(tv::ai::http::MAX_REPLY_BYTES - 200));
}
BENCHMARK(BM_Reply16MiBManyCalls)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Reply16MiBArgumentsAsText(benchmark::State& state) {
    run(state, text_arguments_reply(tv::ai::http::MAX_REPLY_BYTES / 8 * 7));
}
BENCHMARK(BM_Reply16MiBArgumentsAsText)->Unit(benchmark::kMillisecond)->Iterations(3);

// An error body at the cap, made into evidence (parse, compact text, key masked).
void BM_Evidence16MiB(benchmark::State& state) {
    tv::ai::http::Response r;
    r.status = 400;
    r.body = many_members(tv::ai::http::MAX_REPLY_BYTES - 100);
    r.secret = "sk-bench-0123456789";
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::ai::clip(tv::ai::http::evidence(r)));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.body.size()));
}
BENCHMARK(BM_Evidence16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The library's own ordered parse, for comparison: quadratic in the members.
void BM_LibraryOrderedParse20kMembers(benchmark::State& state) {
    const std::string body = many_members(200'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(Json::parse(body).size());
    state.counters["members"] = static_cast<double>(Json::parse(body).size());
}
BENCHMARK(BM_LibraryOrderedParse20kMembers)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OursParse20kMembers(benchmark::State& state) {
    const std::string body = many_members(200'000);
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::ai::read_json(body).value.size());
}
BENCHMARK(BM_OursParse20kMembers)->Unit(benchmark::kMillisecond);

// The whole way: a 16 MiB reply from the scripted server over loopback
// through each adapter, as a chat or agent request reads it.
void adapter_over_loopback(benchmark::State& state, const char* provider, const char* path,
                           const std::string& body) {
    tv::test::ProviderServer server;
    if (!server.running() ||
        !server.script(path, {tv::test::ScriptedAnswer{.body = QByteArray::fromStdString(body)}})) {
        state.SkipWithError("no provider server");
        return;
    }
    auto adapter = tv::ai::build(provider, "sk-bench", "", 60.0, {.base_url = server.base()});
    for (auto _ : state) {
        const auto reply = adapter->send_chat({{.role = tv::ai::ROLE_USER, .text = "Hi"}});
        benchmark::DoNotOptimize(reply.tool_calls.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_Anthropic16MiBOneObject(benchmark::State& state) {
    adapter_over_loopback(state, "anthropic", "/v1/messages",
                          wide_call_reply(tv::ai::http::MAX_REPLY_BYTES - 100));
}
BENCHMARK(BM_Anthropic16MiBOneObject)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenAI16MiBArgumentsAsText(benchmark::State& state) {
    adapter_over_loopback(state, "openai", "/v1/responses",
                          text_arguments_reply(tv::ai::http::MAX_REPLY_BYTES / 8 * 7));
}
BENCHMARK(BM_OpenAI16MiBArgumentsAsText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Gemini16MiBManySteps(benchmark::State& state) {
    std::string body = R"({"steps":[)";
    for (size_t i = 0; body.size() < tv::ai::http::MAX_REPLY_BYTES - 200; ++i) {
        body += (i ? "," : "") + std::string(R"({"type":"function_call","id":"c)") +
                std::to_string(i) + R"(","name":"read_file","arguments":{"path":"a"},"x":null})";
    }
    adapter_over_loopback(state, "google", "/v1beta/interactions", body + "]}");
}
BENCHMARK(BM_Gemini16MiBManySteps)->Unit(benchmark::kMillisecond)->Iterations(3);

// The parse alone, of the reply with one object of 1.4 million members.
void BM_Parse16MiBOneObject(benchmark::State& state) {
    const std::string body = wide_call_reply(tv::ai::http::MAX_REPLY_BYTES - 100);
    for (auto _ : state)
        benchmark::DoNotOptimize(tv::ai::read_json(body).ok());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Parse16MiBOneObject)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
