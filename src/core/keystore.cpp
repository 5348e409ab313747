#include "core/keystore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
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

constexpr int LOCK_QUERY_TIMEOUT_MS = 2000;

// Whether the Secret Service's default collection is locked. A dismissed unlock
// prompt comes back from the library as "entry not found"; only this tells it
// from a real absence. False where there is no such service to ask.
bool default_collection_locked() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply =
        QDBusConnection::sessionBus().call(call, QDBus::Block, LOCK_QUERY_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
#else
    return false;
#endif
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
JobResult run(std::unique_ptr<QKeychain::Job> job, int timeout_ms = CALL_TIMEOUT_MS) {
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
    deadline.start(timeout_ms);
    job->start();
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!done) {
        QObject::disconnect(job.get(), nullptr, &loop, nullptr);
        job.release()->setAutoDelete(true);
        result.error = QStringLiteral("no answer within %1 ms").arg(timeout_ms);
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

namespace {
ReadResult read_result(ReadStatus status, const QString& text = {}, const QString& error = {}) {
    ReadResult r;
    r.status = status;
    r.text = text;
    r.error = error;
    return r;
}
}  // namespace

ReadResult read_secret(const QString& name, int timeout_ms) {
    std::lock_guard lock(state().mutex);
    if (!available()) return read_result(ReadStatus::failed, {}, state().reason);
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromLatin1(SERVICE));
    job->setKey(name);
    const JobResult r = run(std::move(job), timeout_ms);
    switch (r.outcome) {
        case Outcome::ok:
            return read_result(ReadStatus::found, r.text);
        case Outcome::absent:
            if (!default_collection_locked()) return read_result(ReadStatus::absent);
            // Writes would be refused and every other entry would read as
            // absent too: the store counts as unavailable for this run.
            state().reason = QStringLiteral("The credential store is locked");
            return read_result(ReadStatus::locked, {}, state().reason);
        case Outcome::failed:
            break;
    }
    mark_broken(r.error);
    return read_result(ReadStatus::failed, {}, state().reason);
}

std::optional<QString> get_secret(const QString& name) {
    ReadResult r = read_secret(name);
    if (r.status == ReadStatus::found) return std::move(r.text);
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

void reset_for_new_run() {
    std::lock_guard lock(state().mutex);
    state().probed = false;
    state().reason.clear();
}

}  // namespace tv::keystore
