#pragma once

// Blocking calls on threads of their own, their outcomes reported back in the
// thread that started them. A call's result reaches its handler with the
// call's own type: a handler of another type does not compile.

#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QSet>
#include <QThread>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

Q_DECLARE_METATYPE(std::exception_ptr)

namespace tv {

namespace worker_detail {

template <typename R>
struct Handler {
    // Takes the result as an rvalue: a handler may take it by value, moved.
    using type = std::function<void(R&&)>;
};
template <>
struct Handler<void> {
    using type = std::function<void()>;
};

}  // namespace worker_detail

// What a callable returns, and the handler that takes it.
template <typename F>
using ResultOf = std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&>>;
template <typename F>
using ResultHandler = typename worker_detail::Handler<ResultOf<F>>::type;
using ErrorHandler = std::function<void(const QString&)>;

// The outcome is reported from the event loop of the thread the worker object
// lives in (where it was made), so handlers connected right after start()
// still get it.
class CommandWorker : public QThread {
    Q_OBJECT
  public:
    // What runs back home with the call's result.
    using Delivery = std::function<void()>;
    // Runs on the worker thread and gives the delivery of its result.
    using Function = std::function<Delivery()>;

    explicit CommandWorker(Function fn, QObject* parent = nullptr);
    // Waits for a thread that still runs: Qt aborts the process when a running
    // thread object is destroyed. Started workers are best left to a WorkerPool.
    ~CommandWorker() override;

    // Wraps a callable and the handler of its result.
    template <typename F>
    static Function wrap(F&& fn, ResultHandler<F> on_result = {}) {
        using R = ResultOf<F>;
        return [f = std::forward<F>(fn), h = std::move(on_result)]() mutable -> Delivery {
            // The handler stays in this closure, which the worker keeps until
            // it is deleted, after the delivery: it is only referred to here,
            // never copied on the worker thread.
            if constexpr (std::is_void_v<R>) {
                f();
                return [&h] {
                    if (h) h();
                };
            } else {
                auto result = std::make_shared<R>(f());
                return [&h, result] {
                    if (h) h(std::move(*result));
                };
            }
        };
    }

  signals:
    void succeeded();
    // Emitted first when the call fails; `failed` follows with the message.
    void failed_error(const std::exception_ptr& error);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    Function fn_;
};

// Runs calls on worker threads, at most `max_threads` at once; further calls
// wait in turn. Outcomes arriving after the pool is gone are dropped.
class WorkerPool : public QObject {
    Q_OBJECT
  public:
    // A page's blocking SSH calls (listings, probes, reads) run side by side
    // and each is bounded by its own time-out; no page has this many of them
    // outstanding, so one slow call never holds back the others, while a burst
    // of calls cannot start a thread each.
    static constexpr int MAX_THREADS = 8;

    explicit WorkerPool(QObject* parent = nullptr, int max_threads = MAX_THREADS);
    // Running workers outlive the pool and delete themselves when they finish;
    // their outcomes are then dropped. Calls still waiting never run.
    ~WorkerPool() override;

    template <typename F>
    CommandWorker* run(F&& fn, ResultHandler<F> on_result = {}, ErrorHandler on_error = {}) {
        return start(CommandWorker::wrap(std::forward<F>(fn),
                                         while_alive<ResultOf<F>>(std::move(on_result))),
                     std::move(on_error));
    }

    // Running or waiting calls.
    bool busy() const { return !workers_.isEmpty(); }
    int running() const { return running_; }
    int max_threads() const { return max_threads_; }

    // Waits up to `ms` for each running worker in turn.
    void wait_all(int ms = 3000);

  private:
    template <typename R, typename H>
    typename worker_detail::Handler<R>::type while_alive(H handler) {
        if (!handler) return {};
        if constexpr (std::is_void_v<R>) {
            return [pool = QPointer<WorkerPool>(this), h = std::move(handler)] {
                if (pool) h();
            };
        } else {
            return [pool = QPointer<WorkerPool>(this), h = std::move(handler)](R&& r) {
                if (pool) h(std::move(r));
            };
        }
    }

    CommandWorker* start(CommandWorker::Function fn, ErrorHandler on_error);
    void start_waiting();

    int max_threads_;
    int running_ = 0;
    QSet<CommandWorker*> workers_;  // running and waiting
    QQueue<CommandWorker*> waiting_;
};

}  // namespace tv
