#pragma once

// The provider-neutral layer of the AI features: the records a conversation
// travels in, the failure type with its codes, the provider catalogue and the
// one factory that turns a provider key into an adapter. No Qt, no
// translated text: failures leave as a code and the provider's own words.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv::ai {

using Json = nlohmann::ordered_json;

inline constexpr const char* ROLE_USER = "user";
inline constexpr const char* ROLE_ASSISTANT = "assistant";
inline constexpr const char* ROLE_TOOL = "tool";

inline constexpr const char* ERR_NO_SDK = "no_sdk";
inline constexpr const char* ERR_NO_KEY = "no_key";
inline constexpr const char* ERR_AUTH = "auth";
inline constexpr const char* ERR_QUOTA = "quota";
inline constexpr const char* ERR_RATE = "rate_limit";
inline constexpr const char* ERR_MODEL = "model";
inline constexpr const char* ERR_NETWORK = "network";
inline constexpr const char* ERR_SERVER = "server";
inline constexpr const char* ERR_REFUSED = "refused";
inline constexpr const char* ERR_TOO_LONG = "too_long";
inline constexpr const char* ERR_BAD_REQUEST = "bad_request";
inline constexpr const char* ERR_UNKNOWN = "unknown";

inline constexpr const char* DEFAULT_PROVIDER = "anthropic";
inline constexpr double DEFAULT_TIMEOUT = 180.0;
inline constexpr int EVIDENCE_LIMIT = 400;
// More tool calls than any budget allows are not kept from one reply: they
// could never run, and each would cost memory and a place in the history.
inline constexpr size_t MAX_REPLY_CALLS = 1000;

struct ToolSpec {
    std::string name{};
    std::string description{};
    Json parameters = Json::object();  // JSON Schema of type "object", passed on unchanged
};

struct ToolCall {
    std::string id{};
    std::string name{};
    Json arguments = Json::object();  // always an object
};

struct ToolResult {
    std::string call_id{};
    std::string name{};
    std::string content{};
    bool is_error = false;
};

struct Turn {
    std::string role{};
    std::string text{};
    std::vector<ToolCall> tool_calls{};
    std::vector<ToolResult> tool_results{};
    std::optional<std::vector<Json>> raw{};  // the provider's reply parts, opaque here
    std::string provider{};

    // Raw parts made by another provider than `provider_key`.
    bool is_foreign(std::string_view provider_key) const;
};

struct AIReply {
    std::string text{};
    std::vector<ToolCall> tool_calls{};
    std::optional<std::vector<Json>> raw{};
    std::string provider{};
    long long input_tokens = 0;
    long long output_tokens = 0;
    size_t calls_dropped = 0;  // calls past MAX_REPLY_CALLS, left out of everything

    Turn as_turn() const;
    // Keeps the first `n` tool calls, here and in the raw parts.
    void keep_calls(size_t n);
    // Puts `arguments` in place of a call's own, here and in the raw parts,
    // so what was refused is not sent again with every request.
    void replace_arguments(const std::string& call_id, const Json& arguments);
};

// One of the twelve codes, the provider's words (trimmed) and the provider key.
class AIError : public std::runtime_error {
  public:
    AIError(std::string code, std::string evidence = {}, std::string provider = {});
    const std::string& code() const { return code_; }
    const std::string& evidence() const { return evidence_; }
    const std::string& provider() const { return provider_; }

  private:
    std::string code_;
    std::string evidence_;
    std::string provider_;
};

// A request ended because its caller asked it to stop; callers that stop report nothing.
class RequestStopped : public std::runtime_error {
  public:
    RequestStopped() : std::runtime_error("stopped") {}
};

struct ModelInfo {
    std::string id;
    std::string label;
    std::string note_key;
};

struct ProviderInfo {
    std::string key;
    std::string label;
    std::string keys_url;
    std::vector<ModelInfo> models;
    std::string default_model;
};

// The three providers in catalogue order.
const std::vector<ProviderInfo>& providers();
const std::vector<std::string>& provider_order();
bool is_provider(std::string_view key);
// The catalogue record; an unknown key gives the Anthropic record.
const ProviderInfo& info(std::string_view key);
// The catalogue label of a model, or the id itself when it is not listed.
std::string model_label(std::string_view provider, std::string_view model);

// A tool call's arguments as an object: objects pass, JSON text is decoded,
// anything else gives an empty object.
Json parse_arguments(const Json& value);
Json parse_arguments(std::string_view text);
// "rate_limit" or "quota" for the text of a 429 refusal.
std::string classify_429(std::string_view text);
// Whether a refusal names running out of credit or billing.
bool has_billing_marker(std::string_view text);
// One trimmed line of at most `limit` characters, then "…" when cut.
std::string clip(std::string_view text, int limit = EVIDENCE_LIMIT);

// A caller's stop test; checked about every few hundred milliseconds while a
// request runs.
using StopTest = std::function<bool()>;

namespace http {
struct Request;
struct Response;
}  // namespace http

class AIProvider {
  public:
    AIProvider(const ProviderInfo& provider, std::string_view api_key, std::string_view model,
               double timeout);
    virtual ~AIProvider() = default;
    AIProvider(const AIProvider&) = delete;
    AIProvider& operator=(const AIProvider&) = delete;

    const ProviderInfo& provider_info() const { return info_; }
    const std::string& model() const { return model_; }
    double timeout() const { return timeout_; }

    // Blocks until the provider answers; throws AIError for every failure of
    // the request and RequestStopped once the stop test turned true.
    // `calls_allowed` false: the tools are still declared (a history with
    // tool calls needs them) but the model may not call one.
    virtual AIReply send_agentic(const std::vector<Turn>& messages,
                                 const std::vector<ToolSpec>& tools, const std::string& system = {},
                                 bool calls_allowed = true) = 0;
    AIReply send_chat(const std::vector<Turn>& messages, const std::string& system = {}) {
        return send_agentic(messages, {}, system);
    }

    void set_stop_test(StopTest should_stop) { should_stop_ = std::move(should_stop); }

  protected:
    const std::string& api_key() const { return api_key_; }

    // One request of a turn: the adapter's address, headers, body and repeats,
    // under this provider's time bound and stop test. A status other than
    // success leaves as the adapter's own `failure` maps it.
    using FailureOf = AIError (*)(const http::Response&);
    http::Response exchange_turn(http::Request request, FailureOf failure) const;

  private:
    const ProviderInfo& info_;
    std::string api_key_;
    std::string model_;
    double timeout_;
    StopTest should_stop_;
};

// What sets one provider's API apart: where a turn goes and how it is signed,
// how the turns become its body, a refusal its code and the answer a reply.
struct Dialect {
    const char* key = "";
    const char* base_url = "";
    const char* path = "";
    int repeats = 0;  // of a failed request, 0 or 1
    std::vector<std::string> (*headers)(const std::string& api_key) = nullptr;
    Json (*body)(const std::string& model, const std::vector<Turn>& turns,
                 const std::vector<ToolSpec>& tools, const std::string& system,
                 bool calls_allowed) = nullptr;
    AIError (*failure)(const http::Response& response) = nullptr;
    AIReply (*reply)(const http::Response& response) = nullptr;
};

// The key masked in every text of a parsed reply: its text, the calls' ids,
// names and arguments (names and values at any depth) and the raw parts. A
// call whose arguments changed is rewritten in the raw parts from them.
void mask_reply(AIReply& reply, const std::string& secret);
// The error with the key masked in its words, then clipped.
AIError masked_error(const AIError& error, const std::string& secret);

// The adapters' one request round, over their dialect.
class DialectProvider : public AIProvider {
  public:
    // `base_url` empty: the dialect's own address.
    DialectProvider(const Dialect& dialect, std::string_view api_key, std::string_view model,
                    double timeout, std::string base_url);
    AIReply send_agentic(const std::vector<Turn>& messages, const std::vector<ToolSpec>& tools,
                         const std::string& system = {}, bool calls_allowed = true) override;

  private:
    const Dialect& dialect_;
    std::string base_url_;
};

struct BuildOptions {
    // "scheme://host[:port]" in place of the provider's own address (tests).
    std::string base_url{};
};

// The adapter for a provider key; "bad_request" for a key outside the
// catalogue, "no_key" for a blank key.
std::unique_ptr<AIProvider> build(std::string_view provider, std::string_view api_key,
                                  std::string_view model = {}, double timeout = DEFAULT_TIMEOUT,
                                  const BuildOptions& options = {});

}  // namespace tv::ai
