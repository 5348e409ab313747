/*
 * Turns the output of one shell script into a ServerProfile and remembers it by login. A lookup
 * goes through profile_for(), which returns the stored entry or runs the script, parses the reply
 * and stores the result. Parsing needs nothing but the reply text, so it works without a session.
 * The stored profiles are shared by the whole process and are reached only with cache_mutex held.
 */
#include "core/admin/packages_profile.h"

#include <QHash>
#include <QStringList>
#include <mutex>

#include "core/admin/admin_script.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::packages {

QString manager_label(const QString& manager) {
    for (const ManagerInfo& m : MANAGERS) {
        if (manager == QLatin1String(m.id)) return QString::fromLatin1(m.label);
    }
    return manager;
}

// The order matters: root needs no sudo at all, and without a sudo binary the session is not even
// asked.
bool ServerProfile::can_modify(const SSHSession& session) const {
    if (is_root) return true;
    if (!has_sudo_binary) return false;
    return sudo_possible(session, sudo_passwordless);
}

namespace {

QString joined(const QStringList& lines) {
    return lines.join('\n').trimmed();
}

// Trimmed, then without surrounding double quotes, then single quotes.
QString os_value(QString v) {
    v = v.trimmed();
    // Each loop stops on an empty string, so a value made only of quotes comes out empty.
    while (v.startsWith('"'))
        v.remove(0, 1);
    while (v.endsWith('"'))
        v.chop(1);
    while (v.startsWith('\''))
        v.remove(0, 1);
    while (v.endsWith('\''))
        v.chop(1);
    return v;
}

std::mutex cache_mutex;
// Callers must hold cache_mutex for as long as they use the returned reference or an iterator from
// it.
QHash<QString, ServerProfile>& cache() {
    static QHash<QString, ServerProfile> c;
    return c;
}

}  // namespace

QString build_probe_script() {
    QString bin;
    for (const char* name : {"apt-get", "apt", "dnf", "yum", "pacman", "zypper", "apk"})
        bin +=
            QStringLiteral("command -v ") + QLatin1String(name) + QStringLiteral(" 2>/dev/null; ");
    // sudo -n fails instead of prompting, so the probe cannot hang on a password; its output is
    // dropped so that SUDO holds just the exit status.
    return marker_part("BIN", bin) +
           marker_part("OS", QStringLiteral("cat /etc/os-release 2>/dev/null; ")) +
           marker_part("UID", QStringLiteral("id -u; ")) +
           marker_part("SUDO", QStringLiteral("sudo -n true >/dev/null 2>&1; echo $?; ")) +
           marker_part("SUDOBIN", QStringLiteral("command -v sudo 2>/dev/null;"));
}

QString build_probe_command() {
    return admin::script_command(build_probe_script());
}

ServerProfile parse_probe(const QString& reply) {
    const auto s = admin::sections(reply);
    ServerProfile p;
    QStringList found;
    for (const QString& line : s.value(QStringLiteral("BIN"))) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) found << t;
    }
    // The table's order decides, not the reply's: with both /usr/bin/dnf and /usr/bin/yum present,
    // dnf wins.
    for (const ManagerInfo& m : MANAGERS) {
        for (const char* name : m.lookup) {
            if (!name || !p.manager.isEmpty()) continue;
            const QString n = QString::fromLatin1(name);
            for (const QString& path : found) {
                // The added slash makes the whole file name match: "/opt/myyum" is not taken for
                // "yum".
                if (path == n || path.endsWith('/' + n)) {
                    p.manager = QString::fromLatin1(m.id);
                    p.binary = QString::fromLatin1(m.binary);
                    break;
                }
            }
        }
        if (!p.manager.isEmpty()) break;
    }
    QString name;
    QString pretty;
    for (const QString& line : s.value(QStringLiteral("OS"))) {
        // Splits at the first '=' so that a value may contain more of them. Keys are compared
        // whole, which keeps VERSION_ID from passing as ID.
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) continue;
        const QString key = line.left(eq).trimmed();
        const QString value = os_value(line.mid(eq + 1));
        if (key == QLatin1String("ID")) p.distro_id = value;
        if (key == QLatin1String("PRETTY_NAME")) pretty = value;
        if (key == QLatin1String("NAME")) name = value;
    }
    p.distro_name = pretty.isEmpty() ? name : pretty;
    // An empty section is not "0", so a missing answer counts as not root.
    p.is_root = joined(s.value(QStringLiteral("UID"))) == QLatin1String("0");
    p.sudo_passwordless = joined(s.value(QStringLiteral("SUDO"))) == QLatin1String("0");
    p.has_sudo_binary = !joined(s.value(QStringLiteral("SUDOBIN"))).isEmpty();
    return p;
}

ServerProfile probe(SSHSession& session) {
    return parse_probe(
        admin::reply_text(admin::run_script(session, build_probe_script(), PROBE_TIMEOUT)));
}

QString cache_key(const SSHSession& session) {
    const ConnectParams p = session.params();
    return QString::fromStdString(p.username) + '@' + QString::fromStdString(p.host) + ':' +
           QString::number(p.port);
}

ServerProfile profile_for(SSHSession& session, bool refresh) {
    const QString key = cache_key(session);
    if (!refresh) {
        std::lock_guard lock(cache_mutex);
        const auto it = cache().constFind(key);
        if (it != cache().constEnd()) return *it;
    }
    // The lock is already released here: _store_profile() takes the same non-recursive mutex, and
    // a slow server must not block lookups for others. If the probe throws, nothing is stored and
    // an older entry stays.
    const ServerProfile fresh = probe(session);
    _store_profile(key, fresh);
    return fresh;
}

std::optional<ServerProfile> cached_profile(const SSHSession& session) {
    const QString key = cache_key(session);
    std::lock_guard lock(cache_mutex);
    const auto it = cache().constFind(key);
    if (it == cache().constEnd()) return std::nullopt;
    return *it;
}

void _store_profile(const QString& key, const ServerProfile& profile) {
    std::lock_guard lock(cache_mutex);
    cache().insert(key, profile);
}

}  // namespace tv::packages
