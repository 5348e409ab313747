/*
 * Checks the limiter that spaces out requests: record() notes a request, acquire() pauses once the
 * notes in the window reach threshold(), and wait_after_429() sits out a refusal. Both waits
 * return true when they ran to their end and false when a stop or a wake cut them short. FakeTime
 * supplies clock and sleep together, so a minute's pause takes no real time and can be checked to
 * the second. The last test uses the real clock and a second thread.
 */
#include "core/ai/rate_limit.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <atomic>
#include <thread>
#include <vector>

namespace tv::ai {
namespace {

// A clock that moves only when the limiter sleeps.
struct FakeTime {
    double now = 1000.0;
    double slept = 0.0;
    double longest_slice = 0.0;
    // Runs after every slice, once the time has moved on, so a test can act in the middle of a
    // wait.
    std::function<void()> during_sleep;

    // The limiter's clock and sleep hold a pointer to this object, so it has to outlive the
    // limiter and stay where it is. The tests declare it first for that reason.
    RateLimiter limiter(int limit) {
        return RateLimiter(
            limit, RateLimiter::WINDOW_SECONDS, [this] { return now; },
            [this](double s) {
                now += s;
                slept += s;
                longest_slice = std::max(longest_slice, s);
                if (during_sleep) during_sleep();
            });
    }
};

TEST(RateLimiter, PausesOneRequestBeforeTheFigure) {
    FakeTime t;
    RateLimiter lim = t.limiter(15);
    // One below the figure of 15, so the pause comes before the request that would reach it.
    EXPECT_EQ(lim.threshold(), 14);
    for (int i = 0; i < 13; ++i) {
        lim.record();
        if (i == 0) t.now += 10;  // the oldest is 10 s older than the rest
    }
    std::vector<int> notes;
    EXPECT_TRUE(lim.acquire([&](int s) { notes.push_back(s); }));
    EXPECT_TRUE(notes.empty());
    EXPECT_DOUBLE_EQ(t.slept, 0.0);

    lim.record();  // 14 in the window, the oldest 10 s old
    EXPECT_TRUE(lim.acquire([&](int s) { notes.push_back(s); }));
    // 60 s of window less the 10 s already passed, plus 2 s of margin: 52.
    EXPECT_EQ(notes, std::vector<int>{52});
    EXPECT_NEAR(t.slept, 52.0, 1e-9);
    // A long pause is slept in slices of at most half a second, which bounds how late a stop is
    // noticed.
    EXPECT_LE(t.longest_slice, 0.5);
    EXPECT_EQ(lim.recorded(), 0);  // a full pause forgets the window
}

TEST(RateLimiter, FigureOneWaitsUntil62SecondsAfterTheFirst) {
    FakeTime t;
    RateLimiter lim = t.limiter(1);
    // One below the figure would be 0 here, and then not even the first request could pass; the
    // threshold stays at 1.
    EXPECT_EQ(lim.threshold(), 1);
    EXPECT_TRUE(lim.acquire());
    lim.record();
    const double first = t.now;
    std::vector<int> notes;
    EXPECT_TRUE(lim.acquire([&](int s) { notes.push_back(s); }));
    EXPECT_EQ(notes, std::vector<int>{62});
    EXPECT_NEAR(t.now - first, 62.0, 1e-9);
}

TEST(RateLimiter, HalfSecondsRoundToEven) {
    // The pauses are 60 - 7.5 + 2 = 54.5 and 60 - 8.5 + 2 = 53.5. Both are announced as 54, the
    // even neighbour; rounding halves up would give 55 for the first.
    for (const auto& [age, expected] : std::vector<std::pair<double, int>>{{7.5, 54}, {8.5, 54}}) {
        FakeTime t;
        RateLimiter lim = t.limiter(2);
        lim.record();
        t.now += age;  // the pause is 60 - age + 2
        int note = -1;
        EXPECT_TRUE(lim.acquire([&](int s) { note = s; }));
        EXPECT_EQ(note, expected) << age;
    }
}

TEST(RateLimiter, WaitAfter429) {
    FakeTime t;
    RateLimiter lim = t.limiter(15);
    lim.record();
    std::vector<std::pair<int, int>> notes;
    // The wait does not grow with the attempt: three times 62 s, with the attempt number passed on
    // to the note.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const double before = t.now;
        EXPECT_TRUE(lim.wait_after_429(attempt, [&](int s, int a) { notes.push_back({s, a}); }));
        EXPECT_NEAR(t.now - before, 62.0, 1e-9);
    }
    EXPECT_EQ(notes, (std::vector<std::pair<int, int>>{{62, 1}, {62, 2}, {62, 3}}));
    EXPECT_EQ(lim.recorded(), 0);
    const double before = t.now;
    // A fourth attempt is given up at once, with no note and no time spent.
    EXPECT_FALSE(lim.wait_after_429(4, [&](int s, int a) { notes.push_back({s, a}); }));
    EXPECT_EQ(notes.size(), 3u);
    EXPECT_DOUBLE_EQ(t.now, before);
}

TEST(RateLimiter, StopAndWakeCutWaitsShort) {
    FakeTime t;
    RateLimiter lim = t.limiter(1);
    lim.record();
    // The stop test turns true 5 s into the pause: the pause ends within one slice.
    const double start = t.now;
    EXPECT_FALSE(lim.acquire({}, [&] { return t.now - start >= 5.0; }));
    EXPECT_LE(t.now - start, 5.5);
    EXPECT_EQ(lim.recorded(), 1);  // records kept

    // A wake during a wait ends it; an earlier wake has no effect later.
    lim.wake();
    t.during_sleep = [&] {
        // Fires from 20 s after start, which is about 15 s into this second wait.
        if (t.now - start >= 20.0) lim.wake();
    };
    EXPECT_FALSE(lim.wait_after_429(1));
    EXPECT_LE(t.now - start, 20.5);
    // Without this the hook would go on waking the limiter and cut the next wait short too.
    t.during_sleep = nullptr;
    const double later = t.now;
    EXPECT_TRUE(lim.wait_after_429(2));
    EXPECT_NEAR(t.now - later, 62.0, 1e-9);
}

TEST(RateLimiter, SharedIsOneObject) {
    RateLimiter& a = RateLimiter::shared(15);
    // The shared object outlives the test, so it is emptied before and after to keep records from
    // leaking between tests.
    a.reset();
    a.record();
    RateLimiter& b = RateLimiter::shared(30);
    EXPECT_EQ(&a, &b);
    // The second call changes the figure on the existing object and keeps its record.
    EXPECT_EQ(b.limit(), 30);
    EXPECT_EQ(b.recorded(), 1);
    RateLimiter c(0);
    // A figure of 0 is raised to 1.
    EXPECT_EQ(c.limit(), 1);
    a.reset();
}

// Real time: a stop or a wake from another thread ends a 62 s wait promptly.
TEST(RateLimiter, RealTimeWakeAndStop) {
    RateLimiter lim(15);
    // Written by the other thread while the wait reads it, hence atomic.
    std::atomic<bool> stop{false};
    QElapsedTimer timer;
    timer.start();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    EXPECT_FALSE(lim.wait_after_429(1, {}, [&] { return stop.load(); }));
    stopper.join();
    EXPECT_LT(timer.elapsed(), 200 + 5000);

    timer.restart();
    std::thread waker([&] {
        // The delay lets the wait begin first, since a wake that comes before a wait has no effect
        // on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lim.wake();
    });
    EXPECT_FALSE(lim.wait_after_429(1));
    waker.join();
    // 5 s of slack for a busy machine, still far below the 62 s of a full wait.
    EXPECT_LT(timer.elapsed(), 200 + 5000);
}

}  // namespace
}  // namespace tv::ai
