/*
 * Keeps the times of recorded requests in a sliding window and makes callers wait when it is
 * nearly full or after a refusal. acquire only tests the window, so a request counts only once the
 * caller calls record. Both kinds of pause run through wait and empty the window when they reach
 * their end. One mutex guards the limit, the times and the wake counter; the notify and stop
 * callbacks run without it.
 */
#include "core/ai/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

namespace tv::ai {

namespace {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Whole seconds, a half going to the even neighbour.
int whole_seconds(double seconds) {
    return static_cast<int>(std::nearbyint(seconds));
}

}  // namespace

RateLimiter::RateLimiter(int limit_per_minute, double window, Clock clock, Sleeper sleeper)
    : clock_(clock ? std::move(clock) : Clock(&steady_seconds)),
      sleeper_(std::move(sleeper)),
      window_(window) {
    set_limit(limit_per_minute);
}

RateLimiter& RateLimiter::shared(int limit_per_minute) {
    static std::mutex module_lock;
    static std::unique_ptr<RateLimiter> instance;
    std::lock_guard guard(module_lock);
    if (!instance) {
        instance = std::make_unique<RateLimiter>(limit_per_minute);
    } else {
        instance->set_limit(limit_per_minute);
    }
    return *instance;
}

void RateLimiter::set_limit(int limit_per_minute) {
    std::lock_guard guard(lock_);
    limit_ = std::max(1, limit_per_minute);
}

int RateLimiter::limit() const {
    std::lock_guard guard(lock_);
    return limit_;
}

int RateLimiter::threshold() const {
    std::lock_guard guard(lock_);
    // With a limit of 1 the threshold stays 1, since at 0 an empty window would count as full.
    return std::max(1, limit_ - 1);
}

// The caller holds lock_. Times are added in order of the clock, so the loop can stop at the first
// one still inside; one exactly window_ old is dropped.
void RateLimiter::drop_old(double now) {
    while (!times_.empty() && now - times_.front() >= window_) {
        times_.pop_front();
    }
}

void RateLimiter::record() {
    std::lock_guard guard(lock_);
    const double now = clock_();
    drop_old(now);
    times_.push_back(now);
}

void RateLimiter::reset() {
    std::lock_guard guard(lock_);
    times_.clear();
}

int RateLimiter::recorded() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(times_.size());
}

bool RateLimiter::acquire(const std::function<void(int)>& notify, const StopTest& should_stop) {
    // threshold() takes lock_ itself and the mutex is not recursive, so this must come before the
    // guard below.
    const int limit_threshold = threshold();
    double pause = 0.0;
    {
        std::lock_guard guard(lock_);
        const double now = clock_();
        drop_old(now);
        if (static_cast<int>(times_.size()) < limit_threshold) return true;
        const int extra = static_cast<int>(times_.size()) - limit_threshold;
        if (extra >= 0) {
            // This is the entry whose leaving brings the count below the threshold. With limit 5
            // (threshold 4) and 6 entries, extra is 2: once the third oldest has left, 3 remain.
            const double leaves = times_[static_cast<size_t>(extra)] + window_;
            pause = std::max(0.0, leaves - now) + GRACE_SECONDS;
        }
    }
    if (pause <= 0.0) return true;
    if (notify) notify(whole_seconds(pause));
    if (!wait(pause, should_stop)) return false;
    reset();
    return true;
}

bool RateLimiter::wait_after_429(int attempt, const std::function<void(int, int)>& notify,
                                 const StopTest& should_stop) {
    if (attempt > MAX_RETRIES) return false;
    const double pause = window_ + GRACE_SECONDS;
    if (notify) notify(whole_seconds(pause), attempt);
    if (!wait(pause, should_stop)) return false;
    reset();
    return true;
}

void RateLimiter::wake() {
    {
        std::lock_guard guard(lock_);
        // A counter needs no clearing, unlike a flag, and ends every wait that noted the earlier
        // value.
        ++generation_;
    }
    woken_.notify_all();
}

bool RateLimiter::wait(double seconds, const StopTest& should_stop) {
    unsigned long long started;
    {
        std::lock_guard guard(lock_);
        started = generation_;
    }
    const double deadline = clock_() + seconds;
    for (;;) {
        const double left = deadline - clock_();
        // Tested before the stop test, so a wait that has run out succeeds even when a stop is
        // asked for.
        if (left <= 0.0) return true;
        if (should_stop && should_stop()) return false;
        const double slice = std::min(left, SLICE_SECONDS);
        if (sleeper_) {
            sleeper_(slice);
            std::lock_guard guard(lock_);
            if (generation_ != started) return false;
            continue;
        }
        std::unique_lock guard(lock_);
        // The predicate is also tested before sleeping, so a wake between two slices is not lost.
        const bool woken = woken_.wait_for(guard, std::chrono::duration<double>(slice),
                                           [&] { return generation_ != started; });
        if (woken) return false;
    }
}

}  // namespace tv::ai
