#pragma once

// The system log of a server: what it offers (journal, usual files, sudo),
// the commands that read it, and the level of one line.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "core/ssh/remote_stream.h"

namespace tv {
class SSHSession;
}

namespace tv::syslog {

struct LogFile {
    QString path;
    QString label_key;  // empty when the path is not a usual one
    bool exists = false;
    bool readable = false;
    qint64 size = 0;  // 0 when stat fails on the server
};

struct Discovery {
    bool has_systemd = false;
    bool has_journalctl = false;
    bool journal_readable = false;
    bool journal_needs_sudo = false;
    QStringList units;           // sorted, no duplicates
    std::vector<LogFile> files;  // in CANDIDATE_FILES order
    bool sudo_passwordless = false;

    // The journal is offered whenever journalctl exists, readable or not.
    bool has_journal() const { return has_journalctl; }
};

struct CandidateFile {
    const char* path;
    const char* label_key;
};

inline constexpr std::array<CandidateFile, 12> CANDIDATE_FILES = {{
    {"/var/log/syslog", "syslog.file_syslog"},
    {"/var/log/messages", "syslog.file_messages"},
    {"/var/log/auth.log", "syslog.file_auth"},
    {"/var/log/secure", "syslog.file_secure"},
    {"/var/log/kern.log", "syslog.file_kern"},
    {"/var/log/daemon.log", "syslog.file_daemon"},
    {"/var/log/dmesg", "syslog.file_dmesg"},
    {"/var/log/boot.log", "syslog.file_boot"},
    {"/var/log/cron", "syslog.file_cron"},
    {"/var/log/nginx/error.log", "syslog.file_nginx_error"},
    {"/var/log/nginx/access.log", "syslog.file_nginx_access"},
    {"/var/log/apache2/error.log", "syslog.file_apache_error"},
}};

// A journal priority: only these ever reach "journalctl -p".
enum class Priority { emerg, alert, crit, err, warning, notice, info, debug };

struct PriorityInfo {
    Priority priority;
    const char* name;  // as journalctl -p takes it
    int severity;
    const char* label_key;
};

inline constexpr std::array<PriorityInfo, 8> PRIORITIES = {{
    {Priority::emerg, "emerg", 0, "syslog.prio_emerg"},
    {Priority::alert, "alert", 1, "syslog.prio_alert"},
    {Priority::crit, "crit", 2, "syslog.prio_crit"},
    {Priority::err, "err", 3, "syslog.prio_err"},
    {Priority::warning, "warning", 4, "syslog.prio_warning"},
    {Priority::notice, "notice", 5, "syslog.prio_notice"},
    {Priority::info, "info", 6, "syslog.prio_info"},
    {Priority::debug, "debug", 7, "syslog.prio_debug"},
}};

const PriorityInfo& priority_info(Priority p);

// The phrases of a journal refusal, matched in lower case. The last one is
// what journalctl 252 prints to a user outside its groups.
inline constexpr std::array<const char*, 5> _JOURNAL_DENIED = {
    "no journal files were found", "permission denied", "failed to open files",
    "not in the 'systemd-journal'", "insufficient permissions"};

// The script every discovery runs, and the command that runs it under sh.
QString build_discovery_script();
QString build_discovery_command();
// Reads the reply of the discovery command.
Discovery parse_discovery(const QString& output);
// Blocks for up to 30 s; throws what exec_command throws.
Discovery discover(SSHSession& session);

QString journal_command(const QString& unit = QString(), int lines = 300, bool follow = false,
                        std::optional<Priority> priority = std::nullopt, bool current_boot = false);
QString file_command(const QString& path, int lines = 300, bool follow = false);

bool can_use_sudo(const SSHSession& session, const Discovery& discovery);

// The level of one line (log_levels), or empty. Pure; any thread.
QString classify(QStringView line);
QString priority_to_level(int severity);

// One journal or file command as a line stream; standard error is the
// failure text. The command is handed to sh, so a csh or fish login shell
// cannot reread the quoted unit or path.
class SystemLogWorker : public RemoteStreamWorker {
    Q_OBJECT
  public:
    SystemLogWorker(std::shared_ptr<SSHSession> ssh, const QString& line, bool use_sudo = false,
                    QObject* parent = nullptr);
};

}  // namespace tv::syslog
