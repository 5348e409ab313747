#pragma once

// One blocking call on a thread of its own, reported through queued signals.

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <any>
#include <exception>
#include <functional>
#include <type_traits>

Q_DECLARE_METATYPE(std::any)
Q_DECLARE_METATYPE(std::exception_ptr)

namespace tv {

// The outcome signals are emitted in the thread the worker object lives in
// (where it was made), from its event loop, so handlers connected right after
// start() still get them.
class CommandWorker : public QThread {
    Q_OBJECT
  public:
    using Function = std::function<std::any()>;

    explicit CommandWorker(Function fn, QObject* parent = nullptr);
    // Waits for a thread that still runs: Qt aborts the process when a running
    // thread object is destroyed. Started workers are best left to a WorkerPool.
    ~CommandWorker() override;

    // Wraps any callable; a call that returns nothing gives an empty std::any.
    template <typename F>
    static Function wrap(F&& fn) {
        return [f = std::forward<F>(fn)]() mutable -> std::any {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                f();
                return {};
            } else {
                return std::any(f());
            }
        };
    }

  signals:
    void result_ready(const std::any& result);
    // Emitted first when the call fails; `failed` follows with the message.
    void failed_error(const std::exception_ptr& error);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    Function fn_;
};

class WorkerPool : public QObject {
    Q_OBJECT
  public:
    using ResultHandler = std::function<void(const std::any&)>;
    using ErrorHandler = std::function<void(const QString&)>;

    explicit WorkerPool(QObject* parent = nullptr);
    // Running workers outlive the pool and delete themselves when they finish;
    // their outcomes are then dropped.
    ~WorkerPool() override;

    template <typename F>
    CommandWorker* run(F&& fn, ResultHandler on_result = {}, ErrorHandler on_error = {}) {
        return start(CommandWorker::wrap(std::forward<F>(fn)), std::move(on_result),
                     std::move(on_error));
    }

    bool busy() const { return !workers_.isEmpty(); }

    // Waits up to `ms` for each running worker in turn.
    void wait_all(int ms = 3000);

  private:
    CommandWorker* start(CommandWorker::Function fn, ResultHandler on_result,
                         ErrorHandler on_error);

    QSet<CommandWorker*> workers_;
};

}  // namespace tv
