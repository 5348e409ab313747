#pragma once

// A private session bus with its own gnome-keyring (Secret Service), for tests
// that lock, stall or resume the store. It points this process's bus variables
// at itself: make it before the first credential-store call of the process, and
// only one per process (the bus connection is kept for the process's life).

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <optional>

namespace tv::test {

class PrivateKeyring {
  public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool ready() const { return ready_; }
    QByteArray diagnostics() const { return diagnostics_; }

    // The daemon stops answering (SIGSTOP) and answers again (SIGCONT).
    void freeze();
    void thaw();
    // Locks or unlocks the login collection, as a screen lock or an answered
    // unlock prompt would. True when the daemon did it.
    bool lock();
    bool unlock();
    // Points the "default" alias at a collection, by its object path: the
    // login one, or the daemon's in-memory session collection.
    bool set_default_alias(const QString& collection);
    static QString login_collection();
    static QString session_collection();
    // The login collection's Locked property; nothing when it cannot be read.
    std::optional<bool> locked() const;

  private:
    QTemporaryDir dir_;
    QProcess keyring_;
    qint64 dbus_pid_ = 0;
    bool ready_ = false;
    QByteArray diagnostics_;
};

}  // namespace tv::test
