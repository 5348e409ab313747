/*
 * Reads, writes and deletes named text entries in the system credential store, and remembers for
 * the run whether that store can be used. Reads, writes and deletes hold the shared mutex, check
 * availability, then pass a QtKeychain job to run(), which turns the asynchronous job into a
 * blocking result with a deadline. A failed read or write leaves a reason in the shared state, and
 * later calls then return at once until reset_for_new_run(). A separate D-Bus search tells a
 * missing entry from a locked one, because the library's "not found" does not settle that.
 */
#include "core/keystore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <mutex>

namespace tv::keystore {
namespace {

// The mutex is recursive because read_secret(), set_secret() and delete_secret() hold it while
// calling available(), which locks it again. Handlers run by the event loop in run() may also call
// back in on the same thread.
struct State {
    std::recursive_mutex mutex;
    bool probed = false;
    QString reason;  // empty while available
};

State& state() {
    static State s;
    return s;
}

// Looks only at the environment and contacts no service, so a bus without a working backend passes
// here and shows up at the first read or write.
QString probe_reason() {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // The Secret Service lives on the session bus; without one there is no backend.
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // With no address set, the bus may still listen at its default socket:
    // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/bus.
    const bool default_bus =
        !runtime.isEmpty() && QFileInfo::exists(QString::fromLocal8Bit(runtime) + "/bus");
    if (address.isEmpty() && !default_bus) {
        return QStringLiteral("No system credential backend is available (no D-Bus session bus)");
    }
#endif
    // run() waits in a QEventLoop, which needs the application object.
    if (!QCoreApplication::instance()) {
        return QStringLiteral("No credential backend could be obtained: no application event loop");
    }
    return {};
}

// The caller must hold the mutex. The first answer stands for the run, so a call made before the
// application object exists leaves the store unavailable.
void ensure_probed() {
    State& s = state();
    if (s.probed) return;
    s.probed = true;
    s.reason = probe_reason();
}

// Keeps the first reason and ignores later ones. The text is never empty, even for an empty
// `error`, because an empty reason means available.
void mark_broken(const QString& error) {
    State& s = state();
    if (s.reason.isEmpty()) {
        s.reason = QStringLiteral("The credential backend failed: ") +
                   (error.isEmpty() ? QStringLiteral("unknown error") : error);
    }
}

const QString SECRETS_SERVICE = QStringLiteral("org.freedesktop.secrets");

// The attributes the library files our entries under in the Secret Service.
QDBusMessage search_call(const QString& name) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        SECRETS_SERVICE, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    // Writing the map by hand gives the a{ss} argument SearchItems expects, without registering a
    // map type.
    QDBusArgument attributes;
    attributes.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    for (const auto& [key, value] : {std::pair{QStringLiteral("user"), name},
                                     std::pair{QStringLiteral("server"), QString(SERVICE)}}) {
        attributes.beginMapEntry();
        attributes << key << value;
        attributes.endMapEntry();
    }
    attributes.endMap();
    call << QVariant::fromValue(attributes);
    return call;
}

// SearchItems answers with the unlocked and the locked items found.
EntryState state_of_reply(const QDBusMessage& reply) {
    // An error reply, which is also how a time-out arrives, ends here as unknown. "aoao" is two
    // arrays of object paths, so both casts below are sound.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2 ||
        reply.signature() != QLatin1String("aoao"))
        return EntryState::unknown;
    const auto unlocked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0));
    const auto locked = qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1));
    // Unlocked wins when the entry is in both lists; locked therefore means it was found in locked
    // collections only.
    if (!unlocked.isEmpty()) return EntryState::unlocked;
    if (!locked.isEmpty()) return EntryState::locked;
    return EntryState::none;
}

enum class Outcome { ok, absent, failed };

struct JobResult {
    Outcome outcome = Outcome::failed;
    QString text;
    QString error;
};

// The wait in progress, for `cancel_wait`; only the interface thread waits.
QPointer<QEventLoop> current_wait;
bool wait_cancelled = false;

// Runs one job to its end or to the deadline. A job that missed the deadline is
// left to delete itself once the backend answers; destroying it while the backend
// may still call back is not safe.

JobResult run(std::unique_ptr<QKeychain::Job> job, int timeout_ms = CALL_TIMEOUT_MS,
              bool user_input = false) {
    JobResult result;
    // The unique_ptr owns the job; with auto-delete left on, the job would be deleted a second
    // time after finishing.
    job->setAutoDelete(false);
    // Without this refusal the library could fall back to unencrypted storage instead of reporting
    // an error.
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
    wait_cancelled = false;
    // A job may finish inside start(). Its quit() would then come before exec() and have no
    // effect, and the loop would run on to the deadline.
    if (!done) {
        // Waits can nest when an event handler starts another call. Restoring the outer loop keeps
        // cancel_wait() aimed at the innermost wait still running.
        const QPointer<QEventLoop> outer = current_wait;
        current_wait = &loop;
        // Unless asked for, clicks and keys are held back until the wait ends; timers and D-Bus
        // traffic are still served.
        loop.exec(user_input ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
        current_wait = outer;
    }

    if (!done) {
        // The finished handler refers to `done` and `loop`, which end with this function, so it is
        // cut off before the job is let go to outlive them.
        QObject::disconnect(job.get(), nullptr, &loop, nullptr);
        job.release()->setAutoDelete(true);
        result.error = wait_cancelled
                           ? QStringLiteral("the wait for an answer was ended by the user")
                           : QStringLiteral("no answer within %1 ms").arg(timeout_ms);
        wait_cancelled = false;
        return result;
    }
    switch (job->error()) {
        case QKeychain::NoError:
            result.outcome = Outcome::ok;
            // Only a read job carries text; for writes and deletes the cast gives null and the
            // text stays empty.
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

ReadResult read_secret(const QString& name, int timeout_ms, bool user_input) {
    std::lock_guard lock(state().mutex);
    if (!available()) return read_result(ReadStatus::failed, {}, state().reason);
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(QString::fromLatin1(SERVICE));
    job->setKey(name);
    JobResult r = run(std::move(job), timeout_ms, user_input);
    if (r.outcome == Outcome::ok) return read_result(ReadStatus::found, r.text);
    // The search adds its own limit to the job's: with the defaults, 5000 ms plus 2000 ms.
    if (r.outcome == Outcome::absent) {
        // A dismissed unlock prompt also comes back as "not found": only the
        // service's own search tells a real absence.
        switch (entry_state(name)) {
            case EntryState::none:
                return read_result(ReadStatus::absent);
            case EntryState::locked:
                // Writes would be refused and every other entry would read as
                // absent too: the store counts as unavailable for this run.
                state().reason = QStringLiteral("The credential store is locked");
                return read_result(ReadStatus::locked, {}, state().reason);
            case EntryState::unlocked:
            case EntryState::unknown:
                // Not known to be absent, so nothing may be written in its
                // place; the backend itself answered, so it stays available
                // (one without the Secret Service cannot be asked at all).
                return read_result(ReadStatus::failed, {},
                                   QStringLiteral("The credential store could not say whether "
                                                  "the entry exists"));
        }
    }
    // Only a failed job gets here, since each EntryState case above returns.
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
    // Any outcome but ok marks the store, so a later read fails at once too.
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

// Takes no lock and leaves the availability state alone. The call blocks the thread without
// serving its events.
EntryState entry_state(const QString& name, int timeout_ms) {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    return state_of_reply(
        QDBusConnection::sessionBus().call(search_call(name), QDBus::Block, timeout_ms));
#else
    (void)name;
    (void)timeout_ms;
    return EntryState::unknown;
#endif
}

void query_entry_state(const QString& name, QObject* context, std::function<void(EntryState)> done,
                       int timeout_ms) {
#if defined(Q_OS_LINUX) || defined(Q_OS_FREEBSD)
    // `context` is the watcher's parent, so destroying it also destroys the watcher and `done`
    // never runs.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(search_call(name), timeout_ms), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, done = std::move(done)] {
                         // The watcher is still emitting its signal here, so it can't be deleted
                         // directly.
                         watcher->deleteLater();
                         done(state_of_reply(watcher->reply()));
                     });
#else
    (void)name;
    (void)timeout_ms;
    // Goes through the event loop so that `done` does not run inside this call.
    QTimer::singleShot(0, context, [done = std::move(done)] { done(EntryState::unknown); });
#endif
}

// Takes no lock and does nothing when no wait is running. The flag is set before quit() so that
// run() reports a cancelled wait, not a time-out.
void cancel_wait() {
    if (!current_wait) return;
    wait_cancelled = true;
    current_wait->quit();
}

// Both fields go together: clearing the reason alone would make the store count as available
// without a new probe.
void reset_for_new_run() {
    std::lock_guard lock(state().mutex);
    state().probed = false;
    state().reason.clear();
}

}  // namespace tv::keystore
