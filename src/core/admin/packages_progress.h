#pragma once

// A package manager's own output read as a progress bar in named phases that
// never moves back, and a failed operation's log read as a coded cause.

#include <QMetaType>
#include <QString>
#include <QStringView>
#include <optional>

namespace tv::packages {

inline constexpr const char* PHASE_RESOLVE = "resolve";    // 0 to 5
inline constexpr const char* PHASE_DOWNLOAD = "download";  // 5 to 45
inline constexpr const char* PHASE_INSTALL = "install";    // 45 to 92
inline constexpr const char* PHASE_VERIFY = "verify";      // 92 to 99
inline constexpr const char* PHASE_DONE = "done";          // 100, never from the parser

struct Progress {
    int percent = 0;
    QString phase = QString::fromLatin1(PHASE_RESOLVE);
    QString detail;
};

inline constexpr const char* FAIL_PERMISSION = "permission";
inline constexpr const char* FAIL_LOCK = "lock";
inline constexpr const char* FAIL_ESSENTIAL = "essential";
inline constexpr const char* FAIL_NOT_FOUND = "not_found";
inline constexpr const char* FAIL_DISK = "disk";
inline constexpr const char* FAIL_NETWORK = "network";
inline constexpr const char* FAIL_SIGNATURE = "signature";
inline constexpr const char* FAIL_REPOSITORY = "repository";
inline constexpr const char* FAIL_DEPENDENCY = "dependency";
inline constexpr const char* FAIL_INTERRUPTED = "interrupted";
// An earlier run stopped inside dpkg: nothing installs until it is finished.
inline constexpr const char* FAIL_NEEDS_REPAIR = "needs_repair";
// dpkg will not remove a package an interrupted run left half-installed
// until it is installed again.
inline constexpr const char* FAIL_NEEDS_REINSTALL = "needs_reinstall";
inline constexpr const char* FAIL_UNKNOWN = "unknown";

struct Failure {
    QString code = QString::fromLatin1(FAIL_UNKNOWN);
    QString evidence;  // the log line that shows it, trimmed; dpkg's reason joined from its lines
};

class ProgressParser {
  public:
    explicit ProgressParser(QString manager);

    // The new position when the line moves the bar.
    std::optional<Progress> feed(const QString& line);
    // An apt status line, kept out of the log.
    bool is_protocol(const QString& line) const;

    const Progress& current() const { return state_; }

  private:
    struct Step {
        const char* phase;
        double fraction;
        QString detail;
    };
    std::optional<Step> match(const QString& line);

    enum class Kind { apt, rpm, pacman, zypper, apk, none };
    Kind kind_;
    Progress state_;
    bool transaction_ = false;  // dnf and yum: "Running transaction" came
};

// A line redrawn with carriage returns, as its last non-blank piece.
QString normalize_line(const QString& line);

Failure explain(const QString& log);

}  // namespace tv::packages

Q_DECLARE_METATYPE(tv::packages::Progress)
