/*
 * Exercises a gate that runs jobs on worker threads and hands their outcomes back to the test's
 * thread, then the helpers that build page headers, status rows and warnings. Jobs made by Held
 * block on a semaphore, so a test decides when each one ends and can inspect the gate in between.
 * Outcomes land in locals captured by reference, which are checked after spin_until sees the gate
 * or the results change. Where nothing may arrive, finish() first gives a late outcome time to
 * show up.
 */
#include "ui/widgets/page_kit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QSemaphore>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "support/modal_driver.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// A job that runs until released, so a test can hold it in flight.
struct Held {
    // Starts without permits, so every job blocks until a test releases one. Permits belong to no
    // particular job.
    QSemaphore release;
    // Jobs that have started and not yet passed their wait. It drops before the job returns, so
    // zero doesn't mean the outcome has been delivered.
    std::atomic<int> at_once{0};
    std::atomic<int> most{0};

    // Lets the held jobs end, and whatever they post arrive.
    void finish() {
        // One permit ends one job; a second job in flight would keep at_once above zero until its
        // own wait ran out.
        release.release();
        EXPECT_TRUE(spin_until([&] { return at_once == 0; }));
        // The job may still be returning when at_once reaches zero. Without these 100 ms of event
        // handling, a test expecting no outcome could pass before a wrong one arrived.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 100)
            QCoreApplication::processEvents();
    }

    auto job(int value) {
        // The job holds a bare pointer to this Held, which therefore has to outlive it.
        return [this, value] {
            const int now = ++at_once;
            if (now > most) most = now;
            // The 10 s limit keeps a test that stops early from blocking a worker forever. The
            // count is lowered before the throw, so it is right on both ways out.
            const bool released = release.tryAcquire(1, 10000);
            --at_once;
            if (!released) throw std::runtime_error("never released");
            return value;
        };
    }
};

TEST(JobGate, RefusesASecondJobWhileOneRuns) {
    JobGate gate;
    Held held;
    std::vector<int> results;
    ASSERT_TRUE(gate.run(held.job(1), [&](int r) { results.push_back(r); }));
    EXPECT_TRUE(gate.busy());
    bool second_ran = false;
    EXPECT_FALSE(gate.run([&] { second_ran = true; }));
    EXPECT_EQ(gate.queued(), 0);
    held.release.release();
    ASSERT_TRUE(spin_until([&] { return !gate.busy(); }));
    EXPECT_EQ(results, std::vector<int>{1});
    EXPECT_FALSE(second_ran);
    // Open again once the outcome is in, for a failure as well.
    QString error;
    // The return type is spelled out because a body that only throws would be deduced as void,
    // while the result handler takes an int.
    ASSERT_TRUE(gate.run([]() -> int { throw std::runtime_error("refused by server"); },
                         [&](int r) { results.push_back(r); },
                         [&](const QString& m) { error = m; }));
    ASSERT_TRUE(spin_until([&] { return !gate.busy(); }));
    EXPECT_EQ(error, "refused by server");
    EXPECT_EQ(results, std::vector<int>{1});
}

TEST(JobGate, QueuesJobsOneAtATimeInOrder) {
    JobGate gate(nullptr, JobGate::WhenBusy::queue);
    Held held;
    std::vector<int> results;
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(gate.run(held.job(i), [&](int r) { results.push_back(r); }));
    // One job runs and two wait: queued() leaves out the running one.
    EXPECT_EQ(gate.queued(), 2);
    // With all three permits available at once, only the gate can keep the jobs apart, which most
    // == 1 then confirms.
    held.release.release(3);
    ASSERT_TRUE(spin_until([&] { return results.size() == 3; }));
    EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(held.most.load(), 1);
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(gate.queued(), 0);
}

// A handler that starts the next job (as pages chain a listing after a
// connect) gets the gate open, and the queue waits for that job too.
TEST(JobGate, AHandlerMayStartTheNextJob) {
    JobGate gate(nullptr, JobGate::WhenBusy::queue);
    std::vector<QString> order;
    gate.run([] { return 1; },
             [&](int) {
                 order.push_back("first");
                 EXPECT_TRUE(gate.run([] {}, [&] { order.push_back("chained"); }));
                 EXPECT_TRUE(gate.busy());
             });
    gate.run([] {}, [&] { order.push_back("queued"); });
    ASSERT_TRUE(spin_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<QString>{"first", "chained", "queued"}));
}

TEST(JobGate, DropsOutcomesThatAreNoLongerCurrent) {
    JobGate gate(nullptr, JobGate::WhenBusy::queue);
    Held held;
    std::vector<int> results;
    QStringList errors;
    gate.run(held.job(1), [&](int r) { results.push_back(r); });
    gate.run(held.job(2), [&](int r) { results.push_back(r); });
    // Makes sure the first job is inside its body, so drop() meets one running job and one
    // waiting.
    ASSERT_TRUE(spin_until([&] { return held.at_once == 1; }));
    gate.drop();  // the page was torn down: neither outcome is wanted
    EXPECT_FALSE(gate.busy());
    EXPECT_EQ(gate.queued(), 0);
    // The next job runs at once, beside the dropped one still in flight.
    ASSERT_TRUE(gate.run([] { return 3; }, [&](int r) { results.push_back(r); }));
    ASSERT_TRUE(spin_until([&] { return !gate.busy(); }));
    EXPECT_EQ(results, std::vector<int>{3});

    // A stale failure is dropped as well.
    ASSERT_TRUE(gate.run([]() -> int { throw std::runtime_error("late"); }, {},
                         [&](const QString& m) { errors << m; }));
    // No events are processed between run and drop, so the failure can't have been reported before
    // it became stale.
    gate.drop();
    held.finish();
    EXPECT_EQ(results, std::vector<int>{3});
    EXPECT_TRUE(errors.isEmpty());
}

TEST(JobGate, OutcomesAfterTheGateIsGoneAreDropped) {
    auto gate = std::make_unique<JobGate>();
    Held held;
    bool arrived = false;
    gate->run(held.job(1), [&](int) { arrived = true; });
    ASSERT_TRUE(spin_until([&] { return held.at_once == 1; }));
    // The permit comes only in finish(), so a destructor that waited for the job would stall here.
    gate.reset();
    held.finish();
    EXPECT_FALSE(arrived);
}

TEST(JobGate, WaitIsBounded) {
    JobGate gate;
    EXPECT_TRUE(gate.wait(10));  // nothing runs
    Held held;
    gate.run(held.job(1));
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(gate.wait(100));
    EXPECT_GE(t.elapsed(), 90);
    EXPECT_LT(t.elapsed(), 2000);
    held.release.release();
    EXPECT_TRUE(gate.wait(5000));
}

TEST(PageKit, HeaderStatusAndWarningShowPlainText) {
    QWidget page;
    QVBoxLayout* column = page_column(&page);
    // Read as rich text, the tags would vanish and &amp; would turn into a plain ampersand.
    const QString markup = "<b>db01</b> &amp;";
    const PageHeader bare = add_page_header(column, &page, markup);
    EXPECT_EQ(bare.title->text(), markup);
    EXPECT_EQ(bare.title->textFormat(), Qt::PlainText);
    EXPECT_EQ(bare.subtitle, nullptr);
    const PageHeader full = add_page_header(column, &page, "Logs", markup, "list");
    ASSERT_NE(full.subtitle, nullptr);
    EXPECT_EQ(full.subtitle->textFormat(), Qt::PlainText);
    // The icon comes before the title; the buttons go after the stretch.
    EXPECT_NE(full.row->indexOf(full.title), 0);
    QLabel* status = add_status_row(column, &page, markup);
    EXPECT_EQ(status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(status->wordWrap());

    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    ModalDriver driver;
    // The answer is arranged first because warn() opens a modal box. Text and format are copied
    // out while the box is open; format starts as AutoText, so a handler that never ran fails the
    // check below.
    driver.then([&](QWidget* dialog) {
        auto* box = qobject_cast<QMessageBox*>(dialog);
        ASSERT_NE(box, nullptr);
        shown = box->text();
        format = box->textFormat();
        box->accept();
    });
    warn(&page, markup);
    EXPECT_EQ(shown, markup);
    EXPECT_EQ(format, Qt::PlainText);
    EXPECT_EQ(driver.unexpected(), 0);
}

}  // namespace
}  // namespace tv::test
