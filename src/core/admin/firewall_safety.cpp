/*
 * Judges whether a new SSH connection like the present one would be let in after a firewall
 * change, by applying the change to copies of the held rule texts. judge_change is the entry: it
 * turns down a state that was not read or a connection that is not known, then hands over to the
 * ufw, iptables or firewalld path. Each path edits its copy the way the backend would list it and
 * passes it with state.via to that backend's verdict function. judge_current takes the same road
 * with a change that alters nothing.
 */
#include "core/admin/firewall_safety.h"

#include <algorithm>

namespace tv::firewall {

namespace {

bool is_id(const QString& value, const char* id) {
    return value == QLatin1String(id);
}

Finding because(const char* why, const QString& rule = {}) {
    Finding f;
    f.why = QString::fromLatin1(why);
    f.rule = rule;
    return f;
}

QString target_of(const QString& action) {
    return QLatin1String(is_id(action, DENY)     ? "DROP"
                         : is_id(action, REJECT) ? "REJECT"
                                                 : "ACCEPT");
}

// A request's matches as iptables lines of `chain`: ranges as iptables
// writes them, a list through multiport.
QStringList request_lines(const RuleRequest& r, const QString& chain, bool v6) {
    if (!r.source.isEmpty() && r.source.contains(u':') != v6) return {};
    QStringList protos;
    if (!r.proto.isEmpty()) {
        protos << r.proto;
    } else if (!r.port.isEmpty()) {
        protos << QStringLiteral("tcp") << QStringLiteral("udp");
    } else {
        protos << QString();
    }
    QStringList out;
    QString port = r.port;
    port.replace(u'-', u':');
    for (const QString& p : protos) {
        QString line = QStringLiteral("-A ") + chain;
        if (!r.source.isEmpty()) line += QStringLiteral(" -s ") + r.source;
        if (!p.isEmpty()) line += QStringLiteral(" -p ") + p;
        // "80,443" needs multiport; "8000-8010" has become "8000:8010" by now, which --dport takes
        // as it is.
        if (!port.isEmpty())
            line += (port.contains(u',') ? QStringLiteral(" -m multiport --dports ")
                                         : QStringLiteral(" --dport ")) +
                    port;
        out << line + QStringLiteral(" -j ") + target_of(r.action);
    }
    return out;
}

Finding judge_ufw(const FirewallState& state, const Change& change) {
    const HeldRules& held = state.held;
    bool enabled = state.active;
    // Index 0 is the IPv4 text and 1 the IPv6 one; ADD below relies on that order when it asks for
    // v6 lines with f == 1.
    QString user[2] = {held.ufw_user[0], held.ufw_user[1]};
    switch (change.kind) {
        case Change::Kind::ENABLE:
            enabled = true;
            break;
        case Change::Kind::DISABLE:
            enabled = false;
            break;
        case Change::Kind::DELETE: {
            QStringList keys;
            for (const Rule& r : change.rules) {
                // A rule ufw's files do not hold cannot be taken out of them.
                if (r.record.isEmpty()) return because(WHY_NOT_READ, r.raw);
                keys << r.record;
            }
            for (QString& u : user)
                u = ufw_user_without(u, keys);
            break;
        }
        case Change::Kind::ADD:
            for (int f = 0; f < 2; ++f)
                user[f] = ufw_user_with(user[f], ufw_request_lines(change.request, f == 1));
            break;
    }
    return ufw_verdict(held, enabled, user[0], user[1], state.via);
}

// The zones after a change of the zone the page shows (the default one when
// it names none): a port, service or rich rule taken out, or one added as
// firewall_changes writes it.
QString firewalld_zones_after(const FirewallState& state, const Change& change) {
    const QString zone = state.zone.isEmpty() ? state.held.firewalld_default_zone : state.zone;
    QStringList lines = state.held.firewalld_zones.split(u'\n');
    bool inside = false;
    qsizetype rich_at = -1;
    qsizetype ports_at = -1;
    // The trimmed line has to begin with the name, so "ports" does not match "source-ports:" or
    // "forward-ports:".
    const auto field = [](const QString& line, const char* name) {
        return line.trimmed().startsWith(QLatin1String(name) + u':');
    };
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString& line = lines[i];
        // An unindented line opens a zone and its first word is the name, so "public (active)"
        // matches public. An empty line leaves the current zone open.
        if (!line.isEmpty() && !line.front().isSpace()) {
            inside = line.section(u' ', 0, 0) == zone;
            continue;
        }
        if (!inside) continue;
        if (field(line, "rich rules")) rich_at = i;
        if (field(line, "ports")) ports_at = i;
        if (change.kind == Change::Kind::DELETE) {
            for (const Rule& r : change.rules) {
                // Ports and services stand as words on one line, so the line is rebuilt without
                // the words equal to the handle: "ports: 80/tcp 443/tcp" less 80/tcp leaves
                // "ports: 443/tcp".
                const char* name = is_id(r.kind, KIND_SERVICE) ? "services" : "ports";
                if (!is_id(r.kind, KIND_RICH) && field(line, name)) {
                    QStringList words = line.trimmed()
                                            .mid(qsizetype(strlen(name)) + 1)
                                            .split(u' ', Qt::SkipEmptyParts);
                    words.removeAll(r.handle);
                    line = QStringLiteral("  ") + QLatin1String(name) + QStringLiteral(": ") +
                           words.join(u' ');
                }
                // The line is emptied, not removed, so the loop's index and the positions noted so
                // far stay right.
                if (is_id(r.kind, KIND_RICH) && line.trimmed() == r.handle.trimmed()) line.clear();
                // The first rich rule can share the line of its heading; 11 is the length of "rich
                // rules:".
                if (is_id(r.kind, KIND_RICH) && field(line, "rich rules") &&
                    line.trimmed().mid(11).trimmed() == r.handle.trimmed())
                    line = QStringLiteral("  rich rules: ");
            }
        }
    }
    if (change.kind == Change::Kind::ADD && rich_at >= 0) {
        // add_rule_command's own line, read back: "--add-port='P'" or
        // "--add-rich-rule='RULE'".
        const QString command = add_rule_command(state, change.request);
        const qsizetype eq = command.indexOf(u'=', command.indexOf(QLatin1String("--add-")));
        QString value = command.mid(eq + 1);
        if (value.startsWith(u'\'') && value.endsWith(u'\''))
            value = value.mid(1, value.size() - 2);
        if (command.contains(QLatin1String("--add-port="))) {
            if (ports_at >= 0) {
                lines[ports_at] += u' ' + value;
            } else {
                lines.insert(rich_at, QStringLiteral("  ports: ") + value);
            }
        } else {
            // The leading tab keeps the line inside the zone, since an unindented one would read
            // as the next zone's heading.
            lines.insert(rich_at + 1, QStringLiteral("\t") + value);
        }
    }
    return lines.join(u'\n');
}

// Loads and changes just the family of the connection, since rules of the other family do not
// decide about it. ENABLE and DISABLE touch nothing here, so the tables are judged as held.
Finding judge_iptables(const FirewallState& state, const Change& change) {
    const bool v6 = state.via.ipv6();
    IptablesTables t =
        parse_iptables_tables(v6 ? state.held.iptables_v6 : state.held.iptables_v4, v6);
    if (change.kind == Change::Kind::DELETE) {
        // Each rule by its place in its chain, the last places first; a
        // place that holds another rule now is a listing gone stale.
        struct Place {
            QString chain;
            int at;
            QString raw;
        };
        std::vector<Place> places;
        for (const Rule& r : change.rules) {
            if (is_id(r.family, FAMILY_V6) != v6) continue;
            bool ok = false;
            const int at = r.handle.toInt(&ok);
            if (!ok || at < 1) return because(WHY_NOT_READ, r.raw);
            places.push_back({r.chain, at, r.raw.trimmed()});
        }
        // Erasing from the back leaves the lower places valid: with 2 and 5 to go, erasing 2 first
        // would turn 5 into 4. Places of different chains may mix, as each chain has its own
        // vector.
        std::sort(places.begin(), places.end(),
                  [](const Place& a, const Place& b) { return a.at > b.at; });
        for (const Place& p : places) {
            std::vector<IptablesEntry>& rules = t.chains[p.chain];
            if (size_t(p.at) > rules.size() || rules[size_t(p.at - 1)].raw.trimmed() != p.raw)
                return because(WHY_NOT_READ, p.raw);
            rules.erase(rules.begin() + (p.at - 1));
        }
    } else if (change.kind == Change::Kind::ADD) {
        const QString chain =
            QLatin1String(is_id(change.request.direction, OUT) ? "OUTPUT" : "INPUT");
        const QStringList lines = request_lines(change.request, chain, v6);
        // iptables takes one protocol; the request with none goes in as is.
        if (!lines.isEmpty()) {
            // request_lines still decides about the family: an empty list means the request does
            // not touch this table. With a protocol given it holds exactly one line.
            QString line = lines.first();
            if (change.request.proto.isEmpty()) {
                line = QStringLiteral("-A ") + chain;
                if (!change.request.source.isEmpty())
                    line += QStringLiteral(" -s ") + change.request.source;
                if (!change.request.port.isEmpty())
                    line += QStringLiteral(" --dport ") + change.request.port;
                line += QStringLiteral(" -j ") + target_of(change.request.action);
            }
            add_iptables_line(t, line, true);
        }
    }
    return iptables_verdict(t, state.via);
}

}  // namespace

QStringList ufw_request_lines(const RuleRequest& request, bool v6) {
    const QString chain =
        QLatin1String(v6 ? "ufw6-" : "ufw-") +
        QLatin1String(is_id(request.direction, OUT) ? "user-output" : "user-input");
    return request_lines(request, chain, v6);
}

// The order of the tests matters: a state with an error or without root has no rules to judge, and
// an unknown connection gives nothing to judge them against, so both end before a backend is
// asked.
Finding judge_change(const FirewallState& state, const Change& change) {
    if (!state.error.isEmpty() || state.no_root) return because(WHY_NOT_READ);
    if (!state.via.known()) return because(WHY_CONNECTION);
    if (is_id(state.backend, UFW)) return judge_ufw(state, change);
    if (is_id(state.backend, IPTABLES)) return judge_iptables(state, change);
    // A stopped firewalld filters nothing; what it may leave in the kernel
    // has its own warning.
    if (is_id(state.backend, FIREWALLD) && change.kind != Change::Kind::DISABLE) {
        HeldRules after = state.held;
        try {
            if (change.kind == Change::Kind::DELETE || change.kind == Change::Kind::ADD)
                after.firewalld_zones = firewalld_zones_after(state, change);
        } catch (const FirewallError&) {
            return because(WHY_NOT_READ);
        }
        return firewalld_verdict(after, state.via);
    }
    Finding off;
    off.verdict = Verdict::ACCEPTED;
    off.why = QString::fromLatin1(WHY_OFF);
    return off;
}

// ENABLE on an active firewall and DISABLE on a stopped one leave things as they are, so
// judge_change evaluates the present state. iptables has no switch of its own, so an empty DELETE
// stands for no change there.
Finding judge_current(const FirewallState& state) {
    Change none;
    none.kind = state.active ? Change::Kind::ENABLE : Change::Kind::DISABLE;
    if (is_id(state.backend, IPTABLES)) {
        none.kind = Change::Kind::DELETE;  // of nothing
    }
    return judge_change(state, none);
}

}  // namespace tv::firewall
