#pragma once

// The alert webhook: a flat JSON body in Python's json.dumps layout, posted
// over HTTP(S) with libcurl. post_webhook blocks; call it on a worker thread.

#include <stdexcept>
#include <string>

#include "core/alerts/alerts.h"

namespace tv::alerts {

inline constexpr double WEBHOOK_TIMEOUT = 8.0;
inline constexpr int WEBHOOK_MAX_REDIRECTS = 5;
inline constexpr const char* APP_TAG = "Tervana";
inline constexpr const char* USER_AGENT = "Tervana-alerts";
inline constexpr const char* UNSUPPORTED_SCHEME = "unsupported_scheme";
// A redirect to another scheme, or from https back to http: not followed.
inline constexpr const char* UNSUPPORTED_REDIRECT = "unsupported_redirect";
inline constexpr const char* INSECURE_REDIRECT = "insecure_redirect";

// The body of one event; `message` is the notification text.
Json webhook_payload(const AlertEvent& event, const std::string& server_name,
                     const std::string& host, const std::string& message);
// The body of a test post at Unix time `now`; the texts come translated.
Json test_payload(const std::string& server_text, const std::string& message, double now);

// One line, ", " and ": ", pure ASCII with \u escapes.
std::string serialise(const Json& body);

// A failed post: "unsupported_scheme", a redirect code above, "HTTP 500" (any
// final answer but 2xx, a 3xx that leads nowhere included), or libcurl's own text.
class WebhookError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct PostOptions {
    double timeout = WEBHOOK_TIMEOUT;  // seconds, connection and answer together
    std::string ca_file;               // extra trust anchors; empty: the system's
};

// Throws WebhookError on failure. Redirects are followed with the same POST and
// body (http/https only, never from https to http, at most
// WEBHOOK_MAX_REDIRECTS); only a final 2xx counts as delivered.
void post_webhook(const std::string& address, const Json& body, const PostOptions& options = {});

// libcurl's process-wide set-up: one object in main, before any thread starts.
// Throws std::runtime_error when libcurl cannot be set up.
class HttpClientScope {
  public:
    HttpClientScope();
    ~HttpClientScope();
    HttpClientScope(const HttpClientScope&) = delete;
    HttpClientScope& operator=(const HttpClientScope&) = delete;
};

}  // namespace tv::alerts
