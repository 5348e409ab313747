/*
 * Runs a separate D-Bus session bus and gnome-keyring daemon in a temporary directory and controls
 * them for tests. The constructor points this process's environment at the new bus, so it has to
 * run before the first use of QDBusConnection::sessionBus(), which keeps its connection. Freezing
 * stops the daemon process itself, while locking goes through the Secret Service and is confirmed
 * by reading the collection's state back.
 */
#include "support/private_keyring.h"

#include <signal.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace tv::test {
namespace {

const char* const PASSWORD = "private-keyring-password";
const QString SECRETS = QStringLiteral("org.freedesktop.secrets");
const QString LOGIN = QStringLiteral("/org/freedesktop/secrets/collection/login");
constexpr int CALL_MS = 5000;

// Blocks for up to 5 s. A timeout comes back as an error message, which is why callers check for
// ReplyMessage.
QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                  const QList<QVariant>& args) {
    QDBusMessage m = QDBusMessage::createMethodCall(SECRETS, path, interface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, CALL_MS);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
    const QString rt = dir_.path() + "/rt";
    QDir().mkpath(rt);
    QFile::setPermissions(rt,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString bus = "unix:path=" + rt + "/bus";
    QProcess dbus;
    dbus.start("dbus-daemon", {"--session", "--fork", "--address=" + bus, "--print-pid=1"});
    // With --fork the started process exits once the bus is up, so the printed pid is what remains
    // to end the daemon with.
    if (!dbus.waitForFinished(5000) || dbus.exitCode() != 0) return;
    dbus_pid_ = dbus.readAllStandardOutput().trimmed().toLongLong();
    // Set before the keyring daemon and dbus-send start, since both inherit these variables. The
    // data directory keeps the keyring's files apart from the user's own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.toUtf8());
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(rt));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.path() + "/data"));

    keyring_.start("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring_.waitForStarted(5000)) return;
    keyring_.write(PASSWORD);
    keyring_.waitForBytesWritten(2000);
    // The daemon reads the password from standard input up to its end, so the channel has to be
    // closed.
    keyring_.closeWriteChannel();
    QElapsedTimer t;
    t.start();
    // A started process may not own its bus name yet, so the name is polled for about 10 s. Asking
    // through dbus-send leaves this process's own bus connection unopened meanwhile.
    while (t.elapsed() < 10000) {
        QProcess q;
        q.start("dbus-send",
                {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
        q.waitForFinished(2000);
        diagnostics_ = q.readAllStandardError();
        if (q.readAllStandardOutput().contains("boolean true")) {
            ready_ = true;
            return;
        }
        QThread::msleep(50);
    }
    diagnostics_ += keyring_.readAllStandardError() + keyring_.readAllStandardOutput();
}

PrivateKeyring::~PrivateKeyring() {
    if (keyring_.state() != QProcess::NotRunning) {
        thaw();
        keyring_.kill();
        keyring_.waitForFinished(3000);
    }
    // The pid is checked because kill() with 0 would signal this process's whole group.
    if (dbus_pid_ > 0) ::kill(static_cast<pid_t>(dbus_pid_), SIGTERM);
}

// A stopped daemon keeps its bus name, so calls to it wait for their timeout instead of failing at
// once.
void PrivateKeyring::freeze() {
    ::kill(static_cast<pid_t>(keyring_.processId()), SIGSTOP);
}

// Continuing a process that is already running changes nothing, so this may be called twice.
void PrivateKeyring::thaw() {
    ::kill(static_cast<pid_t>(keyring_.processId()), SIGCONT);
}

bool PrivateKeyring::lock() {
    const QDBusMessage r =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
             {QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(LOGIN)})});
    // A reply alone does not prove the lock took effect, so the state is read back. An unknown
    // state compares unequal to true and counts as failure.
    return r.type() == QDBusMessage::ReplyMessage && locked() == true;
}

bool PrivateKeyring::unlock() {
    // Without a prompter the daemon's own unlock-by-password call stands in for
    // the user who answers the prompt; it takes the secret through a session.
    const QDBusMessage opened =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
             {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
    // OpenSession answers with two values, and the session's path is the second.
    if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2) return false;
    const auto session = qvariant_cast<QDBusObjectPath>(opened.arguments().at(1));
    QDBusArgument secret;
    secret.beginStructure();
    // The Secret Service's secret structure in order: session, parameters, value, content type. A
    // plain session needs no parameters, so that field is empty.
    secret << session << QByteArray() << QByteArray(PASSWORD) << QStringLiteral("text/plain");
    secret.endStructure();
    const QDBusMessage r = call(
        "/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword",
        {QVariant::fromValue(QDBusObjectPath(LOGIN)), QVariant::fromValue(secret)});
    // Compared with false on purpose: !locked() would also be true when the state could not be
    // read.
    return r.type() == QDBusMessage::ReplyMessage && locked() == false;
}

// Moves only the alias. lock(), unlock() and locked() name the login collection by its path and
// keep acting on it.
bool PrivateKeyring::set_default_alias(const QString& collection) {
    const QDBusMessage r =
        call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SetAlias",
             {QStringLiteral("default"), QVariant::fromValue(QDBusObjectPath(collection))});
    return r.type() == QDBusMessage::ReplyMessage;
}

QString PrivateKeyring::login_collection() {
    return LOGIN;
}

QString PrivateKeyring::session_collection() {
    return QStringLiteral("/org/freedesktop/secrets/collection/session");
}

// Empty when the daemon gave no usable answer, for example while frozen, so callers can tell that
// from unlocked.
std::optional<bool> PrivateKeyring::locked() const {
    const QDBusMessage r =
        call(LOGIN, "org.freedesktop.DBus.Properties", "Get",
             {QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked")});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    // Properties.Get wraps its value in a variant, which has to be unpacked before the bool can be
    // read.
    return qvariant_cast<QDBusVariant>(r.arguments().constFirst()).variant().toBool();
}

}  // namespace tv::test
