#include "core/admin/firewall_changes.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <algorithm>

#include "core/admin/admin_script.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::firewall {

namespace {

bool is(const QString& value, const char* id) {
    return value == QLatin1String(id);
}

// "--zone='NAME' " when the state names a zone.
QString zone_option(const FirewallState& state) {
    return state.zone.isEmpty() ? QString() : QStringLiteral("--zone=") + quote(state.zone) + ' ';
}

const char* verdict(const QString& action, const char* allow, const char* deny,
                    const char* reject) {
    return is(action, DENY) ? deny : is(action, REJECT) ? reject : allow;
}

void check_request(const RuleRequest& request) {
    if (!request.port.isEmpty() && !valid_port(request.port))
        throw FirewallError(QStringLiteral("invalid port: ") + request.port,
                            QString::fromLatin1(ERR_BAD_PORT));
    if (!request.source.isEmpty() && !valid_source(request.source))
        throw FirewallError(QStringLiteral("invalid source: ") + request.source,
                            QString::fromLatin1(ERR_BAD_SOURCE));
    if (!request.proto.isEmpty() && !is(request.proto, "tcp") && !is(request.proto, "udp"))
        throw FirewallError(QStringLiteral("invalid protocol: ") + request.proto,
                            QString::fromLatin1(ERR_BAD_PROTO));
}

QString ufw_add(const RuleRequest& r) {
    QString c =
        QStringLiteral("ufw ") + QLatin1String(verdict(r.action, "allow", "deny", "reject"));
    if (is(r.direction, OUT)) c += QStringLiteral(" out");
    if (!r.source.isEmpty()) {
        c += QStringLiteral(" from ") + quote(r.source) + QStringLiteral(" to any");
        if (!r.port.isEmpty()) c += QStringLiteral(" port ") + quote(r.port);
        if (!r.proto.isEmpty()) c += QStringLiteral(" proto ") + quote(r.proto);
        return c;
    }
    if (r.port.isEmpty())
        throw FirewallError(QStringLiteral("empty rule"), QString::fromLatin1(ERR_EMPTY_RULE));
    return c + ' ' + quote(r.proto.isEmpty() ? r.port : r.port + '/' + r.proto);
}

QString firewalld_add(const FirewallState& state, const RuleRequest& r) {
    const QString head = QStringLiteral("firewall-cmd --permanent ") + zone_option(state);
    const QString proto = r.proto.isEmpty() ? QStringLiteral("tcp") : r.proto;
    if (is(r.action, ALLOW) && !r.port.isEmpty() && r.source.isEmpty())
        return head + QStringLiteral("--add-port=") + quote(r.port + '/' + proto);
    QStringList parts;
    parts << QStringLiteral("rule family=\"%1\"")
                 .arg(r.source.contains(':') ? QStringLiteral("ipv6") : QStringLiteral("ipv4"));
    if (!r.source.isEmpty()) parts << QStringLiteral("source address=\"%1\"").arg(r.source);
    if (!r.port.isEmpty())
        parts << QStringLiteral("port port=\"%1\" protocol=\"%2\"").arg(r.port, proto);
    parts << QLatin1String(verdict(r.action, "accept", "drop", "reject"));
    return head + QStringLiteral("--add-rich-rule=") + quote(parts.join(' '));
}

QString iptables_add(const RuleRequest& r) {
    QString c = QStringLiteral("iptables -I ") +
                (is(r.direction, OUT) ? QStringLiteral("OUTPUT") : QStringLiteral("INPUT")) +
                QStringLiteral(" 1");
    if (!r.source.isEmpty()) c += QStringLiteral(" -s ") + quote(r.source);
    if (!r.proto.isEmpty()) c += QStringLiteral(" -p ") + quote(r.proto);
    if (!r.port.isEmpty()) c += QStringLiteral(" --dport ") + quote(r.port);
    return c + QStringLiteral(" -j ") +
           QLatin1String(verdict(r.action, "ACCEPT", "DROP", "REJECT"));
}

// By the rule's own words, so a rule added or removed since the listing
// cannot shift the deletion onto another rule; a bare number only when that
// is all the handle holds.
QString ufw_delete(const Rule& rule) {
    static const QRegularExpression digits(QStringLiteral("\\A\\d+\\z"));
    if (digits.match(rule.handle).hasMatch())
        return QStringLiteral("ufw --force delete ") + rule.handle;
    if (rule.handle.startsWith(QLatin1String("route ")))
        return QStringLiteral("ufw route delete ") + rule.handle.mid(6);
    return QStringLiteral("ufw delete ") + rule.handle;
}

// By the rule's own words ("-D CHAIN" and the words of its "-A" line, each
// as iptables read it), which removes that rule or, when it is gone,
// nothing. Never by number: a rule put first meanwhile would shift it.
QString iptables_delete(const Rule& rule) {
    const std::optional<QStringList> words = iptables_words(rule.raw);
    if (!words || words->size() < 3 || words->at(0) != QLatin1String("-A") ||
        words->at(1) != rule.chain)
        throw FirewallError(QStringLiteral("cannot name the rule exactly: ") + rule.raw,
                            QString::fromLatin1(ERR_NOT_NAMED));
    static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9_./:,@%+=!-]+\\z"));
    QString command = QStringLiteral("iptables -D ") + quote(rule.chain);
    for (qsizetype i = 2; i < words->size(); ++i) {
        const QString& w = words->at(i);
        command += u' ';
        command += plain.match(w).hasMatch() ? w : quote(w);
    }
    return command;
}

int rule_number(const Rule& rule) {
    bool ok = false;
    const int n = rule.handle.toInt(&ok);
    return ok ? n : 0;
}

}  // namespace

namespace {

bool has_nul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

}  // namespace

// \z, not $: "$" also matches before a final newline.
bool valid_port(const QString& port) {
    static const QRegularExpression re(
        QStringLiteral("\\A(\\d{1,5})(?:[:-](\\d{1,5}))?((?:,\\d{1,5}(?:[:-]\\d{1,5})?)*)\\z"));
    if (has_nul(port) || !re.match(port).hasMatch()) return false;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    for (auto it = number.globalMatch(port); it.hasNext();) {
        const int n = it.next().captured(0).toInt();
        if (n < 1 || n > 65535) return false;
    }
    return true;
}

bool valid_source(const QString& source) {
    if (has_nul(source)) return false;
    const qsizetype slash = source.indexOf('/');
    const QString address = slash < 0 ? source : source.left(slash);
    const std::string a = address.toStdString();
    unsigned char buffer[16];
    int max_prefix = 0;
    if (inet_pton(AF_INET, a.c_str(), buffer) == 1) {
        max_prefix = 32;
    } else if (inet_pton(AF_INET6, a.c_str(), buffer) == 1) {
        max_prefix = 128;
    } else {
        return false;
    }
    if (slash < 0) return true;
    static const QRegularExpression digits(QStringLiteral("\\A\\d{1,3}\\z"));
    const QString prefix = source.mid(slash + 1);
    return digits.match(prefix).hasMatch() && prefix.toInt() <= max_prefix;
}

QString add_rule_command(const FirewallState& state, const RuleRequest& request) {
    const bool known =
        is(state.backend, UFW) || is(state.backend, FIREWALLD) || is(state.backend, IPTABLES);
    if (!known)
        throw FirewallError(QStringLiteral("no firewall backend"),
                            QString::fromLatin1(ERR_NO_BACKEND));
    check_request(request);
    if (is(state.backend, UFW)) return ufw_add(request);
    if (is(state.backend, FIREWALLD)) return firewalld_add(state, request);
    return iptables_add(request);
}

QStringList delete_rule_commands(const FirewallState& state, const std::vector<Rule>& rules) {
    QStringList out;
    if (is(state.backend, FIREWALLD)) {
        const QString head = QStringLiteral("firewall-cmd --permanent ") + zone_option(state);
        for (const Rule& r : rules) {
            const QString option = is(r.kind, KIND_SERVICE) ? QStringLiteral("--remove-service=")
                                   : is(r.kind, KIND_RICH)  ? QStringLiteral("--remove-rich-rule=")
                                                            : QStringLiteral("--remove-port=");
            out << head + option + quote(r.handle);
        }
        return out;
    }
    // Each deletion renumbers the rules after it: the highest goes first.
    std::vector<const Rule*> ordered;
    for (const Rule& r : rules)
        ordered.push_back(&r);
    std::stable_sort(ordered.begin(), ordered.end(), [](const Rule* a, const Rule* b) {
        return rule_number(*a) > rule_number(*b);
    });
    for (const Rule* r : ordered)
        out << (is(state.backend, UFW) ? ufw_delete(*r) : iptables_delete(*r));
    return out;
}

QString reload_command(const FirewallState& state) {
    return is(state.backend, FIREWALLD) ? QStringLiteral("firewall-cmd --reload") : QString();
}

QString toggle_command(const FirewallState& state, bool enable) {
    if (is(state.backend, UFW))
        return enable ? QStringLiteral("ufw --force enable") : QStringLiteral("ufw disable");
    if (is(state.backend, FIREWALLD))
        return enable ? QStringLiteral("systemctl start firewalld")
                      : QStringLiteral("systemctl stop firewalld");
    throw FirewallError(QStringLiteral("iptables has no on/off switch"),
                        QString::fromLatin1(ERR_NO_TOGGLE));
}

bool supports_toggle(const FirewallState& state) {
    return is(state.backend, UFW) || is(state.backend, FIREWALLD);
}

bool persistence_warning(const FirewallState& state) {
    return is(state.backend, IPTABLES);
}

namespace {

// ufw exits 0 when the rule to delete is not there (any more): that deleted
// nothing, so it is a failure.
bool ufw_deleted_nothing(const QString& output) {
    bool missing = false;
    for (const QString& line : output.split('\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Could not delete non-existent rule"))) missing = true;
        if (t.startsWith(QLatin1String("Rule"))) return false;
    }
    return missing;
}

}  // namespace

ApplyResult apply(SSHSession& session, const FirewallState& state, const QStringList& commands) {
    QStringList outputs;
    for (const QString& command : commands) {
        ExecResult r = admin::run_script(session, command, APPLY_TIMEOUT, true);
        const QString both = (r.out + '\n' + r.err).trimmed();
        if (!both.isEmpty()) outputs << both;
        if (r.status == 0 && is(state.backend, UFW) && ufw_deleted_nothing(both)) r.status = 1;
        if (r.status != 0) {
            const QString err = r.err.trimmed();
            return {r.status, outputs.join('\n'), err.isEmpty() ? r.out.trimmed() : err};
        }
    }
    return {0, outputs.join('\n'), QString()};
}

bool port_matches(const QString& text, int port) {
    for (const QString& raw : text.split(',')) {
        const QString piece = raw.trimmed();
        if (piece.isEmpty()) continue;
        const qsizetype colon = piece.indexOf(':');
        const qsizetype at = colon >= 0 ? colon : piece.indexOf('-');
        bool ok_low = false;
        bool ok_high = false;
        if (at >= 0) {
            const int low = piece.left(at).trimmed().toInt(&ok_low);
            const int high = piece.mid(at + 1).trimmed().toInt(&ok_high);
            if (ok_low && ok_high && low <= port && port <= high) return true;
        } else if (piece.toInt(&ok_low) == port && ok_low) {
            return true;
        }
    }
    return false;
}

bool affects_ssh(const RuleRequest& request, int ssh_port) {
    if (is(request.action, ALLOW)) return false;
    if (request.proto.toLower() == QLatin1String("udp")) return false;
    if (request.port.isEmpty()) return true;
    return port_matches(request.port, ssh_port);
}

namespace {

enum class Need { SURE, POSSIBLE };

// 1: the part of the rule admits the connection, 0: it cannot, -1: unknown.
int family_fits(const Rule& rule, const Connection& via) {
    if (is(rule.family, FAMILY_BOTH)) return 1;
    if (is(rule.family, FAMILY_UNKNOWN) || via.server_address.isEmpty()) return -1;
    return is(rule.family, via.ipv6() ? FAMILY_V6 : FAMILY_V4) ? 1 : 0;
}

int destination_fits(const Rule& rule, const Connection& via) {
    if (rule.destination.isEmpty()) return 1;
    if (via.server_address.isEmpty()) return -1;
    const bool negated = rule.destination.startsWith(u'!');
    const int in =
        address_in(via.server_address, negated ? rule.destination.mid(1) : rule.destination);
    if (in < 0) return -1;
    return negated ? 1 - in : in;
}

// iptables' "eth+" names every interface that begins with "eth".
int interface_fits(const Rule& rule, const Connection& via) {
    if (rule.interface.isEmpty()) return 1;
    if (via.interface.isEmpty()) return -1;
    const bool negated = rule.interface.startsWith(u'!');
    QString name = negated ? rule.interface.mid(1) : rule.interface;
    const bool prefix = name.endsWith(u'+');
    if (prefix) name.chop(1);
    const bool same = prefix ? via.interface.startsWith(name) : via.interface == name;
    return same != negated ? 1 : 0;
}

bool tcp_or_any(const QString& proto) {
    const QString p = proto.toLower();
    return p.isEmpty() || p == QLatin1String("tcp") || p == QLatin1String("all") ||
           p == QLatin1String("any") || p == QLatin1String("6");
}

// Whether the ports of a profile or service ("22/tcp", "5298") hold the port
// over TCP; -1 when the profile's ports are not known.
int service_fits(const Rule& rule, int port) {
    if (!rule.service_known) return -1;
    for (const QString& entry : rule.service_ports) {
        const qsizetype slash = entry.indexOf(u'/');
        if (slash >= 0 && !tcp_or_any(entry.mid(slash + 1))) continue;
        if (port_matches(slash < 0 ? entry : entry.left(slash), port)) return 1;
    }
    return 0;
}

int ports_fit(const Rule& rule, int port, Need need) {
    if (!rule.service.isEmpty()) return service_fits(rule, port);
    // No port at all lets every port in; the enable check wants it said.
    if (rule.port.isEmpty()) return need == Need::SURE ? -1 : 1;
    return port_matches(rule.port, port) ? 1 : 0;
}

constexpr int MAX_JUMPS = 16;
// Rules looked at for one answer: chains that jump to each other many times
// over must not make it exponential.
constexpr int MAX_VISITS = 1000000;

bool admits(const FirewallState* state, const Rule& rule, const Connection& via, Need need,
            int depth, int& budget) {
    if (!is(rule.direction, IN) || is(rule.chain, "FORWARD")) return false;
    const bool jump = is(rule.kind, KIND_JUMP);
    if (!jump && !is(rule.action, ALLOW)) return false;
    if (!tcp_or_any(rule.proto)) return false;
    if (need == Need::SURE && !rule.source.isEmpty()) return false;
    for (const int fits :
         {family_fits(rule, via), destination_fits(rule, via), interface_fits(rule, via)}) {
        if (fits == 0 || (fits < 0 && need == Need::SURE)) return false;
    }
    if (jump) {
        // The jump's own matches narrow what the chain it leads to sees.
        if (!rule.port.isEmpty() && !port_matches(rule.port, via.port)) return false;
        if (!state || depth >= MAX_JUMPS) return need == Need::POSSIBLE;
        bool listed = false;
        for (const Rule& r : state->rules) {
            if (--budget < 0) return need == Need::POSSIBLE;
            if (r.chain != rule.target) continue;
            listed = true;
            if (admits(state, r, via, need, depth + 1, budget)) return true;
        }
        return !listed && need == Need::POSSIBLE;
    }
    const int fits = ports_fit(rule, via.port, need);
    return fits > 0 || (fits < 0 && need == Need::POSSIBLE);
}

}  // namespace

bool rule_opens_ssh(const Rule& rule, const Connection& via) {
    int budget = MAX_VISITS;
    return admits(nullptr, rule, via, Need::SURE, 0, budget);
}

bool rule_may_admit_ssh(const FirewallState& state, const Rule& rule, const Connection& via) {
    int budget = MAX_VISITS;
    return admits(&state, rule, via, Need::POSSIBLE, 0, budget);
}

bool ssh_rule_exists(const FirewallState& state, const Connection& via) {
    // iptables looks only at what INPUT leads to: a chain nothing jumps to
    // admits nothing.
    const bool chains = is(state.backend, IPTABLES);
    int budget = MAX_VISITS;
    return std::any_of(state.rules.begin(), state.rules.end(), [&](const Rule& r) {
        if (chains && !is(r.chain, "INPUT")) return false;
        return budget > 0 && admits(&state, r, via, Need::SURE, 0, budget);
    });
}

bool disable_is_risky(const FirewallState& state) {
    return is(state.backend, FIREWALLD);
}

}  // namespace tv::firewall
