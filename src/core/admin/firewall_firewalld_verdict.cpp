#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <optional>

#include "core/admin/firewall_text.h"
#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

namespace {

// Whether a match holds for a packet.
enum class Tri { NO, YES, MAYBE };
using enum Tri;

// One packet of the connection as firewalld's input chain sees it: the
// client's SYN, or over IPv6 a neighbour's solicitation or advertisement.
struct Packet {
    bool icmp = false;
    QString icmp_type;  // firewalld's name
    Network source;
    bool v6 = false;
};

// A zone or policy of `--list-all-zones` / `--list-all-policies`: its name
// at the start of a line, its fields indented below; forward ports and rich
// rules one per line after their field, indented by a tab.
struct Block {
    QString name;
    QHash<QString, QString> fields;
    QStringList rich;

    QStringList words(const char* field) const {
        return fields.value(QLatin1String(field)).split(u' ', Qt::SkipEmptyParts);
    }
};

std::vector<Block> read_blocks(const QString& text) {
    std::vector<Block> blocks;
    QString last;  // the field a tab-indented line goes on
    for (const QString& line : text.split(u'\n')) {
        if (line.trimmed().isEmpty()) continue;
        if (!line.front().isSpace()) {
            Block b;
            b.name = line.section(u' ', 0, 0).trimmed();
            blocks.push_back(std::move(b));
            last.clear();
            continue;
        }
        if (blocks.empty()) continue;
        Block& b = blocks.back();
        const QString t = line.trimmed();
        if (line.front() == u'\t' && !last.isEmpty()) {
            if (last == u"rich rules") {
                b.rich << t;
            } else {
                QString& v = b.fields[last];
                v += (v.isEmpty() ? QString() : QStringLiteral(" ")) + t;
            }
            continue;
        }
        const qsizetype colon = t.indexOf(u':');
        if (colon < 0) continue;
        last = t.left(colon);
        const QString value = t.mid(colon + 1).trimmed();
        if (last == u"rich rules") {
            if (!value.isEmpty()) b.rich << value;
            continue;
        }
        b.fields.insert(last, value);
    }
    return blocks;
}

// "22" or "1000-2000"; nothing for anything else.
std::optional<std::pair<int, int>> port_range(const QString& text) {
    const qsizetype dash = text.indexOf(u'-');
    bool a = false;
    bool b = false;
    const int low = (dash < 0 ? text : text.left(dash)).toInt(&a);
    const int high = dash < 0 ? low : text.mid(dash + 1).toInt(&b);
    if (!a || (dash >= 0 && !b)) return std::nullopt;
    return std::pair{low, high};
}

bool ports_hold(const QString& text, int port) {
    const auto r = port_range(text);
    return r && r->first <= port && port <= r->second;
}

// "22/tcp" entries (a port list of a zone, policy or service).
bool entries_hold(const QStringList& entries, int port) {
    for (const QString& e : entries) {
        const qsizetype slash = e.indexOf(u'/');
        if (slash < 0) continue;
        if (e.mid(slash + 1) == u"tcp" && ports_hold(e.left(slash), port)) return true;
    }
    return false;
}

// Whether a source-port range holds the port a client's new connection
// comes from: surely when it spans every unprivileged port, not when it
// holds none of them.
Tri client_port_in(const QString& range) {
    const auto r = port_range(range);
    if (!r) return MAYBE;
    if (r->first <= EPHEMERAL_LOW && r->second >= 65535) return YES;
    return r->second < EPHEMERAL_LOW ? NO : MAYBE;
}

// A protocol as firewalld names it (its name or number) against the packet.
bool protocol_is(const QString& p, const Packet& packet) {
    if (packet.icmp)
        return packet.v6 ? (p == u"ipv6-icmp" || p == u"icmpv6" || p == u"58")
                         : (p == u"icmp" || p == u"1");
    return p == u"tcp" || p == u"6";
}

struct Step {
    Tri match = NO;
    Verdict verdict = Verdict::ACCEPTED;
    bool terminal = true;
    bool forward = false;  // a forwarded port: sent on before any filter sees it
    QString rule;
    QString why;  // for a MAYBE
};

// The steps of one zone's or policy's own rules, in firewalld's chain order:
// rich rules of negative priority, then logging, denials (with icmp-blocks),
// what it allows, and rich rules of positive priority.
class RuleWalk {
  public:
    RuleWalk(const HeldRules& held, const Connection& via, const Packet& packet,
             const Network& server)
        : held_(held), via_(via), packet_(packet), server_(server) {}

    std::vector<Step> steps(const Block& b) const {
        struct Ranked {
            int band;  // 0 pre, 1 log, 2 deny, 3 allow, 4 post
            int priority;
            Step step;
        };
        std::vector<Ranked> all;
        for (const QString& r : b.rich) {
            int priority = 0;
            Step s = rich(r, priority);
            const int band = priority < 0                     ? 0
                             : priority > 0                   ? 4
                             : !s.terminal                    ? 1
                             : s.verdict == Verdict::ACCEPTED ? 3
                                                              : 2;
            all.push_back({band, priority, std::move(s)});
        }
        const bool inversion = b.fields.value(QStringLiteral("icmp-block-inversion")) == u"yes";
        for (const QString& type : b.words("icmp-blocks")) {
            Step s;
            s.match = packet_.icmp && !inversion && type == packet_.icmp_type ? YES : NO;
            s.verdict = Verdict::REJECTED;
            s.rule = b.name + QStringLiteral(" icmp-blocks: ") + type;
            all.push_back({2, 0, std::move(s)});
        }
        if (packet_.icmp && inversion) {
            // The listed types pass and the rest are refused: not modelled.
            Step s;
            s.match = MAYBE;
            s.verdict = Verdict::UNKNOWN;
            s.rule = b.name + QStringLiteral(" icmp-block-inversion: yes");
            all.push_back({2, 0, std::move(s)});
        }
        for (const QString& svc : b.words("services")) {
            Step s;
            s.match = service(svc);
            s.why = QString::fromLatin1(WHY_NOT_MODELLED);
            s.rule = b.name + QStringLiteral(" services: ") + svc;
            all.push_back({3, 0, std::move(s)});
        }
        for (const QString& e : b.words("ports")) {
            Step s;
            s.match = !packet_.icmp && entries_hold({e}, via_.port) ? YES : NO;
            s.rule = b.name + QStringLiteral(" ports: ") + e;
            all.push_back({3, 0, std::move(s)});
        }
        for (const QString& e : b.words("protocols")) {
            Step s;
            s.match = protocol_is(e, packet_) ? YES : NO;
            s.rule = b.name + QStringLiteral(" protocols: ") + e;
            all.push_back({3, 0, std::move(s)});
        }
        for (const QString& e : b.words("source-ports")) {
            Step s;
            s.match = packet_.icmp || !e.endsWith(QLatin1String("/tcp"))
                          ? NO
                          : client_port_in(e.section(u'/', 0, 0));
            s.why = QString::fromLatin1(WHY_MATCH);
            s.rule = b.name + QStringLiteral(" source-ports: ") + e;
            all.push_back({3, 0, std::move(s)});
        }
        std::stable_sort(all.begin(), all.end(), [](const Ranked& x, const Ranked& y) {
            if (x.band != y.band) return x.band < y.band;
            return (x.band == 0 || x.band == 4) && x.priority < y.priority;
        });
        std::vector<Step> out;
        for (Ranked& r : all)
            out.push_back(std::move(r.step));
        return out;
    }

  private:
    // A service's TCP ports (with the services it includes), or for an ICMP
    // packet its protocols. Each service is looked at once: one seen before
    // adds nothing, and includes cannot loop or fan out.
    Tri service(const QString& name) const {
        QSet<QString> seen;
        return service(name, seen);
    }
    Tri service(const QString& name, QSet<QString>& seen) const {
        if (seen.contains(name)) return NO;
        seen.insert(name);
        const auto it = held_.firewalld_services.constFind(name);
        if (it == held_.firewalld_services.cend()) return MAYBE;
        FirewalldService svc;
        if (!parse_firewalld_service(*it, svc)) return MAYBE;
        Tri result = NO;
        const auto either = [&](Tri t) {
            if (t == YES) result = YES;
            if (t == MAYBE && result == NO) result = MAYBE;
        };
        if (!packet_.icmp && entries_hold(svc.ports, via_.port)) either(YES);
        for (const QString& p : svc.protocols)
            if (protocol_is(p, packet_)) either(YES);
        for (const QString& inc : svc.includes)
            either(service(inc, seen));
        // A destination narrows the service to those addresses.
        if (result != NO && !svc.destinations.isEmpty()) {
            Tri to = NO;
            for (const QString& d : svc.destinations) {
                const qsizetype colon = d.indexOf(u':');
                const QString family = d.left(colon);
                const auto net = parse_network(d.mid(colon + 1));
                if (colon < 0 || !net) {
                    to = MAYBE;
                    continue;
                }
                if ((family == u"ipv6") == packet_.v6 && net->contains(server_)) to = YES;
            }
            // A family without a destination gets none of the service.
            if (to == NO) return NO;
            if (to == MAYBE) return MAYBE;
        }
        return result;
    }

    Step rich(const QString& text, int& priority) const {
        Step s;
        s.rule = text;
        s.terminal = false;
        Tri m = YES;
        const auto narrow = [&](Tri t, const char* why) {
            if (t == NO) m = NO;
            if (t == MAYBE && m == YES) {
                m = MAYBE;
                s.why = QString::fromLatin1(why);
            }
        };
        const std::vector<text::RichWord> words = text::rich_words(text);
        const auto value = [&](size_t at, const char* key) -> std::optional<QString> {
            for (size_t i = at; i < words.size() && words[i].pair; ++i)
                if (words[i].key == QLatin1String(key)) return words[i].value;
            return std::nullopt;
        };
        bool forwards = false;
        QString last;  // the last action or log word, for a limit after it
        for (size_t i = 0; i < words.size(); ++i) {
            const text::RichWord& w = words[i];
            if (w.pair) {
                if (w.key == u"family")
                    narrow((w.value == u"ipv6") == packet_.v6 ? YES : NO, WHY_MATCH);
                if (w.key == u"priority") priority = w.value.toInt();
                continue;
            }
            const QString& k = w.key;
            if (k == u"source" || k == u"destination") {
                size_t at = i + 1;
                const bool negate = at < words.size() && words[at].key == u"NOT";
                if (negate) ++at;
                if (at >= words.size() || words[at].key != u"address") {
                    narrow(MAYBE, WHY_NOT_MODELLED);  // an ipset or a MAC
                    continue;
                }
                const auto net = parse_network(words[at].value);
                if (!net) {
                    narrow(MAYBE, WHY_NOT_MODELLED);
                    continue;
                }
                const Network& who = k == u"source" ? packet_.source : server_;
                narrow(net->contains(who) != negate ? YES : NO, WHY_MATCH);
            } else if (k == u"service") {
                narrow(service(value(i + 1, "name").value_or(QString())), WHY_NOT_MODELLED);
            } else if (k == u"port") {
                narrow(!packet_.icmp && value(i + 1, "protocol") == u"tcp" &&
                               ports_hold(value(i + 1, "port").value_or(QString()), via_.port)
                           ? YES
                           : NO,
                       WHY_MATCH);
            } else if (k == u"protocol") {
                narrow(protocol_is(value(i + 1, "value").value_or(QString()), packet_) ? YES : NO,
                       WHY_MATCH);
            } else if (k == u"icmp-type" || k == u"icmp-block") {
                narrow(packet_.icmp && value(i + 1, "name") == packet_.icmp_type ? YES : NO,
                       WHY_MATCH);
                if (k == u"icmp-block") {
                    s.terminal = true;
                    s.verdict = Verdict::REJECTED;
                }
            } else if (k == u"source-port") {
                narrow(packet_.icmp || value(i + 1, "protocol") != u"tcp"
                           ? NO
                           : client_port_in(value(i + 1, "port").value_or(QString())),
                       WHY_MATCH);
            } else if (k == u"forward-port") {
                // Sent on elsewhere before any filter sees it.
                forwards = true;
                narrow(!packet_.icmp && value(i + 1, "protocol") == u"tcp" &&
                               ports_hold(value(i + 1, "port").value_or(QString()), via_.port)
                           ? YES
                           : NO,
                       WHY_MATCH);
            } else if (k == u"masquerade" || k == u"tcp-mss-clamp") {
                narrow(NO, WHY_MATCH);  // neither filters what comes in
            } else if (k == u"log" || k == u"audit" || k == u"nflog") {
                last = k;
            } else if (k == u"accept" || k == u"reject" || k == u"drop" || k == u"mark") {
                last = k;
                s.terminal = k != u"mark";
                s.verdict = k == u"reject" ? Verdict::REJECTED
                            : k == u"drop" ? Verdict::DROPPED
                                           : Verdict::ACCEPTED;
                if (k == u"mark") narrow(MAYBE, WHY_NOT_MODELLED);
            } else if (k == u"limit") {
                if (last == u"accept") narrow(MAYBE, WHY_RATE);
            } else if (k != u"rule" && k != u"NOT") {
                narrow(MAYBE, WHY_NOT_MODELLED);
            }
        }
        if (forwards) {
            s.forward = true;
            s.terminal = true;
            s.verdict = Verdict::UNKNOWN;
            s.why = QString::fromLatin1(WHY_NOT_MODELLED);
        }
        s.match = m;
        return s;
    }

    const HeldRules& held_;
    const Connection& via_;
    const Packet& packet_;
    const Network& server_;
};

Finding unknown(const char* why, const QString& rule) {
    Finding f;
    f.why = QString::fromLatin1(why);
    f.rule = rule;
    return f;
}

// First match wins; a rule that cannot be told keeps both ways open, and
// only agreement is sure.
Finding first_match(const std::vector<Step>& steps) {
    bool accepted = false;
    bool denied = false;
    bool accept_sure = false;
    bool deny_sure = false;
    Finding first_deny;
    Finding first_accept;
    QString doubt;
    QString doubt_why;
    for (const Step& s : steps) {
        if (s.match == NO || !s.terminal) continue;
        if (s.verdict == Verdict::UNKNOWN)
            return unknown(s.why.isEmpty() ? WHY_NOT_MODELLED : s.why.toLatin1().constData(),
                           s.rule);
        const bool accept = s.verdict == Verdict::ACCEPTED;
        Finding& f = accept ? first_accept : first_deny;
        bool& sure = accept ? accept_sure : deny_sure;
        // The rule that decides is the first that surely matches.
        if (!(accept ? accepted : denied) || (s.match == YES && !sure)) {
            sure = s.match == YES;
            f.verdict = s.verdict;
            f.rule = s.rule;
            f.why = QString::fromLatin1(&s == &steps.back() ? WHY_POLICY : WHY_RULE);
        }
        (accept ? accepted : denied) = true;
        if (s.match == YES) break;
        if (doubt.isEmpty()) {
            doubt = s.rule;
            doubt_why = s.why;
        }
    }
    if (accepted && !denied) return first_accept;
    if (denied && !accepted) return first_deny;
    return unknown(doubt_why.isEmpty() ? WHY_MATCH : doubt_why.toLatin1().constData(), doubt);
}

bool names_interface(const QStringList& names, const QString& interface) {
    for (const QString& n : names) {
        if (n == interface) return true;
        if (n.endsWith(u'+') && interface.startsWith(n.chopped(1))) return true;
    }
    return false;
}

class Judge {
  public:
    Judge(const HeldRules& held, const Connection& via, const Network& server)
        : held_(held),
          via_(via),
          server_(server),
          zones_(read_blocks(held.firewalld_zones)),
          policies_(read_blocks(held.firewalld_policies)) {}

    bool zones_read() const { return held_.firewalld_read && !zones_.empty(); }

    // An interface the running daemon holds in another zone than the stored
    // configuration does (NetworkManager's, or one changed for this run only):
    // which of them the reload leaves cannot be told.
    std::optional<Finding> bound_otherwise() const {
        if (via_.interface.isEmpty()) return std::nullopt;
        QString stored;
        for (const Block& z : zones_)
            if (names_interface(z.words("interfaces"), via_.interface)) stored = z.name;
        for (const Block& z : read_blocks(held_.firewalld_active)) {
            if (names_interface(z.words("interfaces"), via_.interface) && z.name != stored)
                return unknown(WHY_NOT_MODELLED,
                               z.name + QStringLiteral(" interfaces: ") + via_.interface);
        }
        return std::nullopt;
    }

    Finding decide(const Packet& packet) const {
        // The zone: by source, then by interface, then the default zone.
        const Block* zone = nullptr;
        for (const Block& z : zones_) {
            for (const QString& source : z.words("sources")) {
                const auto net = parse_network(source);
                if (!net)
                    return unknown(WHY_NOT_MODELLED,
                                   z.name + QStringLiteral(" sources: ") + source);
                if (!net->contains(packet.source)) continue;
                if (zone && zone != &z)
                    return unknown(WHY_NOT_MODELLED,
                                   z.name + QStringLiteral(" sources: ") + source);
                zone = &z;
            }
        }
        if (!zone) {
            for (const Block& z : zones_) {
                const QStringList names = z.words("interfaces");
                if (names.isEmpty()) continue;
                if (via_.interface.isEmpty())
                    return unknown(WHY_INTERFACE,
                                   z.name + QStringLiteral(" interfaces: ") + names.join(u' '));
                if (names_interface(names, via_.interface)) {
                    if (zone && zone != &z)
                        return unknown(WHY_NOT_MODELLED,
                                       z.name + QStringLiteral(" interfaces: ") + names.join(u' '));
                    zone = &z;
                }
            }
        }
        if (!zone) {
            for (const Block& z : zones_)
                if (z.name == held_.firewalld_default_zone) zone = &z;
        }
        if (!zone) return unknown(WHY_NOT_READ, held_.firewalld_default_zone);
        const QString& name = zone->name;
        // Port 22 forwarded elsewhere is no longer this sshd's.
        for (const QString& fp : zone->words("forward-ports")) {
            if (!packet.icmp && forwards(fp, packet.v6))
                return unknown(WHY_NOT_MODELLED, name + QStringLiteral(" forward-ports: ") + fp);
        }
        RuleWalk walk(held_, via_, packet, server_);
        std::vector<Step> steps;
        // Policies into the host: those of negative priority before the
        // zone's rules, the others after them.
        std::vector<const Block*> pre;
        std::vector<const Block*> post;
        for (const Block& p : policies_) {
            if (!p.words("egress-zones").contains(QStringLiteral("HOST"))) continue;
            const Tri applies = ingress(p, packet);
            if (applies == NO) continue;
            if (applies == MAYBE)
                return unknown(WHY_NOT_MODELLED,
                               p.name + QStringLiteral(" ingress-zones: ") +
                                   p.fields.value(QStringLiteral("ingress-zones")));
            (p.fields.value(QStringLiteral("priority")).toInt() < 0 ? pre : post).push_back(&p);
        }
        const auto by_priority = [](const Block* a, const Block* b) {
            return a->fields.value(QStringLiteral("priority")).toInt() <
                   b->fields.value(QStringLiteral("priority")).toInt();
        };
        std::stable_sort(pre.begin(), pre.end(), by_priority);
        std::stable_sort(post.begin(), post.end(), by_priority);
        const auto add_policy = [&](const Block* p) -> std::optional<Finding> {
            for (const QString& fp : p->words("forward-ports")) {
                if (!packet.icmp && forwards(fp, packet.v6))
                    return unknown(WHY_NOT_MODELLED,
                                   p->name + QStringLiteral(" forward-ports: ") + fp);
            }
            for (Step& s : walk.steps(*p))
                steps.push_back(std::move(s));
            const QString target = p->fields.value(QStringLiteral("target"));
            if (target == u"CONTINUE") return std::nullopt;
            Step t;
            t.match = YES;
            t.rule = p->name + QStringLiteral(" target: ") + target;
            if (target == u"ACCEPT") {
                t.verdict = Verdict::ACCEPTED;
            } else if (target == u"DROP") {
                t.verdict = Verdict::DROPPED;
            } else if (target == u"REJECT" || target == u"%%REJECT%%") {
                t.verdict = Verdict::REJECTED;
            } else {
                return unknown(WHY_NOT_MODELLED, t.rule);
            }
            steps.push_back(std::move(t));
            return std::nullopt;
        };
        for (const Block* p : pre)
            if (auto f = add_policy(p)) return *f;
        for (Step& s : walk.steps(*zone))
            steps.push_back(std::move(s));
        for (const Block* p : post)
            if (auto f = add_policy(p)) return *f;
        const QString target = zone->fields.value(QStringLiteral("target"));
        if (target == u"default" && packet.icmp) {
            // The default target lets ICMP in before it refuses the rest.
            Step s;
            s.match = YES;
            s.rule = name + QStringLiteral(" target: ") + target;
            steps.push_back(std::move(s));
        }
        Step last;
        last.match = YES;
        last.rule = name + QStringLiteral(" target: ") + target;
        if (target == u"ACCEPT") {
            last.verdict = Verdict::ACCEPTED;
        } else if (target == u"DROP") {
            last.verdict = Verdict::DROPPED;
        } else if (target == u"default" || target == u"%%REJECT%%" || target == u"REJECT") {
            last.verdict = Verdict::REJECTED;
        } else {
            return unknown(WHY_NOT_MODELLED, last.rule);
        }
        steps.push_back(std::move(last));
        // Forwarding happens before the filter, whatever a rule's priority.
        for (const Step& s : steps)
            if (s.forward && s.match != NO) return unknown(WHY_NOT_MODELLED, s.rule);
        return first_match(steps);
    }

    // "port=22:proto=tcp:toport=2222:toaddr=" of a forward-ports list: it
    // forwards the family of its address, IPv4 without one.
    bool forwards(const QString& entry, bool v6) const {
        const qsizetype at = entry.indexOf(QLatin1String(":toaddr="));
        const QString to = at < 0 ? QString() : entry.mid(at + 8);
        if (to.contains(u':') != v6) return false;
        QString port;
        QString proto;
        for (const QString& part : entry.left(at).split(u':')) {
            if (part.startsWith(QLatin1String("port="))) port = part.mid(5);
            if (part.startsWith(QLatin1String("proto="))) proto = part.mid(6);
        }
        return port.isEmpty() || (proto == u"tcp" && ports_hold(port, via_.port)) ||
               (proto != u"tcp" && proto != u"udp" && proto != u"sctp" && proto != u"dccp");
    }

    // A policy takes the packets its ingress zones are bound to (by
    // interface or source, whichever zone then takes them), or all for ANY:
    // a zone that takes packets only as the default zone binds none.
    Tri ingress(const Block& p, const Packet& packet) const {
        const QStringList in = p.words("ingress-zones");
        if (in.contains(QStringLiteral("ANY"))) return YES;
        Tri t = NO;
        for (const Block& z : zones_) {
            if (!in.contains(z.name)) continue;
            const QStringList names = z.words("interfaces");
            if (!names.isEmpty() && via_.interface.isEmpty() && t == NO) t = MAYBE;
            if (!via_.interface.isEmpty() && names_interface(names, via_.interface)) return YES;
            for (const QString& source : z.words("sources")) {
                const auto net = parse_network(source);
                if (!net) {
                    t = MAYBE;
                } else if (net->contains(packet.source)) {
                    return YES;
                }
            }
        }
        return t;
    }

    // Whether the host's own packets out are filtered: only the server's
    // neighbour discovery goes out untracked, so a policy from the host
    // that could refuse it is not modelled.
    std::optional<Finding> output_filtered() const {
        for (const Block& p : policies_) {
            if (!p.words("ingress-zones").contains(QStringLiteral("HOST"))) continue;
            const QString target = p.fields.value(QStringLiteral("target"));
            bool quiet = target == u"CONTINUE" || target == u"ACCEPT";
            for (const QString& r : p.rich)
                if (!r.endsWith(QLatin1String(" accept"))) quiet = false;
            if (!p.words("icmp-blocks").isEmpty()) quiet = false;
            if (!quiet)
                return unknown(WHY_NOT_MODELLED, p.name + QStringLiteral(" target: ") + target);
        }
        return std::nullopt;
    }

  private:
    const HeldRules& held_;
    const Connection& via_;
    const Network& server_;
    std::vector<Block> zones_;
    std::vector<Block> policies_;
};

}  // namespace

Finding firewalld_verdict(const HeldRules& held, const Connection& via) {
    const auto client = parse_address(via.client_address);
    const auto server = parse_address(via.server_address);
    if (!via.known() || !client || !server) return unknown(WHY_CONNECTION, {});
    Judge judge(held, via, *server);
    if (!judge.zones_read()) return unknown(WHY_NOT_READ, {});
    if (via.interface == u"lo") {  // firewalld lets loopback in before any zone
        Finding f;
        f.verdict = Verdict::ACCEPTED;
        f.why = QString::fromLatin1(WHY_RULE);
        f.rule = QStringLiteral("lo");
        return f;
    }
    if (auto moved = judge.bound_otherwise()) return *moved;
    Packet syn;
    syn.source = *client;
    syn.v6 = client->v6;
    const Finding tcp = judge.decide(syn);
    if (!tcp.sure_accept() || !client->v6) return tcp;
    // Over IPv6 the neighbour the packets come from must be found both ways
    // first: its solicitation and its advertisement come in untracked.
    const auto hop = parse_address(via.next_hop);
    if (!hop) return unknown(WHY_CONNECTION, {});
    if (!held.firewalld_policies_read) return unknown(WHY_NOT_READ, {});
    if (auto out = judge.output_filtered()) return *out;
    for (const char* type : {"neighbour-solicitation", "neighbour-advertisement"}) {
        Packet nd;
        nd.icmp = true;
        nd.icmp_type = QString::fromLatin1(type);
        nd.source = *hop;
        nd.v6 = true;
        const Finding f = judge.decide(nd);
        if (!f.sure_accept()) return f;
    }
    return tcp;
}

}  // namespace tv::firewall
