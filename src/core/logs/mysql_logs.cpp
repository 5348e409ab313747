/*
 * Finds the MySQL or MariaDB logs of a remote server, tails one of them and gives log lines a
 * level. A single shell script greps the option files and stats both the usual paths and the
 * configured ones; its marked reply is then joined by path text into a list of log files. Setting
 * names are compared with "_" in place of "-", so both spellings meet in one entry. Classification
 * needs no discovery and shares only regular expressions that stay constant once built.
 */
#include "core/logs/mysql_logs.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include "core/logs/log_sections.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/ssh_session.h"

namespace tv::mysql_logs {

namespace {

QString level(const char* l) {
    return QString::fromLatin1(l);
}

// Bracketed labels match only in the listed spellings. Bare words match in any case but only
// whole: "_" and accented letters count as word characters, so "error_log" and "stderr" give no
// level.
struct Patterns {
    QRegularExpression bracketed;
    QRegularExpression bare;

    Patterns()
        : bracketed(QStringLiteral(
              "\\[(ERROR|Error|Warning|WARNING|Note|note|System|Info|INFO|Debug)\\]")),
          bare(QStringLiteral(
                   "(?<!\\w)(FATAL|CRITICAL|ERROR|ERR|WARNING|WARN|NOTICE|INFO|DEBUG)(?!\\w)"),
               QRegularExpression::CaseInsensitiveOption |
                   QRegularExpression::UseUnicodePropertiesOption) {
        bracketed.optimize();
        bare.optimize();
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}
[[maybe_unused]] const Patterns& loaded = patterns();

// The patterns go into the script unquoted, because the remote shell has to expand their "*";
// quoted, grep would look for a file literally named "*.cnf".
QString globs() {
    QStringList g;
    for (const char* glob : CONFIG_GLOBS)
        g << QString::fromLatin1(glob);
    return g.join(' ');
}

// Requiring "=" right after the name and its blanks keeps "log_error_verbosity = 3" from passing
// as log_error. A line that starts with "#" does not match either.
QString grep_settings() {
    QStringList names;
    for (const LogKind& k : LOG_KINDS) {
        for (const char* n : k.config_names)
            names << QString::fromLatin1(n);
    }
    return QStringLiteral("grep -hE '^[[:space:]]*(") + names.join('|') +
           QStringLiteral(")[[:space:]]*=' ") + globs() + QStringLiteral(" 2>/dev/null");
}

// Text made of quotes alone ends empty, since the second loop stops where the first one did.
QString trim_setting(const QString& text) {
    QString t = text.trimmed();
    qsizetype a = 0, b = t.size();
    while (a < b && (t[a] == '\'' || t[a] == '"'))
        ++a;
    while (b > a && (t[b - 1] == '\'' || t[b - 1] == '"'))
        --b;
    return t.mid(a, b - a);
}

QString level_of_word(QStringView word) {
    const QString w = word.toString().toUpper();
    if (w == "FATAL" || w == "CRITICAL" || w == "ERROR" || w == "ERR") return level(LEVEL_ERROR);
    if (w == "WARNING" || w == "WARN") return level(LEVEL_WARNING);
    if (w == "NOTICE" || w == "INFO") return level(LEVEL_NOTE);
    return level(LEVEL_META);
}

QString level_of_bracketed(QStringView word) {
    if (word == u"ERROR" || word == u"Error") return level(LEVEL_ERROR);
    if (word == u"Warning" || word == u"WARNING") return level(LEVEL_WARNING);
    if (word == u"Debug") return level(LEVEL_META);
    return level(LEVEL_NOTE);
}

}  // namespace

std::vector<LogFile> Discovery::by_kind(const QString& kind) const {
    std::vector<LogFile> out;
    for (const LogFile& f : files) {
        if (f.kind == kind) out.push_back(f);
    }
    return out;
}

QString build_discovery_script() {
    const QString grep = grep_settings();
    QStringList candidates;
    for (const LogKind& k : LOG_KINDS) {
        for (const char* p : k.paths)
            candidates << quote(QString::fromLatin1(p));
    }
    // sed cuts up to the first "=", then the outer blanks, then one quote at each end. For a value
    // in one pair of quotes that equals what trim_setting leaves, and parse_discovery looks paths
    // up by that text.
    const QString configured =
        QStringLiteral("$(") + grep +
        QStringLiteral(
            " | sed -e 's/^[^=]*=//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' "
            "-e \"s/^['\\\"]//\" -e \"s/['\\\"]$//\")");
    const QString stat =
        QStringLiteral("for f in ") + candidates.join(' ') + ' ' + configured +
        QStringLiteral(
            "; do   if [ -f \"$f\" ]; then     s=$(stat -c %s \"$f\" 2>/dev/null || "
            "echo 0);     if [ -r \"$f\" ]; then r=1; else r=0; fi;     echo "
            "\"$f|$s|$r\";   fi; done");
    const QStringList parts = {
        marker_part("PRESENT", QStringLiteral("(command -v mysqld || command -v mariadbd || "
                                              "command -v mysql  || command -v mariadb) "
                                              "2>/dev/null | head -1")),
        marker_part("CONFIG", grep),
        marker_part("DATADIR", QStringLiteral("grep -hE '^[[:space:]]*datadir[[:space:]]*=' ") +
                                   globs() + QStringLiteral(" 2>/dev/null | head -1")),
        marker_part("STAT", stat),
    };
    return parts.join(';');
}

QString build_discovery_command() {
    return sh(build_discovery_script());
}

// A name is taken only once it has a value, so "log_error=" followed by "log-error=/x.log" yields
// one pair, log_error with /x.log. Later values of that name are dropped.
std::vector<std::pair<QString, QString>> _config_paths(const QStringList& lines) {
    std::vector<std::pair<QString, QString>> out;
    QSet<QString> named;
    for (const QString& line : lines) {
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) continue;
        QString name = trim_setting(line.left(eq));
        name.replace('-', '_');
        const QString value = trim_setting(line.mid(eq + 1));
        if (value.isEmpty() || named.contains(name)) continue;
        named.insert(name);
        out.emplace_back(name, value);
    }
    return out;
}

Discovery parse_discovery(const QString& output) {
    const QHash<QString, QStringList> sections = split_marked(output);
    Discovery d;
    d.mysql_present = has_non_blank(sections.value("PRESENT"));
    for (const auto& [name, value] : _config_paths(sections.value("DATADIR"))) {
        if (name == QLatin1String("datadir")) d.datadir = value;
    }
    const auto configured = _config_paths(sections.value("CONFIG"));

    struct Check {
        qint64 size = 0;
        bool readable = false;
    };
    QHash<QString, Check> checks;
    for (const QString& line : sections.value("STAT")) {
        logs::StatLine parts;
        if (!logs::split_stat_line(line, parts)) continue;
        Check c;
        if (!parts.size.isEmpty()) {
            bool ok = false;
            c.size = parts.size.toLongLong(&ok);
            // A size that is no number drops the line, so the path counts as missing; an empty
            // size stays 0.
            if (!ok) continue;
        }
        c.readable = parts.readable.trimmed() == QLatin1String("1");
        checks.insert(parts.path, c);
    }

    for (const LogKind& kind : LOG_KINDS) {
        QSet<QString> taken;
        const auto add = [&](const QString& path, const char* source) {
            if (taken.contains(path)) return;
            const auto it = checks.constFind(path);
            const bool exists = it != checks.constEnd();
            // An absent usual path is just a wrong guess, while a configured one is kept with
            // exists false. The string_view makes this compare text, not pointers.
            if (!exists && std::string_view(source) == SOURCE_GUESS) return;
            taken.insert(path);
            LogFile f;
            f.kind = QString::fromLatin1(kind.kind);
            f.path = path;
            f.exists = exists;
            f.readable = exists && it->readable;
            f.size = exists ? it->size : 0;
            f.source = QString::fromLatin1(source);
            d.files.push_back(f);
        };
        // Configured paths go in first, so a path found both ways keeps SOURCE_CONFIG. log_error
        // and log-error become one name here; taken stops the repeat.
        for (const char* n : kind.config_names) {
            QString name = QString::fromLatin1(n);
            name.replace('-', '_');
            for (const auto& [setting, value] : configured) {
                if (setting == name) add(value, SOURCE_CONFIG);
            }
        }
        for (const char* p : kind.paths)
            add(QString::fromLatin1(p), SOURCE_GUESS);
    }
    return d;
}

Discovery discover(SSHSession& session) {
    return parse_discovery(session.exec_command(build_discovery_command(), 25.0).out);
}

QString tail_command(const QString& path, int lines, bool follow) {
    return logs::tail_file_command(path, lines, follow);
}

QString classify(QStringView line) {
    if (line.isEmpty()) return QString();
    // Only the first non-blank character counts: "# Query_time: 2.1" is LEVEL_META whatever words
    // follow.
    for (const QChar c : line) {
        if (c.isSpace()) continue;
        if (c == '#') return level(LEVEL_META);
        break;
    }
    const Patterns& p = patterns();
    // The label goes before bare words: "[Note] error log opened" is a note, though the bare
    // pattern would find "error".
    if (line.contains('[')) {
        const QRegularExpressionMatch m = p.bracketed.match(line);
        if (m.hasMatch()) return level_of_bracketed(m.capturedView(1));
    }
    const QRegularExpressionMatch m = p.bare.match(line);
    if (m.hasMatch()) return level_of_word(m.capturedView(1));
    return QString();
}

// The base is constructed before path, lines and follow, so the command has to be built from the
// parameters, not from the members.
LogTailWorker::LogTailWorker(std::shared_ptr<SSHSession> ssh, const QString& file, int count,
                             bool follow_file, bool use_sudo, QObject* parent)
    : RemoteStreamWorker(std::move(ssh), sh(tail_command(file, count, follow_file)), use_sudo,
                         false, parent),
      path(file),
      lines(count),
      follow(follow_file) {
    redraw_lines = true;
}

}  // namespace tv::mysql_logs
