/*
 * Translates between the program's turns and Anthropic's Messages API, in both directions. body_of
 * builds the request, with messages_of laying out the history; the response then goes to reply_of,
 * or to failure, which picks an error code. DIALECT ties these functions together for the
 * DialectProvider base, which AnthropicProvider hands it to. Nothing is kept between requests. The
 * raw blocks reply_of puts in a reply have the form that messages_of sends back for an assistant
 * turn.
 */
#include "core/ai/ai_anthropic.h"

#include "core/ai/ai_http.h"

namespace tv::ai {

namespace {

constexpr const char* KEY = "anthropic";

// Turns with nothing to send are left out: a user turn without text, an assistant turn with
// neither raw blocks nor text, a tool turn without results.
Json messages_of(const std::vector<Turn>& turns) {
    Json out = Json::array();
    for (const Turn& t : turns) {
        if (t.role == ROLE_USER) {
            if (!t.text.empty()) out.push_back({{"role", "user"}, {"content", t.text}});
        } else if (t.role == ROLE_ASSISTANT) {
            // Raw blocks win over the text because they also hold the tool_use blocks, whose ids
            // the following tool_result blocks refer to.
            if (t.raw && !t.raw->empty()) {
                out.push_back({{"role", "assistant"}, {"content", Json(*t.raw)}});
            } else if (!t.text.empty()) {
                Json block = {{"type", "text"}, {"text", t.text}};
                out.push_back({{"role", "assistant"}, {"content", Json::array({block})}});
            }
        } else if (t.role == ROLE_TOOL && !t.tool_results.empty()) {
            // The API has no tool role: results travel in a user message. Three results of one
            // turn make one message with three blocks, not three messages.
            Json blocks = Json::array();
            for (const ToolResult& r : t.tool_results) {
                blocks.push_back({{"type", "tool_result"},
                                  {"tool_use_id", r.call_id},
                                  {"content", r.content.empty() ? " " : r.content},
                                  {"is_error", r.is_error}});
            }
            out.push_back({{"role", "user"}, {"content", blocks}});
        }
    }
    return out;
}

Json body_of(const std::string& model, const std::vector<Turn>& turns,
             const std::vector<ToolSpec>& tools, const std::string& system, bool calls_allowed) {
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = ANTHROPIC_MAX_TOKENS;
    body["messages"] = messages_of(turns);
    if (!system.empty()) body["system"] = system;
    if (!tools.empty()) {
        Json list = Json::array();
        for (const ToolSpec& t : tools) {
            list.push_back(
                {{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
        }
        body["tools"] = list;
        // The tools stay listed while new calls are forbidden, so tool_use blocks in the history
        // keep their definitions. Without tools the flag changes nothing.
        if (!calls_allowed) body["tool_choice"] = {{"type", "none"}};
    }
    return body;
}

// The order of the tests matters: the special readings of a 400 come before the general one. A 400
// saying "prompt is too long" gives ERR_TOO_LONG, one with no known words ERR_BAD_REQUEST. Words
// are matched in the lowered text, while the error carries the clipped text in its own case.
AIError failure(const http::Response& r) {
    const std::string text = http::evidence(r);
    const std::string lower = http::lower_ascii(text);
    const std::string ev = clip(text);
    const long s = r.status;
    if (s == 401) return AIError(ERR_AUTH, ev, KEY);
    if (s == 403) return AIError(ERR_QUOTA, ev, KEY);
    if (s == 404) return AIError(ERR_MODEL, ev, KEY);
    if (s == 429) return AIError(ERR_RATE, ev, KEY);
    if (s == 413 || (s == 400 && (lower.find("too long") != std::string::npos ||
                                  lower.find("exceed") != std::string::npos))) {
        return AIError(ERR_TOO_LONG, ev, KEY);
    }
    // Running out of credit comes as a 400 (or a 402) naming the balance.
    if ((s == 400 || s == 402) && has_billing_marker(lower)) return AIError(ERR_QUOTA, ev, KEY);
    if (s == 400) return AIError(ERR_BAD_REQUEST, ev, KEY);
    if (s >= 500) return AIError(ERR_SERVER, ev, KEY);
    // Reached, for example, by a 402 whose text has no billing marker.
    return AIError(ERR_UNKNOWN, ev, KEY);
}

AIReply reply_of(const http::Response& r) {
    const auto answer = http::parse_object(r.body);
    if (!answer) throw AIError(ERR_UNKNOWN, clip(http::evidence(r)), KEY);
    // A refusal arrives inside a well-formed answer, not as an HTTP error. It is tested before the
    // content is read, so partial text is discarded.
    if (http::member(*answer, "stop_reason") == "refusal") {
        std::string words;
        const Json& details = http::member(*answer, "stop_details");
        for (const char* field : {"category", "explanation"}) {
            const std::string part = http::text_of(details, field);
            if (!part.empty()) words += (words.empty() ? "" : " ") + part;
        }
        // Clipped once the key is masked.
        throw AIError(ERR_REFUSED, words, KEY);
    }
    AIReply reply;
    reply.provider = KEY;
    reply.raw.emplace();
    std::string text;
    for (const Json& block : http::items(*answer, "content")) {
        const Json& type = http::member(block, "type");
        // A call over the limit is skipped before it reaches raw, so raw and tool_calls hold the
        // same calls and no tool_use goes back without a result. Two calls too many leave
        // calls_dropped at 2; text blocks after them are still read.
        if (type == "tool_use" && reply.tool_calls.size() >= MAX_REPLY_CALLS) {
            ++reply.calls_dropped;
            continue;
        }
        // Stored before the type is examined, so kinds of block that are not read below stay in
        // the history too.
        reply.raw->push_back(http::without_nulls(block));
        if (!block.is_object()) continue;
        if (type == "text") {
            const std::string t = http::text_of(block, "text");
            if (!t.empty()) text += (text.empty() ? "" : "\n") + t;
        } else if (type == "tool_use") {
            ToolCall call;
            call.id = http::text_of(block, "id");
            call.name = http::text_of(block, "name");
            call.arguments = parse_arguments(http::member(block, "input"));
            reply.tool_calls.push_back(std::move(call));
        }
    }
    reply.text = http::trim(text);
    const Json& usage = http::member(*answer, "usage");
    reply.input_tokens = http::count_of(usage, "input_tokens").value_or(0);
    reply.output_tokens = http::count_of(usage, "output_tokens").value_or(0);
    return reply;
}

std::vector<std::string> headers_of(const std::string& api_key) {
    return {"x-api-key: " + api_key, std::string("anthropic-version: ") + ANTHROPIC_VERSION};
}

// Plain function pointers carry no state, so what a request depends on has to come in through
// their arguments.
const Dialect DIALECT = {.key = KEY,
                         .base_url = ANTHROPIC_BASE_URL,
                         .path = ANTHROPIC_PATH,
                         .repeats = 1,
                         .headers = &headers_of,
                         .body = &body_of,
                         .failure = &failure,
                         .reply = &reply_of};

}  // namespace

AnthropicProvider::AnthropicProvider(std::string_view api_key, std::string_view model,
                                     double timeout, std::string base_url)
    : DialectProvider(DIALECT, api_key, model, timeout, std::move(base_url)) {}

}  // namespace tv::ai
