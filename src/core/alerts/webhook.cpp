/*
 * Builds the JSON bodies for real and test alerts and delivers them by HTTP POST through libcurl.
 * A delivery checks the address, serialises the body once and then sends it hop by hop, following
 * redirects in its own loop so that method, body and encryption survive them. It returns only
 * after a 2xx answer; other outcomes end in a WebhookError. An HttpClientScope should be alive
 * around all deliveries, as it sets up and tears down libcurl's global state.
 */
#include "core/alerts/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "core/pyformat.h"

namespace tv::alerts {

namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Claims the whole block as handled: a smaller count would make libcurl abort the transfer, and
// without a callback it would print the answer to stdout.
size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) {
    return size * count;
}

std::string trimmed(const std::string& s) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

bool starts_with_nocase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = s[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    return true;
}

// The answers that send a request on; 300 and 304 end the chain.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Python's int() of a float: toward zero.
long long whole(double v) {
    // NaN and infinity become 0 because casting them to an integer is undefined; -1.7 gives -1.
    return std::isfinite(v) ? static_cast<long long>(std::trunc(v)) : 0;
}

double round2(double v) {
    // Python's round(v, 2): the correctly rounded two-decimal text read back.
    if (!std::isfinite(v)) return v;
    // For example 93.4567 becomes the text 93.46 and then that number; should the text not parse,
    // the unrounded value is kept.
    return pyformat::parse_float(pyformat::fixed(v, 2)).value_or(v);
}

}  // namespace

// The value is rounded for the reader but the threshold is sent as stored. A hold time is reported
// only for FIRED; other kinds send 0.
Json webhook_payload(const AlertEvent& event, const std::string& server_name,
                     const std::string& host, const std::string& message) {
    Json body = Json::object();
    body["event"] = event.kind;
    body["app"] = APP_TAG;
    body["server"] = server_name;
    body["host"] = host;
    body["server_id"] = event.server_id;
    body["metric"] = event.rule.metric;
    body["comparison"] = event.rule.comparison;
    body["threshold"] = event.rule.threshold;
    body["value"] = round2(event.value);
    body["unit"] = metric_unit(event.rule.metric);
    body["duration_sec"] = whole(event.rule.duration);
    body["held_sec"] = event.kind == FIRED ? whole(event.held_seconds) : 0;
    body["timestamp"] = whole(event.ts);
    body["message"] = message;
    return body;
}

// Carries the same keys as webhook_payload, so a receiver can be tried with the real shape; keep
// the two in step. The sample numbers agree with each other: 97 is above 90, and 130 s held
// exceeds the 120 s required.
Json test_payload(const std::string& server_text, const std::string& message, double now) {
    Json body = Json::object();
    body["event"] = "test";
    body["app"] = APP_TAG;
    body["server"] = server_text;
    body["host"] = "";
    body["server_id"] = "";
    body["metric"] = "cpu";
    body["comparison"] = ABOVE;
    body["threshold"] = 90.0;
    body["value"] = 97.0;
    body["unit"] = "%";
    body["duration_sec"] = 120;
    body["held_sec"] = 130;
    body["timestamp"] = whole(now);
    body["message"] = message;
    return body;
}

std::string serialise(const Json& body) {
    return json_file::dump(body, {.ensure_ascii = true, .indent = -1});
}

// Blocks the calling thread until the answer arrives or the time runs out.
void post_webhook(const std::string& address, const Json& body, const PostOptions& options) {
    const std::string url = trimmed(address);
    if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://")) {
        throw WebhookError(UNSUPPORTED_SCHEME);
    }
    // libcurl keeps only a pointer to this text, so it must live unchanged until the last request
    // of the loop is done.
    const std::string data = serialise(body);

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw WebhookError("curl_easy_init failed");
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* h = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    // The time-out covers the whole chain of redirects, not each step.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::lround(options.timeout * 1000.0));

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl: it would turn the POST of a
    // 301/302/303 into a GET without a body and follow https to http.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a file of its own, the request uses libcurl's default certificate store.
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
    // The explicit size spares libcurl from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);

    std::string current = url;
    bool secure = starts_with_nocase(current, "https://");
    for (int redirects = 0;; ++redirects) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Each hop gets what is left of the total: with 10 s allowed and 4 s spent, 6000 ms. It
        // never drops to 0, which libcurl reads as no limit or its long default, so an expired
        // deadline fails after 1 ms instead.
        const long timeout_ms = std::max(1L, static_cast<long>(left));
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        // Cleared per hop so that a message found after a failure belongs to this request; if it
        // stays empty, the general text for the code is used.
        error[0] = '\0';
        curl_easy_setopt(h, CURLOPT_URL, current.c_str());
        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            throw WebhookError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return;
        char* next = nullptr;
        // libcurl gives the absolute target even for a relative Location, and leaves null when
        // there is none.
        if (is_redirect(status)) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        // Only a final 2xx is a delivery: a 3xx without a place to go is a failure.
        if (next == nullptr) throw WebhookError("HTTP " + std::to_string(status));
        // Counts redirects already followed, so the first request plus WEBHOOK_MAX_REDIRECTS more
        // can be sent.
        if (redirects >= WEBHOOK_MAX_REDIRECTS) {
            throw WebhookError("Maximum (" + std::to_string(WEBHOOK_MAX_REDIRECTS) +
                               ") redirects followed");
        }
        // Copied at once, because the text belongs to the handle and does not outlast the next
        // request.
        current = next;
        const bool next_secure = starts_with_nocase(current, "https://");
        if (!next_secure && !starts_with_nocase(current, "http://")) {
            throw WebhookError(UNSUPPORTED_REDIRECT);
        }
        // Once on https the alert never travels in clear again.
        if (secure && !next_secure) throw WebhookError(INSECURE_REDIRECT);
        // Moving from http up to https is allowed, and from then on the check above holds the
        // chain there.
        secure = next_secure;
    }
}

HttpClientScope::HttpClientScope() {
    // A throw here means the destructor will not run, so cleanup is paired with successful set-up
    // only.
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        throw std::runtime_error(std::string("the HTTP layer could not be set up: ") +
                                 curl_easy_strerror(rc));
    }
}

HttpClientScope::~HttpClientScope() {
    // Must come after the last handle has been released.
    curl_global_cleanup();
}

}  // namespace tv::alerts
