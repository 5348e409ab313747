/*
 * Translates between the app's conversation records and OpenAI's Responses API, without sending
 * anything itself. The functions are reached through a table of pointers that the shared
 * DialectProvider calls: headers and body before the exchange, then the failure mapping for an
 * error status or the reply reader for an answer. They keep no state between calls. The output
 * items of an answer are stored in the reply's raw parts and go back as input on later turns, so
 * the model sees its own earlier calls.
 */
#include "core/ai/ai_openai.h"

#include "core/ai/ai_http.h"

namespace tv::ai {

namespace {

constexpr const char* KEY = "openai";

Json input_of(const std::vector<Turn>& turns) {
    Json out = Json::array();
    for (const Turn& t : turns) {
        if (t.role == ROLE_USER) {
            if (!t.text.empty()) out.push_back({{"role", "user"}, {"content", t.text}});
        } else if (t.role == ROLE_ASSISTANT) {
            // Raw items already contain the message text, so the text is sent only when there are
            // none; sending both would repeat the answer. The items go out as they stand, without
            // a look at the turn's provider.
            if (t.raw && !t.raw->empty()) {
                for (const Json& item : *t.raw) {
                    out.push_back(item);
                }
            } else if (!t.text.empty()) {
                out.push_back({{"role", "assistant"}, {"content", t.text}});
            }
        } else if (t.role == ROLE_TOOL) {
            for (const ToolResult& r : t.tool_results) {
                // One item per result, tied to its call by call_id alone; the tool's name and
                // is_error are not sent. Empty content becomes a single space, so the output is
                // never an empty string.
                out.push_back({{"type", "function_call_output"},
                               {"call_id", r.call_id},
                               {"output", r.content.empty() ? " " : r.content}});
            }
        }
    }
    return out;
}

Json body_of(const std::string& model, const std::vector<Turn>& turns,
             const std::vector<ToolSpec>& tools, const std::string& system, bool calls_allowed) {
    Json body = Json::object();
    body["model"] = model;
    body["max_output_tokens"] = OPENAI_MAX_OUTPUT_TOKENS;
    body["input"] = input_of(turns);
    if (!system.empty()) body["instructions"] = system;
    if (!tools.empty()) {
        body["tools"] = http::function_tools(tools);
        if (!calls_allowed) body["tool_choice"] = "none";
    }
    return body;
}

// The order of the tests decides the code: a plain 400 is reached only after its text matched
// neither the length words nor the billing words.
AIError failure(const http::Response& r) {
    const std::string text = http::evidence(r);
    const std::string lower = http::lower_ascii(text);
    const std::string ev = clip(text);
    const long s = r.status;
    if (s == 401) return AIError(ERR_AUTH, ev, KEY);
    if (s == 403) return AIError(ERR_QUOTA, ev, KEY);
    if (s == 404) return AIError(ERR_MODEL, ev, KEY);
    if (s == 429) return AIError(classify_429(ev), ev, KEY);
    // A body too large for the front end comes as a 413 before the API reads it.
    if (s == 413) return AIError(ERR_TOO_LONG, ev, KEY);
    // A 400 saying "maximum context length" ends here as too_long, while "billing hard limit
    // reached" passes on to the quota test below.
    if (s == 400 && (http::has(lower, "context") || http::has(lower, "too long") ||
                     http::has(lower, "maximum"))) {
        return AIError(ERR_TOO_LONG, ev, KEY);
    }
    // A 402 without a billing word falls through to ERR_UNKNOWN.
    if ((s == 400 || s == 402) && has_billing_marker(lower)) return AIError(ERR_QUOTA, ev, KEY);
    if (s == 400) return AIError(ERR_BAD_REQUEST, ev, KEY);
    if (s >= 500) return AIError(ERR_SERVER, ev, KEY);
    return AIError(ERR_UNKNOWN, ev, KEY);
}

// The clients' "output_text": every output_text part of every message, run together.
std::string output_text(const Json& answer) {
    // A ready string at the top level wins, even an empty one; the items are walked only without
    // it.
    if (answer.contains("output_text") && answer["output_text"].is_string()) {
        return answer["output_text"].get<std::string>();
    }
    std::string text;
    for (const Json& item : http::items(answer, "output")) {
        if (http::member(item, "type") != "message") continue;
        for (const Json& part : http::items(item, "content")) {
            if (http::member(part, "type") == "output_text") {
                text += http::text_of(part, "text");
            }
        }
    }
    return text;
}

// Gives the words of the first refusal part. An empty optional means no such part, which is not
// the same as a refusal without words.
std::optional<std::string> refusal_of(const Json& answer) {
    for (const Json& item : http::items(answer, "output")) {
        for (const Json& part : http::items(item, "content")) {
            if (http::member(part, "type") == "refusal") {
                return http::text_of(part, "refusal");
            }
        }
    }
    return std::nullopt;
}

AIReply reply_of(const http::Response& r) {
    const auto answer = http::parse_object(r.body);
    if (!answer) throw AIError(ERR_UNKNOWN, clip(http::evidence(r)), KEY);
    AIReply reply;
    reply.provider = KEY;
    reply.raw.emplace();
    for (const Json& item : http::items(*answer, "output")) {
        const bool is_call = http::member(item, "type") == "function_call";
        // Leaving before the push keeps an excess call out of raw as well, so it is not replayed
        // later without a result. With 1003 calls, 1000 are kept and calls_dropped is 3; other
        // items after them are still stored.
        if (is_call && reply.tool_calls.size() >= MAX_REPLY_CALLS) {
            ++reply.calls_dropped;
            continue;
        }
        reply.raw->push_back(http::without_nulls(item));
        if (is_call) {
            ToolCall call;
            call.id = http::text_of(item, "call_id");  // the result quotes call_id, not id
            call.name = http::text_of(item, "name");
            call.arguments = parse_arguments(http::member(item, "arguments"));
            reply.tool_calls.push_back(std::move(call));
        }
    }
    reply.text = http::trim(output_text(*answer));
    // A refusal becomes an error only when the answer has neither text nor calls; beside either of
    // them the reply is returned as usual.
    if (reply.text.empty() && reply.tool_calls.empty()) {
        if (auto words = refusal_of(*answer)) throw AIError(ERR_REFUSED, *words, KEY);
    }
    const Json& usage = http::member(*answer, "usage");
    reply.input_tokens = http::count_of(usage, "input_tokens").value_or(0);
    reply.output_tokens = http::count_of(usage, "output_tokens").value_or(0);
    return reply;
}

std::vector<std::string> headers_of(const std::string& api_key) {
    return {"Authorization: Bearer " + api_key};
}

// DialectProvider keeps a reference to this table, so it must have static storage.
const Dialect DIALECT = {.key = KEY,
                         .base_url = OPENAI_BASE_URL,
                         .path = OPENAI_PATH,
                         .repeats = 1,
                         .headers = &headers_of,
                         .body = &body_of,
                         .failure = &failure,
                         .reply = &reply_of};

}  // namespace

OpenAIProvider::OpenAIProvider(std::string_view api_key, std::string_view model, double timeout,
                               std::string base_url)
    : DialectProvider(DIALECT, api_key, model, timeout, std::move(base_url)) {}

}  // namespace tv::ai
