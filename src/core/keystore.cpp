#include "core/keystore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>
#include <memory>
#include <mutex>

namespace tv::keystore {
namespace {

struct State {
    std::recursive_mutex mutex;
    bool probed = false;
    QString reason;  // empty while available
};

State& state() {
    static State s;
    return s;
}

QString probe_reason() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // The Secret Service lives on the session bus; without one there is no backend.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const bool default_bus =
        !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime) + "/bus");
    if (address.isEmpty() && !default_bus) {
        return QStringLiteral("No system credential backend is available (no D-Bus session bus)");
    }
#endif
    if (!QCoreApplication::instance()) {
        return QStringLiteral("No credential backend could be obtained: no application event loop");
    }
    return {};
}

void ensure_probed() {
    State& s = state();
    if (s.probed) return;
    s.probed = true;
    s.reason = probe_reason();
}

void mark_broken(const QString& error) {
    State& s = state();
    if (s.reason.isEmpty()) {
        s.reason = QStringLiteral("The credential backend failed: ") +
                   (error.isEmpty() ? QStringLiteral("unknown error") : error);
    }
}

enum class Outcome { ok, absent, failed };

struct JobResult {
    Outcome outcome = Outcome::failed;
    QString text;
    QString error;
};

// Runs one job to its end or to the deadline. A job that missed the deadline is
// left to delete itself once the backend answers; destroying it while the backend
// may still call back is not safe.
JobResult run(std::unique_ptr<QKeychain::Job> job) {
    JobResult result;
    job->setAutoDelete(false);
    job->setInsecureFallback(false);

    QEventLoop loop;
    bool done = false;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(CALL_TIMEOUT_MS);
    job->start();
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!done) {
        QObject::disconnect(job.get(), nullptr, &loop, nullptr);
        job.release()->setAutoDelete(true);
        result.error = QStringLiteral("no answer within %1 ms").arg(CALL_TIMEOUT_MS);
        return result;
    }
    switch (job->error()) {
        case QKeychain::NoError:
            result.outcome = Outcome::ok;
            if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get())) {
                result.text = read->textData();
            }
            break;
        case QKeychain::EntryNotFound:
            result.outcome = Outcome::absent;
            break;
        default:
            result.error = job->errorString();
            break;
    }
    return result;
}

}  // namespace

bool available() {
    std::lock_guard lock(state().mutex);
    ensure_probed();
    return state().reason.isEmpty();
}

QString unavailable_reason() {
    std::lock_guard lock(state().mutex);
    ensure_probed();
    return state().reason;
}

std::optional<QString> get_secret(const QString& name) {
    std::lock_guard lock(state().mutex);
    if (!available()) return std::nullopt;
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromLatin1(SERVICE));
    job->setKey(name);
    const JobResult r = run(std::move(job));
    if (r.outcome == Outcome::ok) return r.text;
    if (r.outcome == Outcome::failed) mark_broken(r.error);
    return std::nullopt;
}

bool set_secret(const QString& name, const QString& value) {
    std::lock_guard lock(state().mutex);
    if (!available()) return false;
    auto job = std::make_unique<QKeychain::WritePasswordJob>(QString::fromLatin1(SERVICE));
    job->setKey(name);
    job->setTextData(value);
    const JobResult r = run(std::move(job));
    if (r.outcome == Outcome::ok) return true;
    mark_broken(r.error);
    return false;
}

void delete_secret(const QString& name) {
    std::lock_guard lock(state().mutex);
    if (!available()) return;
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(QString::fromLatin1(SERVICE));
    job->setKey(name);
    run(std::move(job));  // every error is ignored, and none marks the store broken
}

}  // namespace tv::keystore
