#include "ui/widgets/command_worker.h"

#include <cxxabi.h>

#include <QDeadlineTimer>
#include <algorithm>

namespace tv {

CommandWorker::CommandWorker(Function fn, QObject* parent) : QThread(parent), fn_(std::move(fn)) {
    qRegisterMetaType<std::exception_ptr>();
}

CommandWorker::~CommandWorker() {
    if (isRunning()) wait();
}

void CommandWorker::run() {
    Delivery deliver;
    std::exception_ptr error;
    QString message;
    try {
        deliver = fn_();
    } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind, not be reported
    } catch (const std::exception& e) {
        error = std::current_exception();
        message = QString::fromUtf8(e.what());
    } catch (...) {
        error = std::current_exception();
    }
    // The outcome is emitted from the event loop of the thread this object
    // lives in, never from here: a caller that connects right after start()
    // must not miss it. It is posted before `finished`, so it arrives first.
    QMetaObject::invokeMethod(
        this,
        [this, deliver = std::move(deliver), error, message] {
            if (!error) {
                const QPointer<CommandWorker> alive(this);
                if (deliver) deliver();
                if (alive) emit succeeded();
                return;
            }
            const QPointer<CommandWorker> alive(this);
            emit failed_error(error);
            if (alive) emit failed(message);
        },
        Qt::QueuedConnection);
}

WorkerPool::WorkerPool(QObject* parent, int max_threads)
    : QObject(parent), max_threads_(std::max(1, max_threads)) {}

WorkerPool::~WorkerPool() {
    for (CommandWorker* worker : std::as_const(waiting_))
        delete worker;
}

CommandWorker* WorkerPool::start(CommandWorker::Function fn, ErrorHandler on_error) {
    auto* worker = new CommandWorker(std::move(fn));
    if (on_error) connect(worker, &CommandWorker::failed, this, std::move(on_error));
    workers_.insert(worker);
    connect(worker, &QThread::finished, this, [this, worker] {
        workers_.remove(worker);
        --running_;
        start_waiting();
    });
    // The worker owns itself: it goes once its thread is done, pool or no pool.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    waiting_.enqueue(worker);
    start_waiting();
    return worker;
}

void WorkerPool::start_waiting() {
    while (running_ < max_threads_ && !waiting_.isEmpty()) {
        ++running_;
        waiting_.dequeue()->start();
    }
}

void WorkerPool::wait_all(int ms) {
    QList<QPointer<CommandWorker>> snapshot;
    for (CommandWorker* worker : std::as_const(workers_)) {
        if (!waiting_.contains(worker)) snapshot << worker;
    }
    for (const auto& worker : snapshot) {
        if (worker) worker->wait(QDeadlineTimer(ms));
    }
}

}  // namespace tv
