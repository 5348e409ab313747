#pragma once

// Paces the chat's and the agent's model requests: a sliding window of the
// system's own requests, a pause one request before the per-minute figure,
// and a full window's wait after a rate-limit refusal, at most three times.
// Every wait sleeps in slices of at most half a second and ends early on the
// caller's stop test or on wake().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tv::ai {

class RateLimiter {
  public:
    static constexpr double WINDOW_SECONDS = 60.0;
    static constexpr double GRACE_SECONDS = 2.0;
    static constexpr int MAX_RETRIES = 3;
    static constexpr double SLICE_SECONDS = 0.5;

    // A monotonic clock in seconds.
    using Clock = std::function<double()>;
    // Stands in for one sleep of at most a slice (fake clocks advance themselves).
    using Sleeper = std::function<void(double seconds)>;
    using StopTest = std::function<bool()>;

    explicit RateLimiter(int limit_per_minute, double window = WINDOW_SECONDS, Clock clock = {},
                         Sleeper sleeper = {});

    // The one limiter of the process; later calls set the figure anew.
    static RateLimiter& shared(int limit_per_minute);

    void set_limit(int limit_per_minute);
    int limit() const;
    int threshold() const;
    void record();
    void reset();
    int recorded() const;

    // True when the caller may send now; false when a pause was cut short.
    bool acquire(const std::function<void(int seconds)>& notify = {},
                 const StopTest& should_stop = {});
    // True when the caller may repeat after the wait; false past the third
    // refusal or when the wait was cut short.
    bool wait_after_429(int attempt,
                        const std::function<void(int seconds, int attempt)>& notify = {},
                        const StopTest& should_stop = {});
    // Ends every wait in progress; a wake while nothing waits has no later effect.
    void wake();

  private:
    void drop_old(double now);
    // True when the wait ran to its end.
    bool wait(double seconds, const StopTest& should_stop);

    Clock clock_;
    Sleeper sleeper_;
    double window_;
    mutable std::mutex lock_;
    int limit_ = 1;
    std::deque<double> times_;
    std::condition_variable woken_;
    unsigned long long generation_ = 0;
};

}  // namespace tv::ai
