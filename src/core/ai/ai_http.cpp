/*
 * Sends a JSON request with libcurl, turns the outcome into a Response or an exception, and helps
 * the adapters read what came back. exchange wraps post, post runs attempt once or twice, and
 * attempt sets up a handle that perform drives while the two callbacks fill a shared Transfer. The
 * JSON readers accept any shape: an absent or mistyped member comes back as null, empty or no
 * value, not as an exception. evidence masks the key over the whole text, so callers clip its
 * result and not its input.
 */
#include "core/ai/ai_http.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ai/ai_json.h"

namespace tv::ai::http {

namespace {

// These deleters let attempt and perform leave by exception or early return without leaking a
// handle.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one attempt share.
struct Transfer {
    // Points into the Request and must be set before perform, which dereferences it. The function
    // it points to may be empty.
    const StopTest* should_stop = nullptr;
    std::string body;
    // The callbacks and perform can only make libcurl stop; these flags tell attempt why.
    bool too_large = false;
    bool stopped = false;
    // In seconds, like the other one: on_header has already divided by 1000.
    std::optional<double> retry_after_ms;
    std::optional<double> retry_after;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before the append, so the body never grows past the limit; a reply of exactly
    // MAX_REPLY_BYTES still passes.
    if (t->body.size() + n > MAX_REPLY_BYTES) {
        t->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

// Reads a leading number and ignores what follows: "2 s" gives 2. Text with no number makes stod
// throw; negative and infinite values are refused.
std::optional<double> seconds_of(const std::string& value) {
    try {
        size_t used = 0;
        const double v = std::stod(value, &used);
        if (used == 0 || !std::isfinite(v) || v < 0) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;  // an HTTP date or garbage: the default pause applies
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The full count has to be returned on every path, as libcurl takes anything else for an error
    // and ends the transfer.
    const size_t n = size * count;
    const std::string line(data, n);
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
        // A status line starts a new header block (1xx answers come first).
        if (line.rfind("HTTP/", 0) == 0) t->retry_after = t->retry_after_ms = std::nullopt;
        return n;
    }
    const std::string name = lower_ascii(line.substr(0, colon));
    const auto first = line.find_first_not_of(" \t", colon + 1);
    // Blanks and the line end are cut off: "Retry-After: 3" with its CR LF leaves "3".
    const std::string value =
        first == std::string::npos
            ? ""
            : line.substr(first, line.find_last_not_of(" \t\r\n") + 1 - first);
    if (name == "retry-after-ms") {
        if (auto v = seconds_of(value)) t->retry_after_ms = *v / 1000.0;
    } else if (name == "retry-after") {
        t->retry_after = seconds_of(value);
    }
    return n;
}

// Runs the transfer on a multi handle, checking the stop test every tenth of a
// second: the progress callback alone comes only about once a second.
CURLcode perform(CURL* h, Transfer& t) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    // Starts at 1 only to enter the loop; curl_multi_perform then overwrites it with the number of
    // unfinished transfers.
    for (int running = 1; running > 0;) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // Asked only while the transfer still runs, so a late stop does not throw away an answer
        // that is already complete.
        if (running > 0 && *t.should_stop && (*t.should_stop)()) {
            t.stopped = true;
            break;
        }
        // Waits up to 100 ms but wakes earlier when the socket has something to do.
        if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    int left = 0;
    // The transfer's own result comes only through this queue; curl_multi_perform reports just on
    // the multi handle. It is read before the handle is removed, because removal discards the
    // message. After a stop there is no message and the result stays CURLE_OK.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
    }
    // The easy handle belongs to attempt, which still asks it for the status; it must be detached
    // before the multi handle is cleaned up.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

Response attempt(const Request& request) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw TransportError(TransportError::Kind::Connect, "curl_easy_init failed");
    // The first append creates the head node. Later appends keep that head, so the owner made from
    // it frees the whole list.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);
    for (const auto& h : request.headers) {
        list = curl_slist_append(list, h.c_str());
    }
    // No "Expect: 100-continue" round trip before a large body.
    curl_slist_append(list, "Expect:");

    Transfer t;
    t.should_stop = &request.should_stop;
    CURL* h = curl.get();
    char error[CURL_ERROR_SIZE] = {};
    // At least 1 ms, because libcurl reads 0 as "no limit of ours": 0.0004 s would round to 0 and
    // becomes 1.
    const long timeout_ms = std::max(1L, std::lround(request.timeout * 1000.0));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would carry the key's header to another address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this libcurl may use signals for time-outs, which does not go with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // Covers the whole attempt, connecting included, so the two limits do not add up.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tervana");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy, so the request must outlive perform. The
    // explicit size spares it from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

    const CURLcode rc = perform(h, t);
    // The flags come before the curl code: a stop leaves CURLE_OK, and an oversized body shows up
    // as a write error that would pass for a connection failure.
    if (t.stopped) throw RequestStopped();
    if (t.too_large) {
        throw TransportError(TransportError::Kind::TooLarge,
                             "reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes");
    }
    if (rc != CURLE_OK) {
        // The buffer is filled only when libcurl has details; otherwise the general text for the
        // code serves.
        const std::string what = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
        throw TransportError(rc == CURLE_OPERATION_TIMEDOUT ? TransportError::Kind::Timeout
                                                            : TransportError::Kind::Connect,
                             what);
    }
    // Any status counts as an answer here. The secret stays empty, and evidence masks nothing
    // until it is set.
    Response r;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t.body);
    // The millisecond header wins when both were sent.
    r.retry_after = t.retry_after_ms ? t.retry_after_ms : t.retry_after;
    return r;
}

// Sleeps before the repeat, ending early with RequestStopped.
void pause(double seconds, const StopTest& should_stop) {
    // A steady clock, so setting the system time neither stretches nor cuts the pause.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::lround(seconds * 1000.0));
    while (std::chrono::steady_clock::now() < deadline) {
        if (should_stop && should_stop()) throw RequestStopped();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// No hint gives 0.5 s, a hint of 3 gives 3, one of 60 is cut to 8, and 0 means no pause.
double pause_for(const std::optional<double>& retry_after) {
    if (!retry_after) return REPEAT_PAUSE;
    return std::min(*retry_after, REPEAT_PAUSE_CAP);
}

}  // namespace

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 text stays intact.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Response exchange(const Request& request, const std::string& provider) {
    try {
        // RequestStopped is not a TransportError and passes through unchanged.
        return post(request);
    } catch (const TransportError& e) {
        throw transport_error(e, provider);
    }
}

Json function_tools(const std::vector<ToolSpec>& tools) {
    Json list = Json::array();
    for (const ToolSpec& t : tools) {
        list.push_back({{"type", "function"},
                        {"name", t.name},
                        {"description", t.description},
                        {"parameters", t.parameters}});
    }
    return list;
}

bool repeatable(long status) {
    return status == 408 || status == 409 || status >= 500;
}

Response post(const Request& request) {
    // The clamp bounds the tries at 1 or 2, whatever number the request holds.
    const int attempts = 1 + std::clamp(request.repeats, 0, 1);
    for (int n = 1;; ++n) {
        if (request.should_stop && request.should_stop()) throw RequestStopped();
        try {
            Response r = attempt(request);
            // On the last try even a repeatable status is returned like any other, and the caller
            // judges it.
            if (n < attempts && repeatable(r.status)) {
                pause(pause_for(r.retry_after), request.should_stop);
                continue;
            }
            r.attempts = n;
            return r;
        } catch (const TransportError& e) {
            // An oversized reply is not fetched a second time. The bare throw keeps the kind for
            // transport_error.
            if (n >= attempts || e.kind() == TransportError::Kind::TooLarge) throw;
            // No response was returned, so there is no hint to follow and the fixed pause applies.
            pause(REPEAT_PAUSE, request.should_stop);
        }
    }
}

std::optional<Json> parse_object(const std::string& body) {
    ParsedJson parsed = read_json(body);
    if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
    return std::move(parsed.value);
}

bool too_deep(const std::string& body) {
    return nested_deeper(body);
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Bytes a reader does not see between the key's characters: white space
// (how text parts are joined), soft hyphens, zero widths, bidirectional
// marks and the byte order mark. Their length at `i`, or 0.
size_t invisible_at(std::string_view text, size_t i) {
    // Through unsigned char, since plain char may be signed and would then never equal 0xC2 or
    // 0xE2.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    // Each longer pattern first checks that its bytes exist, so a sequence cut off at the end of
    // the text is not read past.
    const size_t left = text.size() - i;
    if (c == 0xC2 && left >= 2 && b(1) == 0xAD) return 2;
    if (c == 0xE2 && left >= 3) {
        const unsigned char m = b(1), l = b(2);
        // In UTF-8 these are U+200B to U+200F and U+2028 to U+202E; the next line takes U+2060 to
        // U+2064.
        if (m == 0x80 && ((l >= 0x8B && l <= 0x8F) || (l >= 0xA8 && l <= 0xAE))) return 3;
        if (m == 0x81 && l >= 0xA0 && l <= 0xA4) return 3;
    }
    if (c == 0xEF && left >= 3 && b(1) == 0xBB && b(2) == 0xBF) return 3;
    return 0;
}

}  // namespace

// fail_[i] is the length of the longest proper prefix of the key that also ends at i: "abab" gives
// 0, 0, 1, 2. fail_ is sized from the member and not the moved-from parameter, which relies on
// secret_ being declared first.
KeyMask::KeyMask(std::string secret) : secret_(std::move(secret)), fail_(secret_.size(), 0) {
    // Knuth-Morris-Pratt, so a scan stays linear whatever the text.
    for (size_t i = 1, j = 0; i < secret_.size(); ++i) {
        while (j > 0 && secret_[i] != secret_[j])
            j = fail_[j - 1];
        if (secret_[i] == secret_[j]) ++j;
        fail_[i] = j;
    }
    at_.resize(secret_.size());
}

// A cheap test that only rules out; true does not mean the key is there. It also keeps an empty
// key away from apply, whose scan needs a first byte.
bool KeyMask::may_hold(std::string_view text) const {
    // A match starts with the key's first byte, seen as it is.
    return !secret_.empty() && text.size() >= secret_.size() &&
           text.find(secret_[0]) != std::string_view::npos;
}

bool KeyMask::apply(std::string& text) const {
    if (!may_hold(text)) return false;
    const size_t k = secret_.size();
    static const std::string MASK = "[key]";
    // Where each of the last matched visible bytes stood, in a ring: the
    // start of a match.
    std::vector<std::pair<size_t, size_t>> hits;  // [from, to)
    // How many of the key's bytes are matched so far; below k whenever the loop starts a round.
    size_t matched = 0;
    size_t ring = 0;  // the slot of the next visible byte
    for (size_t i = 0; i < text.size();) {
        // Between matches, straight to the next first byte.
        if (matched == 0 && (i = text.find(secret_[0], i)) == std::string::npos) break;
        const char c = text[i];
        // Invisible bytes are skipped only inside a match, and only when the key does not want
        // that very byte, so a key containing a space still matches. They do not enter the ring,
        // yet the masked range covers them.
        if (matched > 0 && c != secret_[matched]) {
            if (const size_t skip = invisible_at(text, i)) {
                i += skip;
                continue;
            }
        }
        // Falls back to the longest prefix still alive instead of rereading text. For key "aab" in
        // "aaab", the third "a" takes matched from 2 to 1 and then back to 2, and "b" completes
        // the match that starts at 1.
        while (matched > 0 && c != secret_[matched])
            matched = fail_[matched - 1];
        at_[ring] = i;
        ring = ring + 1 == k ? 0 : ring + 1;
        if (c == secret_[matched] && ++matched == k) {
            // The ring has already moved on, so its slot is the oldest one. Key "abc" in "xab c"
            // stands at 1, 2 and 4, which gives the range 1 to 5 and the result "x[key]".
            hits.emplace_back(at_[ring], i + 1);  // the oldest of the last k
            // Starting over keeps the ranges ascending and free of overlap, which the copying
            // below relies on.
            matched = 0;
        }
        ++i;
    }
    if (hits.empty()) return false;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (const auto& [start, end] : hits) {
        out.append(text, from, start - from);
        out += MASK;
        from = end;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
    return true;
}

std::string masked(std::string text, const std::string& secret) {
    KeyMask(secret).apply(text);
    return text;
}

std::string evidence(const Response& response) {
    const ParsedJson parsed = read_json(response.body);
    const std::string text = parsed.ok() ? compact(parsed.value) : response.body;
    // Masked before anything clips it: half a key is still too much.
    return masked("HTTP " + std::to_string(response.status) + ": " + text, response.secret);
}

// Recursive, so only for values whose nesting read_json has bounded.
Json without_nulls(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        // Member by member at the end: the names are unique already, and the
        // library's insertion would scan the earlier ones for each.
        auto& members = out.get_ref<Json::object_t&>();
        for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
            // Only members of objects go. Nulls in arrays stay, as dropping them would shift the
            // others: {"a":null,"b":[null,1]} becomes {"b":[null,1]}.
            if (!v.is_null()) members.emplace_back(k, without_nulls(v));
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) {
            out.push_back(without_nulls(v));
        }
        return out;
    }
    return value;
}

AIError transport_error(const TransportError& error, const std::string& provider) {
    const char* code = error.kind() == TransportError::Kind::TooLarge ? ERR_UNKNOWN : ERR_NETWORK;
    return AIError(code, clip(error.what()), provider);
}

std::optional<long long> count_of(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    // The range is checked before the cast, because casting a double that does not fit is
    // undefined. 2.9 gives 2, -3.5 gives 0.
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        if (v <= 0) return 0;
        if (v >= static_cast<double>(MAX_COUNT)) return MAX_COUNT;
        return static_cast<long long>(std::trunc(v));
    }
    // Handled apart from signed numbers: a value above the signed range would turn negative and
    // end up as 0 instead of MAX_COUNT.
    if (it->is_number_unsigned()) {
        return static_cast<long long>(std::min<uint64_t>(it->get<uint64_t>(), MAX_COUNT));
    }
    return std::clamp<long long>(it->get<long long>(), 0, MAX_COUNT);
}

// The result points into the object or at a shared static null, so it must not outlive the object;
// do not pass a temporary. Calls can be chained without checks, as a null gives null again.
const Json& member(const Json& object, const char* key) {
    static const Json NONE;
    if (!object.is_object()) return NONE;
    const auto it = object.find(key);
    return it != object.end() ? *it : NONE;
}

const Json& items(const Json& object, const char* key) {
    static const Json EMPTY = Json::array();
    const Json& m = member(object, key);
    return m.is_array() ? m : EMPTY;
}

std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trim(std::string_view text) {
    const char* blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A visible character exists at this point, so the second search cannot fail: "  a b " has
    // first 2 and last 4, which leaves "a b".
    return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string join_url(const std::string& base, const std::string& default_base,
                     const std::string& path) {
    std::string b = base.empty() ? default_base : base;
    // All trailing slashes go, and none is added, so the path has to bring its own: "base//" and
    // "/path" give "base/path".
    while (!b.empty() && b.back() == '/')
        b.pop_back();
    return b + path;
}

}  // namespace tv::ai::http
