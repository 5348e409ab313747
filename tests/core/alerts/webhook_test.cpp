/*
 * Checks the JSON body of an alert webhook and its delivery over HTTP and HTTPS. The body tests
 * compare serialised text directly, with no network. The delivery tests post to local capture
 * servers, which record each request, and then compare both the outcome and the recorded requests,
 * so a request that should not have been sent is noticed too. HTTPS cases use a certificate
 * authority made once for the suite, which the client accepts when its file is passed in the
 * options.
 */
#include "core/alerts/webhook.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUrl>

#include "support/capture_server.h"

namespace tv::test {
namespace {

using alerts::AlertEvent;
using alerts::Json;
using alerts::WebhookError;

// The fractions are chosen to show how each number is reduced: the value 81.456 is rounded to
// 81.46, while the held time 95.6 and the timestamp 1700000000.9 are cut to 95 and 1700000000.
AlertEvent temp_event() {
    return {alerts::FIRED, "abc",        alerts::Rule{"temp", ">", 80.0, 180.0, true},
            81.456,        1700000000.9, 95.6};
}

const std::string MESSAGE =
    "Temperature: 81 °C — the «Temperature above 80 °C for over 3 min» rule fired 🚀";

// What post_webhook raised, or "" when it succeeded.
std::string post(const std::string& url, const alerts::PostOptions& options = {}) {
    // Catches WebhookError alone; an exception of another type leaves the helper and fails the
    // test. The payload is fixed, so calls differ just in address and options.
    try {
        alerts::post_webhook(url, alerts::webhook_payload(temp_event(), "Web", "h", "m"), options);
        return {};
    } catch (const WebhookError& e) {
        return e.what();
    }
}

// Bytes as Python's json.dumps writes them: ", " and ": ", ASCII only with
// lower-case escapes and a surrogate pair, floats with ".0", whole seconds.
TEST(WebhookBody, MatchesPythonByteForByte) {
    const std::string body =
        alerts::serialise(alerts::webhook_payload(temp_event(), "Web «prod»", "10.0.0.5", MESSAGE));
    EXPECT_EQ(
        body,
        "{\"event\": \"fired\", \"app\": \"Tervana\", \"server\": \"Web \\u00abprod\\u00bb\", "
        "\"host\": \"10.0.0.5\", \"server_id\": \"abc\", \"metric\": \"temp\", "
        "\"comparison\": \">\", \"threshold\": 80.0, \"value\": 81.46, \"unit\": "
        "\"\\u00b0C\", \"duration_sec\": 180, \"held_sec\": 95, \"timestamp\": 1700000000, "
        "\"message\": \"Temperature: 81 \\u00b0C \\u2014 the \\u00abTemperature above 80 "
        "\\u00b0C for over 3 min\\u00bb rule fired \\ud83d\\ude80\"}");

    AlertEvent resolved = temp_event();
    resolved.kind = alerts::RESOLVED;
    resolved.value = 70.0;
    // A resolved event reports a held time of 0 even though this copy still carries 95.6 from the
    // fired one.
    const Json r = alerts::webhook_payload(resolved, "s", "h", "");
    EXPECT_EQ(alerts::serialise(r["held_sec"]), "0");
    EXPECT_EQ(alerts::serialise(r["value"]), "70.0");

    // The test message has fixed sample readings; the name, the text and the time come from the
    // caller. The time is cut to whole seconds here too.
    EXPECT_EQ(alerts::serialise(alerts::test_payload("Test", "Body «x»", 1700000123.7)),
              "{\"event\": \"test\", \"app\": \"Tervana\", \"server\": \"Test\", \"host\": \"\", "
              "\"server_id\": \"\", \"metric\": \"cpu\", \"comparison\": \">\", \"threshold\": "
              "90.0, \"value\": 97.0, \"unit\": \"%\", \"duration_sec\": 120, \"held_sec\": 130, "
              "\"timestamp\": 1700000123, \"message\": \"Body \\u00abx\\u00bb\"}");
}

// Rounding works on the stored binary value, not on the decimal text. 0.125 and 0.375 are both
// exact ties and go to the even digit, giving 0.12 and 0.38, while -1.005 is stored slightly
// nearer zero and gives -1.0. The text drops spare zeros but keeps one decimal.
TEST(WebhookBody, ValueRoundsToTwoDecimalsLikePython) {
    struct Case {
        double value;
        const char* text;
    };
    // 2.675 is stored just below the tie, 0.125 is an exact tie (to even).
    const Case cases[] = {{2.675, "2.67"},  {0.125, "0.12"}, {0.375, "0.38"},
                          {-1.005, "-1.0"}, {93.0, "93.0"},  {1e-9, "0.0"}};
    for (const auto& c : cases) {
        AlertEvent e = temp_event();
        e.value = c.value;
        EXPECT_EQ(alerts::serialise(alerts::webhook_payload(e, "", "", "")["value"]), c.text)
            << c.value;
    }
}

// The certificate authority and its folder are shared by the whole suite through static pointers,
// so they are made once, not for each test. Capture servers are local to a test, which lets
// request counts start from zero.
class WebhookPost : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        // Takes the folder's path, so the folder has to exist first; teardown releases the two in
        // the opposite order.
        ca_ = new TestCa(TestCa::make(dir_->path()));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete dir_;
    }
    static QTemporaryDir* dir_;
    static TestCa* ca_;
};
QTemporaryDir* WebhookPost::dir_ = nullptr;
TestCa* WebhookPost::ca_ = nullptr;

TEST_F(WebhookPost, DeliversBodyAndHeadersOverHttpAndHttps) {
    ASSERT_TRUE(ca_->ok());
    CaptureServer http;
    CaptureServer https(ca_);
    ASSERT_TRUE(http.running());
    ASSERT_TRUE(https.running());
    const Json body = alerts::webhook_payload(temp_event(), "Web «prod»", "10.0.0.5", MESSAGE);
    for (auto* server : {&http, &https}) {
        SCOPED_TRACE(server->url().toStdString());
        // The address is padded with spaces and a newline to show that it is trimmed before use.
        // Both servers get the same options; the authority file matters for the HTTPS one.
        ASSERT_NO_THROW(alerts::post_webhook(
            "  " + server->url("/hook").toStdString() + "\n", body,
            {.timeout = alerts::WEBHOOK_TIMEOUT, .ca_file = ca_->ca_cert.toStdString()}));
        const auto got = server->requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "POST");
        EXPECT_EQ(got[0].path, "/hook");
        EXPECT_EQ(got[0].header("Content-Type"), "application/json");
        EXPECT_EQ(got[0].header("User-Agent"), "Tervana-alerts");
        // Compares what arrived on the wire with the serialiser's output, which ties the delivery
        // tests to the exact texts checked above.
        EXPECT_EQ(got[0].body.toStdString(), alerts::serialise(body));
    }
}

TEST_F(WebhookPost, AnswersAndFailures) {
    CaptureServer http;
    ASSERT_TRUE(http.running());
    EXPECT_EQ(post(http.url("/status/500").toStdString()), "HTTP 500");
    EXPECT_EQ(post(http.url("/status/404").toStdString()), "HTTP 404");
    EXPECT_EQ(post(http.url("/status/204").toStdString()), "");
    // A scheme in capitals is still HTTP.
    EXPECT_EQ(post(http.url("/caps").replace("http://", "HTTP://").toStdString()), "");
    // A redirect is followed to its target; only the final answer counts.
    EXPECT_EQ(post(http.url("/redirect").toStdString()), "");
    auto got = http.requests();
    // Three status calls, one with the scheme in capitals, then the redirect and its target make
    // six. That puts the redirect at index 4 and its target at index 5.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].path, "/redirect");
    EXPECT_EQ(got[5].path, "/target");
    EXPECT_EQ(got[5].method, "POST");
    // A redirect to another protocol is refused, not followed.
    EXPECT_NE(post(http.url("/redirect-ftp").toStdString()), "");
    // One more than before: the request that was answered with the redirect. The call itself
    // fails.
    EXPECT_EQ(http.requests().size(), 7u);
}

// Every redirect kind keeps the POST and its body to the end of the chain,
// where libcurl alone would turn a 301/302/303 into a GET without a body.
TEST_F(WebhookPost, RedirectChainsKeepMethodAndBody) {
    CaptureServer http;
    ASSERT_TRUE(http.running());
    // Built from the same arguments as in post(), so the recorded bodies can be compared with it
    // byte for byte.
    const std::string body =
        alerts::serialise(alerts::webhook_payload(temp_event(), "Web", "h", "m"));
    for (const char* path :
         {"/go/301", "/go/302", "/go/303", "/go/307", "/go/308", "/go/301/302/303/307/308"}) {
        SCOPED_TRACE(path);
        // The server keeps its requests across the loop, so the count taken here marks where this
        // path's chain begins.
        const size_t before = http.requests().size();
        EXPECT_EQ(post(http.url(path).toStdString()), "");
        const auto got = http.requests();
        // Requires at least two new requests, the redirect and its target; with fewer, the loop
        // below could pass without having seen a redirect followed.
        ASSERT_GT(got.size(), before + 1);
        for (size_t i = before; i < got.size(); ++i) {
            EXPECT_EQ(got[i].method, "POST") << got[i].path.toStdString();
            EXPECT_EQ(got[i].body.toStdString(), body) << got[i].path.toStdString();
            EXPECT_EQ(got[i].header("Content-Type"), "application/json");
        }
        EXPECT_EQ(got.back().path, "/go");
    }
}

// Only a final 2xx is a delivery; a 3xx that ends the chain is its status.
TEST_F(WebhookPost, RedirectsThatLeadNowhereFail) {
    CaptureServer http;
    ASSERT_TRUE(http.running());
    struct Case {
        QString path;
        std::string error;
        size_t requests;
    };
    // Encodes the slashes and the colon as well, so that a whole URL fits into one segment of
    // another path.
    const QString elsewhere = QUrl::toPercentEncoding(http.url("/elsewhere"));
    // The request count shows whether a redirect was followed: 304 and 300 stop after one request
    // even when a target is given. The loop makes six, the first request plus the five redirects
    // allowed.
    const Case cases[] = {
        {"/status/302", "HTTP 302", 1},  // no Location
        {"/status/301", "HTTP 301", 1},
        {"/status/304", "HTTP 304", 1},
        {"/to/304/" + elsewhere, "HTTP 304", 1},  // not a redirect, whatever it names
        {"/to/300/" + elsewhere, "HTTP 300", 1},
        {"/go/302/500", "HTTP 500", 2},
        {"/loop", "Maximum (5) redirects followed", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const size_t before = http.requests().size();
        EXPECT_EQ(post(http.url(c.path).toStdString()), c.error);
        EXPECT_EQ(http.requests().size() - before, c.requests);
    }
}

// http may lead to https; once on https the alert never goes back to clear text.
TEST_F(WebhookPost, RedirectsNeverLeaveHttps) {
    ASSERT_TRUE(ca_->ok());
    CaptureServer http;
    CaptureServer https(ca_);
    ASSERT_TRUE(http.running());
    ASSERT_TRUE(https.running());
    const alerts::PostOptions trusted{.timeout = alerts::WEBHOOK_TIMEOUT,
                                      .ca_file = ca_->ca_cert.toStdString()};
    // Gives a path that makes a server answer 302 to the given address. Calls can be nested: the
    // inner address is then encoded a second time and stays whole inside the outer one.
    auto to = [](const CaptureServer& server, const QString& path) {
        return "/to/302/" + QString(QUrl::toPercentEncoding(server.url(path)));
    };

    EXPECT_EQ(post(http.url(to(https, "/secure")).toStdString(), trusted), "");
    ASSERT_EQ(https.requests().size(), 1u);
    EXPECT_EQ(https.requests()[0].method, "POST");
    EXPECT_EQ(https.requests()[0].path, "/secure");
    EXPECT_FALSE(https.requests()[0].body.isEmpty());

    // Taken after the permitted http to https case, so its request is not counted against the two
    // refused chains.
    const size_t clear_before = http.requests().size();
    EXPECT_EQ(post(https.url(to(http, "/clear")).toStdString(), trusted),
              alerts::INSECURE_REDIRECT);
    // http -> https -> http: the last step is refused too.
    EXPECT_EQ(post(http.url(to(https, to(http, "/clear"))).toStdString(), trusted),
              alerts::INSECURE_REDIRECT);
    const auto got = http.requests();
    ASSERT_EQ(got.size(), clear_before + 1);  // only the first step of the second chain
    for (const auto& r : got)
        EXPECT_NE(r.path, "/clear");
}

TEST_F(WebhookPost, OtherSchemesSendNothing) {
    CaptureServer http;
    ASSERT_TRUE(http.running());
    const QString port = QString::number(http.port());
    // The second address has a host and port but no scheme. libcurl would guess HTTP for it and
    // reach the running server, so the check has to come before the transfer.
    for (const QString& url : {"ftp://127.0.0.1:" + port + "/x", "127.0.0.1:" + port + "/x",
                               QString("file:///etc/passwd"), QString()}) {
        EXPECT_EQ(post(url.toStdString()), alerts::UNSUPPORTED_SCHEME) << url.toStdString();
    }
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(WebhookPost, UntrustedCertificateFailsWithCurlsText) {
    ASSERT_TRUE(ca_->ok());
    CaptureServer https(ca_);
    ASSERT_TRUE(https.running());
    // No authority file is passed, so the server's certificate cannot be verified. The handshake
    // fails before any HTTP is sent, which is why the server records no request.
    const std::string error = post(https.url().toStdString());
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_TRUE(https.requests().empty());
}

TEST_F(WebhookPost, SilentServerFailsAtTheTimeout) {
    CaptureServer http;
    ASSERT_TRUE(http.running());
    QElapsedTimer clock;
    clock.start();
    const std::string error =
        post(http.url("/silent").toStdString(), {.timeout = 1.0, .ca_file = {}});
    const qint64 ms = clock.elapsed();
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // The lower bound shows that the call really waited, with 100 ms of slack for the clock; the
    // upper one shows that it did not hang.
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 10000);
    EXPECT_EQ(alerts::WEBHOOK_TIMEOUT, 8.0);
}

TEST_F(WebhookPost, RefusedConnectionFailsWithCurlsText) {
    int port = 0;
    {
        // Lives just long enough to supply a port number. Once the block ends the server is
        // destroyed, and the post goes to a port it no longer holds.
        CaptureServer gone;
        port = gone.port();
    }
    const std::string error = post("http://127.0.0.1:" + std::to_string(port) + "/x");
    EXPECT_NE(error, "");
    // rfind with position 0 looks at the start of the text alone, so this says that the error is
    // not a status line.
    EXPECT_EQ(error.rfind("HTTP ", 0), std::string::npos) << error;
}

}  // namespace
}  // namespace tv::test
