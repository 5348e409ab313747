#pragma once

// One running program per application folder: a lock file in the folder, held
// for the whole run. A lock left behind by a process that has ended is taken
// over; one held by a running process is not.

#include <QLockFile>
#include <QString>

namespace tv {

class InstanceLock {
  public:
    inline static constexpr const char* FILE_NAME = "instance.lock";

    enum class State {
        held,       // this process holds the folder now
        busy,       // a running process holds it
        undecided,  // the lock could not be taken or read: nothing is known
    };

    // Takes nothing yet.
    explicit InstanceLock(const QString& folder);

    State acquire();
    // Why the lock is busy or undecided, in English.
    QString error() const { return error_; }
    QString path() const { return path_; }

  private:
    QString path_;
    QLockFile file_;
    QString error_;
};

}  // namespace tv
