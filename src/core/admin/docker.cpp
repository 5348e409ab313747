/*
 * Drives the docker client on a server: it builds command lines, runs them over the session and
 * parses the text that comes back. probe() comes first, because its DockerStatus tells run() and
 * the log worker whether sudo is needed. Parsing is separate from running, so the parse functions
 * work on plain strings without a session. Rows of both container list formats pass through
 * container_from(), which gives them one shape. A refused list becomes a DockerError, while
 * container_action() hands docker's exit status back to its caller.
 */
#include "core/admin/docker.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

#include "core/admin/admin_script.h"
#include "core/ssh/marked_reply.h"

namespace tv::docker {

namespace {

QString section_text(const QHash<QString, QStringList>& sections, const char* name) {
    // A section that is absent from the reply gives an empty text.
    return sections.value(QString::fromLatin1(name)).join('\n').trimmed();
}

template <size_t N>
bool contains_any(const QString& text, const std::array<const char*, N>& hints) {
    return std::any_of(hints.begin(), hints.end(),
                       [&](const char* hint) { return text.contains(QLatin1String(hint)); });
}

QString text_of(const QJsonObject& object, const char* key) {
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isString()) return v.toString();
    if (v.isUndefined() || v.isNull()) return QString();
    // A value that is not a string is converted, so the number 5 becomes "5".
    return v.toVariant().toString();
}

// The lines that are JSON objects; the others (warnings, broken lines) are skipped.
std::vector<QJsonObject> json_lines(const QString& output) {
    std::vector<QJsonObject> out;
    for (QStringView raw : QStringView(output).split('\n')) {
        // Trimming also removes a carriage return left at the end of the line.
        const QStringView line = raw.trimmed();
        if (!line.startsWith('{')) continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) out.push_back(doc.object());
    }
    return out;
}

// The fields of one list row, by docker's names.
struct RowFields {
    QString id, names, image, status, ports, state;
};

Container container_from(const RowFields& f) {
    Container c;
    // The lists are requested with --no-trunc, so the full id arrives here and is cut to docker's
    // usual short form.
    c.id = f.id.left(12);
    // Several names come separated by commas; only the first is kept.
    c.name = f.names.section(',', 0, 0);
    c.image = f.image;
    c.status = f.status;
    c.ports = format_ports(f.ports);
    c.state = f.state.toLower();
    // A row without a state of its own gets one derived from the status text.
    if (c.state.isEmpty()) c.state = state_from_status(f.status);
    return c;
}

QString refusal(const ExecResult& r, const char* fallback, bool output_too) {
    // Standard error comes first, then standard output if the caller asks for it, then the
    // fallback, so the message is never empty.
    QString text = r.err.trimmed();
    if (text.isEmpty() && output_too) text = r.out.trimmed();
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

}  // namespace

QString build_probe_script() {
    // The text ends inside an open single quote, which each use below closes. Asking for the
    // server's version makes the command fail when the daemon cannot be reached, even if the
    // client is installed.
    static const char* const version = "docker version --format '{{.Server.Version}}";
    const QString plain = QString::fromLatin1(version) + "|{{.Server.APIVersion}}' 2>&1";
    // The command runs a second time just for its exit code: all its output is discarded, so the
    // section holds only the number.
    const QString plain_code = QString::fromLatin1(version) + "' >/dev/null 2>&1; echo $?";
    // With -n sudo fails instead of asking for a password, which nobody could type into this
    // script.
    const QString sudo = QStringLiteral("sudo -n ") + version + "' 2>&1";
    const QString sudo_code = QStringLiteral("sudo -n ") + version + "' >/dev/null 2>&1; echo $?";
    // Joined by ";" so that a failing part does not keep the later ones from running.
    return QStringList{marker_part("BIN", QStringLiteral("command -v docker 2>/dev/null")),
                       marker_part("PLAIN", plain), marker_part("PLAIN_CODE", plain_code),
                       marker_part("SUDO", sudo), marker_part("SUDO_CODE", sudo_code)}
        .join(';');
}

QString build_probe_command() {
    return admin::script_command(build_probe_script());
}

DockerStatus parse_probe(const QString& reply) {
    const QHash<QString, QStringList> s = admin::sections(reply);
    DockerStatus status;
    // Without a path to the client the other sections hold only shell errors, so they are not
    // looked at.
    if (!has_non_blank(s.value(QStringLiteral("BIN")))) {
        status.state = QString::fromLatin1(NOT_INSTALLED);
        return status;
    }
    const QString plain = section_text(s, "PLAIN");
    const QString sudo = section_text(s, "SUDO");
    if (section_status(s.value(QStringLiteral("PLAIN_CODE"))) == 0) {
        status.state = QString::fromLatin1(OK);
        // The plain reply holds the server version and the API version around a bar; the part
        // before the bar is kept. The sudo reply has no bar and is used whole.
        status.version = plain.section('|', 0, 0);
        return status;
    }
    // Reached only when the plain call failed, so needs_sudo is never set for a user who can reach
    // docker directly.
    if (section_status(s.value(QStringLiteral("SUDO_CODE"))) == 0) {
        status.state = QString::fromLatin1(OK);
        status.needs_sudo = true;
        status.version = sudo;
        return status;
    }
    // The words of both attempts are searched together, in lower case like the hints.
    const QString words = (plain + ' ' + sudo).toLower();
    if (contains_any(words, _PERMISSION_HINTS))
        status.state = QString::fromLatin1(NO_PERMISSION);
    else if (contains_any(words, _NO_DAEMON_HINTS))
        status.state = QString::fromLatin1(NO_DAEMON);
    else
        status.state = QString::fromLatin1(UNKNOWN);
    // Docker's reply to the plain call is preferred; sudo's is shown only when that one is empty.
    status.message = plain.isEmpty() ? sudo : plain;
    return status;
}

DockerStatus probe(SSHSession& session) {
    // The exit status of the script is not used: the verdict comes from the marked sections alone.
    return parse_probe(
        admin::reply_text(admin::run_script(session, build_probe_script(), PROBE_TIMEOUT)));
}

ExecResult run(SSHSession& session, const DockerStatus& status, const QString& args,
               double timeout) {
    // The arguments go into the command as they are, so callers must quote each value that needs
    // it.
    const QString command = QStringLiteral("docker ") + args;
    return status.needs_sudo ? session.exec_sudo(command, timeout)
                             : session.exec_command(command, timeout);
}

QString state_from_status(const QString& status) {
    const QString text = status.trimmed().toLower();
    // Needs a non-word character or the end after "up": "up 3 minutes" matches, "updating" does
    // not.
    static const QRegularExpression up(QStringLiteral("^up(\\W|$)"));
    if (up.match(text).hasMatch())
        return text.contains(QLatin1String("(paused)")) ? QStringLiteral("paused")
                                                        : QStringLiteral("running");
    // "Exited (0) 2 hours ago" gives "exited"; the code and the time are dropped.
    for (const char* word : {"exited", "created", "restarting", "dead"}) {
        if (text.startsWith(QLatin1String(word))) return QString::fromLatin1(word);
    }
    // Any other status is reduced to its first word, and an empty one stays empty.
    return text.section(' ', 0, 0, QString::SectionSkipEmpty);
}

std::vector<Container> parse_containers(const QString& output, bool* any_object) {
    std::vector<Container> out;
    const std::vector<QJsonObject> objects = json_lines(output);
    for (const QJsonObject& o : objects) {
        out.push_back(
            container_from({text_of(o, "ID"), text_of(o, "Names"), text_of(o, "Image"),
                            text_of(o, "Status"), text_of(o, "Ports"), text_of(o, "State")}));
    }
    // Lets the caller tell output without any JSON from a list that was read, since both could
    // leave few or no rows.
    if (any_object) *any_object = !objects.empty();
    return out;
}

QString fallback_template() {
    QStringList fields;
    for (const char* field : _PS_FALLBACK_FIELDS)
        fields << QStringLiteral("{{.") + QLatin1String(field) + QStringLiteral("}}");
    return fields.join(QChar(_SEP));
}

std::vector<Container> parse_fallback(const QString& output) {
    std::vector<Container> out;
    const qsizetype fields = qsizetype(_PS_FALLBACK_FIELDS.size());
    for (const QString& line : output.split('\n')) {
        // Lines without a separator are not rows, such as warnings or the empty text after the
        // last newline.
        if (!line.contains(QChar(_SEP))) continue;
        const QStringList f = line.split(QChar(_SEP));
        // Older clients print the command unquoted: a separator or a newline
        // in it would shift the fields, so only whole rows are read.
        if (f.size() != fields) continue;
        // ID, Names, Image, Status, Ports, CreatedAt, Command, State
        out.push_back(container_from({f[0].trimmed(), f[1], f[2], f[3], f[4], f[7].trimmed()}));
    }
    return out;
}

std::vector<Container> list_containers(SSHSession& session, const DockerStatus& status, bool all) {
    const QString head = QStringLiteral("ps") + (all ? QStringLiteral(" -a") : QString()) +
                         QStringLiteral(" --no-trunc --format ");
    // The single quotes keep the shell from touching the braces and the space in the template.
    const ExecResult r = run(session, status, head + QStringLiteral("'{{json .}}'"));
    if (r.status != 0) throw DockerError(refusal(r, "docker ps failed", true));
    bool any_object = false;
    std::vector<Container> out = parse_containers(r.out, &any_object);
    // Empty output means there are no containers. Text without a single JSON object means the
    // client did not follow the JSON template, so the list is requested again with separators.
    if (any_object || r.out.trimmed().isEmpty()) return out;
    const ExecResult f = run(session, status, head + quote(fallback_template()));
    if (f.status != 0) throw DockerError(refusal(f, "docker ps failed", false));
    return parse_fallback(f.out);
}

std::vector<Image> parse_images(const QString& output) {
    std::vector<Image> out;
    for (const QJsonObject& o : json_lines(output)) {
        Image image{text_of(o, "Repository"), text_of(o, "Tag"), text_of(o, "Size"),
                    text_of(o, "CreatedSince")};
        // The creation date stands in when the row has no relative age.
        if (image.created.isEmpty()) image.created = text_of(o, "CreatedAt");
        out.push_back(std::move(image));
    }
    return out;
}

std::vector<Image> list_images(SSHSession& session, const DockerStatus& status) {
    // There is no second format here: output without JSON objects gives an empty list.
    const ExecResult r = run(session, status, QStringLiteral("images --format '{{json .}}'"));
    if (r.status != 0) throw DockerError(refusal(r, "docker images failed", false));
    return parse_images(r.out);
}

DockerData collect(SSHSession& session, const DockerStatus& status) {
    DockerData data;
    // Not inside the try: without the containers there is nothing to show, so the failure reaches
    // the caller.
    data.containers = list_containers(session, status, true);
    try {
        data.images = list_images(session, status);
    } catch (const DockerError&) {
        // Only docker's refusal ends here; exceptions of other types still leave the function.
        data.images.clear();
    }
    return data;
}

bool is_action(const QString& action) {
    return std::any_of(ACTIONS.begin(), ACTIONS.end(),
                       [&](const char* a) { return action == QLatin1String(a); });
}

bool valid_id(const QString& id) {
    return !id.isEmpty() && !id.startsWith('-');
}

QString action_args(const QString& action, const QStringList& ids, bool force) {
    // The action goes into the command unquoted, so only the fixed words of ACTIONS may pass.
    if (!is_action(action))
        throw std::invalid_argument("unknown docker action: " + action.toStdString());
    QString args = action;
    // force has no effect on actions other than rm.
    if (force && action == QLatin1String("rm")) args += QStringLiteral(" -f");
    // The ids come from the server's list: never let one pass for an option.
    for (const QString& id : ids) {
        if (!valid_id(id)) throw DockerError(QStringLiteral("invalid container id: ") + id);
    }
    // Ends the options, so "rm" with force and two ids becomes "rm -f --" followed by both quoted
    // ids.
    if (!ids.isEmpty()) args += QStringLiteral(" --");
    for (const QString& id : ids)
        args += ' ' + quote(id);
    return args;
}

ExecResult container_action(SSHSession& session, const DockerStatus& status, const QString& action,
                            const QStringList& ids, bool force, double timeout) {
    // Built before the check for an empty list, so an unknown action throws even when there are no
    // ids.
    const QString args = action_args(action, ids, force);
    if (ids.isEmpty()) return ExecResult{0, QString(), QString()};
    return run(session, status, args, timeout);
}

QString logs_command(const QString& container_id, int lines, bool follow, bool timestamps) {
    // The line starts with "docker" itself because the log worker streams it without going through
    // run(). Following the last 300 lines gives "docker logs --tail 300 -f --" and the quoted id.
    QStringList parts{QStringLiteral("docker"), QStringLiteral("logs"),
                      QStringLiteral("--tail ") + QString::number(lines)};
    if (follow) parts << QStringLiteral("-f");
    if (timestamps) parts << QStringLiteral("-t");
    parts << QStringLiteral("--") << quote(container_id);
    return parts.join(' ');
}

QString format_ports(const QString& ports) {
    if (ports.trimmed().isEmpty()) return QString();
    // Docker 20.10 and later print the IPv6 wildcard unbracketed (":::80->80/tcp").
    static const QRegularExpression entry(
        QStringLiteral("^(?:(\\[[^\\]]*\\]|[0-9.]+|::):)?([0-9-]+)->([0-9-]+)/(\\w+)$"));
    QStringList labels;
    QSet<QString> seen;
    for (const QString& raw : ports.split(',')) {
        const QString item = raw.trimmed();
        if (item.isEmpty()) continue;
        // An entry that does not match, such as the unpublished port "80/tcp", is shown unchanged.
        QString label = item;
        const QRegularExpressionMatch m = entry.match(item);
        if (m.hasMatch()) {
            QString host = m.captured(1);
            if (host == QLatin1String("0.0.0.0") || host == QLatin1String("[::]") ||
                host == QLatin1String("::"))
                host.clear();
            label = (host.isEmpty() ? QString() : host + ':') + m.captured(2) + QChar(0x2192) +
                    m.captured(3) + '/' + m.captured(4);
        }
        if (seen.contains(label)) continue;
        seen.insert(label);
        labels << label;
    }
    return labels.join(QStringLiteral(", "));
}

// The command is built once, here, from the line count and flags. The id is also kept on its own,
// since the command holds it only in quoted form.
DockerLogsWorker::DockerLogsWorker(std::shared_ptr<SSHSession> ssh, const DockerStatus& status,
                                   const QString& container_id, int lines, bool follow,
                                   bool timestamps, QObject* parent)
    : RemoteStreamWorker(std::move(ssh), logs_command(container_id, lines, follow, timestamps),
                         status.needs_sudo, true, parent),
      container_id_(container_id) {
    redraw_lines = true;
}

}  // namespace tv::docker
