/*
 * Translates between the program's conversation types and the JSON one provider speaks over HTTP.
 * A constant table of function pointers hands the translators to the base class: headers and body
 * for the way out, reply or failure for the way back. Two of them form a loop: the steps reply_of
 * keeps as raw are the ones input_of sends again for that assistant turn. No function here keeps
 * state between calls or opens a connection itself.
 */
#include "core/ai/ai_gemini.h"

#include "core/ai/ai_http.h"

namespace tv::ai {

namespace {

constexpr const char* KEY = "google";

// The inner braces make one object, the outer ones the array around it: "hi" becomes
// [{"type":"text","text":"hi"}].
Json text_parts(const std::string& text) {
    return Json::array({{{"type", "text"}, {"text", text}}});
}

Json input_of(const std::vector<Turn>& turns) {
    Json out = Json::array();
    for (const Turn& t : turns) {
        // Raw steps win over the text because they also carry the function calls of that turn,
        // which the text alone would lose.
        const bool own_raw = t.role == ROLE_ASSISTANT && t.raw && !t.raw->empty();
        if (own_raw) {
            for (const Json& step : *t.raw) {
                out.push_back(step);
            }
        } else if (t.role == ROLE_USER || t.role == ROLE_ASSISTANT) {
            // An empty text adds no step at all.
            if (!t.text.empty()) {
                out.push_back({{"type", "user_input"}, {"content", text_parts(t.text)}});
            }
        } else if (t.role == ROLE_TOOL) {
            for (const ToolResult& r : t.tool_results) {
                // Each result is a step of its own. call_id must be the id reply_of read from the
                // matching function_call, and an empty content goes out as one space so that the
                // text part is not empty.
                out.push_back({{"type", "function_result"},
                               {"name", r.name},
                               {"call_id", r.call_id},
                               {"is_error", r.is_error},
                               {"result", text_parts(r.content.empty() ? " " : r.content)}});
            }
        }
    }
    return out;
}

Json body_of(const std::string& model, const std::vector<Turn>& turns,
             const std::vector<ToolSpec>& tools, const std::string& system, bool calls_allowed) {
    Json body = Json::object();
    body["model"] = model;
    body["input"] = input_of(turns);
    // With nothing stored remotely, the input has to carry the whole conversation on each request.
    body["store"] = false;
    if (!system.empty()) body["system_instruction"] = system;
    if (!tools.empty()) {
        body["tools"] = http::function_tools(tools);
        // The tools stay declared even when calls are barred. The choice is set only beside a tool
        // list, as it has no meaning without one.
        if (!calls_allowed) body["generation_config"] = {{"tool_choice", "none"}};
    }
    return body;
}

// The status is the HTTP status line's: the body's own "code" may be a text.
AIError failure(const http::Response& r) {
    // Markers are searched in the full text, so one that lies beyond the clipped part still
    // counts.
    const std::string text = http::evidence(r);
    const std::string lower = http::lower_ascii(text);
    const std::string ev = clip(text);
    const long s = r.status;
    // The first match decides, so the order is part of the rule: a 400 that mentions both "api
    // key" and "not found" is ERR_AUTH.
    if (s >= 400 && s < 500) {
        if (s == 403) return AIError(ERR_QUOTA, ev, KEY);
        if (s == 401 || http::has(lower, "api key") || http::has(lower, "unauthenticated")) {
            return AIError(ERR_AUTH, ev, KEY);
        }
        if (s == 404 || http::has(lower, "not found") || http::has(lower, "not supported")) {
            return AIError(ERR_MODEL, ev, KEY);
        }
        if (s == 429) return AIError(classify_429(ev), ev, KEY);
        // "token" alone proves nothing about length; a word of size must stand with it. "exceed"
        // also catches "exceeds" and "exceeded".
        if (s == 413 || (http::has(lower, "token") &&
                         (http::has(lower, "exceed") || http::has(lower, "too large") ||
                          http::has(lower, "maximum")))) {
            return AIError(ERR_TOO_LONG, ev, KEY);
        }
        // Running out of prepaid credit comes as a 402.
        if ((s == 400 || s == 402) && has_billing_marker(lower)) {
            return AIError(ERR_QUOTA, ev, KEY);
        }
        return AIError(ERR_BAD_REQUEST, ev, KEY);
    }
    if (s >= 500) return AIError(ERR_SERVER, ev, KEY);
    // Left for statuses below 400, such as a redirect, which the transport does not follow.
    return AIError(ERR_UNKNOWN, ev, KEY);
}

std::string output_text(const Json& answer, const Json& steps) {
    // A string here wins even when it is empty. Otherwise the text parts of the model_output steps
    // are joined with nothing between them: "ab" and "c" give "abc".
    if (answer.contains("output_text") && answer["output_text"].is_string()) {
        return answer["output_text"].get<std::string>();
    }
    std::string text;
    for (const Json& step : steps) {
        if (http::member(step, "type") != "model_output") continue;
        for (const Json& part : http::items(step, "content")) {
            if (http::member(part, "type") == "text") {
                text += http::text_of(part, "text");
            }
        }
    }
    return text;
}

// The first name holding a number wins, a 0 included, since the optional is tested and not its
// value. With no such name the count is 0.
long long first_count(const Json& usage, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto n = http::count_of(usage, name)) return *n;
    }
    return 0;
}

AIReply reply_of(const http::Response& r) {
    const auto answer = http::parse_object(r.body);
    if (!answer) throw AIError(ERR_UNKNOWN, clip(http::evidence(r)), KEY);
    AIReply reply;
    reply.provider = KEY;
    // Present but empty from the start; input_of treats an empty raw as none and falls back to the
    // text.
    reply.raw.emplace();
    // A reference into the parsed answer, which therefore has to stay alive and unmoved until the
    // end.
    const Json& steps = http::items(*answer, "steps");
    for (const Json& step : steps) {
        const Json& type = http::member(step, "type");
        // An answer may echo the input; those steps are ours and are sent again anyway.
        if (type == "user_input" || type == "function_result") continue;
        // Tested before the step enters raw, so raw and tool_calls hold the same calls and no call
        // goes back that the caller never saw. With a limit of 2, five calls leave 2 kept and
        // calls_dropped at 3.
        if (type == "function_call" && reply.tool_calls.size() >= MAX_REPLY_CALLS) {
            ++reply.calls_dropped;
            continue;
        }
        reply.raw->push_back(http::without_nulls(step));
        if (type == "function_call") {
            ToolCall call;
            call.id = http::text_of(step, "id");
            call.name = http::text_of(step, "name");
            call.arguments = parse_arguments(http::member(step, "arguments"));
            reply.tool_calls.push_back(std::move(call));
        }
    }
    reply.text = http::trim(output_text(*answer, steps));
    const Json& usage = http::member(*answer, "usage");
    reply.input_tokens =
        first_count(usage, {"total_input_tokens", "input_tokens", "prompt_token_count"});
    reply.output_tokens =
        first_count(usage, {"total_output_tokens", "output_tokens", "candidates_token_count"});
    return reply;
}

std::vector<std::string> headers_of(const std::string& api_key) {
    return {"x-goog-api-key: " + api_key, std::string("Api-Revision: ") + GEMINI_API_REVISION};
}

// Holds no key, model or other state of a provider object, so one constant serves all instances.
const Dialect DIALECT = {.key = KEY,
                         .base_url = GEMINI_BASE_URL,
                         .path = GEMINI_PATH,
                         .repeats = 0,
                         .headers = &headers_of,
                         .body = &body_of,
                         .failure = &failure,
                         .reply = &reply_of};

}  // namespace

GeminiProvider::GeminiProvider(std::string_view api_key, std::string_view model, double timeout,
                               std::string base_url)
    : DialectProvider(DIALECT, api_key, model, timeout, std::move(base_url)) {}

}  // namespace tv::ai
