/*
 * Checks the alert engine and the settings behind it. Samples go through evaluate() one at a time
 * and the returned events are compared with expected ones; because the engine carries its hold and
 * firing state from sample to sample, the order and timestamps of the calls are part of each test.
 * Separate tables cover how a metric value is derived from a sample and how a stored rule is
 * parsed. The settings tests write a settings file into a temporary application folder, then read
 * it back through the public readers or compare its bytes after the writers ran.
 */
#include "core/alerts/alerts.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using alerts::AlertEngine;
using alerts::Json;
using alerts::Rule;
using metrics::MetricSample;

// NaN is not equal even to itself, so code that meets this marker has to test it with std::isnan
// and never with ==.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();

// Builds a sample holding just a CPU reading. A NaN reading is recorded as the name "cpu" in
// unavailable while cpu_percent stays unset, which is how a failed probe differs from a low value.
MetricSample cpu_sample(double ts, double cpu) {
    MetricSample s;
    s.ts = ts;
    if (std::isnan(cpu)) {
        s.unavailable.insert("cpu");
    } else {
        s.cpu_percent = cpu;
    }
    return s;
}

// Shared by the engine tests below. They copy it before changing a field, so its key and its 120 s
// hold stay the same in each of them.
const Rule CPU{"cpu", alerts::ABOVE, 90.0, 120.0, true};

// Samples every 15 s against "CPU above 90 for 120 s" (margin 5): the hold runs
// in sample time, a known value at or under the threshold restarts it, an
// unreadable sample neither restarts nor resolves, the band keeps firing.
TEST(AlertEngine, HoldHysteresisAndRestartTable) {
    struct Step {
        double ts;
        double value;  // NONE: the probe failed
        const char* event;
        double held;
    };
    // The first run starts at 0 and would be due at 120, but the 90 at t=30 ends it. The next run
    // starts at 45, and the unreadable sample at 60 falls inside it, so the rule is due at 45 +
    // 120 = 165.
    std::vector<Step> steps = {
        {0, 95, "", 0},  {15, 95, "", 0},   {30, 90, "", 0},  // 90 is not above: restart
        {45, 95, "", 0}, {60, NONE, "", 0},                   // unreadable: hold keeps running
    };
    // Fills 75 to 150. The last of these is 105 s into the run, still short of 120, so none may
    // give an event.
    for (double t = 75; t < 165; t += 15)
        steps.push_back({t, 95, "", 0});
    const std::vector<Step> rest = {
        {165, 95, alerts::FIRED, 120},   // 120 s after the run began at 45
        {180, 97, "", 0},                // firing: no repeat
        {195, 90, "", 0},                // at the threshold: stays firing
        {210, 88, "", 0},                // in the band
        {225, NONE, "", 0},              // unreadable never resolves
        {240, 95, "", 0},                // back above: only a new start
        {255, 85, alerts::RESOLVED, 0},  // threshold - margin resolves
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    // The new run starts at 270, the first high sample after the resolve at 255. The loop ends at
    // 375, 105 s in, which leaves 390 as the first sample with a full 120 s.
    for (double t = 270; t < 390; t += 15)
        steps.push_back({t, 95, "", 0});
    steps.push_back({390, 95, alerts::FIRED, 120});  // full hold again after resolving

    // One engine serves the whole table: each row depends on the state left by the rows before it,
    // so rows cannot be reordered or run alone.
    AlertEngine engine("s1", std::vector<Rule>{CPU});
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "t=" << step.ts << " value=" << step.value);
        const auto events = engine.evaluate(cpu_sample(1000 + step.ts, step.value));
        if (std::string(step.event).empty()) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        // An assertion rather than an expectation, because the lines after it index events[0],
        // which must not happen on an empty vector.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, step.event);
        EXPECT_EQ(events[0].server_id, "s1");
        // Exact equality works because rows that expect an event have a real number as value; a
        // NaN row here would fail even if the engine passed it through.
        EXPECT_EQ(events[0].value, step.value);
        EXPECT_EQ(events[0].ts, 1000 + step.ts);
        EXPECT_EQ(events[0].held_seconds, step.held);
    }
}

// An engine built without a rule list uses the default rules. Used space is turned into free
// space: 90.5 used is 9.5 free and fires on the very first sample, 89.5 used is 10.5 free and
// stays silent, 89.0 used is 11 free and resolves. The other metrics are unset in the sample, so
// they add no events to the count.
TEST(AlertEngine, DefaultFreeDiskRuleFiresAtOnceAndResolvesPastItsMargin) {
    AlertEngine engine("s1");
    MetricSample s;
    s.ts = 100;
    s.disk_percent = 90.5;
    auto events = engine.evaluate(s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rule.metric, alerts::METRIC_DISK_FREE);
    EXPECT_EQ(events[0].held_seconds, 0.0);
    s.ts = 115;
    s.disk_percent = 89.5;  // 10.5 free: inside the band
    EXPECT_TRUE(engine.evaluate(s).empty());
    s.ts = 130;
    s.disk_percent = 89.0;
    events = engine.evaluate(s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, alerts::RESOLVED);
}

// State follows a rule's key, not its position in the list or its enabled flag. Each block builds
// its own engine so that no run leaks into the next.
TEST(AlertEngine, RuleIdentity) {
    // Its hold is 0, so it would fire at once above 50. The samples below carry a memory value of
    // 10, which keeps it silent and leaves any counted event to the CPU rule.
    const Rule mem{"mem", alerts::ABOVE, 50.0, 0.0, true};
    // Times from 1000: a time of 0 means "now".
    auto sample = [](double ts) {
        MetricSample s = cpu_sample(1000 + ts, 95);
        s.mem_percent = 10;
        return s;
    };
    {  // a moved rule keeps its start
        AlertEngine engine("s", std::vector<Rule>{CPU, mem});
        engine.evaluate(sample(0));
        // The swap puts the memory rule where the CPU rule was. If starts were kept by index, the
        // CPU run begun at 0 would be lost and nothing would fire at 120.
        engine.set_rules({mem, CPU});
        EXPECT_EQ(engine.evaluate(sample(120)).size(), 1u);
    }
    {  // a changed threshold is a new rule: no resolved event, a full hold again
        AlertEngine engine("s", std::vector<Rule>{CPU});
        engine.evaluate(sample(0));
        ASSERT_EQ(engine.evaluate(sample(120)).size(), 1u);
        Rule lower = CPU;
        lower.threshold = 85.0;
        engine.set_rules({lower});
        // Asked with the old key: the firing state goes away with the replaced rule, as soon as
        // set_rules returns and before another sample arrives.
        EXPECT_FALSE(engine.firing(CPU.key()));
        // The lowered rule starts its hold at 135, its first sample. At 240 it has held 105 s and
        // at 255 the full 120 s, so that is where the single event is due.
        EXPECT_TRUE(engine.evaluate(sample(135)).empty());
        EXPECT_TRUE(engine.evaluate(sample(240)).empty());
        EXPECT_EQ(engine.evaluate(sample(255)).size(), 1u);
    }
    {  // disabling drops the state; enabling starts afresh
        AlertEngine engine("s", std::vector<Rule>{CPU});
        engine.evaluate(sample(0));
        Rule off = CPU;
        off.enabled = false;
        engine.set_rules({off});  // same identity: state kept until evaluated
        // This evaluation while disabled is what discards the start from time 0. Without it the
        // old start would still be there when the rule is enabled again.
        EXPECT_TRUE(engine.evaluate(sample(60)).empty());
        engine.set_rules({CPU});
        // Had the start at 0 survived, this sample would fire. Instead it begins a new hold: 60 s
        // at 180, 120 s at 240.
        EXPECT_TRUE(engine.evaluate(sample(120)).empty());
        EXPECT_EQ(engine.evaluate(sample(180)).size(), 0u);
        EXPECT_EQ(engine.evaluate(sample(240)).size(), 1u);
    }
    {  // equal rules share one state and give one event
        AlertEngine engine("s", std::vector<Rule>{CPU, CPU});
        engine.evaluate(sample(0));
        EXPECT_EQ(engine.evaluate(sample(120)).size(), 1u);
    }
    // Metric, comparison, threshold and duration make up the identity, with numbers written with
    // one decimal here. The enabled flag is absent, which is why switching a rule off keeps its
    // key.
    EXPECT_EQ(CPU.key(), "cpu|>|90.0|120.0");
}

// Free disk is 100 minus the used share (100 - 90.5 = 9.5) and load is divided by the core count
// (8.4 / 4 = 2.1). A missing input or a core count of 0 gives no value instead of a division.
// Being listed as unavailable wins over numbers that are present, as the row with load 8.4 and 4
// cores shows.
TEST(AlertValues, ValueOf) {
    struct Case {
        const char* name;
        const char* metric;
        std::optional<double> disk;
        std::optional<double> load1;
        std::optional<int> cores;
        const char* unavailable;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"free disk", "disk_free", 90.5, {}, {}, "", 9.5},
        {"free disk, no disk value", "disk_free", {}, {}, {}, "", {}},
        {"load per core", "load", {}, 8.4, 4, "", 2.1},
        {"load, one core", "load", {}, 1.5, 1, "", 1.5},
        {"load, no core count", "load", {}, 8.4, {}, "", {}},
        {"load, 0 cores", "load", {}, 8.4, 0, "", {}},
        {"load, no load", "load", {}, {}, 4, "", {}},
        {"load unavailable", "load", {}, 8.4, 4, "load", {}},
        {"used disk", "disk", 90.5, {}, {}, "", 90.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricSample s;
        s.disk_percent = c.disk;
        s.load1 = c.load1;
        s.cpu_cores = c.cores;
        if (*c.unavailable) s.unavailable.insert(c.unavailable);
        const auto v = alerts::value_of(s, c.metric);
        // Stops on a mismatch, so when v holds a value below, the expected one does too and can be
        // dereferenced.
        ASSERT_EQ(v.has_value(), c.expected.has_value());
        if (v) {
            EXPECT_DOUBLE_EQ(*v, *c.expected);
        }
    }
}

// Absent fields take the defaults, but a threshold or duration that cannot be read as a number
// rejects the whole rule. Numbers are read leniently: " 85 " is 85 and true is 1. A duration of
// -30 becomes 0, and an unknown or null comparison becomes "<". The enabled flag goes by
// truthiness, so the text "no" switches the rule on.
TEST(AlertRules, FromDictTable) {
    struct Case {
        const char* stored;
        std::optional<Rule> expected;
    };
    const Case cases[] = {
        {R"({"metric": "cpu"})", Rule{}},
        {R"({"metric": "nope"})", std::nullopt},
        {R"({"metric": 5})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"metric": "cpu", "threshold": "abc"})", std::nullopt},
        {R"({"metric": "cpu", "threshold": null})", std::nullopt},
        {R"({"metric": "cpu", "duration": [1]})", std::nullopt},
        {R"({"metric": "cpu", "duration": {}})", std::nullopt},
        {R"({"metric": "mem", "threshold": " 85 "})", Rule{"mem", ">", 85.0, 120.0, true}},
        {R"({"metric": "mem", "threshold": true})", Rule{"mem", ">", 1.0, 120.0, true}},
        {R"({"metric": "cpu", "duration": -30})", Rule{"cpu", ">", 90.0, 0.0, true}},
        {R"({"metric": "cpu", "comparison": "x"})", Rule{"cpu", "<", 90.0, 120.0, true}},
        {R"({"metric": "cpu", "comparison": null})", Rule{"cpu", "<", 90.0, 120.0, true}},
        {R"({"metric": "cpu", "enabled": ""})", Rule{"cpu", ">", 90.0, 120.0, false}},
        {R"({"metric": "cpu", "enabled": 0.0})", Rule{"cpu", ">", 90.0, 120.0, false}},
        {R"({"metric": "cpu", "enabled": "no"})", Rule{"cpu", ">", 90.0, 120.0, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(Rule::from_dict(Json::parse(c.stored)), c.expected);
    }
    // Writing a rule out and reading it back must give an equal rule, or saving settings would
    // change rules and with them their keys.
    EXPECT_EQ(Rule::from_dict(CPU.to_dict()), CPU);
}

// GoogleTest builds a new fixture object for each test, so settings written by one test do not
// reach another through tmp.
class AlertSettings : public ::testing::Test {
  protected:
    TempAppDir tmp;
    // Replaces the whole settings file with raw text, valid JSON or not. The result of app_dir()
    // is unused; it is called for its effect ahead of the write.
    void put(const QByteArray& text) {
        config::app_dir();
        write_file(config::settings_path(), text);
    }
};

// A wrong type anywhere on the way to the rule list falls back to the defaults. Once "rules" is a
// list it is taken at its word: an empty list, or one whose entries are all unusable, means no
// rules. In a mixed list the bad entries are dropped one by one and the usable "disk" rule
// remains.
TEST_F(AlertSettings, RulesForTable) {
    struct Case {
        const char* settings;
        std::vector<std::string> metrics;
    };
    const std::vector<std::string> defaults = {"cpu", "mem", "disk_free", "load", "temp"};
    const Case cases[] = {
        {"{}", defaults},
        {R"({"alerts": [1, 2]})", defaults},
        {R"({"alerts": {"servers": []}})", defaults},
        {R"({"alerts": {"servers": {"s1": "x"}}})", defaults},
        {R"({"alerts": {"servers": {"s1": {}}}})", defaults},
        {R"({"alerts": {"servers": {"s1": {"rules": "text"}}}})", defaults},
        {R"({"alerts": {"servers": {"s1": {"rules": []}}}})", {}},
        {R"({"alerts": {"servers": {"s1": {"rules": [1, {"metric": "x"}]}}}})", {}},
        {R"({"alerts": {"servers": {"s1": {"rules": [1, {"metric": "bad"},
            {"metric": "mem", "threshold": "abc"}, {"metric": "disk"}, "cpu"]}}}})",
         {"disk"}},
        {"not json", defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        put(c.settings);
        std::vector<std::string> got;
        for (const auto& r : alerts::rules_for("s1"))
            got.push_back(r.metric);
        EXPECT_EQ(got, c.metrics);
    }
}

// Switches default to on and follow truthiness: 0, [], null and {} are off, the text "off" is on.
// Addresses that are not text become text the way Python prints them, so true gives "True", while
// false and 0 give no address.
TEST_F(AlertSettings, SwitchesAndAddressesTable) {
    // "own" is the address stored for the server itself; "used" is the one an alert would go to,
    // which falls back to the shared address when the server has none.
    struct Case {
        const char* settings;
        bool notify;
        bool enabled;
        std::string own;
        std::string used;
    };
    const Case cases[] = {
        {"{}", true, true, "", ""},
        {R"({"alerts": "x"})", true, true, "", ""},
        {R"({"alerts": {"notify": 0, "webhook_url": "https://g"}})", false, true, "", "https://g"},
        {R"({"alerts": {"notify": [], "webhook_url": false}})", false, true, "", ""},
        {R"({"alerts": {"notify": "off", "webhook_url": 0,
            "servers": {"s1": {"enabled": null, "webhook_url": "https://own"}}}})",
         true, false, "https://own", "https://own"},
        {R"({"alerts": {"webhook_url": "https://g",
            "servers": {"s1": {"enabled": {}, "webhook_url": ""}}}})",
         true, false, "", "https://g"},
        {R"({"alerts": {"servers": {"s1": {"webhook_url": true}}}})", true, true, "True", "True"},
        {R"({"alerts": {"servers": {"s1": {"webhook_url": 2.5}}}})", true, true, "2.5", "2.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        put(c.settings);
        EXPECT_EQ(alerts::notifications_enabled(), c.notify);
        EXPECT_EQ(alerts::server_alerts_enabled("s1"), c.enabled);
        EXPECT_EQ(alerts::server_webhook("s1"), c.own);
        EXPECT_EQ(alerts::webhook_for("s1"), c.used);
    }
}

// Starts from an "alerts" value of the wrong type. The first save replaces that list with an
// object, while the unrelated language entry keeps its value and its place.
TEST_F(AlertSettings, WritersKeepEverythingElseAndWriteExactText) {
    put(R"({"language": "uk", "alerts": [1]})");
    ASSERT_TRUE(alerts::save_server(
        "s1", {Rule{"temp", ">", 80.0, 180.0, false}, Rule{"load", "<", 2.5, 0.0, true}},
        "  https://h/x \n", false));
    // Compares bytes, so indentation, key order, the ".0" on whole numbers, the trimmed address
    // and the absence of a final newline are all fixed by this text.
    EXPECT_EQ(read_file(config::settings_path()),
              QByteArray("{\n"
                         "  \"language\": \"uk\",\n"
                         "  \"alerts\": {\n"
                         "    \"servers\": {\n"
                         "      \"s1\": {\n"
                         "        \"rules\": [\n"
                         "          {\n"
                         "            \"metric\": \"temp\",\n"
                         "            \"comparison\": \">\",\n"
                         "            \"threshold\": 80.0,\n"
                         "            \"duration\": 180.0,\n"
                         "            \"enabled\": false\n"
                         "          },\n"
                         "          {\n"
                         "            \"metric\": \"load\",\n"
                         "            \"comparison\": \"<\",\n"
                         "            \"threshold\": 2.5,\n"
                         "            \"duration\": 0.0,\n"
                         "            \"enabled\": true\n"
                         "          }\n"
                         "        ],\n"
                         "        \"webhook_url\": \"https://h/x\",\n"
                         "        \"enabled\": false\n"
                         "      }\n"
                         "    }\n"
                         "  }\n"
                         "}"));

    ASSERT_TRUE(alerts::set_notifications_enabled(false));
    ASSERT_TRUE(alerts::set_global_webhook(" https://shared "));
    // An empty list is stored as a choice of no rules, so rules_for gives nothing for s2 rather
    // than the defaults. With no address passed, s2 uses the shared one.
    ASSERT_TRUE(alerts::save_server("s2", {}));
    EXPECT_EQ(alerts::global_webhook(), "https://shared");
    EXPECT_FALSE(alerts::notifications_enabled());
    EXPECT_TRUE(alerts::rules_for("s2").empty());
    EXPECT_EQ(alerts::rules_for("s1").size(), 2u);
    EXPECT_EQ(alerts::webhook_for("s2"), "https://shared");

    ASSERT_TRUE(alerts::forget_server("s1"));
    const Json config = alerts::load_config();
    EXPECT_FALSE(config["servers"].contains("s1"));
    EXPECT_TRUE(config["servers"].contains("s2"));
    // Depends on Json keeping insertion order; with sorted keys "notify" would come before
    // "servers".
    EXPECT_EQ(config.begin().key(), "servers");  // replaced in place, order kept
    const QByteArray before = read_file(config::settings_path());
    // Forgetting an unknown server counts as success and must leave the file byte for byte as it
    // was.
    EXPECT_TRUE(alerts::forget_server("nobody"));
    EXPECT_EQ(read_file(config::settings_path()), before);
}

TEST_F(AlertSettings, FailedWriteIsReported) {
    // The application folder is a regular file: nothing can be written under it.
    write_file(tmp.root() + "/tervana", "x");
    // The writers report the failure through their return value, so a caller has to look at it to
    // learn that nothing was saved.
    EXPECT_FALSE(alerts::save_server("s1", alerts::default_rules()));
    EXPECT_FALSE(alerts::set_notifications_enabled(false));
}

}  // namespace
}  // namespace tv::test
