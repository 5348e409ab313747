// The metrics poller against the loopback sshd.

#include "core/health/monitor.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <mutex>

#include "core/app_settings.h"
#include "core/config.h"
#include "core/health/metrics_store.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

// Records what a poller emits, on the poller's own thread.
struct Recorder {
    // Guards both lists: the poller's thread appends while the test thread reads.
    std::mutex m;
    std::vector<double> at;  // seconds since the recorder was made
    std::vector<QString> errors;
    QElapsedTimer clock;
    // Construct it before the worker starts, or the first sample could be missed. The slots hold a
    // pointer to this recorder, so the worker has to be finished before the recorder goes away.
    explicit Recorder(MonitorWorker& w) {
        clock.start();
        // A direct connection runs the slot inside the emit, on the emitting thread. A queued one
        // would need an event loop on the test thread, which only sleeps and waits here.
        QObject::connect(
            &w, &MonitorWorker::sample_ready, &w,
            [this](const metrics::MetricSample&) {
                std::lock_guard lock(m);
                at.push_back(clock.elapsed() / 1000.0);
            },
            Qt::DirectConnection);
        QObject::connect(
            &w, &MonitorWorker::error, &w,
            [this](const QString& e) {
                std::lock_guard lock(m);
                errors.push_back(e);
            },
            Qt::DirectConnection);
    }
    size_t samples() {
        std::lock_guard lock(m);
        return at.size();
    }
};

// Checks the condition before the time limit, so one that already holds succeeds at once.
// Otherwise it sleeps 10 ms between checks and returns false once the limit has passed.
bool wait_for(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QThread::msleep(10);
    }
    return true;
}

TEST(Monitor, IntervalSettingIsClampedAndReadEachTime) {
    TempAppDir tmp;
    EXPECT_EQ(monitor::poll_interval(), 15.0);
    monitor::set_poll_interval(2);
    // Reads the raw setting, which shows that 2 was raised to the minimum of 5 before it was
    // stored.
    EXPECT_EQ(app_settings::get("monitor_interval_sec"), app_settings::Json(5.0));
    monitor::set_poll_interval(1000);
    EXPECT_EQ(monitor::poll_interval(), 300.0);
    // A stored value that is not a number reads as the default of 15.
    app_settings::set_value("monitor_interval_sec", "fast");
    EXPECT_EQ(monitor::poll_interval(), 15.0);
}

TEST(Monitor, PollsAtOnceThenAfterEachIntervalAndStoresHistory) {
    TempAppDir tmp;
    auto session = session_for("TV_USER_NOPASSWD");
    // The constructor takes short intervals as given, while set_interval raises them to 5 s. That
    // keeps these tests quick.
    MonitorWorker w(session, "0123456789abcdef0123456789abcdef", 0.5);
    Recorder r(w);
    w.start();
    ASSERT_TRUE(wait_for([&] { return r.samples() >= 3; }));
    w.stop();
    ASSERT_TRUE(w.wait(5000));
    std::lock_guard lock(r.m);
    EXPECT_LT(r.at[0], 5.0);
    for (size_t i = 1; i < r.at.size(); ++i)
        EXPECT_GE(r.at[i] - r.at[i - 1], 0.5);
    EXPECT_TRUE(metrics_store::get_store().latest("0123456789abcdef0123456789abcdef").has_value());
    EXPECT_TRUE(QFile::exists(config::app_dir() + "/metrics.db"));
}

TEST(Monitor, NewIntervalPollsAtOnceAndStopEndsTheWait) {
    TempAppDir tmp;
    auto session = session_for("TV_USER_NOPASSWD");
    // With 300 s between polls, a second sample within 10 s can come only from set_interval waking
    // the worker.
    MonitorWorker w(session, "", 300.0);
    Recorder r(w);
    w.start();
    ASSERT_TRUE(wait_for([&] { return r.samples() == 1; }));
    // 1000 is cut to 300, the value already in use, and a poll still follows at once.
    w.set_interval(1000);
    EXPECT_EQ(w.interval(), 300.0);
    ASSERT_TRUE(wait_for([&] { return r.samples() == 2; }, 10000));
    w.set_interval(2);
    EXPECT_EQ(w.interval(), 5.0);
    ASSERT_TRUE(wait_for([&] { return r.samples() == 3; }, 10000));
    w.stop();
    ASSERT_TRUE(w.wait(3000));  // within the 5 s interval: the stop ends the wait
    EXPECT_EQ(r.samples(), 3u);
    // No server id: no history was written.
    EXPECT_FALSE(QFile::exists(tmp.app_dir() + "/metrics.db"));
}

TEST(Monitor, StopDuringAPollEmitsNothing) {
    auto session = session_for("TV_USER_NOPASSWD");
    MonitorWorker w(session, "", 300.0);
    Recorder r(w);
    w.start();
    QThread::msleep(100);  // the first poll waits 0.4 s on the server for its second CPU reading
    // Lands in the middle of the first poll, whose result must then be dropped instead of emitted.
    w.stop();
    ASSERT_TRUE(w.wait(5000));
    EXPECT_EQ(r.samples(), 0u);
}

TEST(Monitor, FiveFailedPollsEndWithOneError) {
    auto session = session_for("TV_USER_NOPASSWD");
    // Closed before the start, so every poll fails.
    session->close();
    MonitorWorker w(session, "", 0.1);
    Recorder r(w);
    w.start();
    // Nobody calls stop: the worker ends by itself after the fifth failure. The first four
    // failures emit nothing, hence the single error below.
    ASSERT_TRUE(w.wait(10000));
    EXPECT_EQ(r.samples(), 0u);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "SSH session not active");
}

TEST(Monitor, AnUnusableHistoryDoesNotStopTheSamples) {
    TempAppDir tmp;
    write_file(tmp.root() + "/tervana", "a file where the folder should be");
    auto session = session_for("TV_USER_NOPASSWD");
    MonitorWorker w(session, "0123456789abcdef0123456789abcdef", 0.2);
    Recorder r(w);
    w.start();
    // The second sample is the proof: the poller went on after the history for the first one could
    // not be opened.
    EXPECT_TRUE(wait_for([&] { return r.samples() >= 2; }));
    w.stop();
    EXPECT_TRUE(w.wait(5000));
}

}  // namespace
}  // namespace tv::test
