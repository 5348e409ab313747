/*
 * Opens the alerts dialog of one server on a real AlertManager and works it as a user would,
 * through its rows, buttons and webhook field. What a save wrote is then read back through the
 * alerts functions, so the checks cover the settings file as well as the widgets. Rules and the
 * shared address have to be stored before the dialog opens, because it takes them in as it is
 * built. Webhook posts run in the manager, and their results arrive through the event loop, which
 * the tests spin while they wait.
 */
#include "ui/workspace/alerts_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include "core/config.h"
#include "support/capture_server.h"
#include "support/test_env.h"
#include "ui/workspace/alert_manager.h"

namespace tv::test {
namespace {

// Swallows notifications, so a rule that fires in on_sample() changes the manager's event list
// without anything appearing on the desktop.
class NullSink : public AlertSink {
  public:
    void set_enabled(bool) override {}
    void notify(const QString&, const QString&, const QString&, bool) override {}
};

class Dialog : public ::testing::Test {
  protected:
    void SetUp() override {
        manager = std::make_unique<AlertManager>(nullptr, nullptr, std::make_unique<NullSink>());
    }
    // The manager goes before the temporary folder, which is a member and lives until the fixture
    // is destroyed. Dialogs are locals of the test body, so they are already gone and their raw
    // manager pointer is not left dangling.
    void TearDown() override { manager.reset(); }
    std::unique_ptr<AlertsDialog> open(const QString& id = "s1") {
        return std::make_unique<AlertsDialog>(id, "Web", manager.get());
    }
    TempAppDir tmp;
    std::unique_ptr<AlertManager> manager;
};

// Finds the entry by the metric key kept as item data, not by the visible text. The index change
// runs the row's own adjustment of comparison and threshold, as a user's choice would.
void choose_metric(RuleRow* row, const char* metric) {
    row->metric_box()->setCurrentIndex(row->metric_box()->findData(QString(metric)));
}

TEST_F(Dialog, SavingAServerWithoutEntryWritesTheDefaults) {
    auto dialog = open();
    EXPECT_EQ(dialog->windowTitle(), "Thresholds and alerts — Web");
    ASSERT_EQ(dialog->rows().size(), 5u);
    EXPECT_FALSE(dialog->no_events_note()->isHidden());
    EXPECT_TRUE(dialog->events_list()->isHidden());
    dialog->save();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    const auto entry = alerts::load_config()["servers"]["s1"];
    EXPECT_EQ(entry["webhook_url"], "");
    EXPECT_EQ(entry["enabled"], true);
    auto expected = alerts::default_rules();
    expected[4].duration = 120.0;  // 180 s is no choice: shown and saved as 2 min
    EXPECT_EQ(alerts::rules_for("s1"), expected);
    // The raw file text is searched too, because a parsed 120 and 120.0 compare equal and would
    // hide a lost decimal point.
    EXPECT_NE(read_file(config::settings_path()).indexOf("\"duration\": 120.0"), -1);
}

// Examples: 90 is 30 away from both 60 and 120 and goes to 60, while 45 is nearer to 60 than to 0.
// Values outside the range end at its edge, so 3600 becomes 1800 and -10 becomes 0.
TEST(AlertsDialogHolds, SnapToTheNearestChoiceSmallerOnTies) {
    struct Case {
        double seconds;
        double shown;
    };
    for (const Case& c : {Case{180, 120}, Case{90, 60}, Case{30, 0}, Case{3600, 1800}, Case{0, 0},
                          Case{45, 60}, Case{450, 300}, Case{-10, 0}}) {
        // nearest_hold() returns an index into HOLD_CHOICES, not a number of seconds.
        EXPECT_EQ(HOLD_CHOICES[nearest_hold(c.seconds)], c.shown) << c.seconds;
    }
}

TEST_F(Dialog, MetricChangesAdjustComparisonAndThreshold) {
    // The rows come up in stored order, so the indexes below pick these rules: 90 is used twice to
    // follow two metric changes, 50 is a value that survives the change, and 150 lies above the
    // percent range.
    ASSERT_TRUE(alerts::save_server("s1", {{"cpu", ">", 90.0, 120.0, true},
                                           {"cpu", ">", 50.0, 120.0, true},
                                           {"cpu", ">", 150.0, 60.0, true},
                                           {"cpu", ">", 90.0, 60.0, true}}));
    auto dialog = open();
    ASSERT_EQ(dialog->rows().size(), 4u);
    RuleRow* a = dialog->rows()[0];
    choose_metric(a, "disk_free");
    EXPECT_EQ(a->to_rule().comparison, "<");
    EXPECT_EQ(a->to_rule().threshold, 10.0);
    // Going back does not undo the first change: the row keeps "<" and 10 and does not return to
    // ">" and 90.
    choose_metric(a, "cpu");
    EXPECT_EQ(a->to_rule().comparison, "<");
    EXPECT_EQ(a->to_rule().threshold, 10.0);

    RuleRow* b = dialog->rows()[1];
    choose_metric(b, "load");
    // The 50 is carried over to load as it is, whereas the 90 in row d turns into 2.0 on the same
    // change.
    EXPECT_EQ(b->to_rule().threshold, 50.0);
    EXPECT_EQ(b->threshold_box()->text(), "50.00");
    RuleRow* d = dialog->rows()[3];
    choose_metric(d, "load");
    EXPECT_EQ(d->to_rule().threshold, 2.0);
    EXPECT_EQ(d->to_rule().comparison, ">");
    choose_metric(d, "temp");
    EXPECT_EQ(d->threshold_box()->suffix(), " °C");
    EXPECT_EQ(d->to_rule().threshold, 20.0);  // 2.0 clamped to the temperature range

    RuleRow* c = dialog->rows()[2];
    EXPECT_EQ(c->to_rule().threshold, 100.0);  // a stored 150 shows as 100
    dialog->save();
    EXPECT_EQ(alerts::rules_for("s1")[2].threshold, 100.0);
}

// A stored empty list must stay different from a server without an entry, which would get the five
// default rules again.
TEST_F(Dialog, RemovingEveryRowStoresAnEmptyList) {
    auto dialog = open();
    dialog->show();
    EXPECT_TRUE(dialog->no_rules_note()->isHidden());
    // The front row is fetched anew on each turn, since the click takes it out of rows().
    while (!dialog->rows().empty())
        dialog->rows().front()->remove_button()->click();
    EXPECT_FALSE(dialog->no_rules_note()->isHidden());
    dialog->save();
    EXPECT_TRUE(alerts::load_config()["servers"]["s1"]["rules"].empty());
    EXPECT_TRUE(alerts::rules_for("s1").empty());
    auto again = open();
    again->restore_defaults();
    EXPECT_EQ(again->rows().size(), 5u);
}

TEST_F(Dialog, AFailedSaveStaysOpenWithTheError) {
    // The application folder is a regular file: the write must fail.
    ASSERT_TRUE(QDir(tmp.app_dir()).removeRecursively());
    write_file(tmp.app_dir(), "x");
    auto dialog = open();
    // Shown first, because isVisible() would be false for a dialog that was never shown, whatever
    // save() did.
    dialog->show();
    dialog->save();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_NE(dialog->result(), QDialog::Accepted);
    EXPECT_FALSE(dialog->save_error()->isHidden());
    EXPECT_TRUE(dialog->save_error()->text().startsWith("The settings could not be saved"));
}

TEST_F(Dialog, TestUsesTheFieldElseTheSharedAddress) {
    CaptureServer server;
    ASSERT_TRUE(server.running());
    auto dialog = open();
    dialog->test_webhook();
    EXPECT_EQ(dialog->webhook_status()->text(), "Enter an address first.");
    // With neither a typed nor a shared address nothing may be posted, so the message has to come
    // without a request.
    EXPECT_FALSE(manager->posts_running());

    ASSERT_TRUE(alerts::set_global_webhook(server.url("/shared").toStdString()));
    dialog = open();
    EXPECT_EQ(dialog->webhook_field()->text(), "");  // the shared address is never copied in
    EXPECT_TRUE(dialog->webhook_field()->placeholderText().contains("/shared"));
    dialog->test_webhook();
    // test_webhook() returns before the answer is in. The button stays disabled meanwhile, which
    // makes its return to enabled the sign that the status text is final.
    EXPECT_FALSE(dialog->test_button()->isEnabled());
    EXPECT_EQ(dialog->webhook_status()->text(), "Sending…");
    ASSERT_TRUE(spin_until([&] { return dialog->test_button()->isEnabled(); }, 10000));
    EXPECT_EQ(dialog->webhook_status()->text(), "The address answered successfully.");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/shared");

    dialog->webhook_field()->setText(server.url("/status/404"));
    dialog->test_webhook();
    ASSERT_TRUE(spin_until([&] { return dialog->test_button()->isEnabled(); }, 10000));
    EXPECT_EQ(dialog->webhook_status()->text(), "Could not send: HTTP 404");
    EXPECT_TRUE(alerts::server_webhook("s1").empty());  // a test never saves

    // A result that arrives after the dialog closed is dropped.
    dialog->webhook_field()->setText(server.url("/slow"));
    dialog->test_webhook();
    // The post belongs to the manager and outlives the dialog, which is why its end can still be
    // awaited below.
    dialog.reset();
    ASSERT_TRUE(spin_until([&] { return !manager->posts_running(); }, 10000));
    // One more pass delivers whatever is still queued, so a callback that reached for the
    // destroyed dialog would show up here.
    QCoreApplication::processEvents();
}

TEST_F(Dialog, RecentEventsListsOnlyThisServer) {
    // A hold of 0 seconds lets the rule fire on the first sample, with no second one needed.
    ASSERT_TRUE(alerts::save_server("s1", {{"cpu", ">", 90.0, 0.0, true}}));
    ASSERT_TRUE(alerts::save_server("s2", {{"cpu", ">", 90.0, 0.0, true}}));
    manager->register_server("s1", "Web", "h");
    manager->register_server("s2", "Db", "h");
    metrics::MetricSample s;
    // Built from local time, so the listed 10:20:30 does not depend on the machine's time zone.
    s.ts = static_cast<double>(QDateTime(QDate(2024, 3, 5), QTime(10, 20, 30)).toSecsSinceEpoch());
    s.cpu_percent = 95;
    manager->on_sample("s1", s);
    // The other server fires as well; without its event a count of 1 would not prove any
    // filtering.
    manager->on_sample("s2", s);
    auto dialog = open("s1");
    ASSERT_EQ(dialog->events_list()->count(), 1);
    EXPECT_EQ(dialog->events_list()->item(0)->text(),
              "10:20:30  ·  CPU: 95% — the “CPU above 90%” rule fired");
    EXPECT_TRUE(dialog->no_events_note()->isHidden());
}

}  // namespace
}  // namespace tv::test
