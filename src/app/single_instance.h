#pragma once

// One running program per application folder. The first start holds the
// folder's lock and listens on a local socket named after the folder; a later
// start on the same folder hands its request to it (the first window comes to
// the front) and ends.

#include <QLocalServer>
#include <QObject>
#include <QString>

#include "core/instance_lock.h"

class QLocalSocket;

namespace tv::app {

class SingleInstance : public QObject {
    Q_OBJECT
  public:
    // How long a later start tries to reach the first: it may have taken the
    // lock a moment ago and not yet listen.
    static constexpr int HANDOVER_WAIT_MS = 5000;
    static constexpr int REQUEST_WAIT_MS = 2000;
    static constexpr int CONNECT_WAIT_MS = 500;

    enum class Start {
        first,        // this run holds the folder
        handed_over,  // another run holds it and took the request
        undecided,    // the lock could not be decided: see `error`
    };

    explicit SingleInstance(const QString& folder, QObject* parent = nullptr);

    Start start();
    QString error() const { return error_; }

    // The socket's name: from a hash of the folder's canonical path, in the
    // user's own runtime folder where there is one.
    static QString server_name(const QString& folder);

  signals:
    void activation_requested();

  private:
    enum class Handover { taken, refused, no_server };

    void listen();
    void serve(QLocalSocket* socket);
    Handover hand_over();

    QString folder_;
    InstanceLock lock_;
    QLocalServer server_;
    QString error_;
};

// Raises and activates the program's visible windows.
void bring_to_front();

}  // namespace tv::app
