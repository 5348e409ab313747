/*
 * Builds the shell commands that add, delete, reload or toggle firewall rules for ufw, firewalld
 * or iptables, and runs such a list over an SSH session. The builders only return text and pick
 * their syntax from the backend named in the state; add_rule_command checks the request before it
 * builds anything. firewalld changes go to the stored configuration, so they need the command from
 * reload_command afterwards to take effect. apply takes the finished list in the order given,
 * which matters for deletions by number.
 */
#include "core/admin/firewall_changes.h"

#include <QRegularExpression>
#include <algorithm>

#include "core/admin/admin_script.h"
#include "core/admin/firewall_address.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::firewall {

namespace {

bool is_id(const QString& value, const char* id) {
    return value == QLatin1String(id);
}

// "--zone='NAME' " when the state names a zone.
QString zone_option(const FirewallState& state) {
    return state.zone.isEmpty() ? QString() : QStringLiteral("--zone=") + quote(state.zone) + ' ';
}

// The backend's word for a rule action.
const char* action_word(const QString& action, const char* allow, const char* deny,
                        const char* reject) {
    // Whatever is neither DENY nor REJECT gets the allow word, so a new action needs its own case
    // here.
    return is_id(action, DENY) ? deny : is_id(action, REJECT) ? reject : allow;
}

// An empty field means the request leaves it out, so it passes. firewalld_add puts the source,
// port and protocol between double quotes inside a rich rule without escaping them, and relies on
// these checks having run first.
void check_request(const RuleRequest& request) {
    if (!request.port.isEmpty() && !valid_port(request.port))
        throw FirewallError(QStringLiteral("invalid port: ") + request.port,
                            QString::fromLatin1(ERR_BAD_PORT));
    if (!request.source.isEmpty() && !valid_source(request.source))
        throw FirewallError(QStringLiteral("invalid source: ") + request.source,
                            QString::fromLatin1(ERR_BAD_SOURCE));
    if (!request.proto.isEmpty() && !is_id(request.proto, "tcp") && !is_id(request.proto, "udp"))
        throw FirewallError(QStringLiteral("invalid protocol: ") + request.proto,
                            QString::fromLatin1(ERR_BAD_PROTO));
}

QString ufw_add(const RuleRequest& r) {
    QString c =
        QStringLiteral("ufw ") + QLatin1String(action_word(r.action, "allow", "deny", "reject"));
    if (is_id(r.direction, OUT)) c += QStringLiteral(" out");
    if (!r.source.isEmpty()) {
        c += QStringLiteral(" from ") + quote(r.source) + QStringLiteral(" to any");
        if (!r.port.isEmpty()) c += QStringLiteral(" port ") + quote(r.port);
        if (!r.proto.isEmpty()) c += QStringLiteral(" proto ") + quote(r.proto);
        return c;
    }
    // With no source, the port is all that is left to name the rule: 22/tcp, or just 22 when no
    // protocol is given.
    if (r.port.isEmpty())
        throw FirewallError(QStringLiteral("empty rule"), QString::fromLatin1(ERR_EMPTY_RULE));
    return c + ' ' + quote(r.proto.isEmpty() ? r.port : r.port + '/' + r.proto);
}

QString firewalld_add(const FirewallState& state, const RuleRequest& r) {
    const QString head = QStringLiteral("firewall-cmd --permanent ") + zone_option(state);
    const QString proto = r.proto.isEmpty() ? QStringLiteral("tcp") : r.proto;
    // A plain port entry can only allow, and for every source; a denial or a source needs a rich
    // rule.
    if (is_id(r.action, ALLOW) && !r.port.isEmpty() && r.source.isEmpty())
        return head + QStringLiteral("--add-port=") + quote(r.port + '/' + proto);
    QStringList parts;
    parts << QStringLiteral("rule family=\"%1\"")
                 .arg(r.source.contains(':') ? QStringLiteral("ipv6") : QStringLiteral("ipv4"));
    if (!r.source.isEmpty()) parts << QStringLiteral("source address=\"%1\"").arg(r.source);
    if (!r.port.isEmpty())
        parts << QStringLiteral("port port=\"%1\" protocol=\"%2\"").arg(r.port, proto);
    parts << QLatin1String(action_word(r.action, "accept", "drop", "reject"));
    return head + QStringLiteral("--add-rich-rule=") + quote(parts.join(' '));
}

// Inserts at position 1, so the new rule is matched before those already in the chain; appended,
// it could sit behind a rule that has already decided the packet.
QString iptables_add(const RuleRequest& r) {
    // An IPv6 source is for ip6tables, which holds the IPv6 rules.
    QString c = QLatin1String(r.source.contains(u':') ? "ip6tables -I " : "iptables -I ") +
                (is_id(r.direction, OUT) ? QStringLiteral("OUTPUT") : QStringLiteral("INPUT")) +
                QStringLiteral(" 1");
    if (!r.source.isEmpty()) c += QStringLiteral(" -s ") + quote(r.source);
    if (!r.proto.isEmpty()) c += QStringLiteral(" -p ") + quote(r.proto);
    if (!r.port.isEmpty()) c += QStringLiteral(" --dport ") + quote(r.port);
    return c + QStringLiteral(" -j ") +
           QLatin1String(action_word(r.action, "ACCEPT", "DROP", "REJECT"));
}

// By the rule's own words, so a rule added or removed since the listing
// cannot shift the deletion onto another rule; a bare number only when that
// is all the handle holds.
QString ufw_delete(const Rule& rule) {
    static const QRegularExpression digits(QStringLiteral("\\A\\d+\\z"));
    // Deleting by number makes ufw ask for confirmation, which --force answers.
    if (digits.match(rule.handle).hasMatch())
        return QStringLiteral("ufw --force delete ") + rule.handle;
    // ufw wants delete after route, so the handle "route allow ..." becomes "ufw route delete
    // allow ..."; 6 is the length of "route " with its blank.
    if (rule.handle.startsWith(QLatin1String("route ")))
        return QStringLiteral("ufw route delete ") + rule.handle.mid(6);
    return QStringLiteral("ufw delete ") + rule.handle;
}

// By the rule's own words ("-D CHAIN" and the words of its "-A" line, each
// as iptables read it), which removes that rule or, when it is gone,
// nothing. Never by number: a rule put first meanwhile would shift it.
QString iptables_delete(const Rule& rule) {
    const std::optional<QStringList> words = iptables_words(rule.raw);
    // The first two words are replaced by -D and the chain, so they must be exactly -A and this
    // rule's chain, with at least one word of the rule itself after them.
    if (!words || words->size() < 3 || words->at(0) != QLatin1String("-A") ||
        words->at(1) != rule.chain)
        throw FirewallError(QStringLiteral("cannot name the rule exactly: ") + rule.raw,
                            QString::fromLatin1(ERR_NOT_NAMED));
    static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9_./:,@%+=!-]+\\z"));
    QString command =
        QLatin1String(is_id(rule.family, FAMILY_V6) ? "ip6tables -D " : "iptables -D ") +
        quote(rule.chain);
    for (qsizetype i = 2; i < words->size(); ++i) {
        const QString& w = words->at(i);
        command += u' ';
        command += plain.match(w).hasMatch() ? w : quote(w);
    }
    return command;
}

// Zero stands for a handle that is not a number, which sorts it after the numbered ones.
int rule_number(const Rule& rule) {
    bool ok = false;
    const int n = rule.handle.toInt(&ok);
    return ok ? n : 0;
}

bool has_nul(const QString& text) {
    return text.contains(QChar(u'\0'));
}

}  // namespace

// \z, not $: "$" also matches before a final newline.
bool valid_port(const QString& port) {
    // Checks only the shape: a port or range, then more of them after commas, as in 80,5000:5010.
    // Five digits at most keep toInt below from overflowing.
    static const QRegularExpression re(
        QStringLiteral("\\A(\\d{1,5})(?:[:-](\\d{1,5}))?((?:,\\d{1,5}(?:[:-]\\d{1,5})?)*)\\z"));
    if (has_nul(port) || !re.match(port).hasMatch()) return false;
    static const QRegularExpression number(QStringLiteral("\\d+"));
    // The pattern lets 0 and 70000 through, so each number is checked by value here.
    for (auto it = number.globalMatch(port); it.hasNext();) {
        const int n = it.next().captured(0).toInt();
        if (n < 1 || n > 65535) return false;
    }
    return true;
}

bool valid_source(const QString& source) {
    return parse_network(source).has_value();
}

QString add_rule_command(const FirewallState& state, const RuleRequest& request) {
    // Tested before the request, so a missing backend is reported even when the port is bad too;
    // it also leaves iptables as the only case for the last return.
    const bool known = is_id(state.backend, UFW) || is_id(state.backend, FIREWALLD) ||
                       is_id(state.backend, IPTABLES);
    if (!known)
        throw FirewallError(QStringLiteral("no firewall backend"),
                            QString::fromLatin1(ERR_NO_BACKEND));
    check_request(request);
    if (is_id(state.backend, UFW)) return ufw_add(request);
    if (is_id(state.backend, FIREWALLD)) return firewalld_add(state, request);
    return iptables_add(request);
}

QStringList delete_rule_commands(const FirewallState& state, const std::vector<Rule>& rules) {
    QStringList out;
    if (is_id(state.backend, FIREWALLD)) {
        const QString head = QStringLiteral("firewall-cmd --permanent ") + zone_option(state);
        // firewalld entries are removed by their own text, not by position, so the given order can
        // stay.
        for (const Rule& r : rules) {
            const QString option = is_id(r.kind, KIND_SERVICE) ? QStringLiteral("--remove-service=")
                                   : is_id(r.kind, KIND_RICH)
                                       ? QStringLiteral("--remove-rich-rule=")
                                       : QStringLiteral("--remove-port=");
            out << head + option + quote(r.handle);
        }
        return out;
    }
    // Each deletion renumbers the rules after it: the highest goes first.
    std::vector<const Rule*> ordered;
    for (const Rule& r : rules)
        ordered.push_back(&r);
    // Handles 3, "allow 22" and 7 come out as 7, 3, "allow 22". The sort is stable, so handles
    // without a number keep the order they were given in.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Rule* a, const Rule* b) {
        return rule_number(*a) > rule_number(*b);
    });
    // iptables_delete may throw here, and then the caller gets no list at all rather than one that
    // deletes only some of the rules.
    for (const Rule* r : ordered)
        out << (is_id(state.backend, UFW) ? ufw_delete(*r) : iptables_delete(*r));
    return out;
}

// Only firewalld's commands carry --permanent, which leaves the running rules alone until a
// reload.
QString reload_command(const FirewallState& state) {
    return is_id(state.backend, FIREWALLD) ? QStringLiteral("firewall-cmd --reload") : QString();
}

// ufw asks before enabling when it runs over SSH, hence --force. For firewalld this starts or
// stops the service now and does not change whether it starts at boot. Other backends throw, so
// ask supports_toggle first and keep its backends the same as here.
QString toggle_command(const FirewallState& state, bool enable) {
    if (is_id(state.backend, UFW))
        return enable ? QStringLiteral("ufw --force enable") : QStringLiteral("ufw disable");
    if (is_id(state.backend, FIREWALLD))
        return enable ? QStringLiteral("systemctl start firewalld")
                      : QStringLiteral("systemctl stop firewalld");
    throw FirewallError(QStringLiteral("iptables has no on/off switch"),
                        QString::fromLatin1(ERR_NO_TOGGLE));
}

bool supports_toggle(const FirewallState& state) {
    return is_id(state.backend, UFW) || is_id(state.backend, FIREWALLD);
}

// iptables commands change only the rules in the running kernel, which a reboot drops unless they
// are saved separately.
bool persistence_warning(const FirewallState& state) {
    return is_id(state.backend, IPTABLES);
}

namespace {

// ufw exits 0 when the rule to delete is not there (any more): that deleted
// nothing, so it is a failure.
bool ufw_deleted_nothing(const QString& output) {
    // One command can report on IPv4 and IPv6 separately, so a missing rule is only noted and the
    // reading goes on: a later "Rule deleted (v6)" means something was removed. Output with
    // neither kind of line, as from other commands, returns false.
    bool missing = false;
    for (const QString& line : output.split('\n')) {
        const QString t = line.trimmed();
        if (t.startsWith(QLatin1String("Could not delete non-existent rule"))) missing = true;
        if (t.startsWith(QLatin1String("Rule"))) return false;
    }
    return missing;
}

}  // namespace

// Commands that ran before a failure stay in effect; nothing is rolled back. An empty list
// succeeds with no output.
ApplyResult apply(SSHSession& session, const FirewallState& state, const QStringList& commands) {
    QStringList outputs;
    for (const QString& command : commands) {
        ExecResult r = admin::run_script(session, command, APPLY_TIMEOUT, true);
        const QString both = (r.out + '\n' + r.err).trimmed();
        if (!both.isEmpty()) outputs << both;
        // Only a zero status is replaced, so a real failure keeps its own code.
        if (r.status == 0 && is_id(state.backend, UFW) && ufw_deleted_nothing(both)) r.status = 1;
        if (r.status != 0) {
            const QString err = r.err.trimmed();
            // The output includes the failing command's own. The error falls back to stdout when
            // stderr is empty, so a message printed there still reaches the caller.
            return {r.status, outputs.join('\n'), err.isEmpty() ? r.out.trimmed() : err};
        }
    }
    return {0, outputs.join('\n'), QString()};
}

bool disable_is_risky(const FirewallState& state) {
    return is_id(state.backend, FIREWALLD);
}

}  // namespace tv::firewall
