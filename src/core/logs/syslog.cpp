/*
 * Finds out what system logs a remote server offers, builds the commands that read them, and gives
 * log lines a level. One script probes journalctl, systemd, the service units, the usual files and
 * sudo in a single round trip; its marked reply is parsed into a Discovery, which later decides
 * whether sudo can be used. The command builders return plain sh text, and the worker wraps such
 * text for sh and streams it. Classification stands apart from all this and works on one line at a
 * time.
 */
#include "core/logs/syslog.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "core/log_levels.h"
#include "core/logs/log_sections.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/ssh_session.h"

namespace tv::syslog {

namespace {

// Compares text, not pointers, and returns strings that live as long as the program, so the
// reference stays valid. An unknown level gives the empty string.
const QString& level_text(const char* level) {
    static const QString error = QString::fromLatin1(log_levels::LEVEL_ERROR);
    static const QString warning = QString::fromLatin1(log_levels::LEVEL_WARNING);
    static const QString note = QString::fromLatin1(log_levels::LEVEL_NOTE);
    static const QString meta = QString::fromLatin1(log_levels::LEVEL_META);
    static const QString none;
    const std::string_view l = level;
    if (l == log_levels::LEVEL_ERROR) return error;
    if (l == log_levels::LEVEL_WARNING) return warning;
    if (l == log_levels::LEVEL_NOTE) return note;
    if (l == log_levels::LEVEL_META) return meta;
    return none;
}

// The level of a level word, any case.
QString word_level(QStringView word) {
    const QString w = word.toString().toLower();
    static const QSet<QString> errors = {"emerg", "alert", "critical", "crit",   "fatal",
                                         "error", "err",   "failed",   "failure"};
    if (errors.contains(w)) return level_text(log_levels::LEVEL_ERROR);
    if (w == "warning" || w == "warn") return level_text(log_levels::LEVEL_WARNING);
    if (w == "notice" || w == "info") return level_text(log_levels::LEVEL_NOTE);
    if (w == "debug" || w == "trace") return level_text(log_levels::LEVEL_META);
    return QString();
}

// Compiled once, when the module loads; matching a const expression is safe
// from any thread.
struct Patterns {
    QRegularExpression prefix;
    QRegularExpression bracketed;
    QRegularExpression bare;

    Patterns()
        : prefix(QStringLiteral("^<([0-9]{1,3})>")),
          bracketed(QStringLiteral(
                        "\\[(EMERG|ALERT|CRITICAL|CRIT|FATAL|ERROR|ERR|WARNING|WARN|NOTICE|INFO|"
                        "DEBUG|TRACE)\\]"),
                    QRegularExpression::CaseInsensitiveOption),
          bare(QStringLiteral("(?<!\\w)(emerg|alert|critical|crit|fatal|error|err|warning|warn|"
                              "failed|failure|notice|info|debug)(?!\\w)"),
               QRegularExpression::CaseInsensitiveOption |
                   QRegularExpression::UseUnicodePropertiesOption) {
        prefix.optimize();
        bracketed.optimize();
        bare.optimize();
    }
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}
// Loaded with the module, not on a first call from some worker.
[[maybe_unused]] const Patterns& loaded = patterns();

}  // namespace

// A value outside the table gets the last entry, debug, so the reference is valid for whatever is
// passed.
const PriorityInfo& priority_info(Priority p) {
    for (const PriorityInfo& info : PRIORITIES) {
        if (info.priority == p) return info;
    }
    return PRIORITIES.back();
}

QString build_discovery_script() {
    QStringList candidates;
    for (const CandidateFile& c : CANDIDATE_FILES)
        candidates << quote(QString::fromLatin1(c.path));
    const QString stat =
        QStringLiteral("for f in ") + candidates.join(' ') +
        QStringLiteral(
            "; do   if [ -f \"$f\" ]; then     s=$(stat -c %s \"$f\" 2>/dev/null || "
            "echo 0);     if [ -r \"$f\" ]; then r=1; else r=0; fi;     echo "
            "\"$f|$s|$r\";   fi; done");
    // journalctl runs twice because one run cannot give both answers: behind the pipe in JREAD,
    // "$?" would be the status of head, so JCODE repeats the call for its own. sudo -n fails
    // instead of asking for a password, which would leave the script waiting.
    const QStringList parts = {
        marker_part("JOURNALCTL", QStringLiteral("command -v journalctl 2>/dev/null")),
        marker_part("SYSTEMD", QStringLiteral("[ -d /run/systemd/system ] && echo yes")),
        marker_part("JREAD", QStringLiteral("journalctl -n 1 --no-pager -q 2>&1 | head -3")),
        marker_part("JCODE",
                    QStringLiteral("journalctl -n 1 --no-pager -q >/dev/null 2>&1; echo $?")),
        marker_part("UNITS", QStringLiteral("systemctl list-units --type=service --all "
                                            "--no-legend --no-pager --plain  2>/dev/null | awk "
                                            "'{print $1}'")),
        marker_part("STAT", stat),
        marker_part("SUDO", QStringLiteral("sudo -n true >/dev/null 2>&1; echo $?")),
    };
    return parts.join(';');
}

QString build_discovery_command() {
    return sh(build_discovery_script());
}

namespace {

// The backslash is allowed because systemd escapes characters in unit names, as in
// "dev-disk\x2dA.service". A blank, a slash or a quote refuses the name, as does any other ending,
// such as ".socket".
bool unit_name_ok(const QString& name) {
    if (!name.endsWith(QLatin1String(".service"))) return false;
    for (const QChar c : name) {
        if (c.isLetterOrNumber() || c == '_' || c == '\\' || c == '@' || c == '.' || c == ':' ||
            c == '-')
            continue;
        return false;
    }
    return true;
}

}  // namespace

Discovery parse_discovery(const QString& output) {
    const QHash<QString, QStringList> sections = split_marked(output);
    const auto section = [&](const char* name) {
        return sections.value(QString::fromLatin1(name));
    };
    Discovery d;
    d.has_journalctl = has_non_blank(section("JOURNALCTL"));
    d.has_systemd = has_non_blank(section("SYSTEMD"));
    d.sudo_passwordless = section_status(section("SUDO")) == 0;

    const QString probe = section("JREAD").join('\n');
    const QString lower = probe.toLower();
    const bool denied =
        std::any_of(_JOURNAL_DENIED.begin(), _JOURNAL_DENIED.end(),
                    [&](const char* p) { return lower.contains(QLatin1String(p)); });
    // Status 0 alone is not enough: the probe also holds standard error, so a refusal phrase or an
    // empty reply rules the journal out. Both journal flags can be false, for example when
    // journalctl fails with some other message, but they are never both true.
    d.journal_readable = d.has_journalctl && section_status(section("JCODE")) == 0 && !denied &&
                         !probe.trimmed().isEmpty();
    d.journal_needs_sudo = d.has_journalctl && denied;

    QSet<QString> seen;
    for (const QString& line : section("UNITS")) {
        const QString name = line.trimmed();
        if (unit_name_ok(name) && !seen.contains(name)) {
            seen.insert(name);
            d.units << name;
        }
    }
    // Ascending by character code, as the server spells them.
    std::sort(d.units.begin(), d.units.end());

    for (const QString& line : section("STAT")) {
        logs::StatLine parts;
        if (!logs::split_stat_line(line, parts)) continue;
        LogFile f;
        f.path = parts.path;
        bool ok = false;
        // An unreadable size becomes 0 and the file stays listed. The script prints a line only
        // for files that passed its -f test, hence exists is true below.
        const qint64 size = parts.size.toLongLong(&ok);
        f.size = ok ? size : 0;
        f.readable = parts.readable.trimmed() == QLatin1String("1");
        f.exists = true;
        for (const CandidateFile& c : CANDIDATE_FILES) {
            if (f.path == QLatin1String(c.path)) f.label_key = QString::fromLatin1(c.label_key);
        }
        d.files.push_back(f);
    }
    return d;
}

Discovery discover(SSHSession& session) {
    return parse_discovery(session.exec_command(build_discovery_command(), 30.0).out);
}

// For unit "nginx.service", 300 lines, follow and Priority::err, the words are journalctl
// --no-pager --all -o short-iso, -u with the quoted unit, -p err, -n 300 and -f.
QString journal_command(const QString& unit, int lines, bool follow,
                        std::optional<Priority> priority, bool current_boot) {
    // --all: an entry holding a control character shows as text (a progress
    // line redrawn with "\r" among them), not as "[… blob data]".
    QStringList words = {"journalctl", "--no-pager", "--all", "-o", "short-iso"};
    if (!unit.isEmpty()) words << "-u" << quote(unit);
    // The name comes from the fixed PRIORITIES table, so it needs no quoting. journalctl takes it
    // as a threshold: err also shows crit, alert and emerg.
    if (priority) words << "-p" << QString::fromLatin1(priority_info(*priority).name);
    if (current_boot) words << "-b";
    words << "-n" << QString::number(lines);
    if (follow) words << "-f";
    return words.join(' ');
}

QString file_command(const QString& path, int lines, bool follow) {
    return logs::tail_file_command(path, lines, follow);
}

bool can_use_sudo(const SSHSession& session, const Discovery& discovery) {
    return sudo_possible(session, discovery.sudo_passwordless);
}

// What passes all three tests is 5 or 6, notice and info.
QString priority_to_level(int severity) {
    if (severity <= 3) return level_text(log_levels::LEVEL_ERROR);
    if (severity == 4) return level_text(log_levels::LEVEL_WARNING);
    if (severity >= 7) return level_text(log_levels::LEVEL_META);
    return level_text(log_levels::LEVEL_NOTE);
}

QString classify(QStringView line) {
    if (line.isEmpty()) return QString();
    const Patterns& p = patterns();
    // A syslog prefix holds facility * 8 + severity, so the remainder is the severity: "<30>"
    // gives 6, a note, and "<11>" gives 3, an error. At most three digits match, so toInt cannot
    // overflow.
    if (line.startsWith('<')) {
        const QRegularExpressionMatch m = p.prefix.match(line);
        if (m.hasMatch()) return priority_to_level(m.capturedView(1).toInt() % 8);
    }
    // A bracket without a level word, as in "sshd[812]:", does not end the search; the line goes
    // on to the bare words.
    if (line.contains('[')) {
        const QRegularExpressionMatch m = p.bracketed.match(line);
        if (m.hasMatch()) return word_level(m.capturedView(1));
    }
    // The leftmost whole word decides: "warning: earlier error" is a warning, and "errors" matches
    // nothing.
    const QRegularExpressionMatch m = p.bare.match(line);
    if (m.hasMatch()) return word_level(m.capturedView(1));
    return QString();
}

SystemLogWorker::SystemLogWorker(std::shared_ptr<SSHSession> ssh, const QString& line,
                                 bool use_sudo, QObject* parent)
    : RemoteStreamWorker(std::move(ssh), sh(line), use_sudo, false, parent) {
    redraw_lines = true;
}

}  // namespace tv::syslog
