#pragma once

// The MySQL/MariaDB logs of a server: where they are (usual paths and the
// server's own configuration), the tail that reads them, and line levels.

#include <QString>
#include <QStringList>
#include <QStringView>
#include <array>
#include <memory>
#include <vector>

#include "core/log_levels.h"
#include "core/ssh/remote_stream.h"

namespace tv {
class SSHSession;
}

namespace tv::mysql_logs {

using log_levels::LEVEL_ERROR;
using log_levels::LEVEL_META;
using log_levels::LEVEL_NOTE;
using log_levels::LEVEL_WARNING;

inline constexpr const char* ERROR_LOG = "error";
inline constexpr const char* SLOW_LOG = "slow";
inline constexpr const char* GENERAL_LOG = "general";

struct LogKind {
    const char* kind;
    const char* label_key;
    std::vector<const char*> config_names;  // as the configuration spells them
    std::vector<const char*> paths;         // usual paths, in probe order
};

inline const std::array<LogKind, 3> LOG_KINDS = {{
    {ERROR_LOG,
     "mysqllogs.kind_error",
     {"log_error", "log-error"},
     {"/var/log/mysql/error.log", "/var/log/mysqld.log", "/var/log/mysql/mysql-error.log",
      "/var/log/mariadb/mariadb.log", "/var/log/mariadb/mariadb-error.log", "/var/log/mysql.err"}},
    {SLOW_LOG,
     "mysqllogs.kind_slow",
     {"slow_query_log_file", "slow-query-log-file", "log_slow_query_file"},
     {"/var/log/mysql/mysql-slow.log", "/var/log/mysql/slow.log", "/var/log/mysql-slow.log",
      "/var/log/mariadb/mariadb-slow.log"}},
    {GENERAL_LOG,
     "mysqllogs.kind_general",
     {"general_log_file", "general-log-file"},
     {"/var/log/mysql/mysql.log", "/var/log/mysql/general.log", "/var/log/mysql-general.log"}},
}};

inline constexpr std::array<const char*, 6> CONFIG_GLOBS = {"/etc/my.cnf",
                                                            "/etc/mysql/my.cnf",
                                                            "/etc/my.cnf.d/*.cnf",
                                                            "/etc/mysql/conf.d/*.cnf",
                                                            "/etc/mysql/mysql.conf.d/*.cnf",
                                                            "/etc/mysql/mariadb.conf.d/*.cnf"};

inline constexpr const char* SOURCE_CONFIG = "config";
inline constexpr const char* SOURCE_GUESS = "guess";

struct LogFile {
    QString kind;
    QString path;
    bool exists = false;
    bool readable = false;
    qint64 size = 0;
    QString source = QString::fromLatin1(SOURCE_GUESS);
};

struct Discovery {
    std::vector<LogFile> files;  // error, then slow, then general
    QString datadir;
    bool mysql_present = false;

    std::vector<LogFile> by_kind(const QString& kind) const;
};

QString build_discovery_script();
QString build_discovery_command();
Discovery parse_discovery(const QString& output);
// Blocks for up to 25 s; throws what exec_command throws.
Discovery discover(SSHSession& session);

// Name → value of "name = value" setting lines, names with "_" for "-",
// quotes and blanks trimmed; the first non-empty value of a name wins.
std::vector<std::pair<QString, QString>> _config_paths(const QStringList& lines);

QString tail_command(const QString& path, int lines = 300, bool follow = true);

// The level of one MySQL log line, or empty. Pure; any thread.
QString classify(QStringView line);

// Streams one file through tail (handed to sh, as the system log's worker).
class LogTailWorker : public RemoteStreamWorker {
    Q_OBJECT
  public:
    LogTailWorker(std::shared_ptr<SSHSession> ssh, const QString& file, int count = 300,
                  bool follow_file = true, bool use_sudo = false, QObject* parent = nullptr);

    const QString path;
    const int lines;
    const bool follow;
};

}  // namespace tv::mysql_logs
