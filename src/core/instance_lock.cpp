#include "core/instance_lock.h"

#include <QDir>

namespace tv {

InstanceLock::InstanceLock(const QString& folder)
    : path_(QDir(folder).filePath(FILE_NAME)), file_(path_) {
    // Held for the whole run: only a dead owner makes the lock stale, never its age.
    file_.setStaleLockTime(0);
}

InstanceLock::State InstanceLock::acquire() {
    if (file_.isLocked()) return State::held;
    if (file_.tryLock(0)) {
        error_.clear();
        return State::held;
    }
    switch (file_.error()) {
        case QLockFile::LockFailedError: {
            qint64 pid = 0;
            QString host;
            QString app;
            if (file_.getLockInfo(&pid, &host, &app)) {
                error_ = QStringLiteral("%1 is held by process %2").arg(path_).arg(pid);
                return State::busy;
            }
            // Present but unreadable: whoever holds it cannot be told.
            error_ = QStringLiteral("%1 exists but cannot be read").arg(path_);
            return State::undecided;
        }
        case QLockFile::PermissionError:
            error_ = QStringLiteral("%1 cannot be created (permission denied)").arg(path_);
            return State::undecided;
        case QLockFile::NoError:
        case QLockFile::UnknownError:
            break;
    }
    error_ = QStringLiteral("%1 cannot be taken").arg(path_);
    return State::undecided;
}

}  // namespace tv
