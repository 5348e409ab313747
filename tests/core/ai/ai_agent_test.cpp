// The agent's run loop on a real working copy (the loopback sshd) against the
// scripted provider server: the budget and its final request, stops, rate
// limit refusals, failures, and one whole run per provider.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <mutex>

#include "agent_fixture.h"
#include "core/ai/ai_agent.h"
#include "core/ai/ai_http.h"
#include "support/provider_server.h"

namespace tv::ai {
namespace {

using test::ScriptedAnswer;

// Builds an Anthropic Messages reply with a single tool_use block. The fixed usage of 10 input and
// 2 output tokens lets a test add up the totals by hand, and n only has to differ between the
// calls of one run, so that each result matches its call by id.
std::string tool_use(int n, const std::string& name, const Json& input) {
    return Json{{"content", Json::array({{{"type", "tool_use"},
                                          {"id", "toolu_" + std::to_string(n)},
                                          {"name", name},
                                          {"input", input}}})},
                {"stop_reason", "tool_use"},
                {"usage", {{"input_tokens", 10}, {"output_tokens", 2}}}}
        .dump();
}

// A reply without a tool_use block gives the run loop nothing to execute, so it ends the run and
// its text becomes the final text. The usage differs from that of tool_use, so a sum shows which
// replies were counted.
std::string text_reply(const std::string& text) {
    return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})},
                {"stop_reason", "end_turn"},
                {"usage", {{"input_tokens", 7}, {"output_tokens", 3}}}}
        .dump();
}

// Leaves every other field of the answer at its default. Tests that need a refusal or a hanging
// request build the ScriptedAnswer themselves.
ScriptedAnswer ok(const std::string& body, double delay = 0) {
    return ScriptedAnswer{.body = QByteArray::fromStdString(body), .delay = delay};
}

// What one run reported, collected on the worker's thread.
struct Reports {
    // The slots write on the worker's thread while a test may be polling of_kind. The other fields
    // are read without the lock, which holds only because the tests read them after wait() has
    // returned.
    std::mutex lock;
    std::vector<StepNote> steps;
    // Stays empty unless done was emitted, so a test can tell a failed run from one that ended
    // with a reason.
    std::optional<std::string> reason;
    std::string final_text;
    AgentStats stats;
    std::optional<AgentError> failure;
    // Counted by the askers that the tests install, not by a slot of attach, and not covered by
    // the lock.
    int asked = 0;

    // Must be called before the worker starts, or early steps are lost. The lambdas capture this,
    // so the Reports object has to outlive the worker. The connections are direct because the
    // test's thread runs no event loop: a queued delivery to it would not arrive while the test
    // sits in wait().
    void attach(AgentWorker& w) {
        QObject::connect(
            &w, &AgentWorker::step, &w,
            [this](const StepNote& n) {
                std::lock_guard g(lock);
                steps.push_back(n);
            },
            Qt::DirectConnection);
        QObject::connect(
            &w, &AgentWorker::done, &w,
            [this](const QString& r, const QString& t, const AgentStats& s) {
                std::lock_guard g(lock);
                reason = r.toStdString();
                final_text = t.toStdString();
                stats = s;
            },
            Qt::DirectConnection);
        QObject::connect(
            &w, &AgentWorker::failed, &w,
            [this](const AgentError& e) {
                std::lock_guard g(lock);
                failure = e;
            },
            Qt::DirectConnection);
    }
    // Returns copies made under the lock, so a test can call it in a loop while the run is still
    // adding steps.
    std::vector<StepNote> of_kind(const std::string& kind) {
        std::lock_guard g(lock);
        std::vector<StepNote> out;
        for (const auto& s : steps)
            if (s.kind == kind) out.push_back(s);
        return out;
    }
};

// The worker is created inside each test's body and destroyed there, before the fixture's members.
// The tree, the server and the reports that it uses are therefore still alive for as long as it
// exists.
class AgentRun : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test's body, so no run starts against a server
    // that is not listening.
    void SetUp() override { ASSERT_TRUE(server.running()); }

    // Builds the provider against the scripted server and attaches the reports, but does not start
    // the run. A test can still set an asker on the gate or replace the limiter before finish() or
    // start().
    std::unique_ptr<AgentWorker> worker(const char* provider, int budget, bool commands = false) {
        // 20.0 is the time-out of one attempt in seconds, far longer than the scripted answers
        // need.
        auto p = build(provider, "sk-agent-test", "", 20.0, {.base_url = server.base()});
        auto w = std::make_unique<AgentWorker>(std::move(p), tree.workspace, "Fix the port.",
                                               budget, 1000, commands);
        got.attach(*w);
        return w;
    }
    // Only a guard against a run that never ends, below the test's own time-out:
    // the 4 MiB conversation takes some 9 s alone and up to two minutes among
    // the parallel tests of a loaded run (the scripted server's work, mostly).
    void finish(AgentWorker& w) {
        // Once wait() has returned, the worker's thread has ended, and the caller may read the
        // fields of got without the lock.
        w.start();
        ASSERT_TRUE(w.wait(240000));
    }
    // Gives the parsed body of the request with index i, counted since the last clear_requests. An
    // index past the end gives a null Json instead of reading outside the vector.
    Json body(size_t i) {
        const auto r = server.requests();
        return i < r.size() ? Json::parse(r[i].body.toStdString()) : Json();
    }

    test::AgentTree tree;
    test::ProviderServer server;
    Reports got;
};

TEST_F(AgentRun, BudgetEndsWithOneFinalRequestThatKeepsItsTools) {
    // Five calls use up the budget of 5, so the sixth answer can only go to the closing request.
    // That makes 5 calls but 6 rounds.
    std::vector<ScriptedAnswer> answers;
    for (int i = 1; i <= 5; ++i)
        answers.push_back(ok(tool_use(i, "list_directory", {{"path", "app"}})));
    answers.push_back(ok(text_reply("Summary: looked around.")));
    ASSERT_TRUE(server.script("/v1/messages", answers));
    auto w = worker("anthropic", 5);
    finish(*w);
    ASSERT_FALSE(got.failure) << got.failure->evidence;
    EXPECT_EQ(got.reason, STOP_BUDGET);
    EXPECT_EQ(got.final_text, "Summary: looked around.");
    EXPECT_EQ(got.stats.calls, 5);
    EXPECT_EQ(got.stats.rounds, 6);
    // Five tool replies of 10 tokens and the summary's 7 make 57, so the final request's usage is
    // counted too.
    EXPECT_EQ(got.stats.input_tokens, 57);
    EXPECT_EQ(server.requests().size(), 6u);
    // The opening message carries the top level of the mount.
    const std::string opening = body(0)["messages"][0]["content"];
    // rfind with start position 0 matches only at the very beginning, so this checks that the
    // opening starts with the folder list.
    EXPECT_EQ(opening.rfind("Folders on the server available to you:\n  app/  = " + tree.app() +
                                "\n    conf/\n",
                            0),
              0u)
        << opening;
    EXPECT_NE(opening.find("\n\nTask from the administrator:\nFix the port."), std::string::npos);
    // While budget is left the request carries no tool_choice at all. The restriction appears only
    // in the last request below.
    EXPECT_FALSE(body(0).contains("tool_choice"));
    const Json last = body(5);
    // The history of the last request holds tool calls, so the tools must stay declared. What
    // keeps the model from calling them is tool_choice, and the system prompt gains a paragraph
    // for this final round.
    EXPECT_EQ(last["tools"].size(), 3u);
    EXPECT_EQ(last["tool_choice"], Json({{"type", "none"}}));
    const std::string system = last["system"];
    EXPECT_NE(system.find(FINAL_PARAGRAPH), std::string::npos);
    EXPECT_EQ(got.of_kind("call").size(), 5u);
    EXPECT_EQ(got.of_kind("call")[0].detail, "app");
    // For a successful listing the step's detail is a line count, not the listing itself. For a
    // failed call it carries the error's text.
    EXPECT_EQ(got.of_kind("result")[0].detail, "9 lines");
}

// Without its tools the last request would be refused like this.
TEST_F(AgentRun, ServerRefusesToolHistoryWithoutTools) {
    // Talks to the provider directly, without a worker, because the run loop does not send such a
    // request.
    auto p = build("anthropic", "sk", "", 20.0, {.base_url = server.base()});
    // The call is given twice: parsed in tool_calls and as the provider's own block in raw.
    // as_turn() then makes the assistant's turn of the history from this reply.
    const AIReply reply{
        .tool_calls = {{"t1", "read_file", Json{{"path", "x"}}}},
        .raw = std::vector<Json>{Json{
            {"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", {{"path", "x"}}}}},
        .provider = "anthropic"};
    // The order is user, assistant with call t1, then the result for t1. The history is complete
    // in itself, so the missing tool list is what the request is refused for.
    const std::vector<Turn> history = {
        Turn{.role = ROLE_USER, .text = "hi"}, reply.as_turn(),
        Turn{.role = ROLE_TOOL, .tool_results = {{"t1", "read_file", "data", false}}}};
    try {
        // The empty list is the tools argument. No answer was scripted in this test, so the
        // refusal comes from the server's own check of the request, and it must surface as
        // ERR_BAD_REQUEST.
        p->send_agentic(history, {}, "s");
        FAIL() << "accepted";
    } catch (const AIError& e) {
        EXPECT_EQ(e.code(), ERR_BAD_REQUEST);
    }
}

// Each provider's way of declaring tools while allowing no call.
TEST_F(AgentRun, NoCallAllowedPerProvider) {
    // member is the top-level key of the request body that carries the ban, and value is
    // everything expected under it. For google this means that generation_config holds tool_choice
    // and nothing else.
    struct Case {
        const char* provider;
        const char* path;
        const char* reply;
        const char* member;
        Json value;
    };
    const Case cases[] = {
        {"anthropic", "/v1/messages", R"({"content":[]})", "tool_choice", Json{{"type", "none"}}},
        {"openai", "/v1/responses", R"({"output":[]})", "tool_choice", "none"},
        {"google", "/v1beta/interactions", R"({"steps":[]})", "generation_config",
         Json{{"tool_choice", "none"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        // One scripted answer serves both sends below, since the server repeats the last answer of
        // its script. The replies are empty because only the requests matter here.
        ASSERT_TRUE(server.script(c.path, {ok(c.reply)}));
        auto p = build(c.provider, "sk", "", 20.0, {.base_url = server.base()});
        // Without clearing, body(0) would still be the request of the previous provider or of the
        // previous send.
        server.clear_requests();
        // The last argument says whether calls are allowed. With false the three tools remain
        // declared next to the ban; with true the member is left out of the body altogether.
        p->send_agentic({Turn{.role = ROLE_USER, .text = "hi"}}, file_tools(), "s", false);
        EXPECT_EQ(body(0)[c.member], c.value);
        EXPECT_EQ(body(0)["tools"].size(), 3u);
        server.clear_requests();
        p->send_agentic({Turn{.role = ROLE_USER, .text = "hi"}}, file_tools(), "s", true);
        EXPECT_FALSE(body(0).contains(c.member));
    }
}

// The first reply spends one call of three. The second asks for three more with two left, so a and
// b run, and c is answered with an error without being run.
TEST_F(AgentRun, MoreCallsThanBudgetLeft) {
    const std::string three =
        Json{{"content", Json::array({{{"type", "tool_use"},
                                       {"id", "a"},
                                       {"name", "list_directory"},
                                       {"input", {{"path", "app"}}}},
                                      {{"type", "tool_use"},
                                       {"id", "b"},
                                       {"name", "read_file"},
                                       {"input", {{"path", "app/conf/site.conf"}}}},
                                      {{"type", "tool_use"},
                                       {"id", "c"},
                                       {"name", "read_file"},
                                       {"input", {{"path", "app/crlf.txt"}}}}})}}
            .dump();
    ASSERT_TRUE(server.script("/v1/messages", {ok(tool_use(1, "list_directory", {{"path", ""}})),
                                               ok(three), ok(text_reply("sum"))}));
    auto w = worker("anthropic", 3);
    finish(*w);
    EXPECT_EQ(got.reason, STOP_BUDGET);
    // The refused call c is not counted: one call from the first reply and two from the second
    // make 3.
    EXPECT_EQ(got.stats.calls, 3);
    EXPECT_EQ(server.requests().size(), 3u);
    // The messages are the opening, the first call, its result, the three calls, and at index 4
    // their results. Each of the three calls needs a result there, the refused one included, or
    // the provider would reject the history.
    const Json results = body(2)["messages"][4]["content"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2]["content"], BUDGET_EXHAUSTED);
    EXPECT_EQ(results[2]["is_error"], true);
    EXPECT_EQ(results[1]["content"], "listen 80;\n");
}

TEST_F(AgentRun, AnswerWithoutCallsEndsAtOnce) {
    ASSERT_TRUE(server.script("/v1/messages", {ok(text_reply("Nothing to do."))}));
    auto w = worker("anthropic", 5);
    finish(*w);
    // STOP_DONE although four fifths or more of nothing was spent: the reply itself is the
    // summary, so no separate final request follows and one round is enough.
    EXPECT_EQ(got.reason, STOP_DONE);
    EXPECT_EQ(got.stats.calls, 0);
    EXPECT_EQ(got.stats.rounds, 1);
    EXPECT_EQ(got.final_text, "Nothing to do.");
}

// Stop ends a request the provider has not answered within about a second
// (the transport looks every tenth of one), and the run ends as stopped.
TEST_F(AgentRun, StopEndsTheRequestInFlight) {
    for (const char* provider : {"anthropic", "google"}) {
        SCOPED_TRACE(provider);
        server.clear_requests();
        ASSERT_TRUE(server.script(
            std::string(provider) == "google" ? "/v1beta/interactions" : "/v1/messages",
            {ScriptedAnswer{.hang = true}}));
        // Each provider gets its own reports. In a shared object the reason left by the first run
        // would satisfy the check of the second.
        Reports one;
        auto p = build(provider, "sk-agent-test", "", 20.0, {.base_url = server.base()});
        AgentWorker w(std::move(p), tree.workspace, "Fix the port.", 5, 1000);
        one.attach(w);
        w.start();
        QElapsedTimer t;
        t.start();
        // Stopping before the request has reached the server would test a different path. The loop
        // waits for it, for at most 10 s.
        while (server.requests().empty() && t.elapsed() < 10000)
            QThread::msleep(10);
        ASSERT_FALSE(server.requests().empty());
        // Restarted so that only the time from the stop to the end of the thread is measured, not
        // the wait for the request.
        t.restart();
        w.stop();
        ASSERT_TRUE(w.wait(30000));
        // About 0.1 s here; the attempt's own time-out would take 20 s, twice.
        EXPECT_LT(t.elapsed(), 10000);
        EXPECT_FALSE(one.failure) << one.failure->code << ": " << one.failure->evidence;
        EXPECT_EQ(one.reason, STOP_USER);
        // Still one request: an aborted attempt must not be taken for a network failure and sent
        // again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A stop while a command waits for approval declines it; the file tool
// before it ran, and no further request goes out.
TEST_F(AgentRun, StopWhileACommandWaitsDeclinesIt) {
    const std::string reply =
        Json{{"content", Json::array({{{"type", "tool_use"},
                                       {"id", "a"},
                                       {"name", "read_file"},
                                       {"input", {{"path", "app/conf/site.conf"}}}},
                                      {{"type", "tool_use"},
                                       {"id", "b"},
                                       {"name", "run_command"},
                                       {"input", {{"command", "touch /tmp/never"}}}}})}}
            .dump();
    // The second answer exists only to be unused. If the loop wrongly went on after the stop, it
    // would be served and the request count would become 2.
    ASSERT_TRUE(server.script("/v1/messages", {ok(reply), ok(text_reply("late"))}));
    auto w = worker("anthropic", 5, true);
    AgentWorker* raw = w.get();
    // The asker gives no verdict, it only stops the run. The pending approval therefore has to be
    // released by the stop itself, or the run would hang until the guard in finish().
    w->gate().set_asker([this, raw](const CommandRequest&) {
        ++got.asked;
        raw->stop();
    });
    finish(*w);
    EXPECT_EQ(got.reason, STOP_USER);
    EXPECT_EQ(server.requests().size(), 1u);
    const auto results = got.of_kind("result");
    // The declined command still gets a result step, marked as an error, after the successful one
    // of the file tool.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[0].is_error);
    EXPECT_TRUE(results[1].is_error);
    ASSERT_EQ(got.of_kind("command_denied").size(), 1u);
    EXPECT_EQ(got.of_kind("command_denied")[0].detail, "touch /tmp/never");
}

// 2000 calls in one reply with 3 left: three run, one shared refusal answers
// for the rest, and the others leave the history.
TEST_F(AgentRun, CallsPastTheBudgetGetOneSharedRefusal) {
    Json blocks = Json::array();
    for (int i = 0; i < 2000; ++i) {
        blocks.push_back({{"type", "tool_use"},
                          {"id", "t" + std::to_string(i)},
                          {"name", "list_directory"},
                          {"input", {{"path", "app"}}}});
    }
    ASSERT_TRUE(server.script("/v1/messages",
                              {ok(Json{{"content", blocks}}.dump()), ok(text_reply("sum"))}));
    auto w = worker("anthropic", 3);
    finish(*w);
    EXPECT_EQ(got.reason, STOP_BUDGET);
    EXPECT_EQ(got.stats.calls, 3);
    const Json second = body(1);
    // The assistant's turn is cut to the same four blocks as the results: the three calls that ran
    // and one that carries the refusal. Calls and results must stay paired by id, so both sides
    // are shortened together.
    EXPECT_EQ(second["messages"][1]["content"].size(), 4u);
    const Json results = second["messages"][2]["content"];
    ASSERT_EQ(results.size(), 4u);
    const std::string refusal = results[3]["content"];
    // The shared refusal begins with the usual text and adds how many calls it stands for, here
    // 2000 - 3 = 1997.
    EXPECT_EQ(refusal.rfind(BUDGET_EXHAUSTED, 0), 0u);
    EXPECT_NE(refusal.find("1997 calls"), std::string::npos) << refusal;
    // The 2000 call blocks alone would take more than 100 KB, so this bound fails if the dropped
    // ones were sent back.
    EXPECT_LT(server.requests()[1].body.size(), 20000);
}

// A 600 KB edit is refused unread, and the history keeps a short note in its
// place: the next request is small.
TEST_F(AgentRun, ArgumentRefusedForItsSizeLeavesANote) {
    const std::string huge(600000, 'x');
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {ok(tool_use(1, "propose_edit", {{"path", "app/conf/site.conf"}, {"new_content", huge}})),
         ok(text_reply("gave up"))}));
    auto w = worker("anthropic", 5);
    finish(*w);
    EXPECT_EQ(got.reason, STOP_DONE);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Holds only if the argument is also replaced in the assistant's own turn, since the whole
    // history goes out again with each request.
    EXPECT_LT(reqs[1].body.size(), 20000);
    const Json second = body(1);
    EXPECT_EQ(second["messages"][1]["content"][0]["input"]["new_content"],
              "[600000 bytes, refused for their size]");
    EXPECT_EQ(second["messages"][2]["content"][0]["is_error"], true);
    EXPECT_TRUE(tree.workspace->changes().empty());
}

// Reading 256 KB files over and over grows the conversation; past 4 MiB no
// request goes out and the run ends with that said.
TEST_F(AgentRun, RequestOverTheSizeLimitEndsTheRun) {
    // Sixteen results of 256 KB already make 4,194,304 bytes, so 30 answers are more than enough
    // to reach the limit, and the budget of 40 cannot end the run first.
    std::vector<ScriptedAnswer> answers;
    for (int i = 1; i <= 30; ++i)
        answers.push_back(ok(tool_use(i, "read_file", {{"path", "app/exact"}})));
    ASSERT_TRUE(server.script("/v1/messages", answers));
    auto w = worker("anthropic", 40);
    finish(*w);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->code, ERR_TOO_LONG);
    // The evidence names the limit in bytes: 4 * 1024 * 1024 = 4194304.
    EXPECT_NE(got.failure->evidence.find("4194304"), std::string::npos) << got.failure->evidence;
    EXPECT_FALSE(got.reason);
    const auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    // Every request that did go out is within the limit, so the size is checked before sending,
    // not after a refusal.
    for (const auto& r : reqs)
        EXPECT_LE(size_t(r.body.size()), http::MAX_REQUEST_BYTES);
    EXPECT_LT(reqs.size(), 30u);
}

// Hostile paths are the model's mistakes, not the run's end: a NUL, other
// control characters, 10,000 characters; the run goes on and keeps its
// working copy even when it fails later.
TEST_F(AgentRun, HostilePathsAreToolErrorsAndAFailedRunKeepsItsEdits) {
    // The explicit length keeps what follows the NUL. Built from the bare literal, the string
    // would end there and be the valid path app/conf/site.conf. The last entry is short as a path,
    // but its single name of 300 characters exceeds the common limit of 255.
    const std::vector<std::string> paths = {
        std::string("app/conf/site.conf\0.evil", 25), "app/conf/\x1b[2Jsite.conf", "app/conf/a\nb",
        "app/" + std::string(10000, 'a'), "app/conf/" + std::string(300, 'b')};
    std::vector<ScriptedAnswer> answers;
    int n = 0;
    for (const auto& p : paths) {
        // Two calls per path, an edit and then a listing, so path k produces results 2k and 2k +
        // 1.
        answers.push_back(ok(tool_use(++n, "propose_edit", {{"path", p}, {"new_content", "x"}})));
        answers.push_back(ok(tool_use(++n, "list_directory", {{"path", p}})));
    }
    answers.push_back(ok(tool_use(
        ++n, "propose_edit", {{"path", "app/conf/site.conf"}, {"new_content", "listen 81;\n"}})));
    // The refused key comes after the valid edit, so the run fails with a change already in the
    // working copy.
    answers.push_back(ScriptedAnswer{.status = 401, .body = R"({"error":"bad key"})"});
    ASSERT_TRUE(server.script("/v1/messages", answers));
    auto w = worker("anthropic", 40);
    finish(*w);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->code, ERR_AUTH);
    const auto results = got.of_kind("result");
    // Five paths with two calls each and the one valid edit make 11 results.
    ASSERT_EQ(results.size(), paths.size() * 2 + 1);
    // Leaves out the last result, the valid edit, which is checked separately below.
    for (size_t i = 0; i + 1 < results.size(); ++i)
        EXPECT_TRUE(results[i].is_error) << i << " " << results[i].detail;
    EXPECT_NE(results[0].detail.find("control character"), std::string::npos);
    // Index 6 is the edit of the fourth path, the one with 10,000 characters.
    EXPECT_NE(results[6].detail.find("path too long"), std::string::npos);
    EXPECT_FALSE(results.back().is_error);
    const auto changes = tree.workspace->changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].rel, "app/conf/site.conf");
}

TEST_F(AgentRun, FourRateLimitRefusalsFail) {
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {ScriptedAnswer{.status = 429,
                        .body = R"({"type":"error","error":{"type":"rate_limit_error",)"
                                R"("message":"Number of requests per minute exceeded"}})"}}));
    // A simulated clock: sleeping only moves now forward, so the waits of about a minute each pass
    // at once. The limiter refers to now, which therefore has to live as long as the run.
    double now = 0;
    RateLimiter limiter(
        1000, 60.0, [&] { return now; }, [&](double s) { now += s; });
    auto w = worker("anthropic", 5);
    w->_set_limiter(limiter);
    finish(*w);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->code, ERR_RATE);
    EXPECT_FALSE(got.reason);
    const auto waits = got.of_kind("rate_429");
    // The first three refusals each lead to a wait and a retry, and the fourth ends the run. Hence
    // 3 waits but 4 requests, all served by the one scripted answer.
    ASSERT_EQ(waits.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The step's name is the number of the attempt, counted from 1, and its detail is the wait
        // in seconds.
        EXPECT_EQ(waits[i].name, std::to_string(i + 1));
        EXPECT_EQ(waits[i].detail, "62");
    }
    EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(AgentRun, StopDuringRateLimitWaitEndsAsUser) {
    ASSERT_TRUE(server.script("/v1/messages", {ScriptedAnswer{.status = 429, .body = "{}"}}));
    auto w = worker("anthropic", 5);
    // A real clock and a real wait of a minute: only the stop can end it.
    RateLimiter limiter(1000);
    w->_set_limiter(limiter);
    w->start();
    QElapsedTimer t;
    t.start();
    // The step shows that the refusal has been handled and the wait announced, so the stop below
    // is aimed at the wait and not at the request.
    while (got.of_kind("rate_429").empty() && t.elapsed() < 10000)
        QThread::msleep(10);
    w->stop();
    ASSERT_TRUE(w->wait(10000));
    // Counted from the start of the run. Polling and joining are each bounded by 10 s, well below
    // the minute that the wait would take.
    EXPECT_LT(t.elapsed(), 20000);
    EXPECT_EQ(got.reason, STOP_USER);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AgentRun, AuthFailureEndsWithoutDone) {
    ASSERT_TRUE(server.script(
        "/v1/messages",
        {ScriptedAnswer{.status = 401,
                        .body = R"({"type":"error","error":{"type":"authentication_error",)"
                                R"("message":"invalid x-api-key"}})"}}));
    auto w = worker("anthropic", 5);
    finish(*w);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->code, ERR_AUTH);
    EXPECT_EQ(got.failure->provider, "anthropic");
    // A failed run reports only through failed. If done were emitted as well, a listener would see
    // two endings.
    EXPECT_FALSE(got.reason);
}

TEST_F(AgentRun, DisabledCommandsAreRefusedWithoutAsking) {
    ASSERT_TRUE(server.script("/v1/messages", {ok(tool_use(1, "run_command", {{"command", "ls"}})),
                                               ok(text_reply("ok"))}));
    auto w = worker("anthropic", 5, false);
    // Installed only to prove that it is not called: the refusal must come before anyone is asked.
    w->gate().set_asker([this](const CommandRequest&) { ++got.asked; });
    finish(*w);
    EXPECT_EQ(got.asked, 0);
    // The model called a tool that it was not offered. It gets the refusal as an ordinary tool
    // result, and the run goes on to the next reply.
    EXPECT_EQ(body(1)["messages"][2]["content"][0]["content"], COMMANDS_DISABLED);
    // With commands off, only the three file tools are declared.
    EXPECT_EQ(body(0)["tools"].size(), 3u);
}

// One whole run per adapter: a call, its result sent back, a summary, and an
// edit that shows as a change.
TEST_F(AgentRun, EndToEndPerProvider) {
    // The new content is 13 characters long with its newline, the number that the tool result
    // quotes below.
    const Json edit = {{"path", "app/conf/site.conf"}, {"new_content", "listen 8080;\n"}};
    struct Case {
        const char* provider;
        const char* path;
        std::string call;
        std::string summary;
    };
    // The same edit in each provider's format. For openai the arguments are a string that holds
    // JSON, hence the inner dump(), while the other two carry them as an object.
    const Case cases[] = {
        {"anthropic", "/v1/messages", tool_use(1, "propose_edit", edit), text_reply("Changed.")},
        {"openai", "/v1/responses",
         Json{{"output", Json::array({{{"type", "function_call"},
                                       {"id", "fc_1"},
                                       {"call_id", "call_1"},
                                       {"name", "propose_edit"},
                                       {"arguments", edit.dump()}}})}}
             .dump(),
         R"({"output":[{"type":"message","role":"assistant","content":[)"
         R"({"type":"output_text","text":"Changed.","annotations":[]}]}]})"},
        {"google", "/v1beta/interactions",
         Json{{"status", "requires_action"},
              {"steps", Json::array({{{"type", "function_call"},
                                      {"id", "c1"},
                                      {"name", "propose_edit"},
                                      {"arguments", edit}}})}}
             .dump(),
         R"({"status":"completed","steps":[{"type":"model_output","content":[)"
         R"({"type":"text","text":"Changed."}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        server.clear_requests();
        // The three runs share one working copy. Without the revert, the change of the previous
        // provider would still be there and would satisfy the checks at the end even if this run
        // edited nothing.
        tree.workspace->revert_all();
        ASSERT_TRUE(server.script(c.path, {ok(c.call), ok(c.summary)}));
        Reports one;
        auto p = build(c.provider, "sk-agent-test", "", 20.0, {.base_url = server.base()});
        AgentWorker w(std::move(p), tree.workspace, "Use port 8080.", 5, 1000);
        one.attach(w);
        w.start();
        ASSERT_TRUE(w.wait(60000));
        ASSERT_FALSE(one.failure) << one.failure->evidence;
        EXPECT_EQ(one.reason, STOP_DONE);
        EXPECT_EQ(one.final_text, "Changed.");
        const auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        // The second request must contain the tool's answer, which shows that the adapter sent the
        // result back in its own format. indexOf returns -1 when the text is absent.
        EXPECT_NE(reqs[1].body.indexOf("saved locally: app/conf/site.conf (13 chars)"), -1);
        const auto changes = tree.workspace->changes();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].after, "listen 8080;\n");
    }
}

}  // namespace
}  // namespace tv::ai
