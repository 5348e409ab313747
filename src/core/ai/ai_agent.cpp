/*
 * Runs one AI task on its own thread: it sends the conversation, carries out the tool calls in the
 * reply, appends their results and repeats until the model asks for no more, the budget or the
 * round cap is reached, or the user stops it. loop drives the rounds, send does the waiting and
 * retrying around each request, and run_call passes a call to the file tools or to handle_command,
 * which needs approval from gate_. The conversation and the counters are worked on by the running
 * thread, while stop reaches it through an atomic flag. Everything the user sees leaves as
 * signals, ending in either done or failed.
 */
#include "core/ai/ai_agent.h"

#include <algorithm>
#include <climits>

#include "core/ai/ai_config.h"
#include "core/ai/ai_http.h"

namespace tv::ai {

namespace {

std::string trim(const std::string& s) {
    return http::trim(s);
}

// Cutting on a QString keeps two- and three-byte UTF-8 characters whole, where a cut by bytes
// could split them.
std::string first_chars(const std::string& text, int limit) {
    return QString::fromStdString(text).left(limit).toStdString();
}

size_t code_points(const std::string& text) {
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are left out: "é" is 0xC3 0xA9 and
    // counts as one.
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// The arguments are written by the model, so a missing key or a value of another type reads as an
// empty string where get would throw.
std::string text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long saturated_sum(long long a, long long b) {
    // The test subtracts because a + b could itself overflow. It relies on b not being negative.
    return a > LLONG_MAX - b ? LLONG_MAX : a + b;
}

// The name of the first string argument over the bound, else "".
std::string oversized_argument(const ToolCall& call) {
    if (!call.arguments.is_object()) return {};
    for (const auto& [name, value] : call.arguments.items()) {
        if (value.is_string() && value.get_ref<const std::string&>().size() > MAX_ARGUMENT_BYTES) {
            return name;
        }
    }
    return {};
}

}  // namespace

const char* const FINAL_PARAGRAPH =
    "You have reached the limit of tool calls for this run. Do not ask for any more tools. Sum "
    "up what you changed, what you did not get to, and what the human should check.";

// For an edit, the number in brackets is the length of the new content in characters, as in
// "etc/motd (120)". Without a path the summary is empty.
std::string argument_summary(const ToolCall& call) {
    if (!call.arguments.is_object()) return {};
    const auto path = call.arguments.find("path");
    if (path == call.arguments.end() || !path->is_string()) return {};
    std::string out = path->get<std::string>();
    if (call.name == "propose_edit") {
        out += " (" + std::to_string(code_points(text_arg(call.arguments, "new_content"))) + ")";
    }
    return out;
}

std::string result_summary(const ToolResult& result) {
    // Trimmed first, so a closing newline does not count as a line: "a\nb\n" is reported as 2
    // lines.
    const std::string content = trim(result.content);
    if (result.is_error) return first_chars(content, SUMMARY_LIMIT);
    const size_t lines =
        content.empty() ? 0
                        : static_cast<size_t>(std::count(content.begin(), content.end(), '\n')) + 1;
    if (lines > 1) return std::to_string(lines) + " lines";
    return first_chars(content.substr(0, content.find('\n')), SUMMARY_LIMIT);
}

std::string opening_message(Workspace& workspace, const std::string& task) {
    std::string out = "Folders on the server available to you:";
    for (const Mount& m : workspace.mounts()) {
        out += "\n  " + m.name + "/  = " + m.remote;
        // The try sits inside the loop, so a folder that cannot be listed gets a note and the
        // others still appear.
        try {
            const std::string listing = workspace.list_directory(m.name);
            size_t start = 0;
            // For "a\nb" start goes 0, 2, 4 and the loop ends past size 3. The "<=" lets the text
            // after a final newline, or an empty listing, give one blank line.
            while (start <= listing.size()) {
                size_t end = listing.find('\n', start);
                if (end == std::string::npos) end = listing.size();
                out += "\n    " + listing.substr(start, end - start);
                start = end + 1;
            }
        } catch (const std::exception& e) {
            out += std::string("\n    (cannot list: ") + e.what() + ")";
        }
    }
    out += "\n\nFiles are read on demand: nothing has been copied yet.";
    out += "\n\nTask from the administrator:\n" + trim(task);
    return out;
}

AgentWorker::AgentWorker(std::unique_ptr<AIProvider> provider, std::shared_ptr<Workspace> workspace,
                         std::string task, int budget, int rate_per_minute, bool commands,
                         QObject* parent)
    : QThread(parent),
      provider_(std::move(provider)),
      workspace_(std::move(workspace)),
      task_(std::move(task)),
      commands_(commands),
      limiter_(&RateLimiter::shared(rate_per_minute > 0 ? rate_per_minute : config::rate_limit())) {
    // A request in flight ends within its poll interval once Stop is pressed.
    provider_->set_stop_test([this] { return stop_.load(); });
    // The signals cross from this thread to their receivers, and a queued connection can copy only
    // argument types that are registered.
    qRegisterMetaType<StepNote>();
    qRegisterMetaType<AgentStats>();
    qRegisterMetaType<AgentError>();
    qRegisterMetaType<CommandRequest>();
    // Raised to at least 1, so a zero or negative budget still leaves room for one tool call.
    stats_.budget = budget < 1 ? 1 : budget;
}

// A QThread must not be destroyed while it runs, and run uses these members. stop comes first, or
// wait could last as long as the whole task.
AgentWorker::~AgentWorker() {
    stop();
    wait();
}

void AgentWorker::ask_through_signal() {
    gate_.set_asker([this](const CommandRequest& request) { emit command_asked(request); });
}

void AgentWorker::stop() {
    // The flag is set before the two calls, so a worker they wake finds it already true and does
    // not go back to waiting.
    stop_ = true;
    limiter_->wake();
    gate_.cancel();
}

void AgentWorker::run() {
    // An exception that left run would end the program, so both kinds become a failed signal.
    // Stopped does not get this far: loop turns it into a reason.
    try {
        loop();
    } catch (const AIError& e) {
        emit failed({e.code(), e.evidence(), e.provider()});
    } catch (const std::exception& e) {
        emit failed({ERR_UNKNOWN, clip(e.what(), EVIDENCE_LIMIT), provider_->provider_info().key});
    }
    // The page may have let go of the workspace meanwhile: its folder goes
    // with the last owner, on this thread.
    workspace_.reset();
}

void AgentWorker::loop() {
    conversation_.push_back(Turn{.role = ROLE_USER, .text = opening_message(*workspace_, task_)});
    const int cap = stats_.budget + ROUND_SLACK;
    // This reason stands only when the while condition ends the loop; each break sets its own.
    std::string reason = STOP_ROUNDS;
    std::string final_text;
    while (stats_.rounds < cap) {
        if (stop_) {
            reason = STOP_USER;
            break;
        }
        const bool final_request = stats_.left() == 0;
        AIReply reply;
        try {
            reply = send(final_request);
        } catch (const Stopped&) {
            reason = STOP_USER;
            break;
        }
        // Counted once a reply has arrived, so a request that was stopped adds neither a round nor
        // tokens.
        ++stats_.rounds;
        stats_.input_tokens = saturated_sum(stats_.input_tokens, reply.input_tokens);
        stats_.output_tokens = saturated_sum(stats_.output_tokens, reply.output_tokens);
        if (!reply.text.empty()) {
            // Holds the latest text that was not empty, so done still has something to show when
            // the last reply held only tool calls.
            final_text = reply.text;
            emit step(StepNote{.kind = "text", .text = reply.text});
        }
        // Tested before the tool calls, so any that the final reply still contains are not run.
        if (final_request) {
            conversation_.push_back(reply.as_turn());
            reason = STOP_BUDGET;
            break;
        }
        if (reply.tool_calls.empty()) {
            conversation_.push_back(reply.as_turn());
            reason = STOP_DONE;
            break;
        }
        // The calls past the budget leave the history but one, which answers
        // for all of them.
        const size_t allowed = static_cast<size_t>(stats_.left());
        size_t refused = 0;
        if (reply.tool_calls.size() > allowed) {
            // With 3 calls left and 5 in the reply, none dropped earlier, refused is 2 and
            // keep_calls(4) leaves three to run and a fourth at index 3 to carry the refusal. It
            // is computed first because keep_calls shortens the list.
            refused = reply.tool_calls.size() - allowed + reply.calls_dropped;
            reply.keep_calls(allowed + 1);
        }
        Turn results{.role = ROLE_TOOL};
        for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
            // A copy, because run_call may rewrite this call's arguments inside reply.
            const ToolCall call = reply.tool_calls[i];
            if (i == allowed) {
                std::string text = BUDGET_EXHAUSTED;
                if (refused > 1) {
                    text += " (" + std::to_string(refused) + " calls of this reply not run)";
                }
                // A call that stays in the history needs a result under its id, even when it was
                // not run.
                results.tool_results.push_back({call.id, call.name, text, true});
                continue;
            }
            ++stats_.calls;
            emit step(
                StepNote{.kind = "call", .name = call.name, .detail = argument_summary(call)});
            ToolResult result = run_call(call, reply);
            emit step(StepNote{.kind = "result",
                               .name = call.name,
                               .detail = result_summary(result),
                               .is_error = result.is_error});
            emit progress(stats_);
            results.tool_results.push_back(std::move(result));
        }
        // Added only after the calls have run, so it carries any arguments that run_call
        // shortened, and before the results that answer it.
        conversation_.push_back(reply.as_turn());
        conversation_.push_back(std::move(results));
        emit progress(stats_);
        // Looked at once the results are stored, so the conversation never ends on calls without
        // answers.
        if (stop_) {
            reason = STOP_USER;
            break;
        }
    }
    emit progress(stats_);
    emit done(QString::fromStdString(reason), QString::fromStdString(final_text), stats_);
}

AIReply AgentWorker::send(bool final_request) {
    std::vector<ToolSpec> tools = file_tools();
    if (commands_) tools.push_back(tool_run());
    std::string system = system_prompt(commands_);
    if (final_request) system += std::string("\n\n") + FINAL_PARAGRAPH;
    RateLimiter& limiter = *limiter_;
    const auto should_stop = [this] { return stop_.load(); };
    int attempt = 0;
    for (;;) {
        limiter.acquire(
            [this](int seconds) {
                emit step(StepNote{.kind = "rate", .detail = std::to_string(seconds)});
            },
            should_stop);
        if (stop_) throw Stopped{};
        // Recorded for each attempt, so a retry counts toward the rate like a first request.
        limiter.record();
        try {
            // The last request keeps its tools declared, with no call allowed:
            // a history of tool calls without them is refused.
            return provider_->send_agentic(conversation_, tools, system, !final_request);
        } catch (const RequestStopped&) {
            throw Stopped{};
        } catch (const AIError& e) {
            // Only a rate error is tried again; others go up to run and end the task. attempt is
            // local, so every new request starts counting afresh.
            if (e.code() != ERR_RATE) throw;
            if (stop_) throw Stopped{};
            ++attempt;
            const bool again = limiter.wait_after_429(
                attempt,
                [this](int seconds, int n) {
                    emit step(StepNote{.kind = "rate_429",
                                       .name = std::to_string(n),
                                       .detail = std::to_string(seconds)});
                },
                should_stop);
            // Tested before again, so a wait cut short by the user is reported as a stop and not
            // as the provider's rate error.
            if (stop_) throw Stopped{};
            if (!again) throw;
        }
    }
}

ToolResult AgentWorker::run_call(const ToolCall& call, AIReply& reply) {
    const std::string big = oversized_argument(call);
    if (!big.empty()) {
        const size_t bytes = call.arguments[big].get_ref<const std::string&>().size();
        // The oversized text is swapped for a short note in the history as well; otherwise it
        // would be sent again with each later request.
        Json note = call.arguments;
        note[big] = "[" + std::to_string(bytes) + " bytes, refused for their size]";
        reply.replace_arguments(call.id, note);
        return {call.id, call.name,
                "error: " + big + " too large (" + std::to_string(bytes) + " bytes, at most " +
                    std::to_string(MAX_FILE_BYTES) + ")",
                true};
    }
    return call.name == tool_run().name ? handle_command(call) : execute(*workspace_, call);
}

ToolResult AgentWorker::handle_command(const ToolCall& call) {
    // Starts as an error, so the early returns need only their text. They are results and not
    // exceptions, so the model can read why and try something else.
    ToolResult r{call.id, call.name, {}, true};
    // The tool is not offered in this case, but a model can still name it.
    if (!commands_) {
        r.content = COMMANDS_DISABLED;
        return r;
    }
    const CommandRequest request = CommandRequest::make(text_arg(call.arguments, "command"),
                                                        text_arg(call.arguments, "reason"));
    if (request.command.empty()) {
        r.content = "command must be a non-empty string";
        return r;
    }
    // Checked before the human is asked, so nobody approves a command that has nowhere to run. The
    // shared pointer keeps the session alive through the question and the run.
    const std::shared_ptr<SSHSession> session = workspace_->session();
    if (!session) {
        r.content = "no server session available";
        return r;
    }
    if (!gate_.ask(request)) {
        emit step(StepNote{.kind = "command_denied", .detail = request.command});
        r.content = COMMAND_DECLINED;
        return r;
    }
    CommandOutcome outcome;
    try {
        // Passing stop_ lets the flag reach a command that is already running.
        outcome = ai::run(*session, request, COMMAND_TIMEOUT, &stop_);
    } catch (const std::exception& e) {
        emit step(StepNote{.kind = "command_done", .detail = request.command, .is_error = true});
        // A command that throws is handed to the model as a failed result, so the task goes on.
        r.content = "command failed: " + first_chars(e.what(), 200);
        return r;
    }
    // Any non-zero exit counts as an error, even grep finding nothing, so the output is passed
    // along for the model to judge.
    const bool bad = outcome.exit_code != 0;
    emit step(StepNote{.kind = "command_done",
                       .name = std::to_string(outcome.exit_code),
                       .detail = request.command,
                       .is_error = bad});
    r.content = "exit code " + std::to_string(outcome.exit_code) + "\n" + outcome.output;
    r.is_error = bad;
    return r;
}

}  // namespace tv::ai
