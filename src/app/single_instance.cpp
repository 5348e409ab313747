/*
 * Decides at start whether this process owns the application folder or must pass its request to
 * the process that does. start() alternates between the folder's lock and a local socket: the lock
 * alone decides ownership, the socket only carries one line each way. The owner answers in
 * serve(), which turns a request into activation_requested; a later start acts as the client in
 * hand_over() with blocking waits. Both ends check the peer's user with same_user() before they
 * exchange data. listen() may run only while the lock is held, because it can delete an existing
 * socket of the same name.
 */
#include "app/single_instance.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace tv::app {
namespace {

constexpr const char* REQUEST = "activate\n";
constexpr const char* ANSWER = "ok\n";
// Bounds what either end buffers or reads from the other. The two real lines are 9 and 3 bytes
// long, so they fit well within it.
constexpr qint64 LINE_LIMIT = 64;
// Unix socket paths are limited to about 108 bytes.
constexpr int SOCKET_PATH_LIMIT = 100;

// Only a peer of the same user may ask or answer.
bool same_user(const QLocalSocket& socket) {
#if defined(SO_PEERCRED)
    struct ucred cred {};
    socklen_t size = sizeof cred;
    // The kernel reports these credentials, not the peer's own data. A failed query counts as a
    // different user.
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                     &size) != 0)
        return false;
    return cred.uid == ::geteuid();
#else
    (void)socket;
    return true;
#endif
}

// The user's runtime folder when it is theirs alone.
QString private_runtime_dir() {
    const QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (dir.isEmpty()) return {};
    const QFileInfo info(dir);
    if (!info.isDir() || info.ownerId() != ::geteuid()) return {};
    // One bit for group or others is enough to reject the folder: mode 0700 passes, 0750 does not.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (info.permissions() & others) return {};
    return info.absoluteFilePath();
}

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent), folder_(folder), lock_(folder) {
    // The option takes effect only when it is set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied until it
        // returns null.
        while (QLocalSocket* socket = server_.nextPendingConnection())
            serve(socket);
    });
}

QString SingleInstance::server_name(const QString& folder) {
    const QFileInfo info(folder);
    // Links to one folder resolve to the same path and so to the same name. canonicalFilePath() is
    // empty for a folder that does not exist; the absolute path then stands in.
    const QString canonical =
        info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    const QString name =
        "tervana-" +
        QString::fromLatin1(QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256)
                                .toHex()
                                .left(32));
    const QString runtime = private_runtime_dir();
    // The size is counted in UTF-8 bytes, as the system does. The name has 8 + 32 = 40 bytes, so
    // "/run/user/1000" gives 14 + 1 + 40 = 55 and fits.
    if (!runtime.isEmpty() && (runtime + "/" + name).toUtf8().size() < SOCKET_PATH_LIMIT)
        return runtime + "/" + name;
    return name;  // Qt places it in the temporary folder
}

SingleInstance::Start SingleInstance::start() {
    QDeadlineTimer deadline(HANDOVER_WAIT_MS);
    for (;;) {
        // The lock is tried again in each round, so this run becomes the first if the holder ends
        // during the wait.
        switch (lock_.acquire()) {
            case InstanceLock::State::held:
                // The result is Start::first even when listening fails, because the lock already
                // decides ownership.
                listen();
                return Start::first;
            case InstanceLock::State::undecided:
                error_ = QStringLiteral(
                             "The lock of the application folder cannot be decided: "
                             "%1. The vault was not opened.")
                             .arg(lock_.error());
                return Start::undecided;
            case InstanceLock::State::busy:
                break;
        }
        // The holder may have taken the lock a moment ago and not listen yet, or
        // end meanwhile and leave the lock to this run.
        switch (hand_over()) {
            case Handover::taken:
                return Start::handed_over;
            case Handover::refused:
                // Something accepted the connection but gave no valid answer, so the remaining
                // time is dropped and the loop ends after this round. With no_server it goes on
                // until the deadline.
                deadline.setRemainingTime(0);
                break;
            case Handover::no_server:
                break;
        }
        if (deadline.hasExpired()) break;
        QThread::msleep(100);
    }
    error_ = QStringLiteral(
                 "Another Tervana runs on this application folder (%1) but does not "
                 "answer. The vault was not opened.")
                 .arg(lock_.error());
    return Start::undecided;
}

void SingleInstance::listen() {
    const QString name = server_name(folder_);
    if (server_.listen(name)) return;
    // This run holds the lock, so a socket of that name is a leftover of a run
    // that ended without removing it.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(name);
        if (server_.listen(name)) return;
    }
    // Later starts cannot hand over and say so; this run goes on.
    qWarning("single instance: cannot listen on %s: %s", qPrintable(name),
             qPrintable(server_.errorString()));
}

void SingleInstance::serve(QLocalSocket* socket) {
    if (!same_user(*socket)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Ends a connection whose client sends no full line in time. The socket is the timer's
    // context, so nothing fires once it has been deleted.
    QTimer::singleShot(REQUEST_WAIT_MS, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            // A part of a line may still be completed by the next readyRead. Beyond the limit the
            // connection is aborted, and the disconnected signal then deletes the socket.
            if (socket->bytesAvailable() > LINE_LIMIT) socket->abort();
            return;
        }
        const QByteArray line = socket->readLine(LINE_LIMIT);
        if (line == REQUEST) {
            // The answer is sent before the signal is emitted: a slow slot would otherwise hold it
            // back while the client waits only REQUEST_WAIT_MS.
            socket->write(ANSWER);
            socket->flush();
            emit activation_requested();
        }
        socket->disconnectFromServer();
    });
}

SingleInstance::Handover SingleInstance::hand_over() {
    QLocalSocket socket;
    socket.connectToServer(server_name(folder_));
    if (!socket.waitForConnected(CONNECT_WAIT_MS)) return Handover::no_server;
    if (!same_user(socket)) return Handover::refused;
    socket.write(REQUEST);
    socket.waitForBytesWritten(REQUEST_WAIT_MS);
    const QDeadlineTimer deadline(REQUEST_WAIT_MS);
    // Waits for a full line, but stops at too many bytes, a closed connection or the deadline.
    while (!socket.canReadLine() && socket.bytesAvailable() <= LINE_LIMIT &&
           socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        // Waits at least 1 ms, even if the deadline passes between the loop's check and this call.
        socket.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    }
    // Checked outside the loop because the server closes right after answering: the line can be in
    // the buffer while the socket is no longer connected.
    if (socket.canReadLine() && socket.readLine(LINE_LIMIT) == ANSWER) return Handover::taken;
    return Handover::refused;
}

void bring_to_front() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowType() == Qt::ToolTip || w->windowType() == Qt::Popup)
            continue;
        // Only minimised windows are restored, so a maximised one keeps its state.
        if (w->isMinimized()) w->showNormal();
        w->raise();
        w->activateWindow();
    }
}

}  // namespace tv::app
