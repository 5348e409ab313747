#include "core/admin/firewall_state.h"

#include <QRegularExpression>

#include "core/admin/admin_script.h"
#include "core/admin/firewall_address.h"
#include "core/admin/firewall_text.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::firewall {

using text::blank;
using text::joined;

namespace {

const QString S_UFW = QString::fromLatin1(UFW);
const QString S_FIREWALLD = QString::fromLatin1(FIREWALLD);
const QString S_IPTABLES = QString::fromLatin1(IPTABLES);
constexpr std::array<const char*, 7> PERM_HINTS = {
    "you need to be root", "permission denied",    "operation not permitted", "must be root",
    "are you root",        "authorization failed", "you must be root"};

bool begins_with_hint(const QString& text) {
    for (const char* hint : PERM_HINTS) {
        if (text.startsWith(QLatin1String(hint))) return true;
    }
    return false;
}

// The text after the second ":" (or the only one), trimmed.
QString head_of(const QString& line) {
    const qsizetype first = line.indexOf(':');
    if (first < 0) return line;
    const qsizetype second = line.indexOf(':', first + 1);
    return line.mid((second < 0 ? first : second) + 1).trimmed();
}

struct Listed {
    ExecResult result;
    QString text;  // stdout, else stderr
};

// Runs a listing as the login user, and again through sudo when refused and
// sudo can work.
Listed list(SSHSession& session, FirewallState& state, const QString& script,
            bool (*refused)(const QString&) = is_refused) {
    Listed first{admin::run_script(session, script, LIST_TIMEOUT), {}};
    if (!refused(first.result.out + '\n' + first.result.err)) {
        first.text = admin::reply_text(first.result);
        return first;
    }
    state.needs_sudo = true;
    if (!can_sudo(state, session)) {
        state.no_root = true;
        first.text = admin::reply_text(first.result);
        return first;
    }
    Listed again{admin::run_script(session, script, LIST_TIMEOUT, true), {}};
    again.text = admin::reply_text(again.result);
    return again;
}

// What each firewalld service named in any zone or policy stands for, and
// what those include, asked of firewall-cmd a round at a time; a service it
// cannot tell stays unknown.
void resolve_services(SSHSession& session, FirewallState& state) {
    const bool sudo = state.needs_sudo && can_sudo(state, session);
    for (int round = 0; round < 3; ++round) {
        QStringList names;
        const QString script = firewalld_services_script(state, names);
        if (script.isEmpty()) break;
        read_firewalld_services(
            state, names,
            admin::reply_text(admin::run_script(session, script, LIST_TIMEOUT, sudo)));
    }
}

}  // namespace

QString Rule::describe_target() const {
    if (!service.isEmpty()) return service;
    if (port.isEmpty()) return QStringLiteral("*");
    if (!proto.isEmpty()) return port + '/' + proto;
    return port;
}

const BackendInfo* FirewallState::info(const QString& name) const {
    for (const BackendInfo& b : backends) {
        if (b.name == name) return &b;
    }
    return nullptr;
}

QString build_probe_script() {
    return marker_part("BIN",
                       QStringLiteral("for c in ufw firewall-cmd iptables nft; do   p=$(command -v "
                                      "$c 2>/dev/null) && echo \"$c|$p\"; done; ")) +
           marker_part("UNITS", QStringLiteral("for u in ufw firewalld nftables iptables; do   "
                                               "s=$(systemctl is-active $u 2>/dev/null || echo "
                                               "unknown);   echo \"$u|$s\"; done; ")) +
           marker_part("SUDO", QStringLiteral("sudo -n true >/dev/null 2>&1; echo $?; ")) +
           marker_part("CONN", QStringLiteral("echo \"$SSH_CONNECTION\"; ")) +
           // Addresses only (digits, hex, ":" and "."), never an option.
           marker_part("ROUTE", QStringLiteral("set -f; set -- $SSH_CONNECTION; "
                                               "case \"$1$3\" in *[!0-9a-fA-F:.]*|'') ;; *) "
                                               "ip route get \"$1\" from \"$3\" 2>/dev/null | "
                                               "head -n 4;; esac"));
}

QString build_probe_command() {
    return admin::script_command(build_probe_script());
}

FirewallState parse_probe(const QString& reply) {
    const auto s = admin::sections(reply);
    QHash<QString, bool> present;
    for (const QString& line : s.value(QStringLiteral("BIN"))) {
        const qsizetype bar = line.indexOf('|');
        if (bar < 0) continue;
        if (!blank(line.mid(bar + 1))) present.insert(line.left(bar).trimmed(), true);
    }
    QHash<QString, bool> active;
    for (const QString& line : s.value(QStringLiteral("UNITS"))) {
        const qsizetype bar = line.indexOf('|');
        if (bar < 0) continue;
        if (line.mid(bar + 1).trimmed() == QLatin1String("active"))
            active.insert(line.left(bar).trimmed(), true);
    }
    FirewallState state;
    state.sudo_passwordless = section_status(s.value(QStringLiteral("SUDO"))) == 0;
    state.nft_only = present.value(QStringLiteral("nft")) && !present.value(S_IPTABLES);
    for (const char* name : PRIORITY) {
        const QString n = QString::fromLatin1(name);
        const QString command = n == S_FIREWALLD ? QStringLiteral("firewall-cmd") : n;
        state.backends.push_back({n, present.value(command), active.value(n)});
    }
    state.backend = choose_backend(state);
    state.via = parse_connection(joined(s.value(QStringLiteral("CONN"))),
                                 joined(s.value(QStringLiteral("ROUTE"))));
    return state;
}

Connection parse_connection(const QString& ssh_connection, const QString& route, int port) {
    Connection c;
    c.port = port;
    const QStringList f = ssh_connection.simplified().split(u' ', Qt::SkipEmptyParts);
    if (f.size() < 4) return c;
    const auto client = parse_address(f[0]);
    const auto server = parse_address(f[2]);
    if (!client || !server) return c;
    // As the kernel sees them: a mapped IPv4 address is IPv4.
    const auto plain = [](QString a) {
        a = a.left(a.indexOf(u'%'));
        return a.startsWith(QLatin1String("::ffff:")) && a.contains(u'.') ? a.mid(7) : a;
    };
    c.client_address = plain(f[0]);
    c.server_address = plain(f[2]);
    bool ok = false;
    const int cp = f[1].toInt(&ok);
    if (ok && cp > 0 && cp < 65536) c.client_port = cp;
    const int p = f[3].toInt(&ok);
    if (ok && p > 0 && p < 65536) c.port = p;
    // "10.0.0.1 from 10.0.0.2 dev eth0 uid 0": the packets back leave by
    // eth0, so the client's come in there. A reply without "dev" says
    // nothing.
    const QStringList w = route.simplified().split(u' ', Qt::SkipEmptyParts);
    const qsizetype dev = w.indexOf(QStringLiteral("dev"));
    if (dev >= 0 && dev + 1 < w.size()) {
        c.interface = w[dev + 1];
        const qsizetype via = w.indexOf(QStringLiteral("via"));
        if (via < 0) {
            c.next_hop = c.client_address;
        } else if (via + 1 < w.size() && parse_address(w[via + 1])) {
            c.next_hop = w[via + 1];
        }
    }
    return c;
}

FirewallState probe(SSHSession& session) {
    FirewallState state = parse_probe(
        admin::reply_text(admin::run_script(session, build_probe_script(), LIST_TIMEOUT)));
    if (state.via.server_address.isEmpty()) state.via.port = session.params().port;
    return state;
}

QString choose_backend(FirewallState& state) {
    std::vector<const BackendInfo*> available;
    for (const BackendInfo& b : state.backends) {
        if (b.present) available.push_back(&b);
    }
    if (available.empty()) return QString::fromLatin1(NONE);
    if (available.front()->active) return available.front()->name;
    for (const BackendInfo* b : available) {
        if (b->active) {
            state.override_note = b->name;
            return b->name;
        }
    }
    return available.front()->name;
}

bool can_sudo(const FirewallState& state, const SSHSession& session) {
    return sudo_possible(session, state.sudo_passwordless);
}

bool is_refused(const QString& text) {
    for (const QString& line : text.split('\n')) {
        const QString t = line.trimmed().toLower();
        if (t.isEmpty()) continue;
        if (begins_with_hint(t) || begins_with_hint(head_of(t))) return true;
    }
    return false;
}

// The policy and the on/off state come from "status verbose"; the rules from
// "show added", which lists them also while ufw is off, one command each with
// its comment quoted (so a comment cannot pass for a row), and deletes by the
// rule's own words (so a listing gone stale cannot hit another rule).
// The policy and the on/off state come from "status verbose"; the rules from
// "show added", which lists them also while ufw is off, one command each with
// its comment quoted (so a comment cannot pass for a row), and deletes by the
// rule's own words (so a listing gone stale cannot hit another rule). ufw's
// files and the kernel's tables are what the SSH check runs the connection
// through.
QString ufw_list_script() {
    const auto file = [](const char* path) {
        return QStringLiteral("head -c 8388608 %1 2>/dev/null; ").arg(QLatin1String(path));
    };
    return marker_part("VERBOSE", QStringLiteral("ufw status verbose 2>&1; ")) +
           marker_part("ADDED", QStringLiteral("ufw show added 2>&1; ")) +
           marker_part("USER4", file("/etc/ufw/user.rules")) +
           marker_part("USER6", file("/etc/ufw/user6.rules")) +
           marker_part("BEFORE4", file("/etc/ufw/before.rules")) +
           marker_part("BEFORE6", file("/etc/ufw/before6.rules")) +
           marker_part("AFTER4", file("/etc/ufw/after.rules")) +
           marker_part("AFTER6", file("/etc/ufw/after6.rules")) +
           marker_part("DEFAULTS", QStringLiteral("grep -s -E '^(DEFAULT_INPUT_POLICY|IPV6)=' "
                                                  "/etc/default/ufw; ")) +
           marker_part("IPT4", QStringLiteral("iptables -S 2>/dev/null; ")) +
           marker_part("IPT6", QStringLiteral("ip6tables -S 2>/dev/null"));
}

QString firewalld_list_script(const QString& zone) {
    QString list = QStringLiteral(" --list-all");
    if (!zone.isEmpty()) list += QStringLiteral(" --zone=") + quote(zone);
    return marker_part("STATE", QStringLiteral("firewall-cmd --state 2>&1; ")) +
           marker_part("ZONE", QStringLiteral("firewall-cmd --get-default-zone 2>/dev/null; ")) +
           marker_part("ZONES", QStringLiteral("firewall-cmd --get-zones 2>/dev/null; ")) +
           // A stopped daemon's zone is what its start loads.
           marker_part("LIST", QStringLiteral(
                                   "if firewall-cmd --state >/dev/null 2>&1; then firewall-cmd") +
                                   list + QStringLiteral(" 2>&1; else firewall-offline-cmd") +
                                   list + QStringLiteral(" 2>&1; fi; ")) +
           // What the next start or reload loads, also while firewalld is stopped.
           marker_part("ALLZONES",
                       QStringLiteral("firewall-cmd --permanent --list-all-zones 2>/dev/null || "
                                      "firewall-offline-cmd --list-all-zones 2>/dev/null; ")) +
           marker_part("ACTIVE", QStringLiteral("firewall-cmd --get-active-zones 2>/dev/null; ")) +
           marker_part("POLICIES",
                       QStringLiteral("firewall-cmd --permanent --list-all-policies 2>/dev/null || "
                                      "firewall-offline-cmd --list-all-policies 2>/dev/null; ")) +
           marker_part("DEFZONE", QStringLiteral("firewall-cmd --get-default-zone 2>/dev/null || "
                                                 "firewall-offline-cmd --get-default-zone "
                                                 "2>/dev/null"));
}

QString iptables_list_script() {
    return marker_part("V4", QStringLiteral("iptables -S 2>&1; ")) +
           marker_part("V6", QStringLiteral("ip6tables -S 2>/dev/null"));
}

FirewallState load_state(SSHSession& session, const QString& backend, const QString& zone) {
    FirewallState state = probe(session);
    if (!backend.isEmpty()) {
        if (backend != state.backend) state.override_note.clear();
        state.backend = backend;
    }
    try {
        if (state.backend == S_UFW) {
            const Listed l = list(session, state, ufw_list_script(), ufw_refused);
            read_ufw(state, l.text, l.result.status, l.result.err);
        } else if (state.backend == S_FIREWALLD) {
            const Listed l = list(session, state, firewalld_list_script(zone));
            read_firewalld(state, l.text, zone, l.result.err);
            resolve_services(session, state);
        } else if (state.backend == S_IPTABLES) {
            const Listed l = list(session, state, iptables_list_script());
            read_iptables(state, l.text, l.result.err);
        }
    } catch (const FirewallError& e) {
        state.error = QString::fromStdString(e.what());
        return state;
    }
    // The backend's own listing says whether it is on; its unit may not know
    // (no systemd) or disagree. The picker and the badge read the same.
    for (BackendInfo& b : state.backends) {
        if (b.name == state.backend) b.active = state.active;
    }
    return state;
}

}  // namespace tv::firewall
