// The three adapters against a scripted loopback server playing each provider.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <map>
#include <thread>

#include "core/ai/ai_anthropic.h"
#include "core/ai/ai_gemini.h"
#include "core/ai/ai_http.h"
#include "core/ai/ai_openai.h"
#include "support/provider_server.h"

namespace tv::ai {
namespace {

using test::ProviderServer;
using test::ScriptedAnswer;

// The key each adapter is built with. Tests look for the whole key or for its first four
// characters, "sk-t", in evidence, exception texts and replies, so that a key cut short is noticed
// too.
constexpr const char* SECRET = "sk-test-SECRET-0123";

// The schema's members must stay in this order: the request bodies are compared as text, and they
// carry the schema as it is dumped from here.
const ToolSpec READ_FILE{"read_file", "Read a file",
                         Json::parse(R"({"type":"object","properties":{"path":{"type":"string"}},)"
                                     R"("required":["path"]})")};
// The schema of READ_FILE as compact text. The expected request bodies end with it, so the two
// must change together.
const char* READ_FILE_SCHEMA =
    R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";

// The name an adapter is built by, and the path on the loopback server where its answers are
// scripted.
struct Provider {
    const char* key;
    const char* path;
};

// A test scripts a path with answer(), builds an adapter with make(), sends, and then looks at the
// reply, the failure code or the recorded requests. The tests rely on a script of one answer also
// serving the repeat of a request: a single 529 must still come out as a server error after two
// attempts.
class Adapters : public ::testing::Test {
  protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // server.
    void SetUp() override { ASSERT_TRUE(server.running()); }

    // The base URL is what keeps the requests on the loopback server. Tests with a hanging answer
    // pass their own time-out instead of waiting for this one.
    std::unique_ptr<AIProvider> make(const char* key, double timeout = 20.0) {
        return build(key, SECRET, "", timeout, {.base_url = server.base()});
    }
    // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper; the
    // calling test goes on.
    void answer(const char* path, int status, const std::string& body,
                QList<QPair<QString, QString>> headers = {}) {
        ASSERT_TRUE(server.script(path, {ScriptedAnswer{.status = status,
                                                        .body = QByteArray::fromStdString(body),
                                                        .headers = std::move(headers)}}));
    }
    // Requests pile up until clear_requests(), so this is the newest one; with none recorded the
    // result is an empty string.
    std::string last_body() {
        const auto r = server.requests();
        return r.empty() ? std::string() : r.back().body.toStdString();
    }
    // The code of the failure of one chat request, with checks every failure shares.
    std::string failure_code(const char* key, double timeout = 20.0) {
        // Only AIError is handled here. An exception of an unrelated type passes through to the
        // test framework and fails the test there.
        try {
            make(key, timeout)->send_chat({Turn{.role = ROLE_USER, .text = "Hi"}});
        } catch (const AIError& e) {
            EXPECT_EQ(e.provider(), key);
            EXPECT_EQ(std::string(e.what()).find(SECRET), std::string::npos);
            // Counted in UTF-16 units after decoding, not in bytes, so text beyond ASCII near the
            // clip does not break the bound by its longer encoding.
            EXPECT_LE(QString::fromStdString(e.evidence()).size(), 401);
            // Kept for the caller because the exception ends with this handler. A call that does
            // not fail leaves the evidence of the one before in place.
            last_evidence = e.evidence();
            return e.code();
        }
        // Reached when the request succeeded. The empty code returned next also makes the caller's
        // comparison fail, which shows the case in its trace.
        ADD_FAILURE() << "no failure";
        return {};
    }

    // The framework makes a new fixture for each test, so scripts and recorded requests do not
    // pass from one test to another. Within one test they do, which is why loops that count
    // requests clear them first.
    ProviderServer server;
    std::string last_evidence;
};

// --- Anthropic --------------------------------------------------------------

const char* ANTHROPIC_REPLY_1 =
    R"({"id":"msg_1","type":"message","role":"assistant","content":[)"
    R"({"type":"thinking","thinking":"Let me look é.","signature":"c2ln","extra":[1,2.5,true]},)"
    R"({"type":"text","text":"Checking."},)"
    R"({"type":"tool_use","id":"toolu_01","name":"read_file","input":{"path":"a.txt"}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":21,"output_tokens":8}})";

// Sends the first reply back as history and compares the second request as text. The thinking part
// must return unchanged, with its signature, the member "extra" and the number 2.5, so member
// order and number format count as well.
TEST_F(Adapters, AnthropicRequestAndRoundTrip) {
    answer("/v1/messages", 200, ANTHROPIC_REPLY_1);
    auto p = make("anthropic");
    const Turn user{.role = ROLE_USER, .text = "Hi"};
    const AIReply reply = p->send_agentic({user}, {READ_FILE}, "Be brief.");
    EXPECT_EQ(reply.text, "Checking.");
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_EQ(reply.tool_calls[0].id, "toolu_01");
    // The tool's input arrives as a JSON object and is handed on parsed; OpenAI's arguments arrive
    // as text instead.
    EXPECT_EQ(reply.tool_calls[0].arguments, Json({{"path", "a.txt"}}));
    EXPECT_EQ(reply.input_tokens, 21);
    EXPECT_EQ(reply.output_tokens, 8);

    // The tool's output is empty on purpose: the expected body below shows it sent as a single
    // blank.
    const Turn tools{.role = ROLE_TOOL, .tool_results = {{"toolu_01", "read_file", "", false}}};
    answer("/v1/messages", 200, R"({"content":[{"type":"text","text":"Done"}]})");
    // as_turn() carries the raw parts of the reply, which is how the thinking part gets into this
    // request. This second reply has no usage and no stop reason and must still be read.
    EXPECT_EQ(p->send_agentic({user, reply.as_turn(), tools}, {READ_FILE}, "Be brief.").text,
              "Done");

    const auto reqs = server.requests();
    // Both requests are on record because nothing was cleared in between; index 1 is the one with
    // the history.
    ASSERT_EQ(reqs.size(), 2u);
    const auto& r = reqs[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), SECRET);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The key goes in x-api-key alone, so the bearer header that OpenAI uses must be absent.
    EXPECT_EQ(r.header("authorization"), "");
    // The tool turn goes out under the role "user", with the result tied to its call by
    // tool_use_id. The system text follows the messages as a member of its own, and the first
    // reply's stop reason and usage are not sent back.
    const std::string expected =
        std::string(
            R"({"model":"claude-opus-5","max_tokens":16000,"messages":[)"
            R"({"role":"user","content":"Hi"},{"role":"assistant","content":[)"
            R"({"type":"thinking","thinking":"Let me look é.","signature":"c2ln","extra":[1,2.5,true]},)"
            R"({"type":"text","text":"Checking."},)"
            R"({"type":"tool_use","id":"toolu_01","name":"read_file","input":{"path":"a.txt"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01",)"
            R"("content":" ","is_error":false}]}],"system":"Be brief.","tools":[)"
            R"({"name":"read_file","description":"Read a file","input_schema":)") +
        READ_FILE_SCHEMA + "}]}";
    EXPECT_EQ(r.body.toStdString(), expected);
}

TEST_F(Adapters, AnthropicReplies) {
    auto p = make("anthropic");
    // Two of these four turns have no content, one for each role, so two messages are expected in
    // the request.
    const std::vector<Turn> hi = {{.role = ROLE_USER, .text = "Hi"},
                                  {.role = ROLE_USER, .text = ""},
                                  {.role = ROLE_ASSISTANT, .text = "plain"},
                                  {.role = ROLE_ASSISTANT}};
    answer("/v1/messages", 200,
           R"({"content":[{"type":"text","text":" a"},{"type":"text","text":""},)"
           R"({"type":"text","text":"b "},{"type":"odd","x":null}]})");
    const AIReply r = p->send_chat(hi);
    // The parts are " a", "", "b " and one of unknown type. The texts are joined by a line end,
    // the empty one adds no line of its own, and the outer blanks go, which leaves "a\nb".
    EXPECT_EQ(r.text, "a\nb");
    // A reply without usage counts as zero tokens and is not an error.
    EXPECT_EQ(r.input_tokens, 0);
    ASSERT_TRUE(r.raw);
    // The raw parts keep what the text leaves out: the empty text part and the part of unknown
    // type are both counted here.
    ASSERT_EQ(r.raw->size(), 4u);
    EXPECT_EQ((*r.raw)[3], Json({{"type", "odd"}}));  // no explicit null goes back
    // Empty turns are skipped; an assistant turn without raw parts goes as a text block.
    EXPECT_EQ(
        last_body(),
        R"({"model":"claude-opus-5","max_tokens":16000,"messages":[{"role":"user","content":"Hi"},)"
        R"({"role":"assistant","content":[{"type":"text","text":"plain"}]}]})");

    // A refusal wins over text that came with it: "partial" must not be returned as an answer. The
    // evidence is the category, and the null explanation adds nothing to it.
    answer("/v1/messages", 200,
           R"({"content":[{"type":"text","text":"partial"}],"stop_reason":"refusal",)"
           R"("stop_details":{"type":"refusal","category":"cyber","explanation":null}})");
    EXPECT_EQ(failure_code("anthropic"), ERR_REFUSED);
    EXPECT_EQ(last_evidence, "cyber");
    // Without stop_details the refusal is still recognised by its stop reason, and the evidence
    // stays empty.
    answer("/v1/messages", 200, R"({"content":[],"stop_reason":"refusal"})");
    EXPECT_EQ(failure_code("anthropic"), ERR_REFUSED);
    EXPECT_EQ(last_evidence, "");
}

// Pastes both texts into the JSON as they are, so they must not contain quotes, backslashes or
// line ends.
std::string anthropic_error(const char* type, const char* message) {
    return std::string(R"({"type":"error","error":{"type":")") + type + R"(","message":")" +
           message + R"("},"request_id":"req_1"})";
}

TEST_F(Adapters, AnthropicErrorTable) {
    struct Case {
        int status;
        std::string body;
        const char* code;
    };
    // Status 400 is split by its message: a prompt that is too long, a low credit balance, or
    // otherwise a bad request. A 429 stays a rate error here even when its message says
    // insufficient_quota, unlike the same words from OpenAI. The 413 has an HTML body, so its
    // status alone must decide.
    const Case cases[] = {
        {401, anthropic_error("authentication_error", "invalid x-api-key"), ERR_AUTH},
        {403, anthropic_error("permission_error", "no access"), ERR_QUOTA},
        {404, anthropic_error("not_found_error", "model: claude-x"), ERR_MODEL},
        {429, anthropic_error("rate_limit_error", "insufficient_quota"), ERR_RATE},
        {400, anthropic_error("invalid_request_error", "prompt is too long: 210000 tokens"),
         ERR_TOO_LONG},
        {413, "<html>Request Entity Too Large</html>", ERR_TOO_LONG},
        {400,
         anthropic_error("invalid_request_error",
                         "Your credit balance is too low to access the Anthropic API. Please go "
                         "to Plans & Billing to upgrade or purchase credits."),
         ERR_QUOTA},
        {400, anthropic_error("invalid_request_error", "tools.0.foo: Extra inputs"),
         ERR_BAD_REQUEST},
        {529, anthropic_error("overloaded_error", "Overloaded"), ERR_SERVER},
        {418, "teapot", ERR_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The 529 is repeated once; a retry-after of zero keeps the pause before that repeat
        // short.
        answer("/v1/messages", c.status, c.body, {{"retry-after", "0"}});
        EXPECT_EQ(failure_code("anthropic"), c.code);
        // rfind with position 0 can match at the start alone, so this checks a prefix: the
        // evidence opens with the status, whether or not the body is JSON.
        EXPECT_EQ(last_evidence.rfind("HTTP " + std::to_string(c.status) + ": ", 0), 0u)
            << last_evidence;
    }
    // Evidence is the body as compact JSON.
    answer("/v1/messages", 401, "{ \"type\" : \"error\",\n \"error\": {\"message\": \"bad\"} }");
    // Called for the evidence it stores; the code for a 401 is checked in the table above.
    failure_code("anthropic");
    EXPECT_EQ(last_evidence, R"(HTTP 401: {"type":"error","error":{"message":"bad"}})");
}

// The one repeat: connection errors, 408, 409 and 5xx once; never a 429.
TEST_F(Adapters, RepeatRule) {
    struct Case {
        const char* provider;
        const char* path;
        int status;
        size_t requests;
    };
    // The last column counts the requests that reach the server, so 2 means one repeat. Google's
    // 503 is sent once, where the same status is repeated for Anthropic: that adapter makes no
    // repeat of its own.
    const Case cases[] = {
        {"anthropic", "/v1/messages", 503, 2}, {"anthropic", "/v1/messages", 408, 2},
        {"anthropic", "/v1/messages", 409, 2}, {"anthropic", "/v1/messages", 429, 1},
        {"anthropic", "/v1/messages", 400, 1}, {"openai", "/v1/responses", 500, 2},
        {"openai", "/v1/responses", 429, 1},   {"google", "/v1beta/interactions", 503, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
        // Without this the count would include the requests of the cases before.
        server.clear_requests();
        answer(c.path, c.status, "{}", {{"retry-after", "0"}});
        // The returned code does not matter here, but the call still checks that the request
        // fails.
        failure_code(c.provider);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
    // A repeat that succeeds is a success; the pause honours retry-after.
    server.clear_requests();
    // Two answers in order: the first attempt gets the 502, the repeat gets the 200.
    ASSERT_TRUE(server.script("/v1/responses",
                              {{.status = 502, .body = "{}", .headers = {{"retry-after", "1"}}},
                               {.status = 200, .body = R"({"output":[],"output_text":"fine"})"}}));
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(make("openai")->send_chat({{.role = ROLE_USER, .text = "Hi"}}).text, "fine");
    // The header asks for one second. The bound of 900 ms leaves room for timer rounding and still
    // fails if the repeat comes at once.
    EXPECT_GE(t.elapsed(), 900);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Adapters, TransportFailures) {
    struct Case {
        Provider provider;
        size_t attempts;  // the one repeat covers connection failures and time-outs
    };
    // Each provider goes through three failures: a refused connection, an answer that stalls, and
    // a body that is too large. The first two are network errors, while the third is "unknown"
    // because an answer did arrive.
    const Case cases[] = {{{"anthropic", "/v1/messages"}, 2},
                          {{"openai", "/v1/responses"}, 2},
                          {{"google", "/v1beta/interactions"}, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.key);
        // Nothing listens: "network", without the key in the words.
        auto p = build(c.provider.key, SECRET, "", 5.0,
                       {.base_url = "http://127.0.0.1:" + std::to_string(test::closed_port())});
        try {
            p->send_chat({{.role = ROLE_USER, .text = "Hi"}});
            ADD_FAILURE();
        } catch (const AIError& e) {
            EXPECT_EQ(e.code(), ERR_NETWORK);
            // No HTTP status exists for a refused connection, so the evidence must come from the
            // transport itself.
            EXPECT_FALSE(e.evidence().empty());
            EXPECT_EQ(std::string(e.what()).find(SECRET), std::string::npos);
        }

        // A stalled answer ends at the time-out, per attempt.
        server.clear_requests();
        ASSERT_TRUE(server.script(c.provider.path, {{.hang = true}}));
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(failure_code(c.provider.key, 0.5), ERR_NETWORK);
        // Far above two attempts of 0.5 each, so a slow machine passes; it catches an attempt that
        // ignores its time-out.
        EXPECT_LT(t.elapsed(), 30000);
        // Two requests show that the time-out applies to each attempt and does not use up the
        // repeat.
        EXPECT_EQ(server.requests().size(), c.attempts);

        // An endless body ends at 16 MiB, without a repeat.
        server.clear_requests();
        // One byte more than the limit. The filler is counted as long long, hence the cast of the
        // constant.
        ASSERT_TRUE(server.script(c.provider.path,
                                  {{.filler = static_cast<long long>(http::MAX_REPLY_BYTES) + 1}}));
        EXPECT_EQ(failure_code(c.provider.key), ERR_UNKNOWN);
        // 16777216 is 16 × 1024 × 1024: the evidence names the limit instead of quoting the body.
        EXPECT_NE(last_evidence.find("16777216"), std::string::npos);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // Exactly 16 MiB is still a reply (here not JSON, so it cannot be read).
    ASSERT_TRUE(server.script("/v1/responses",
                              {{.filler = static_cast<long long>(http::MAX_REPLY_BYTES)}}));
    // The code is the same as for the oversized body, so the evidence has to tell them apart: here
    // it quotes the start of the body, which shows that the reply was accepted in full and failed
    // in the parser.
    EXPECT_EQ(failure_code("openai"), ERR_UNKNOWN);
    EXPECT_EQ(last_evidence.rfind("HTTP 200: aaaa", 0), 0u);
}

TEST_F(Adapters, StopEndsARequestWithinASecond) {
    for (const Provider& prov :
         {Provider{"anthropic", "/v1/messages"}, Provider{"google", "/v1beta/interactions"}}) {
        SCOPED_TRACE(prov.key);
        ASSERT_TRUE(server.script(prov.path, {{.hang = true}}));
        // The time-out is much longer than the bound checked below, so it cannot be what ends the
        // request.
        auto p = make(prov.key, 60.0);
        // Atomic because the stopper thread writes it while the request is polling it through the
        // stop test.
        std::atomic<bool> stop{false};
        p->set_stop_test([&] { return stop.load(); });
        std::thread stopper([&] {
            // Gives the request time to get under way, so that the stop meets one that is waiting
            // for its answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop = true;
        });
        QElapsedTimer t;
        t.start();
        // EXPECT and not ASSERT: a fatal failure would return before the join, and destroying a
        // thread that is still joinable ends the whole program.
        EXPECT_THROW(p->send_chat({{.role = ROLE_USER, .text = "Hi"}}), RequestStopped);
        // The thread holds a reference to the stop flag, so it must have finished before the flag
        // goes out of scope.
        stopper.join();
        // The 300 ms before the stop plus a wide margin for a loaded machine; the time-out of 60
        // lies far outside it.
        EXPECT_LT(t.elapsed(), 300 + 5000);  // about a tenth of a second after the stop
    }
}

// --- OpenAI -----------------------------------------------------------------

const char* OPENAI_REPLY_1 =
    R"({"id":"resp_1","object":"response","status":"completed","output":[)"
    R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"},)"
    R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Look",)"
    R"("annotations":[]},{"type":"output_text","text":"ing.","annotations":[]}]},)"
    R"({"type":"function_call","id":"fc_1","call_id":"call_9","name":"read_file","arguments":"{\"path\":\"a\"}"},)"
    R"({"type":"function_call","id":"fc_2","call_id":"call_10","name":"read_file","arguments":"not json"}],)"
    R"("usage":{"input_tokens":5,"output_tokens":3,"total_tokens":8}})";

TEST_F(Adapters, OpenAIRequestAndRoundTrip) {
    answer("/v1/responses", 200, OPENAI_REPLY_1);
    auto p = make("openai");
    const Turn user{.role = ROLE_USER, .text = "Hi"};
    const AIReply reply = p->send_agentic({user}, {READ_FILE}, "Be brief.");
    // The two text parts "Look" and "ing." are run together without a line end, unlike the text
    // blocks of an Anthropic reply.
    EXPECT_EQ(reply.text, "Looking.");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    // An OpenAI call has two ids, fc_1 and call_9. The result has to name the call_id, so that is
    // the one kept.
    EXPECT_EQ(reply.tool_calls[0].id, "call_9");
    EXPECT_EQ(reply.tool_calls[0].arguments, Json({{"path", "a"}}));
    // Arguments that are not JSON become an empty object and do not fail the reply. The raw part
    // keeps the text "not json", which goes back unchanged in the next request.
    EXPECT_EQ(reply.tool_calls[1].arguments, Json::object());
    EXPECT_EQ(reply.input_tokens, 5);
    EXPECT_EQ(reply.output_tokens, 3);

    // The second result is marked as an error and is empty. The expected body has no error flag
    // for it, and its output is sent as a single blank.
    const Turn results{
        .role = ROLE_TOOL,
        .tool_results = {{"call_9", "read_file", "x", false}, {"call_10", "read_file", "", true}}};
    // An empty output list is an answer without text, not a failure; an exception here would end
    // the test.
    answer("/v1/responses", 200, R"({"output":[]})");
    p->send_agentic({user, reply.as_turn(), results}, {READ_FILE}, "Be brief.");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].path, "/v1/responses");
    EXPECT_EQ(reqs[1].header("authorization"), QString("Bearer ") + SECRET);
    EXPECT_EQ(reqs[1].header("x-api-key"), "");
    // The items of the reply go straight into the input list, with no assistant message around
    // them, and each tool result is an item of its own. The arguments remain JSON text inside
    // JSON, with the same escapes as they came.
    const std::string expected =
        std::string(
            R"({"model":"gpt-5.6-sol","max_output_tokens":16000,"input":[)"
            R"({"role":"user","content":"Hi"},)"
            R"({"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"enc"},)"
            R"({"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Look",)"
            R"("annotations":[]},{"type":"output_text","text":"ing.","annotations":[]}]},)"
            R"({"type":"function_call","id":"fc_1","call_id":"call_9","name":"read_file","arguments":"{\"path\":\"a\"}"},)"
            R"({"type":"function_call","id":"fc_2","call_id":"call_10","name":"read_file","arguments":"not json"},)"
            R"({"type":"function_call_output","call_id":"call_9","output":"x"},)"
            R"({"type":"function_call_output","call_id":"call_10","output":" "}],)"
            R"("instructions":"Be brief.","tools":[{"type":"function","name":"read_file",)"
            R"("description":"Read a file","parameters":)") +
        READ_FILE_SCHEMA + "}]}";
    EXPECT_EQ(reqs[1].body.toStdString(), expected);
}

TEST_F(Adapters, OpenAIRefusals) {
    const char* refusal =
        R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"I can't help."}]}]})";
    // The answer has status 200 and no stop reason, so the refusal is found by the type of the
    // content part. Its text becomes the evidence, without an "HTTP 200" prefix.
    answer("/v1/responses", 200, refusal);
    EXPECT_EQ(failure_code("openai"), ERR_REFUSED);
    EXPECT_EQ(last_evidence, "I can't help.");
    answer("/v1/responses", 200,
           R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"no"},)"
           R"({"type":"output_text","text":"but here"}]}]})");
    // Text next to a refusal wins, the opposite of Anthropic's stop reason: the reply succeeds
    // with the text part alone and "no" is left out.
    EXPECT_EQ(make("openai")->send_chat({{.role = ROLE_USER, .text = "Hi"}}).text, "but here");
}

TEST_F(Adapters, OpenAIErrorTable) {
    // A 429 with this body means a used-up quota and not a passing rate limit; the table expects
    // the two to be told apart by the body.
    const std::string quota =
        R"({"error":{"message":"You exceeded your current quota, please check your plan and )"
        R"(billing details. For more information on this error, read the docs: )"
        R"(https://platform.openai.com/docs/guides/error-codes/api-errors.",)"
        R"("type":"insufficient_quota","param":null,"code":"insufficient_quota"}})";
    struct Case {
        int status;
        std::string body;
        const char* code;
    };
    // The three bodies with 429 give quota, rate and again rate, the last with nothing in the
    // message to go by. The rate limit message needs the R"x( delimiter because its (RPM)"
    // contains the )" that would end a plain raw string.
    const Case cases[] = {
        {401, R"({"error":{"message":"Incorrect API key provided"}})", ERR_AUTH},
        {403, R"({"error":{"message":"Country not supported"}})", ERR_QUOTA},
        {404, R"({"error":{"message":"The model does not exist"}})", ERR_MODEL},
        {429, quota, ERR_QUOTA},
        {429, R"x({"error":{"message":"Rate limit reached on requests per min (RPM)"}})x",
         ERR_RATE},
        {429, R"({"error":{"message":"slow down"}})", ERR_RATE},
        {400, R"({"error":{"message":"Your input exceeds the context window of this model."}})",
         ERR_TOO_LONG},
        {400, R"({"error":{"message":"Unknown parameter: 'foo'."}})", ERR_BAD_REQUEST},
        {413, "Request Entity Too Large", ERR_TOO_LONG},
        {500, R"({"error":{"message":"oops"}})", ERR_SERVER},
        {422, R"({"error":{"message":"unprocessable"}})", ERR_UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Given in milliseconds under its own header name; it keeps the pause before the repeat of
        // the 500 short.
        answer("/v1/responses", c.status, c.body, {{"retry-after-ms", "10"}});
        EXPECT_EQ(failure_code("openai"), c.code);
    }
}

// --- Gemini -----------------------------------------------------------------

const char* GEMINI_STEPS =
    R"({"type":"thought","signature":"sig","summary":[{"type":"text","text":"hmm"}]},)"
    R"({"type":"model_output","content":[{"type":"text","text":"Look"},{"type":"text","text":"ing."}]},)"
    R"({"type":"function_call","id":"fc_7","name":"read_file","arguments":{"path":"a"}})";

TEST_F(Adapters, GeminiRequestAndRoundTripWithAndWithoutEcho) {
    // The steps are a list without brackets, so the same text can stand alone here, follow the
    // echoed input below, and be part of the expected second request.
    const std::string plain = std::string(R"({"id":"i1","status":"requires_action","steps":[)") +
                              GEMINI_STEPS +
                              R"(],"usage":{"total_input_tokens":30,"total_output_tokens":9}})";
    // The same answer with the input echoed first.
    const std::string echoed =
        std::string(R"({"id":"i1","status":"requires_action","steps":[)"
                    R"({"type":"user_input","content":[{"type":"text","text":"Hi"}]},)"
                    R"({"type":"function_result","name":"x","call_id":"c","result":[]},)") +
        GEMINI_STEPS + R"(],"usage":{"total_input_tokens":30,"total_output_tokens":9}})";
    // Both forms of the answer must give the same reply and the same next request. If the echoed
    // steps were kept, the user's turn would be sent twice.
    for (const std::string& body : {plain, echoed}) {
        server.clear_requests();
        answer("/v1beta/interactions", 200, body);
        auto p = make("google");
        const Turn user{.role = ROLE_USER, .text = "Hi"};
        const AIReply reply = p->send_agentic({user}, {READ_FILE}, "Be brief.");
        EXPECT_EQ(reply.text, "Looking.");
        ASSERT_EQ(reply.tool_calls.size(), 1u);
        EXPECT_EQ(reply.tool_calls[0].id, "fc_7");
        EXPECT_EQ(reply.input_tokens, 30);
        EXPECT_EQ(reply.output_tokens, 9);
        // The thought, the model output and the call. From the echoed form, user_input and
        // function_result have been dropped.
        ASSERT_EQ(reply.raw->size(), 3u);

        const Turn results{.role = ROLE_TOOL, .tool_results = {{"fc_7", "read_file", "", true}}};
        answer("/v1beta/interactions", 200, R"({"steps":[]})");
        const AIReply second =
            p->send_agentic({user, reply.as_turn(), results}, {READ_FILE}, "Be brief.");
        // An empty list of steps gives raw parts that are present but empty, which is not the same
        // as having none.
        EXPECT_TRUE(second.raw && second.raw->empty());
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].path, "/v1beta/interactions");
        EXPECT_EQ(reqs[1].header("x-goog-api-key"), SECRET);
        EXPECT_EQ(reqs[1].header("api-revision"), "2026-05-20");
        // Turns become steps in one list, and the model's own steps go back as they came, the
        // thought's signature included. Unlike OpenAI's result item, this one carries is_error;
        // its empty output is again sent as a blank.
        const std::string expected =
            std::string(R"({"model":"gemini-3.6-flash","input":[)"
                        R"({"type":"user_input","content":[{"type":"text","text":"Hi"}]},)") +
            GEMINI_STEPS +
            R"(,{"type":"function_result","name":"read_file","call_id":"fc_7","is_error":true,)"
            R"("result":[{"type":"text","text":" "}]}],"store":false,"system_instruction":"Be brief.",)"
            R"("tools":[{"type":"function","name":"read_file","description":"Read a file","parameters":)" +
            READ_FILE_SCHEMA + "}]}";
        EXPECT_EQ(reqs[1].body.toStdString(), expected);
    }
    // A chat request: no tools, still not stored; an assistant turn without raw parts is user
    // input.
    make("google")->send_chat(
        {{.role = ROLE_USER, .text = "a"}, {.role = ROLE_ASSISTANT, .text = "b"}});
    // The system instruction and the tools are left out altogether when there are none, not sent
    // empty.
    EXPECT_EQ(
        last_body(),
        R"({"model":"gemini-3.6-flash","input":[{"type":"user_input","content":[{"type":"text","text":"a"}]},)"
        R"({"type":"user_input","content":[{"type":"text","text":"b"}]}],"store":false})");
}

TEST_F(Adapters, GeminiUsage) {
    struct Case {
        const char* usage;
        long long in, out;
    };
    // The total_ names win over the plain ones: the first case gives 30 and not 1. A fraction is
    // cut, 5.7 to 5, and a number written as text counts as zero. 18446744073709551615 is the
    // largest unsigned 64-bit value and does not fit a signed count, so it takes the upper bound.
    const Case cases[] = {
        {R"({"total_input_tokens":30,"total_output_tokens":9,"input_tokens":1})", 30, 9},
        {R"({"prompt_token_count":12,"candidates_token_count":7})", 12, 7},
        {R"({"input_tokens":5.7,"output_tokens":"3"})", 5, 0},
        {R"({})", 0, 0},
        // Out of range: clamped, never negative.
        {R"({"input_tokens":1e300,"output_tokens":-4})", http::MAX_COUNT, 0},
        {R"({"input_tokens":18446744073709551615,"output_tokens":-1e300})", http::MAX_COUNT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        // The reply has output_text and no steps, so the text must be taken from there; " hi "
        // comes back trimmed.
        answer("/v1beta/interactions", 200,
               std::string(R"({"output_text":" hi ","usage":)") + c.usage + "}");
        const AIReply r = make("google")->send_chat({{.role = ROLE_USER, .text = "Hi"}});
        EXPECT_EQ(r.text, "hi");
        EXPECT_EQ(r.input_tokens, c.in);
        EXPECT_EQ(r.output_tokens, c.out);
    }
}

TEST_F(Adapters, GeminiErrorTable) {
    // The message and the status text are pasted in unescaped, so they must be plain words that
    // JSON can hold.
    auto err = [](int code, const char* message, const char* status) {
        return std::string(R"({"error":{"code":)") + std::to_string(code) + R"(,"message":")" +
               message + R"(","status":")" + status + R"("}})";
    };
    struct Case {
        int status;
        std::string body;
        const char* code;
    };
    // Words about the key come before the status: "API key expired" with 429 and UNAUTHENTICATED
    // with 404 are both key errors. Naming the key is not enough, since "API key lacks permission"
    // with 403 stays a quota error. "Quota exceeded" with 429 counts as a rate limit, whereas
    // billing_not_active with the same status is a quota error.
    const Case cases[] = {
        {403, err(403, "API key lacks permission", "PERMISSION_DENIED"), ERR_QUOTA},
        {400, err(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"),
         ERR_AUTH},
        {429, err(429, "API key expired", "RESOURCE_EXHAUSTED"), ERR_AUTH},
        {404, err(404, "Request is UNAUTHENTICATED", "NOT_FOUND"), ERR_AUTH},
        {401, err(401, "bad", "UNAUTHENTICATED"), ERR_AUTH},
        {404, err(404, "models/x is not found", "NOT_FOUND"), ERR_MODEL},
        {429, err(429, "Quota exceeded", "RESOURCE_EXHAUSTED"), ERR_RATE},
        {429, err(429, "billing_not_active", "FAILED_PRECONDITION"), ERR_QUOTA},
        {400,
         err(400, "The input token count exceeds the maximum number of tokens allowed",
             "INVALID_ARGUMENT"),
         ERR_TOO_LONG},
        {402, err(402, "Your prepaid credit balance is empty", "PAYMENT_REQUIRED"), ERR_QUOTA},
        {400, err(400, "Invalid JSON payload", "INVALID_ARGUMENT"), ERR_BAD_REQUEST},
        {413, "Request Entity Too Large", ERR_TOO_LONG},
        // The body's code may be a text; the status line decides.
        {503, R"({"error":{"code":"UNAVAILABLE","message":"overloaded"}})", ERR_SERVER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        answer("/v1beta/interactions", c.status, c.body);
        EXPECT_EQ(failure_code("google"), c.code);
    }
    // A time-out carries no status or body, so it has to be classified apart from the table.
    ASSERT_TRUE(server.script("/v1beta/interactions", {{.hang = true}}));
    EXPECT_EQ(failure_code("google", 0.5), ERR_NETWORK);
}

// --- Every adapter against hostile replies ---------------------------------

const Provider ALL[] = {
    {"anthropic", "/v1/messages"}, {"openai", "/v1/responses"}, {"google", "/v1beta/interactions"}};

// A provider echoing our request headers in its error shows no key: not in
// full, not cut in half by the clip.
TEST_F(Adapters, EchoedKeyIsMaskedInEvidence) {
    // Holds the key under the header names of all three adapters, so one body serves each of them.
    const std::string echo = std::string(R"({"error":{"message":"bad key","headers":{)") +
                             R"("x-api-key":")" + SECRET + R"(","authorization":"Bearer )" +
                             SECRET + R"(","x-goog-api-key":")" + SECRET + R"("}}})";
    // Pushed to where the clip falls: 400 characters after "HTTP 401: ".
    const std::string at_clip = R"({"m":")" + std::string(400 - 10 - 6 - 4, 'x') + SECRET + R"("})";
    for (const auto& p : ALL) {
        for (const std::string& body : {echo, at_clip, "plain text " + std::string(SECRET)}) {
            SCOPED_TRACE(std::string(p.key) + " " + body.substr(0, 30));
            answer(p.path, 401, body);
            EXPECT_EQ(failure_code(p.key), ERR_AUTH);
            // "HTTP 401: " takes 10 characters and {"m":" takes 6, so 380 times x puts the key at
            // offset 396. Its first four characters, "sk-t", would be the last ones before 400.
            // Clipping first and masking afterwards would leave them there, because a cut key no
            // longer matches.
            EXPECT_EQ(last_evidence.find("sk-t"), std::string::npos) << last_evidence;
            // In that body the mask itself stands where the clip falls and may be cut, so it is
            // not required to be whole.
            if (body != at_clip) {
                EXPECT_NE(last_evidence.find("[key]"), std::string::npos) << last_evidence;
            }
        }
        // A reply that cannot be read quotes the body too.
        answer(p.path, 200, std::string("<html>") + SECRET);
        EXPECT_EQ(failure_code(p.key), ERR_UNKNOWN);
        EXPECT_EQ(last_evidence.find("sk-test"), std::string::npos) << last_evidence;
    }
}

// A provider's own words, not only its errors, may echo the key: a refusal
// and an answer quoting our headers show it masked.
TEST_F(Adapters, EchoedKeyIsMaskedInRefusalsAndAnswers) {
    const std::string key(SECRET);
    // The refusals put the key into the provider's own explanation, the answers into ordinary
    // text; each takes another way through the adapter than an HTTP error does.
    const struct {
        const char* provider;
        const char* path;
        std::string refusal;  // empty: the provider has no refusal of its own
        std::string answer;
    } cases[] = {
        {"anthropic", "/v1/messages",
         R"({"content":[],"stop_reason":"refusal","stop_details":{"category":"cyber",)"
         R"("explanation":"not with x-api-key )" +
             key + R"("}})",
         R"({"content":[{"type":"text","text":"your key is )" + key + R"("}]})"},
        {"openai", "/v1/responses",
         R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"no, Bearer )" +
             key + R"("}]}]})",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"key )" + key +
             R"("}]}]})"},
        {"google", "/v1beta/interactions", "",
         R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"key )" + key +
             R"("}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        if (!c.refusal.empty()) {
            answer(c.path, 200, c.refusal);
            try {
                make(c.provider)->send_chat({Turn{.role = ROLE_USER, .text = "Hi"}});
                ADD_FAILURE() << "no refusal";
            } catch (const AIError& e) {
                EXPECT_EQ(e.code(), ERR_REFUSED);
                // Stricter than failure_code(), which looks for the whole key: four leading
                // characters are already too many here.
                EXPECT_EQ(e.evidence().find("sk-t"), std::string::npos) << e.evidence();
                EXPECT_NE(e.evidence().find("[key]"), std::string::npos) << e.evidence();
                EXPECT_EQ(std::string(e.what()).find("sk-t"), std::string::npos) << e.what();
            }
        }
        answer(c.path, 200, c.answer);
        const AIReply reply = make(c.provider)->send_chat({Turn{.role = ROLE_USER, .text = "Hi"}});
        EXPECT_NE(reply.text.find("[key]"), std::string::npos) << reply.text;
        EXPECT_EQ(reply.text.find("sk-t"), std::string::npos) << reply.text;
        ASSERT_TRUE(reply.raw);
        // The raw parts go back to the provider with the next turn, so masking the shown text
        // alone would not be enough.
        EXPECT_EQ(http::compact(Json(*reply.raw)).find("sk-t"), std::string::npos);
    }
}

// What the parser rebuilds is masked too: the key written with an escape,
// cut over two text parts that are run together, and inside a call's
// arguments (for OpenAI also escaped inside the arguments' own JSON text);
// and a refusal or an error quoting it escaped.
TEST_F(Adapters, KeyRebuiltByTheParserIsMasked) {
    const std::string key(SECRET);
    const std::string esc = "\\u0073" + key.substr(1);  // "sk-…" with its first letter escaped
    // Nine characters and the rest: "sk-test-S" and "ECRET-0123". Neither half is the key, so
    // masking part by part would leave both.
    const std::string head = key.substr(0, 9), tail = key.substr(9);
    // Plain JSON text with the key as `esc` in a value and as a member name.
    const std::string args = R"({"path":"app/)" + esc + R"(.conf","new_content":"k=)" + esc +
                             R"(\n",")" + esc + R"(":1})";
    const std::string openai_args = "{\\\"path\\\":\\\"app/\\\\u0073" + key.substr(1) +
                                    ".conf\\\",\\\"new_content\\\":\\\"" + esc + "\\\"}";
    // Anthropic's halves meet across a line end, in the joined text blocks, while those of OpenAI
    // and Google touch directly. Anthropic's refusal splits the key as well, between category and
    // explanation.
    const struct {
        const char* provider;
        const char* path;
        std::string answer;
        std::string refusal;
    } cases[] = {
        {"anthropic", "/v1/messages",
         R"({"content":[{"type":"text","text":"key )" + head + R"("},{"type":"text","text":")" +
             tail + R"( and )" + esc +
             R"("},{"type":"tool_use","id":"t1","name":"propose_edit",)"
             R"("input":)" +
             args + "}]}",
         R"({"content":[],"stop_reason":"refusal","stop_details":{"category":")" + head +
             R"(","explanation":")" + tail + R"( )" + esc + R"("}})"},
        {"openai", "/v1/responses",
         R"({"output":[{"type":"message","content":[{"type":"output_text","text":"key )" + head +
             R"("},{"type":"output_text","text":")" + tail + R"( and )" + esc +
             R"("}]},{"type":"function_call","call_id":"c1","name":"propose_edit","arguments":")" +
             openai_args + R"("}]})",
         R"({"output":[{"type":"message","content":[{"type":"refusal","refusal":"no )" + esc +
             R"("}]}]})"},
        {"google", "/v1beta/interactions",
         R"({"steps":[{"type":"model_output","content":[{"type":"text","text":"key )" + head +
             R"("},{"type":"text","text":")" + tail + R"( and )" + esc +
             R"("}]},{"type":"function_call","id":"g1","name":"propose_edit","arguments":)" + args +
             "}]}",
         ""},
    };
    // Looks for the whole key with blanks and line ends taken out, so halves that are merely
    // separated by them count as a find.
    const auto no_key = [&](std::string text) {
        // Also not when the line ends and blanks between parts are left out.
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text.find(key) == std::string::npos;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        answer(c.path, 200, c.answer);
        const AIReply reply =
            make(c.provider)
                ->send_agentic({Turn{.role = ROLE_USER, .text = "Hi"}},
                               {{"propose_edit", "Edit", Json::parse(R"({"type":"object"})")}});
        EXPECT_TRUE(no_key(reply.text)) << reply.text;
        // The first half alone begins with "sk-t", so this fails if the key split over two parts
        // was not recognised.
        EXPECT_EQ(reply.text.find("sk-t"), std::string::npos) << reply.text;
        EXPECT_NE(reply.text.find("[key]"), std::string::npos) << reply.text;
        ASSERT_EQ(reply.tool_calls.size(), 1u);
        const std::string arguments = reply.tool_calls[0].arguments.dump();
        EXPECT_TRUE(no_key(arguments)) << arguments;
        // The exact value shows that the text around the key survives and that the arguments were
        // not simply replaced by an empty object.
        EXPECT_EQ(reply.tool_calls[0].arguments.value("path", ""), "app/[key].conf");
        ASSERT_TRUE(reply.raw);
        // Each part alone, as it goes back to the provider (half a key in
        // one text part is no key); OpenAI's arguments decoded once more.
        for (const Json& part : *reply.raw) {
            const std::string raw = part.dump();
            EXPECT_TRUE(no_key(raw)) << raw;
            // Only text arguments need the second decoding. In the others the dump above has
            // already resolved the escapes.
            if (part.contains("arguments") && part["arguments"].is_string()) {
                const std::string inner = Json::parse(part["arguments"].get<std::string>()).dump();
                EXPECT_TRUE(no_key(inner)) << inner;
            }
        }
        if (!c.refusal.empty()) {
            answer(c.path, 200, c.refusal);
            try {
                make(c.provider)->send_chat({Turn{.role = ROLE_USER, .text = "Hi"}});
                ADD_FAILURE() << "no refusal";
            } catch (const AIError& e) {
                EXPECT_EQ(e.code(), ERR_REFUSED);
                // The evidence may join the category and the explanation, so it is searched
                // without blanks, like the text.
                EXPECT_TRUE(no_key(e.evidence())) << e.evidence();
                EXPECT_TRUE(no_key(e.what())) << e.what();
            }
        }
        // An error body with the key escaped.
        answer(c.path, 400, R"({"error":{"message":"bad header )" + esc + R"("}})");
        // The evidence quotes the body as parsed and written again, which turns the escape into a
        // plain s before anyone reads it.
        EXPECT_EQ(failure_code(c.provider), ERR_BAD_REQUEST);
        EXPECT_TRUE(no_key(last_evidence)) << last_evidence;
    }
}

// The mask finds the key across blanks, line ends and zero widths, leaves
// text without it as it was, and stays linear on a text made of near misses.
TEST(Masking, KeyAcrossInvisiblesAndNearMisses) {
    const std::string key = "sk-abc-123";
    // The bytes E2 80 8B are a zero-width space and EF BB BF a byte order mark. Those strings are
    // split because a hex escape takes in all hex digits after it, so the "b" or "3" that follows
    // would become part of it. In "sk-sk-abc-123" the match fails at the second s and has to start
    // again there, which leaves the first "sk-" in place.
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"a sk-abc-123 b", "a [key] b"},
        {"sk-abc\n-123", "[key]"},
        {"sk-a\xE2\x80\x8B"
         "bc-1 2\xEF\xBB\xBF"
         "3!",
         "[key]!"},
        {"sk-sk-abc-123sk-abc-123", "sk-[key][key]"},
        {"sk-abc-12", "sk-abc-12"},
        {"  sk-abc", "  sk-abc"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::masked(c.text, key), c.masked) << c.text;
    // Two million characters in which each group matches nine of the key's ten, then crosses a
    // blank and fails. No time is asserted; a mask that went over the text again for each start
    // would show up as a very long run.
    std::string near;
    for (int i = 0; i < 200000; ++i)
        near += "sk-abc-12 ";
    EXPECT_EQ(http::masked(near, key), near);
}

// A 40 KB reply nested 20,000 deep and a 140 KB error body nested 70,000
// deep: refused while parsing, so nothing recursive meets them; the request
// ends as "unknown" with clipped evidence.
TEST_F(Adapters, DeeplyNestedBodiesEndAsUnknown) {
    // The arrays are balanced, so the text is valid JSON and its depth is the sole reason to turn
    // it down.
    auto nested = [](size_t depth) {
        return std::string(R"({"content":)") + std::string(depth, '[') + std::string(depth, ']') +
               "}";
    };
    for (const auto& p : ALL) {
        for (const auto& [status, body] :
             {std::pair{200, nested(20000)}, std::pair{400, nested(70000)}}) {
            SCOPED_TRACE(std::string(p.key) + " " + std::to_string(status));
            answer(p.path, status, body);
            // A 400 with a readable body would be a bad request. Here the body cannot be parsed,
            // so both statuses end with the same code.
            EXPECT_EQ(failure_code(p.key), ERR_UNKNOWN);
            EXPECT_EQ(last_evidence.rfind("HTTP " + std::to_string(status) + ": {", 0), 0u);
        }
        // At the bound itself a reply is still read.
        answer(p.path, 200,
               std::string(R"({"x":)") + std::string(511, '[') + std::string(511, ']') + "}");
        // The object and the 511 arrays inside it make 512 levels. The member "x" means nothing to
        // the adapters, so this also shows that a reply without known members is read as an empty
        // one.
        EXPECT_NO_THROW(make(p.key)->send_chat({{.role = ROLE_USER, .text = "Hi"}}));
    }
    // Arguments sent as JSON text are bounded the same way.
    answer("/v1/responses", 200,
           Json{{"output", Json::array({{{"type", "function_call"},
                                         {"call_id", "c"},
                                         {"name", "read_file"},
                                         {"arguments", "{\"a\":" + std::string(30000, '[') +
                                                           std::string(30000, ']') + "}"}}})}}
               .dump());
    const AIReply r =
        make("openai")->send_agentic({{.role = ROLE_USER, .text = "Hi"}}, {READ_FILE});
    ASSERT_EQ(r.tool_calls.size(), 1u);
    // The reply itself is shallow, because the depth sits inside a string. The call is kept with
    // an empty object, as with arguments that are not JSON at all.
    EXPECT_EQ(r.tool_calls[0].arguments, Json::object());
}

// Member order survives the reply's way in and out, however many members.
TEST_F(Adapters, ManyKeysKeepTheirOrder) {
    // Inserted from k5000 down to k1, so an object that sorted its members by name would give
    // another order.
    Json input = Json::object();
    for (int i = 5000; i > 0; --i)
        input["k" + std::to_string(i)] = i;
    // Built with the same Json type and dumped once, so the text serves both as the reply and as
    // the expected raw part.
    const std::string block =
        Json{{"type", "tool_use"}, {"id", "t"}, {"name", "x"}, {"input", input}}.dump();
    answer("/v1/messages", 200, R"({"content":[)" + block + "]}");
    const AIReply r = make("anthropic")->send_chat({{.role = ROLE_USER, .text = "Hi"}});
    ASSERT_EQ(r.tool_calls.size(), 1u);
    // Compared as dumped text, since comparing by value might not notice a changed order.
    EXPECT_EQ(r.tool_calls[0].arguments.dump(), input.dump());
    EXPECT_EQ((*r.raw)[0].dump(), block);
}

// A reply of more calls than any budget allows keeps the first thousand;
// the rest are counted and kept nowhere, raw parts included.
TEST_F(Adapters, CallsPastTheReplyBoundAreCountedOnly) {
    // The three shapes of a call: OpenAI names it by call_id and sends its arguments as text, the
    // other two use "id" and an object.
    auto call = [](const char* provider, size_t i) {
        const std::string id = "c" + std::to_string(i);
        if (std::string(provider) == "anthropic")
            return Json{{"type", "tool_use"}, {"id", id}, {"name", "x"}, {"input", Json::object()}};
        if (std::string(provider) == "openai")
            return Json{
                {"type", "function_call"}, {"call_id", id}, {"name", "x"}, {"arguments", "{}"}};
        return Json{
            {"type", "function_call"}, {"id", id}, {"name", "x"}, {"arguments", Json::object()}};
    };
    const std::map<std::string, const char*> list = {
        {"anthropic", "content"}, {"openai", "output"}, {"google", "steps"}};
    for (const auto& p : ALL) {
        SCOPED_TRACE(p.key);
        // One part that is not a call comes first, to show that the bound counts calls and not
        // parts.
        Json parts = Json::array({{{"type", "text"}, {"text", "t"}}});
        for (size_t i = 0; i < MAX_REPLY_CALLS + 500; ++i)
            parts.push_back(call(p.key, i));
        answer(p.path, 200, Json{{list.at(p.key), parts}}.dump());
        const AIReply r =
            make(p.key)->send_agentic({{.role = ROLE_USER, .text = "Hi"}}, {READ_FILE});
        EXPECT_EQ(r.tool_calls.size(), MAX_REPLY_CALLS);
        EXPECT_EQ(r.calls_dropped, 500u);
        // The calls that were kept plus the text part. Dropped calls must be missing here too, or
        // the next request would send calls that get no result.
        EXPECT_EQ(r.raw->size(), MAX_REPLY_CALLS + 1);
        // Ids start at c0, so the last one kept is the bound minus one; this shows that the calls
        // dropped are those at the end.
        EXPECT_EQ(r.tool_calls.back().id, "c" + std::to_string(MAX_REPLY_CALLS - 1));
    }
}

}  // namespace
}  // namespace tv::ai
