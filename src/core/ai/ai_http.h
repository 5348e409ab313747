#pragma once

// The one HTTP layer of the provider adapters: a JSON POST over libcurl with
// the key in a header only, bounded in size and time, stoppable, and with the
// "at most one repeat" rule of the providers' own client libraries.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ai/ai_provider.h"

namespace tv::ai::http {

// A reply body larger than this ends the request.
inline constexpr size_t MAX_REPLY_BYTES = 16u * 1024u * 1024u;
// A request body larger than this is never sent: the conversation has grown
// past what any run needs.
inline constexpr size_t MAX_REQUEST_BYTES = 4u * 1024u * 1024u;
// The pause before the one repeat, and the most a retry-after may stretch it to.
inline constexpr double REPEAT_PAUSE = 0.5;
inline constexpr double REPEAT_PAUSE_CAP = 8.0;

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"; the key goes only here
    std::string body;                  // compact JSON
    double timeout = DEFAULT_TIMEOUT;  // seconds, per attempt
    StopTest should_stop{};
    int repeats = 0;  // 0 or 1
};

struct Response {
    long status = 0;
    std::string body;
    std::optional<double> retry_after;  // seconds, from retry-after-ms or retry-after
    int attempts = 1;
    // The request's key: a provider that echoes our headers must not show it.
    std::string secret{};
};

// The request never got an HTTP answer (or its answer was cut off).
class TransportError : public std::runtime_error {
  public:
    enum class Kind { Connect, Timeout, TooLarge };
    TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// Any HTTP status comes back; throws TransportError or RequestStopped.
Response post(const Request& request);

// Whether a failed attempt earns the one repeat: connection failures, time-outs,
// 408, 409 and 500 or more. A 429 is left to the rate limiter.
bool repeatable(long status);

// "HTTP <status>: " and the body as compact JSON (or as it stands when it is
// not JSON, or nested too deep), the key masked wherever it appears.
std::string evidence(const Response& response);

// Every occurrence of `secret` in `text` replaced by a mask, also one with
// white space or invisible characters between its characters (text parts are
// joined with line ends). Linear in the text.
std::string masked(std::string text, const std::string& secret);

// The same mask for many texts of one reply: the key's table is made once.
// Not for two threads at once.
class KeyMask {
  public:
    explicit KeyMask(std::string secret);
    // Masks `text` in place; whether it held the key.
    bool apply(std::string& text) const;
    // False when `text` cannot hold the key: too short, or without its first byte.
    bool may_hold(std::string_view text) const;

  private:
    std::string secret_;
    std::vector<size_t> fail_;
    mutable std::vector<size_t> at_;
};

// The body when it is a JSON object (nested no deeper than MAX_JSON_DEPTH), else nothing.
std::optional<Json> parse_object(const std::string& body);
// Whether the body is JSON refused for its nesting.
bool too_deep(const std::string& body);

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string compact(const Json& value);

// Drops every null member of objects, at any depth: no explicit null goes back.
Json without_nulls(const Json& value);

// The code of a request that got no HTTP answer: "network", or "unknown" for
// an oversized reply.
AIError transport_error(const TransportError& error, const std::string& provider);

// A whole count from a number member (fractions cut toward zero, clamped to
// 0 .. MAX_COUNT), else nothing.
std::optional<long long> count_of(const Json& object, const char* key);

inline constexpr long long MAX_COUNT = 1'000'000'000'000'000LL;

// One request of an adapter: post() with a failure to get an answer as the
// adapter's AIError. Any HTTP status comes back.
Response exchange(const Request& request, const std::string& provider);

// "type" "function" declarations with name, description and parameters, flat.
Json function_tools(const std::vector<ToolSpec>& tools);

// ASCII letters in lower case, for matching markers.
std::string lower_ascii(std::string text);
inline bool has(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

// A member by reference (no copy of a large reply): null when absent or
// when `object` is not an object.
const Json& member(const Json& object, const char* key);
// An array member by reference; an empty array when absent or not an array.
const Json& items(const Json& object, const char* key);

// A string member, or "" when it is absent or not a string.
std::string text_of(const Json& object, const char* key);
// White space trimmed at both ends.
std::string trim(std::string_view text);

// Whether a status is a success the adapters read.
inline bool ok_status(long status) {
    return status >= 200 && status < 300;
}

// "base" + "path", with a default base when `base` is empty.
std::string join_url(const std::string& base, const std::string& default_base,
                     const std::string& path);

}  // namespace tv::ai::http
