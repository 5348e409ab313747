#include "ui/workspace/alert_manager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/capture_server.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

struct Notice {
    QString title, body, server_id;
    bool critical;
};

class CountingSink : public AlertSink {
  public:
    explicit CountingSink(std::vector<Notice>* out) : out_(out) {}
    void set_enabled(bool on) override { enabled = on; }
    void notify(const QString& title, const QString& body, const QString& server_id,
                bool critical) override {
        out_->push_back({title, body, server_id, critical});
    }
    bool enabled = false;

  private:
    std::vector<Notice>* out_;
};

metrics::MetricSample cpu(double ts, double value) {
    metrics::MetricSample s;
    s.ts = ts;
    s.cpu_percent = value;
    return s;
}

const alerts::Rule AT_ONCE{"cpu", alerts::ABOVE, 90.0, 0.0, true};

class Manager : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        manager = std::make_unique<AlertManager>(nullptr, nullptr,
                                                 std::make_unique<CountingSink>(&notices));
    }
    void TearDown() override { manager.reset(); }
    std::string url(const QString& path) const { return server.url(path).toStdString(); }
    bool wait_requests(size_t n) {
        return spin_until(
            [&] { return server.requests().size() >= n && !manager->posts_running(); }, 10000);
    }

    TempAppDir tmp;
    CaptureServer server;
    std::vector<Notice> notices;
    std::unique_ptr<AlertManager> manager;
};

TEST_F(Manager, NotifyOffStillLogsAndPosts) {
    ASSERT_TRUE(alerts::set_notifications_enabled(false));
    ASSERT_TRUE(alerts::set_global_webhook(url("/hook")));
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}));
    manager->register_server("s1", "Web", "10.0.0.5");
    manager->on_sample("s1", cpu(1000, 95));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_TRUE(notices.empty());
    ASSERT_EQ(manager->recent().size(), 1u);
    EXPECT_EQ(manager->recent()[0].text, "CPU: 95% — the “CPU above 90%” rule fired");
    EXPECT_EQ(manager->recent()[0].server_name, "Web");
    const auto body = QJsonDocument::fromJson(server.requests()[0].body).object();
    EXPECT_EQ(body["event"].toString(), "fired");
    EXPECT_EQ(body["server"].toString(), "Web");
    EXPECT_EQ(body["host"].toString(), "10.0.0.5");
    EXPECT_EQ(body["message"].toString(), manager->recent()[0].text);

    ASSERT_TRUE(alerts::set_notifications_enabled(true));
    manager->on_sample("s1", cpu(1015, 50));
    ASSERT_TRUE(wait_requests(2));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Tervana: Web — back to normal");
    EXPECT_EQ(notices[0].server_id, "s1");
    EXPECT_FALSE(notices[0].critical);
}

TEST_F(Manager, ServerSwitchedOffIsNotEvaluatedAndItsHoldResumes) {
    const alerts::Rule held{"cpu", alerts::ABOVE, 90.0, 30.0, true};
    ASSERT_TRUE(alerts::save_server("s1", {held}));
    manager->register_server("s1", "Web", "h");
    manager->on_sample("s1", cpu(1000, 95));
    ASSERT_TRUE(alerts::save_server("s1", {held}, "", false));
    manager->on_sample("s1", cpu(1030, 95));
    manager->on_sample("s1", cpu(1040, 10));  // would restart the hold if it were seen
    EXPECT_TRUE(manager->recent().empty());
    ASSERT_TRUE(alerts::save_server("s1", {held}, "", true));
    manager->on_sample("s1", cpu(1045, 95));
    ASSERT_EQ(manager->recent().size(), 1u);
    EXPECT_EQ(manager->recent()[0].event.held_seconds, 45.0);
    // Not registered: nothing at all.
    manager->on_sample("s2", cpu(1045, 95));
    EXPECT_EQ(manager->recent().size(), 1u);
}

TEST_F(Manager, OwnAddressWinsAndNoAddressPostsNothing) {
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}));
    manager->register_server("s1", "Web", "h");
    manager->on_sample("s1", cpu(1000, 95));  // no address anywhere
    EXPECT_FALSE(manager->posts_running());
    ASSERT_TRUE(alerts::set_global_webhook(url("/shared")));
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}, url("/own")));
    manager->on_sample("s1", cpu(1015, 10));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/own");
}

TEST_F(Manager, OneFailureNoticePerAddressUntilATestRearmsIt) {
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}, url("/status/500")));
    ASSERT_TRUE(alerts::set_notifications_enabled(false));
    manager->register_server("s1", "Web", "h");
    manager->on_sample("s1", cpu(1000, 95));
    manager->on_sample("s1", cpu(1015, 10));
    ASSERT_TRUE(wait_requests(2));
    ASSERT_TRUE(spin_until([&] { return !notices.empty(); }));
    QCoreApplication::processEvents();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Tervana: the webhook is not answering");
    EXPECT_TRUE(notices[0].body.endsWith("HTTP 500")) << notices[0].body.toStdString();
    EXPECT_TRUE(notices[0].server_id.isEmpty());

    // Another failing address gets its own notice.
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}, url("/status/404")));
    manager->on_sample("s1", cpu(1030, 95));
    ASSERT_TRUE(wait_requests(3));
    ASSERT_TRUE(spin_until([&] { return notices.size() == 2; }));

    QString result = "unset";
    manager->send_test_webhook(server.url("/status/500"), [&](const QString& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result != "unset"; }, 10000));
    EXPECT_EQ(result, "HTTP 500");
    EXPECT_EQ(notices.size(), 2u);  // a test reports to its caller only
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}, url("/status/500")));
    manager->on_sample("s1", cpu(1045, 10));
    ASSERT_TRUE(wait_requests(5));
    ASSERT_TRUE(spin_until([&] { return notices.size() == 3; }));
}

TEST_F(Manager, LogKeepsTheNewestFiftyOverAllServers) {
    ASSERT_TRUE(alerts::save_server("a", {AT_ONCE}));
    ASSERT_TRUE(alerts::save_server("b", {AT_ONCE}));
    manager->register_server("a", "A", "h");
    manager->register_server("b", "B", "h");
    for (int i = 0; i < 51; ++i)
        manager->on_sample(i % 2 ? "b" : "a", cpu(1000 + 15 * (i / 2), (i / 2) % 2 ? 10 : 95));
    const auto log = manager->recent();
    ASSERT_EQ(log.size(), 50u);
    EXPECT_EQ(log.front().event.server_id, "a");  // the 51st, newest first
    EXPECT_EQ(log.back().event.server_id, "b");   // the 1st ("a") dropped
    EXPECT_EQ(log.back().event.ts, 1000.0);
}

TEST_F(Manager, UnregisteringWhileFiringSendsNothing) {
    ASSERT_TRUE(alerts::save_server("s1", {AT_ONCE}, url("/hook")));
    manager->register_server("s1", "Web", "h");
    manager->on_sample("s1", cpu(1000, 95));
    manager->unregister("s1");
    manager->on_sample("s1", cpu(1015, 10));
    ASSERT_TRUE(wait_requests(1));
    EXPECT_EQ(manager->recent().size(), 1u);
    EXPECT_TRUE(manager->registered().isEmpty());
    // Registered again, every rule starts afresh: still above, it fires again.
    manager->register_server("s1", "Web", "h");
    manager->on_sample("s1", cpu(1030, 95));
    ASSERT_TRUE(wait_requests(2));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(manager->recent().size(), 2u);

    manager->forget("s1");
    EXPECT_FALSE(alerts::load_config()["servers"].contains("s1"));
}

TEST_F(Manager, TestWebhookResults) {
    QString result = "unset";
    manager->send_test_webhook(" ftp://127.0.0.1/x ", [&](const QString& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result != "unset"; }));
    EXPECT_EQ(result, "unsupported_scheme");
    result = "unset";
    manager->send_test_webhook(server.url("/t"), [&](const QString& e) { result = e; });
    ASSERT_TRUE(spin_until([&] { return result != "unset"; }, 10000));
    EXPECT_EQ(result, "");
    const auto body = QJsonDocument::fromJson(server.requests().at(0).body).object();
    EXPECT_EQ(body["event"].toString(), "test");
    EXPECT_EQ(body["server"].toString(), "Test");
    EXPECT_EQ(body["message"].toString(), "This is what a threshold alert will look like.");
}

TEST(AlertPhrases, ValuesDurationsAndRules) {
    TempAppDir tmp;
    struct V {
        const char* metric;
        double value;
        const char* text;
    };
    for (const V& v : {V{"load", 1.9, "1.90"}, V{"temp", 81.4, "81 °C"}, V{"cpu", 93.2, "93%"},
                       V{"cpu", 92.5, "92%"}, V{"disk_free", 9.5, "10%"}}) {
        EXPECT_EQ(format_value(v.metric, v.value), v.text) << v.metric << " " << v.value;
    }
    struct D {
        double seconds;
        const char* text;
    };
    for (const D& d : {D{-5, "0 s"}, D{59.9, "59 s"}, D{60, "1 min"}, D{3599, "59 min"},
                       D{5400, "1 h"}, D{7200, "2 h"}}) {
        EXPECT_EQ(format_duration(d.seconds), d.text) << d.seconds;
    }
    const auto defaults = alerts::default_rules();
    EXPECT_EQ(rule_phrase(defaults[0]), "CPU above 90% for over 2 min");
    EXPECT_EQ(rule_phrase(defaults[2]), "Disk free below 10%");
    EXPECT_EQ(rule_phrase(defaults[3]), "Load average per core above 2.00 for over 5 min");
}

}  // namespace
}  // namespace tv::test
