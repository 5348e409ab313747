/*
 * Tests the settings page twice over: alone, on a settings.json in a temporary folder, and as a
 * page of a real workspace with a loopback HTTP server. The usual path is to write the file, build
 * the page, change a control and read the file again, so the checks see what was stored and not
 * just what the widgets hold. Controls that ask a question open a modal box, so its answer has to
 * be queued before the click.
 */
#include "ui/workspace/settings_screen.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>

#include "core/alerts/alerts.h"
#include "core/config.h"
#include "core/crypto.h"
#include "core/health/metrics.h"
#include "core/health/metrics_store.h"
#include "core/health/monitor.h"
#include "core/i18n.h"
#include "support/capture_server.h"
#include "support/modal_driver.h"
#include "support/test_env.h"
#include "theme/theme.h"
#include "ui/widgets/core_texts.h"
#include "ui/widgets/notifier.h"
#include "ui/widgets/top_bar.h"
#include "ui/workspace/main_workspace.h"

namespace tv::test {
namespace {

using i18n::tr;

// The page takes its language from settings.json, so a language remembered by the process is
// forgotten before each test, or the file would not be consulted, and once more afterwards.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::_forget_language();
        config::app_dir();
    }
    void TearDown() override { i18n::_forget_language(); }
    QString settings_path() const { return tmp.app_dir() + "/settings.json"; }
    // Reads the file anew on each call. A missing or unreadable document becomes an empty object,
    // so lookups then give defaults such as false or "" and not an error.
    QJsonObject stored() const {
        return QJsonDocument::fromJson(read_file(settings_path())).object();
    }

    TempAppDir tmp;
};

// Builds a handler that presses one button of a message box. `text` is written when the box
// appears, not now, so the string it points to must live until then. Title and text are taken
// before the click, which closes the box.
ModalDriver::Handler answer(QMessageBox::StandardButton button, QString* text = nullptr) {
    return [button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr) << w->metaObject()->className();
        if (text) *text = box->windowTitle() + "\n" + box->text();
        box->button(button)->click();
    };
}

TEST_F(Settings, BuildingShowsTheStoredValuesAndWritesNothing) {
    write_file(settings_path(), R"({
  "language": "ru",
  "monitor_interval_sec": 7.5,
  "record_sessions_automatically": true,
  "alerts": {"notify": false, "webhook_url": "https://hooks.example.org/a", "servers": {}}
}
)");
    // Kept byte for byte, so even a rewrite with the same values in another layout would be
    // noticed.
    const QByteArray before = read_file(settings_path());
    SettingsScreen page(nullptr, true);
    EXPECT_EQ(read_file(settings_path()), before);

    QStringList codes;
    for (int i = 0; i < page.language_box()->count(); ++i)
        codes << page.language_box()->itemData(i).toString();
    EXPECT_EQ(codes, (QStringList{"uk", "ru", "en"}));
    EXPECT_EQ(page.language_box()->currentData().toString(), "ru");
    // The box holds whole seconds, so the stored 7.5 is shown as 7. The file keeps 7.5, as showing
    // a value must not save it.
    EXPECT_EQ(page.interval_box()->value(), 7);
    EXPECT_EQ(page.interval_box()->minimum(), 5);
    EXPECT_EQ(page.interval_box()->maximum(), 300);
    // Values outside the bounds are pulled to the nearest one: 3 becomes 5, and 301 becomes 300.
    page.interval_box()->setValue(3);
    EXPECT_EQ(page.interval_box()->value(), 5);
    page.interval_box()->setValue(301);
    EXPECT_EQ(page.interval_box()->value(), 300);
    EXPECT_FALSE(page.notify_box()->isChecked());
    EXPECT_EQ(page.webhook_field()->text(), "https://hooks.example.org/a");
    EXPECT_TRUE(page.autorecord_box()->isChecked());
    EXPECT_TRUE(page.webhook_status()->text().isEmpty());
    // Programmatic changes of the box write nothing either: only a finished edit does.
    EXPECT_EQ(read_file(settings_path()), before);

    // The cards, in order: the AI card between recordings and About.
    QStringList headers;
    for (QLabel* label : page.findChildren<QLabel*>())
        if (label->objectName() == "SectionHeader") headers << label->text();
    EXPECT_EQ(headers,
              (QStringList{tr("settings.language_header"), tr("settings.monitoring_header"),
                           tr("settings.notifications_header"), tr("settings.recordings_header"),
                           tr("settings.ai_header"), tr("settings.about_header")}));
    // A literal word and not tr(): the comparison above uses tr() on one side and would hold in
    // whatever language was active. This line pins it to the "ru" of the file.
    EXPECT_EQ(headers[0], "Язык");
}

TEST_F(Settings, EveryChangeIsWrittenAtOnce) {
    // The entry for "s1" is a setting this page does not edit. It is here to show that writing a
    // neighbouring value keeps it.
    write_file(settings_path(),
               R"({"language": "uk", "alerts": {"servers": {"s1": {"enabled": false}}}})");
    SettingsScreen page(nullptr, true);
    QSignalSpy notified(&page, &SettingsScreen::notifications_changed);

    page.language_box()->setCurrentIndex(page.language_box()->findData("en"));
    EXPECT_EQ(stored()["language"].toString(), "en");

    page.autorecord_box()->setChecked(true);
    EXPECT_TRUE(stored()["record_sessions_automatically"].toBool());

    ASSERT_TRUE(page.notify_box()->isChecked());  // missing "notify" reads as on
    page.notify_box()->setChecked(false);
    EXPECT_EQ(notified.count(), 1);
    const QJsonObject alerts = stored()["alerts"].toObject();
    // Compared as a JSON value, not through toBool(): a missing key would also read as false
    // there, but an undefined value is not equal to a stored false.
    EXPECT_EQ(alerts["notify"], QJsonValue(false));
    EXPECT_EQ(alerts["servers"].toObject()["s1"].toObject()["enabled"], QJsonValue(false));

    page.webhook_field()->setText("  https://hooks.example.org/b  ");
    // setText() does not emit editingFinished, which normally follows Enter or the loss of focus,
    // so the signal is raised by hand. The address is stored without its surrounding spaces.
    emit page.webhook_field()->editingFinished();
    EXPECT_EQ(stored()["alerts"].toObject()["webhook_url"].toString(),
              "https://hooks.example.org/b");
}

// A finished edit writes the whole seconds and reports them, changed or not;
// typed values outside the bounds come back to the nearest bound.
TEST_F(Settings, AFinishedIntervalEditWritesAndReportsTheSeconds) {
    SettingsScreen page(nullptr, true);
    page.show();
    QSignalSpy reported(&page, &SettingsScreen::monitor_interval_changed);
    struct Case {
        const char* typed;
        int expected;
    };
    // The order counts, because one page serves all four cases. The third types nothing and
    // presses Enter on the 42 left by the second, which must be written and reported again.
    for (const Case& c : {Case{"3", 5}, Case{"42", 42}, Case{nullptr, 42}, Case{"300", 300}}) {
        SCOPED_TRACE(c.typed ? c.typed : "unchanged");
        reported.clear();
        QSpinBox* box = page.interval_box();
        if (c.typed) {
            // Selects the old number so that the typed digits replace it; otherwise they would be
            // added to it.
            box->selectAll();
            QTest::keyClicks(box, c.typed);
        }
        QTest::keyClick(box, Qt::Key_Return);
        EXPECT_EQ(box->value(), c.expected);
        // Exactly one report per Enter. It is fatal because the next line indexes the first
        // report.
        ASSERT_EQ(reported.count(), 1);
        EXPECT_EQ(reported[0][0].toDouble(), c.expected);
        EXPECT_EQ(stored()[monitor::_SETTING_KEY].toDouble(), c.expected);
        // The running interval changes together with the file, so no restart is needed for it.
        EXPECT_EQ(monitor::poll_interval(), c.expected);
    }
}

TEST_F(Settings, ClearingTheHistoryAsksAndKeepsTheFileSize) {
    metrics_store::MetricsStore& store = metrics_store::get_store();
    const double now = metrics::MetricSample::now_seconds();
    // Three samples 30 seconds apart, the newest at the present moment.
    for (int i = 0; i < 3; ++i) {
        metrics::MetricSample s;
        s.ts = now - 30 * i;
        s.cpu_percent = 10 + i;
        store.append("settings-test", s);
    }
    const auto before = store.stats();
    // At least 3 and not exactly 3, so rows that were already in the shared store do no harm.
    // Later checks compare with `before` for the same reason.
    ASSERT_GE(before.at("detail_rows"), 3);
    SettingsScreen page(nullptr, true);
    // Builds the expected line for a number of points. The size is always the one from before
    // clearing, so using it again at the end checks that the shown file size did not shrink.
    const auto line = [&](long long points) {
        return i18n::tr_plural("settings.history_stats", points,
                               {{"points", points},
                                {"size", texts::size_text(static_cast<double>(before.at("bytes")))},
                                {"detail", 24},
                                {"days", 35}});
    };
    const QString shown = page.history_stats()->text();
    // The points are detail rows and hourly rows added together.
    EXPECT_EQ(shown, line(before.at("detail_rows") + before.at("hourly_rows")));

    {
        // The block ends this driver before the next one is made, so the second question cannot be
        // answered by the first driver.
        ModalDriver driver;
        QString asked;
        driver.then(answer(QMessageBox::No, &asked));
        page.clear_history_button()->click();
        EXPECT_TRUE(driver.done());
        EXPECT_EQ(asked, tr("common.app_name") + "\n" + tr("settings.clear_history_confirm"));
    }
    // Answering No must leave both the rows and the shown line as they were.
    EXPECT_EQ(store.stats().at("detail_rows"), before.at("detail_rows"));
    EXPECT_EQ(page.history_stats()->text(), shown);

    ModalDriver driver;
    driver.then(answer(QMessageBox::Yes));
    page.clear_history_button()->click();
    EXPECT_TRUE(driver.done());
    EXPECT_EQ(store.stats().at("detail_rows"), 0);
    // No points are left, yet the size in the line is unchanged.
    EXPECT_EQ(page.history_stats()->text(), line(0));
}

TEST_F(Settings, TheNoTrayNoteShowsOnlyWithoutATray) {
    struct Case {
        std::optional<bool> tray;
        bool note;
    };
    // An unset value makes the page ask the desktop itself. The expected result comes from the
    // same question, so the case holds on machines with and without a tray.
    for (const Case& c :
         {Case{false, true}, Case{true, false}, Case{std::nullopt, !Notifier::tray_available()}}) {
        SCOPED_TRACE(c.tray ? (*c.tray ? "tray" : "no tray") : "the desktop's answer");
        SettingsScreen page(nullptr, c.tray);
        // Where the note is not wanted it is absent, not hidden, so the pointer is null and the
        // loop moves on before using it.
        ASSERT_EQ(page.no_tray_note() != nullptr, c.note);
        if (!c.note) continue;
        EXPECT_EQ(page.no_tray_note()->text(), tr("settings.notify_no_tray"));
        EXPECT_TRUE(page.no_tray_note()->styleSheet().contains(theme::WARNING));
    }
}

// The workspace's own page, its real alert manager and a loopback server.
class SettingsInWorkspace : public Settings {
  protected:
    void SetUp() override {
        Settings::SetUp();
        // A failure here skips the test body, but TearDown still runs. Resetting an empty `ws`
        // does nothing, so that path works too.
        ASSERT_TRUE(server.running());
        ws = std::make_unique<MainWorkspace>(vault);
        ws->resize(1280, 800);
        ws->show();
        ws->_show_settings();
        page = ws->settings_screen();
    }
    void TearDown() override {
        // The workspace goes before the language is forgotten, so its widgets are not left alive
        // past the base class's clean-up.
        ws.reset();
        Settings::TearDown();
    }

    CaptureServer server;
    Vault vault{Vault::generate_key()};
    std::unique_ptr<MainWorkspace> ws;
    SettingsScreen* page = nullptr;
};

TEST_F(SettingsInWorkspace, TestingTheWebhookAlwaysGetsItsAnswer) {
    struct Case {
        QString typed;
        QString status;  // the line once answered
        const char* colour;
        bool sends;
    };
    const QString ok_url = server.url("/hook");
    // The loopback server answers this path with status 500, which gives the "HTTP 500" in the
    // expected line.
    const QString failing_url = server.url("/status/500");
    const std::vector<Case> cases = {
        {"", tr("alerts.webhook_empty"), theme::WARNING, false},
        {"   ", tr("alerts.webhook_empty"), theme::WARNING, false},
        {"  " + ok_url + " ", tr("alerts.webhook_ok"), theme::SUCCESS, true},
        {failing_url, tr("alerts.webhook_error", {{"error", "HTTP 500"}}), theme::DANGER, true},
    };
    QSignalSpy requested(page, &SettingsScreen::webhook_test_requested);
    // Counts across the cases, since the server keeps its earlier requests: 0, 0, 1 and 2 after
    // the four of them.
    size_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        requested.clear();
        // An empty address must be refused without replacing the stored one, so the old value is
        // kept for comparison.
        const std::string stored_before = alerts::global_webhook();
        page->webhook_field()->setText(c.typed);
        page->test_button()->click();
        if (c.sends) {
            EXPECT_EQ(alerts::global_webhook(), c.typed.trimmed().toStdString());
            ASSERT_EQ(requested.count(), 1);
            EXPECT_EQ(requested[0][0].toString(), c.typed.trimmed());
            // Checked straight after the click, before events are processed, so the answer cannot
            // have arrived yet. The button is disabled until then, which prevents a second test
            // from overlapping the first.
            EXPECT_FALSE(page->test_button()->isEnabled());
            EXPECT_EQ(page->webhook_status()->text(), tr("alerts.webhook_sending"));
            // The button coming back is the sign that the answer was handled; a failed request
            // must bring it back as well.
            ASSERT_TRUE(spin_until([&] { return page->test_button()->isEnabled(); }, 15000));
            ++received;
        } else {
            EXPECT_EQ(alerts::global_webhook(), stored_before);
            EXPECT_EQ(requested.count(), 0);
            EXPECT_TRUE(page->test_button()->isEnabled());
        }
        EXPECT_EQ(page->webhook_status()->text(), c.status);
        EXPECT_TRUE(page->webhook_status()->styleSheet().contains(c.colour));
        EXPECT_EQ(server.requests().size(), received);
    }
    const auto sent = server.requests();
    // Fatal, as the lines below index into the list. The two empty addresses sent nothing, so just
    // the good and the failing one are here.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/hook");
    EXPECT_EQ(QJsonDocument::fromJson(sent[0].body).object()["event"].toString(), "test");
}

TEST_F(SettingsInWorkspace, ShowingThePageRecountsTheRecordingsAndItsButtonOpensThem) {
    EXPECT_EQ(ws->top_bar()->title_label()->text(), tr("settings.title"));
    // The starting line, with no recordings, is kept to show later that new files alone do not
    // change the text.
    const QString line0 =
        tr("settings.recordings_stats", {{"count", 0}, {"size", texts::size_text(0.0)}});
    EXPECT_EQ(page->recordings_stats()->text(), line0);

    // Two recordings, one of them damaged, and a file that is none.
    const QString dir = config::recordings_dir();
    // 1000 bytes that are no valid recording. The extension decides what is counted, so this file
    // is included in both the number and the size.
    write_file(dir + "/a.tvcast", QByteArray(1000, 'x'));
    write_file(dir + "/b.tvcast", QByteArray(R"({"version": 1})") + '\n' + QByteArray(2500, 'o'));
    write_file(dir + "/notes.txt", QByteArray(4000, 'n'));
    EXPECT_EQ(page->recordings_stats()->text(), line0);  // until shown again
    // The page is already on view, so it has to be left and shown again before it counts anew.
    ws->_show_overview();
    ws->_show_settings();
    // The header of the second file is 14 characters and a line break, so 15 bytes. The sum is
    // 1000 + 15 + 2500 = 3515 bytes, and the 4000 of notes.txt are left out.
    EXPECT_EQ(page->recordings_stats()->text(),
              tr("settings.recordings_stats",
                 {{"count", 2}, {"size", texts::size_text(1000.0 + 15 + 2500)}}));

    page->recordings_button()->click();
    EXPECT_EQ(ws->stack()->currentIndex(), MainWorkspace::_PAGE_RECORDINGS);
    // The title must change along with the page, since the top bar is shared by the workspace's
    // pages.
    EXPECT_EQ(ws->top_bar()->title_label()->text(), tr("record.screen_title"));
}

}  // namespace
}  // namespace tv::test
