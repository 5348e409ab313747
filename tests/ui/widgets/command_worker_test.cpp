/*
 * Tests running a function on a worker thread and bringing its outcome back to the thread that
 * asked. WorkerPool::run takes the function, a handler for the result and one for the failure
 * message, and returns the CommandWorker, whose failed_error signal also carries the exception
 * itself. Handlers run from the caller's event loop, so the tests wait with spin_until and can use
 * plain variables in them. Semaphores shared with the worker functions hold a call at a known
 * point. The last tests deal with the limit on threads and with a pool that goes before its calls.
 */
#include "ui/widgets/command_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSemaphore>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/test_env.h"

namespace tv::test {
namespace {

// A type of its own, so a test can tell whether the exception arrives unsliced or only as a
// std::runtime_error.
struct TypedError : std::runtime_error {
    TypedError() : std::runtime_error("typed failure") {}
};

TEST(CommandWorker, OneOutcomePerRunInOrder) {
    WorkerPool pool;
    std::vector<std::string> events;
    CommandWorker* ok = pool.run(
        [] { return 42; }, [&](const int& r) { events.push_back("result " + std::to_string(r)); });
    QObject::connect(ok, &QThread::finished, &pool, [&] { events.push_back("finished ok"); });
    ASSERT_TRUE(spin_until([&] { return !pool.busy(); }));
    // The pool can stop being busy before both handlers have run, so the events are awaited on
    // their own. The comparison below reports a timeout.
    spin_until([&] { return events.size() >= 2; });
    EXPECT_EQ(events, (std::vector<std::string>{"result 42", "finished ok"}));

    events.clear();
    bool void_result = false;
    // A function without a result takes a handler without a parameter.
    pool.run([] {}, [&] { void_result = true; });
    ASSERT_TRUE(spin_until([&] { return void_result; }));
}

TEST(CommandWorker, FailuresCarryTheErrorThenTheMessage) {
    struct Case {
        const char* name;
        std::function<void()> fn;
        QString message;
    };
    const Case cases[] = {
        {"empty message", [] { throw std::runtime_error(""); }, ""},
        {"typed", [] { throw TypedError(); }, "typed failure"},
        {"not a std::exception", [] { throw 7; }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerPool pool;
        std::vector<QString> events;
        std::exception_ptr error;
        bool result = false;
        CommandWorker* w = pool.run(
            c.fn, [&] { result = true; },
            [&](const QString& m) { events.push_back("failed:" + m); });
        QObject::connect(w, &CommandWorker::failed_error, &pool, [&](const std::exception_ptr& e) {
            error = e;
            events.push_back("error");
        });
        // Waits for both events and an idle pool, so the result flag is read only when the call is
        // over.
        ASSERT_TRUE(spin_until([&] { return events.size() == 2 && !pool.busy(); }));
        EXPECT_EQ(events, (std::vector<QString>{"error", "failed:" + c.message}));
        EXPECT_FALSE(result);
        // Set in each row, also for the thrown int: a value that is no std::exception has an empty
        // message, but its exception_ptr is still there.
        ASSERT_TRUE(error);
    }
    // Callers map errors by type through the exception_ptr.
    WorkerPool pool;
    std::exception_ptr error;
    CommandWorker* w = pool.run([] { throw TypedError(); });
    QObject::connect(w, &CommandWorker::failed_error, &pool,
                     [&](const std::exception_ptr& e) { error = e; });
    ASSERT_TRUE(spin_until([&] { return bool(error); }));
    EXPECT_THROW(std::rethrow_exception(error), TypedError);
}

// The caller connects right after starting, as pages do for failed_error;
// no outcome may arrive before control is back in the event loop.
TEST(CommandWorker, HandlersConnectedAfterStartGetEveryOutcome) {
    // The two counters are changed by the loop and the handlers, which is why the array below is
    // not const.
    struct Case {
        const char* name;
        bool direct;    // CommandWorker::start instead of WorkerPool::run
        int caller_us;  // caller's work between the start and the connect
        int errors = 0;
        int started = 0;
    };
    Case cases[] = {
        {"pool, at once", false, 0},
        {"pool, after 200 us", false, 200},
        {"direct, after 200 us", true, 200},
    };
    const auto busy_wait = [](int us) {
        QElapsedTimer t;
        t.start();
        // nsecsElapsed counts nanoseconds, so 200 us become 200000. Spinning keeps control away
        // from the event loop while the worker may already have failed.
        while (t.nsecsElapsed() < us * 1000LL) {
        }
    };
    // Spread over three cases by i % 3, this gives 667, 667 and 666 runs. Many repeats are needed
    // because a lost signal would depend on timing.
    constexpr int runs = 2000;
    WorkerPool pool;
    int gone = 0;
    for (int i = 0; i < runs; ++i) {
        Case& c = cases[i % std::size(cases)];
        CommandWorker* w = nullptr;
        if (c.direct) {
            w = new CommandWorker(CommandWorker::wrap([] { throw std::runtime_error("x"); }));
            // A worker started without a pool has to delete itself. The connection is made before
            // start, so finished cannot be missed.
            QObject::connect(w, &QThread::finished, w, &QObject::deleteLater);
            w->start();
        } else {
            w = pool.run([] { throw std::runtime_error("x"); });
        }
        busy_wait(c.caller_us);
        ++c.started;
        // With pool as the context object the handler runs in this thread, so the counter needs no
        // lock.
        QObject::connect(w, &CommandWorker::failed_error, &pool,
                         [&c](const std::exception_ptr&) { ++c.errors; });
        QObject::connect(w, &QObject::destroyed, &pool, [&] { ++gone; });
    }
    // Waits for the workers to be destroyed and not for the errors: after that no outcome can
    // still arrive, and a missing one shows up as a difference in the counts.
    ASSERT_TRUE(spin_until([&] { return gone == runs; }, 8000));
    for (const auto& c : cases)
        EXPECT_EQ(c.errors, c.started) << c.name;
}

TEST(CommandWorker, PoolRunsCallsSideBySide) {
    WorkerPool pool;
    QSemaphore a, b;
    int met = 0;
    // Each call waits for the other: they meet only if both run at once.
    pool.run(
        [&] {
            // Releases its own semaphore before waiting for the other; the reverse order in both
            // calls would block them until the timeout. If the pool ran them one by one, the first
            // would give up after 5 s and the second would find a already released, so met would
            // end at 1 and not 2.
            a.release();
            return b.tryAcquire(1, 5000);
        },
        [&](bool r) { met += r; });
    pool.run(
        [&] {
            b.release();
            return a.tryAcquire(1, 5000);
        },
        [&](bool r) { met += r; });
    EXPECT_TRUE(pool.busy());
    ASSERT_TRUE(spin_until([&] { return met == 2 && !pool.busy(); }));
}

TEST(CommandWorker, WaitAllIsBoundedAndLateResultsStillArrive) {
    WorkerPool pool;
    QElapsedTimer t;
    t.start();
    pool.wait_all();
    EXPECT_LT(t.elapsed(), 1000);  // empty pool: far below the 3 s default wait

    QSemaphore gate;
    bool arrived = false;
    // The gate stays shut until the release below, so the call is sure to outlast the wait of 100
    // ms.
    pool.run([&] { return gate.tryAcquire(1, 10000); }, [&](bool r) { arrived = r; });
    t.restart();
    pool.wait_all(100);
    // The lower bound leaves 10 ms for coarse timers; the upper one is far below the 10 s the
    // worker could hold out.
    EXPECT_GE(t.elapsed(), 90);
    EXPECT_LT(t.elapsed(), 2000);
    EXPECT_TRUE(pool.busy());
    gate.release();
    ASSERT_TRUE(spin_until([&] { return arrived; }));
    ASSERT_TRUE(spin_until([&] { return !pool.busy(); }));
}

TEST(CommandWorker, WorkerOutlivesItsPool) {
    QSemaphore gate;
    bool destroyed = false;
    bool result = false;
    auto pool = std::make_unique<WorkerPool>();
    CommandWorker* w =
        pool->run([&] { return gate.tryAcquire(1, 10000); }, [&](bool) { result = true; });
    // No context object is given: the pool will be gone, and a connection tied to it would go with
    // it.
    QObject::connect(w, &QObject::destroyed, [&] { destroyed = true; });
    pool.reset();  // the page that owned the pool is gone; the thread still runs
    // The worker waits at the gate, so it has not finished and the pointer is still valid here.
    EXPECT_TRUE(w->isRunning());
    gate.release();
    // The worker's function uses gate by reference, so the test must not end before the worker
    // has.
    ASSERT_TRUE(spin_until([&] { return destroyed; }));
    EXPECT_FALSE(result);  // nobody is left to receive it
}

// The handler takes the call's own type; one of another type does not compile.
TEST(CommandWorker, ResultsArriveWithTheirOwnType) {
    const auto listing = [] {
        return std::make_pair(QString("/srv"), std::vector<std::string>{"a", "b c"});
    };
    using Listing = std::pair<QString, std::vector<std::string>>;
    // The handler receives the result as an rvalue. It can therefore bind to a const reference or
    // be moved into a parameter taken by value, and both forms are used below.
    static_assert(
        std::is_same_v<ResultHandler<decltype(listing)>, std::function<void(Listing &&)>>);
    static_assert(!std::is_constructible_v<ResultHandler<decltype(listing)>,
                                           std::function<void(const QString&)>>);
    static_assert(!std::is_constructible_v<ResultHandler<decltype([] { return 1; })>,
                                           std::function<void(const std::string&)>>);
    static_assert(std::is_same_v<ResultHandler<decltype([] {})>, std::function<void()>>);

    WorkerPool pool;
    Listing got;
    std::unique_ptr<int> moved;
    pool.run(listing, [&](const Listing& r) { got = r; });
    // A result that can only be moved reaches a handler that takes it by value.
    pool.run([] { return std::make_unique<int>(7); },
             [&](std::unique_ptr<int> r) { moved = std::move(r); });
    ASSERT_TRUE(spin_until([&] { return !pool.busy(); }));
    // An idle pool does not yet mean that the last handler has run, so moved is awaited
    // separately.
    spin_until([&] { return moved != nullptr; });
    EXPECT_EQ(got, Listing("/srv", {"a", "b c"}));
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 7);
}

// Beyond the cap calls wait their turn: all finish, never more at once, and
// each outcome still comes once.
TEST(CommandWorker, PoolCapsThreadsAtOnceAndQueuesTheRest) {
    EXPECT_GE(WorkerPool::MAX_THREADS, 4);
    struct Case {
        int cap;
        int jobs;
    };
    for (const Case c : {Case{1, 6}, Case{3, 20}, Case{WorkerPool::MAX_THREADS, 40}}) {
        SCOPED_TRACE(c.cap);
        // The second argument is the cap. With a cap of 1 the six calls run strictly one after
        // another.
        WorkerPool pool(nullptr, c.cap);
        EXPECT_EQ(pool.max_threads(), c.cap);
        std::atomic<int> now{0}, most{0};
        int results = 0, failures = 0;
        for (int i = 0; i < c.jobs; ++i) {
            pool.run(
                [&, i] {
                    // Keeps the highest number of calls seen at once. A failed exchange loads the
                    // current value into seen: if this call has 3 and another has just stored 4,
                    // seen becomes 4 and the loop ends without lowering it.
                    const int at_once = ++now;
                    int seen = most.load();
                    while (at_once > seen && !most.compare_exchange_weak(seen, at_once)) {
                    }
                    // Holds the call for a moment so that calls overlap and a broken cap would
                    // show in most.
                    QThread::msleep(5);
                    // Counted down before the throw, so failing calls do not stay in the number.
                    --now;
                    if (i % 5 == 4) throw std::runtime_error("odd one");
                    return i;
                },
                [&](int) { ++results; }, [&](const QString& m) { failures += m == "odd one"; });
            // Also checked while calls are still being added, when the queue is filling up.
            EXPECT_LE(pool.running(), c.cap);
        }
        ASSERT_TRUE(spin_until([&] { return !pool.busy(); }, 20000));
        spin_until([&] { return results + failures == c.jobs; });
        // Every fifth call throws. Of 6 jobs only i = 4 fails, leaving 5 results; of 20 jobs 4
        // fail, and of 40 jobs 8 fail. The sum equals the number of jobs only if each call reports
        // once.
        EXPECT_EQ(results, c.jobs - c.jobs / 5);
        EXPECT_EQ(failures, c.jobs / 5);
        EXPECT_LE(most.load(), c.cap);
        EXPECT_EQ(pool.running(), 0);
    }
}

// Calls still waiting when the pool goes never run; the running one finishes
// and its outcome is dropped.
TEST(CommandWorker, WaitingCallsGoWithThePool) {
    QSemaphore gate;
    std::atomic<int> ran{0};
    bool outcome = false;
    // With a cap of 1 the first call holds the only thread at the gate, and the three after it
    // have to wait.
    auto pool = std::make_unique<WorkerPool>(nullptr, 1);
    CommandWorker* first = pool->run(
        [&] {
            ++ran;
            return gate.tryAcquire(1, 10000);
        },
        [&](bool) { outcome = true; });
    for (int i = 0; i < 3; ++i)
        pool->run([&] { ++ran; }, [&] { outcome = true; });
    // Makes sure the first call has really started before the pool goes; the test needs one
    // running call, not four waiting ones.
    ASSERT_TRUE(spin_until([&] { return ran == 1; }));
    bool destroyed = false;
    QObject::connect(first, &QObject::destroyed, [&] { destroyed = true; });
    // The pool goes before the gate opens. In the other order the first call could finish and let
    // a waiting one start.
    pool.reset();
    gate.release();
    ASSERT_TRUE(spin_until([&] { return destroyed; }));
    // Gives a call that was wrongly started time to raise ran, and a stray outcome time to be
    // delivered, before both are checked.
    QThread::msleep(50);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(outcome);
}

}  // namespace
}  // namespace tv::test
