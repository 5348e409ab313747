/*
 * Holds what the adapters share: the model catalogue, the rules that sort failures, the upkeep of
 * tool calls and the round that sends a turn. A factory picks the adapter by key; each turn then
 * passes through the dialect's body writer, a size check, the exchange, a status check and the
 * dialect's reply reader. The key is masked in whatever leaves that round, reply or AIError. A
 * reply holds its tool calls twice, decoded and in the provider's raw form, and an edit to one has
 * to reach the other.
 */
#include "core/ai/ai_provider.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/ai/ai_anthropic.h"
#include "core/ai/ai_gemini.h"
#include "core/ai/ai_http.h"
#include "core/ai/ai_json.h"
#include "core/ai/ai_openai.h"

namespace tv::ai {

namespace {

constexpr const char* BLANKS = " \t\n\r\f\v";

// Text of blanks alone gives an empty string. For "  ab " the first kept index is 2 and the last
// 3, so 3 - 2 + 1 = 2 characters are taken.
std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(BLANKS) - first + 1));
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](const char* m) { return text.find(m) != std::string::npos; });
}

// Expects text already in lower case, as the markers are; has_billing below does too.
bool has_rate_marker(const std::string& lower) {
    return contains_any(lower, {"per minute", "per-minute", "per day", "requests per", "tokens per",
                                "rate limit", "ratelimit", "rate_limit", "retrydelay",
                                "retry-after", "retry after", "resource_exhausted", "free_tier",
                                "_requests", "requests_per", "too many requests"});
}

bool has_billing(const std::string& lower) {
    return contains_any(
        lower, {"insufficient_quota", "insufficient quota", "billing_not_active", "credit balance",
                "out of credit", "no credit", "payment", "purchase", "hard limit"});
}

std::string error_message(const std::string& code, const std::string& evidence) {
    return evidence.empty() ? code : code + ": " + evidence;
}

// The first model listed becomes the default, so the order in the catalogue matters and the list
// must not be empty. Its id is copied before the list is moved away.
ProviderInfo make(std::string key, std::string label, std::string url,
                  std::vector<ModelInfo> models) {
    std::string first = models.front().id;
    return {std::move(key), std::move(label), std::move(url), std::move(models), std::move(first)};
}

// Gives the adapters' constructors one common function signature, so that plain pointers to them
// fit in the registry.
template <class Adapter>
std::unique_ptr<AIProvider> make_adapter(std::string_view api_key, std::string_view model,
                                         double timeout, const BuildOptions& options) {
    return std::make_unique<Adapter>(api_key, model, timeout, options.base_url);
}

using Factory = std::unique_ptr<AIProvider> (*)(std::string_view, std::string_view, double,
                                                const BuildOptions&);

// Each key's loader. The adapters are compiled in, so none of them fails to
// load; "no_sdk" stays for a build that leaves one out.
const std::map<std::string, Factory, std::less<>>& registry() {
    // The transparent std::less<> lets build look up a string_view without making a std::string.
    static const std::map<std::string, Factory, std::less<>> table = {
        {"anthropic", &make_adapter<AnthropicProvider>},
        {"openai", &make_adapter<OpenAIProvider>},
        {"google", &make_adapter<GeminiProvider>},
    };
    return table;
}

}  // namespace

// A turn without raw parts or without a recorded provider does not count as foreign.
bool Turn::is_foreign(std::string_view provider_key) const {
    return raw && !raw->empty() && !provider.empty() && provider != provider_key;
}

// Carries over what the next request needs; the token counts and calls_dropped stay behind in the
// reply.
Turn AIReply::as_turn() const {
    Turn t;
    t.role = ROLE_ASSISTANT;
    t.text = text;
    t.tool_calls = tool_calls;
    t.raw = raw;
    t.provider = provider;
    return t;
}

namespace {

// A raw part that is a tool call, in any provider's form: its id, else "".
// OpenAI's results quote "call_id", the others' "id".
std::string call_id_of(const Json& part) {
    if (!part.is_object()) return {};
    const auto type = part.find("type");
    if (type == part.end() || !type->is_string()) return {};
    const std::string& t = type->get_ref<const std::string&>();
    if (t != "tool_use" && t != "function_call") return {};
    // "call_id" is tried first because an OpenAI call item can have both fields, and its results
    // refer to call_id.
    for (const char* name : {"call_id", "id"}) {
        const auto it = part.find(name);
        if (it != part.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

}  // namespace

// Works by id: the ids past the first n are collected, then the raw parts bearing them are
// removed. With calls a, b, c and n = 2, only c is dropped. The ids must be gathered before the
// resize discards them.
void AIReply::keep_calls(size_t n) {
    if (tool_calls.size() <= n) return;
    std::set<std::string> dropped;
    for (size_t i = n; i < tool_calls.size(); ++i)
        dropped.insert(tool_calls[i].id);
    // An id that a kept call also uses is taken off the list, or the kept call would lose its raw
    // part.
    for (size_t i = 0; i < n; ++i)
        dropped.erase(tool_calls[i].id);
    tool_calls.resize(n);
    if (!raw) return;
    std::vector<Json> kept;
    kept.reserve(raw->size());
    for (Json& part : *raw) {
        const std::string id = call_id_of(part);
        // Parts that are not calls, such as text, give an empty id and stay, in their old order.
        if (id.empty() || !dropped.count(id)) kept.push_back(std::move(part));
    }
    *raw = std::move(kept);
}

void AIReply::replace_arguments(const std::string& call_id, const Json& arguments) {
    for (ToolCall& c : tool_calls) {
        if (c.id == call_id) c.arguments = arguments;
    }
    if (!raw) return;
    for (Json& part : *raw) {
        if (call_id_of(part) != call_id) continue;
        // The fields present tell which provider's form this is, and the arguments must go back in
        // that same form. A part with neither field takes the last branch and gains "arguments".
        if (part.contains("input")) {
            part["input"] = arguments;  // Anthropic
        } else if (part.contains("arguments") && part["arguments"].is_string()) {
            part["arguments"] = http::compact(arguments);  // OpenAI: JSON text
        } else {
            part["arguments"] = arguments;  // Gemini
        }
    }
}

// The base class is initialised before the members, so the message is built from code before code
// is moved into code_.
AIError::AIError(std::string code, std::string evidence, std::string provider)
    : std::runtime_error(error_message(code, trimmed(evidence))),
      code_(std::move(code)),
      evidence_(trimmed(evidence)),
      provider_(std::move(provider)) {}

// Built once and never changed, so references to its records stay valid for the whole run;
// AIProvider keeps one. A new provider must also be entered in provider_order and the registry,
// which are separate tables. An adapter whose key is missing here would get the first record from
// info.
const std::vector<ProviderInfo>& providers() {
    static const std::vector<ProviderInfo> all = {
        make("anthropic", "Anthropic (Claude)", "https://console.anthropic.com/settings/keys",
             {{"claude-opus-5", "Claude Opus 5", "ai.model_strong"},
              {"claude-sonnet-5", "Claude Sonnet 5", "ai.model_balanced"},
              {"claude-haiku-4-5", "Claude Haiku 4.5", "ai.model_cheap"}}),
        make("openai", "OpenAI (GPT)", "https://platform.openai.com/api-keys",
             {{"gpt-5.6-sol", "GPT-5.6 Sol", "ai.model_strong"},
              {"gpt-5.6-terra", "GPT-5.6 Terra", "ai.model_balanced"},
              {"gpt-5.6-luna", "GPT-5.6 Luna", "ai.model_cheap"}}),
        make("google", "Google (Gemini)", "https://aistudio.google.com/app/apikey",
             {{"gemini-3.6-flash", "Gemini 3.6 Flash", "ai.model_strong"},
              {"gemini-2.5-pro", "Gemini 2.5 Pro", "ai.model_balanced"},
              {"gemini-3.5-flash-lite", "Gemini 3.5 Flash Lite", "ai.model_cheap"}}),
    };
    return all;
}

const std::vector<std::string>& provider_order() {
    static const std::vector<std::string> order = {"anthropic", "openai", "google"};
    return order;
}

bool is_provider(std::string_view key) {
    const auto& all = providers();
    return std::any_of(all.begin(), all.end(), [&](const ProviderInfo& p) { return p.key == key; });
}

const ProviderInfo& info(std::string_view key) {
    for (const auto& p : providers()) {
        if (p.key == key) return p;
    }
    return providers().front();
}

// For an unknown provider the search runs through the first provider's models, since info falls
// back to that record.
std::string model_label(std::string_view provider, std::string_view model) {
    for (const auto& m : info(provider).models) {
        if (m.id == model) return m.label;
    }
    return std::string(model);
}

// JSON text goes to the overload below; null, numbers and arrays become an empty object, so
// callers can rely on getting an object.
Json parse_arguments(const Json& value) {
    if (value.is_object()) return value;
    if (value.is_string())
        return parse_arguments(std::string_view(value.get_ref<const std::string&>()));
    return Json::object();
}

// The text {"a":1} gives that object; [1], broken JSON or nesting past the limit gives an empty
// one.
Json parse_arguments(std::string_view text) {
    if (text.empty()) return Json::object();
    ParsedJson decoded = read_json(text);
    if (!decoded.ok() || !decoded.value.is_object()) return Json::object();
    // The move is needed: returning a member of a local would copy it.
    return std::move(decoded.value);
}

// Rate markers are tested first, so a text naming both a per-minute limit and payment counts as a
// rate limit. A text with no marker does too; "insufficient_quota" alone gives quota.
std::string classify_429(std::string_view text) {
    const std::string lower = lowered(text);
    if (has_rate_marker(lower)) return ERR_RATE;
    if (has_billing(lower)) return ERR_QUOTA;
    return ERR_RATE;
}

bool has_billing_marker(std::string_view text) {
    return has_billing(lowered(text));
}

std::string clip(std::string_view text, int limit) {
    std::string line = trimmed(text);
    std::replace(line.begin(), line.end(), '\n', ' ');
    // Count code points: continuation bytes do not start a character.
    int points = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        // "é" is the bytes C3 A9; A9 & C0 is 80, so the second byte is skipped and the letter
        // counts once.
        if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
        // Reached only at the start of a character beyond the limit, so no character is split.
        // With limit 3, "abc" stays whole and "abcd" becomes "abc" plus the ellipsis. Clipping
        // that result again leaves it unchanged.
        if (points == limit) return line.substr(0, i) + "\u2026";
        ++points;
    }
    return line;
}

// A key of blanks alone is refused here, before any request can be made. The model name is taken
// as given, without a check against the catalogue.
AIProvider::AIProvider(const ProviderInfo& provider, std::string_view api_key,
                       std::string_view model, double timeout)
    : info_(provider), api_key_(trimmed(api_key)), timeout_(timeout) {
    if (api_key_.empty()) throw AIError(ERR_NO_KEY, {}, provider.key);
    model_ = model.empty() ? provider.default_model : std::string(model);
}

http::Response AIProvider::exchange_turn(http::Request request, FailureOf failure) const {
    // Checked before sending, so an oversized history fails at once with the same code as a
    // provider's own length refusal.
    if (request.body.size() > http::MAX_REQUEST_BYTES) {
        throw AIError(ERR_TOO_LONG,
                      "request of " + std::to_string(request.body.size()) +
                          " bytes is over the limit of " + std::to_string(http::MAX_REQUEST_BYTES) +
                          " bytes",
                      info_.key);
    }
    // Set here for every adapter; values already in the request are overwritten.
    request.timeout = timeout_;
    request.should_stop = should_stop_;
    http::Response response = http::exchange(request, info_.key);
    response.secret = api_key_;
    // Whatever a provider says may echo our headers: no text of the reply,
    // refusal words and answers alike, ever holds the key.
    response.body = http::masked(std::move(response.body), api_key_);
    // Nested past what is read: no status rule applies to what cannot be read.
    if (http::too_deep(response.body)) {
        throw AIError(ERR_UNKNOWN, clip(http::evidence(response)), info_.key);
    }
    // Comes after the masking and the depth check, so the adapter's failure function sees only a
    // masked body of bounded nesting.
    if (!http::ok_status(response.status)) throw failure(response);
    return response;
}

// The dialect is kept by reference and must outlive the provider. Its key selects the catalogue
// record.
DialectProvider::DialectProvider(const Dialect& dialect, std::string_view api_key,
                                 std::string_view model, double timeout, std::string base_url)
    : AIProvider(info(dialect.key), api_key, model, timeout),
      dialect_(dialect),
      base_url_(std::move(base_url)) {}

namespace {

// In place, so a large reply is not copied; whether anything changed.
// Nesting is bounded by the reader that made `value`.
bool mask_json(Json& value, const http::KeyMask& mask) {
    if (value.is_string()) return mask.apply(value.get_ref<std::string&>());
    bool changed = false;
    if (value.is_array()) {
        // The call stands to the left of ||; the other way round, the first change would
        // short-circuit the rest and leave them unmasked.
        for (Json& v : value)
            changed = mask_json(v, mask) || changed;
        return changed;
    }
    if (!value.is_object()) return false;
    bool names = false;
    for (auto& [k, v] : value.get_ref<Json::object_t&>()) {
        changed = mask_json(v, mask) || changed;
        // A name is copied only if may_hold finds it possible. One hit is enough, since the whole
        // object is then rebuilt and each name masked there.
        if (!names && mask.may_hold(k)) {
            std::string name = k;
            names = mask.apply(name);
        }
    }
    if (!names) return changed;
    // A name held the key: the object is made again, member by member (the
    // names are unique already, a lookup for each would scan the earlier
    // ones); only a masked name may now meet another, and the first stays.
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    for (auto& [k, v] : value.get_ref<Json::object_t&>()) {
        std::string name = k;
        mask.apply(name);
        // If a name was masked to "[key]" and a later member is already called "[key]", the later
        // one is skipped. Names without that text need no lookup.
        if (name.find("[key]") != std::string::npos && out.contains(name)) continue;
        // The values were masked in the first loop, so they are only moved here.
        members.emplace_back(std::move(name), std::move(v));
    }
    value = std::move(out);
    return true;
}

}  // namespace

// An empty secret changes nothing. The raw parts are masked before the calls, because rewriting a
// call's arguments searches those parts by id.
void mask_reply(AIReply& reply, const std::string& secret) {
    if (secret.empty()) return;
    const http::KeyMask mask(secret);
    mask.apply(reply.text);
    if (reply.raw) {
        for (Json& part : *reply.raw)
            mask_json(part, mask);
    }
    for (ToolCall& call : reply.tool_calls) {
        // The id must be masked before replace_arguments runs: the raw part already holds the
        // masked id, and the old one would no longer match it.
        mask.apply(call.id);
        mask.apply(call.name);
        // Arguments sent as JSON text may hold the key escaped, which only
        // the decoded form shows: the raw part is written again from it.
        if (mask_json(call.arguments, mask)) reply.replace_arguments(call.id, call.arguments);
    }
}

// Masking comes before clipping, as a cut through the middle of the key would leave a piece that
// no longer matches. A new error is made so that the what() text is masked too.
AIError masked_error(const AIError& error, const std::string& secret) {
    return AIError(error.code(), clip(http::masked(error.evidence(), secret)), error.provider());
}

AIReply DialectProvider::send_agentic(const std::vector<Turn>& messages,
                                      const std::vector<ToolSpec>& tools, const std::string& system,
                                      bool calls_allowed) {
    // What the parser decoded (escapes, parts run together) is masked here,
    // once for every screen and every file made from a reply.
    try {
        const http::Response response = exchange_turn(
            {.url = http::join_url(base_url_, dialect_.base_url, dialect_.path),
             .headers = dialect_.headers(api_key()),
             .body = http::compact(dialect_.body(model(), messages, tools, system, calls_allowed)),
             .repeats = dialect_.repeats},
            dialect_.failure);
        // The reader may itself throw an AIError quoting the provider, for example a refusal; it
        // passes through the same catch as a failed exchange.
        AIReply reply = dialect_.reply(response);
        mask_reply(reply, api_key());
        return reply;
    } catch (const AIError& e) {
        // Only AIError is rewritten. RequestStopped is not derived from it and reaches the caller
        // as it is.
        throw masked_error(e, api_key());
    }
}

std::unique_ptr<AIProvider> build(std::string_view provider, std::string_view api_key,
                                  std::string_view model, double timeout,
                                  const BuildOptions& options) {
    const auto& table = registry();
    const auto it = table.find(provider);
    if (it == table.end()) {
        // This error names no provider, so its provider() is empty.
        throw AIError(ERR_BAD_REQUEST, "unknown provider '" + std::string(provider) + "'");
    }
    // The adapter's constructor runs here and throws ERR_NO_KEY for a blank key, so a caller of
    // build has both errors to expect.
    return it->second(api_key, model, timeout, options);
}

}  // namespace tv::ai
