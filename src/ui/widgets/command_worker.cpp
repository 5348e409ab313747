#include "ui/widgets/command_worker.h"

#include <cxxabi.h>

#include <QDeadlineTimer>

namespace tv {

CommandWorker::CommandWorker(Function fn, QObject* parent) : QThread(parent), fn_(std::move(fn)) {
    qRegisterMetaType<std::any>();
    qRegisterMetaType<std::exception_ptr>();
}

CommandWorker::~CommandWorker() {
    if (isRunning()) wait();
}

void CommandWorker::run() {
    std::any result;
    std::exception_ptr error;
    QString message;
    try {
        result = fn_();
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
        [this, result = std::move(result), error, message] {
            if (!error) {
                emit result_ready(result);
                return;
            }
            const QPointer<CommandWorker> alive(this);
            emit failed_error(error);
            if (alive) emit failed(message);
        },
        Qt::QueuedConnection);
}

WorkerPool::WorkerPool(QObject* parent) : QObject(parent) {}

WorkerPool::~WorkerPool() = default;

CommandWorker* WorkerPool::start(CommandWorker::Function fn, ResultHandler on_result,
                                 ErrorHandler on_error) {
    auto* worker = new CommandWorker(std::move(fn));
    if (on_result) connect(worker, &CommandWorker::result_ready, this, std::move(on_result));
    if (on_error) connect(worker, &CommandWorker::failed, this, std::move(on_error));
    workers_.insert(worker);
    connect(worker, &QThread::finished, this, [this, worker] { workers_.remove(worker); });
    // The worker owns itself: it goes once its thread is done, pool or no pool.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    return worker;
}

void WorkerPool::wait_all(int ms) {
    const QList<QPointer<CommandWorker>> snapshot(workers_.cbegin(), workers_.cend());
    for (const auto& worker : snapshot) {
        if (worker) worker->wait(QDeadlineTimer(ms));
    }
}

}  // namespace tv
