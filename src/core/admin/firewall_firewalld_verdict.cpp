#include <QRegularExpression>
#include <algorithm>

#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

namespace {

// Whether a match holds for this connection's packet.
enum class Tri { NO, YES, MAYBE };
using enum Tri;
constexpr int FORWARDED = -1000000;  // forward-ports act before the filter

struct Zone {
    QString name;
    QHash<QString, QString> fields;
    QStringList rich;
};

// `firewall-cmd --list-all-zones`: a zone's name at the start of a line,
// its fields indented below, rich rules one per line after "rich rules:".
std::vector<Zone> read_zones(const QString& text) {
    std::vector<Zone> zones;
    bool in_rich = false;
    for (const QString& line : text.split(u'\n')) {
        if (line.trimmed().isEmpty()) continue;
        if (!line.front().isSpace()) {
            Zone z;
            z.name = line.section(u' ', 0, 0).trimmed();
            zones.push_back(std::move(z));
            in_rich = false;
            continue;
        }
        if (zones.empty()) continue;
        const QString t = line.trimmed();
        if (in_rich && t.startsWith(QLatin1String("rule"))) {
            zones.back().rich << t;
            continue;
        }
        in_rich = false;
        const qsizetype colon = t.indexOf(u':');
        if (colon < 0) continue;
        const QString key = t.left(colon);
        const QString value = t.mid(colon + 1).trimmed();
        if (key == u"rich rules") {
            in_rich = true;
            if (!value.isEmpty()) zones.back().rich << value;
            continue;
        }
        zones.back().fields.insert(key, value);
    }
    return zones;
}

bool ports_hold(const QString& text, int port) {
    const qsizetype dash = text.indexOf(u'-');
    bool a = false;
    bool b = false;
    const int low = (dash < 0 ? text : text.left(dash)).toInt(&a);
    const int high = dash < 0 ? low : text.mid(dash + 1).toInt(&b);
    return a && (dash < 0 || b) && low <= port && port <= high;
}

// "22/tcp" entries (a port list of a zone or service).
bool entries_hold(const QStringList& entries, int port) {
    for (const QString& e : entries) {
        const qsizetype slash = e.indexOf(u'/');
        if (slash < 0) continue;
        if (e.mid(slash + 1) == u"tcp" && ports_hold(e.left(slash), port)) return true;
    }
    return false;
}

struct Step {
    Tri match = NO;
    Verdict verdict = Verdict::ACCEPTED;
    bool terminal = true;
    QString rule;
    QString why;  // for a MAYBE
    int order = 0;
};

class ZoneWalk {
  public:
    ZoneWalk(const HeldRules& held, const Connection& via, const Network& client,
             const Network& server)
        : held_(held), via_(via), client_(client), server_(server) {}

    // The service's ports over TCP: YES, NO, or not known.
    Tri service(const QString& name) const {
        const auto it = held_.firewalld_services.constFind(name);
        if (it == held_.firewalld_services.cend()) return MAYBE;
        QStringList ports;
        if (!parse_firewalld_service(*it, ports)) return MAYBE;
        return entries_hold(ports, via_.port) ? YES : NO;
    }

    Step rich(const QString& text) const {
        static const QRegularExpression value(QStringLiteral("(\\w[\\w-]*)=\"([^\"]*)\""));
        Step s;
        s.rule = text;
        Tri m = YES;
        const auto narrow = [&](Tri t, const char* why) {
            if (t == NO) m = NO;
            if (t == MAYBE && m == YES) {
                m = MAYBE;
                s.why = QString::fromLatin1(why);
            }
        };
        QHash<QString, QString> v;
        for (auto it = value.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            if (!v.contains(match.captured(1))) v.insert(match.captured(1), match.captured(2));
        }
        const QString family = v.value(QStringLiteral("family"));
        if (!family.isEmpty()) narrow((family == u"ipv6") == client_.v6 ? YES : NO, WHY_MATCH);
        const auto side = [&](const char* word, const Network& who) {
            const qsizetype at = text.indexOf(QLatin1String(word));
            if (at < 0) return;
            const QString rest = text.mid(at + qsizetype(strlen(word)));
            const bool negate = rest.startsWith(QLatin1String("NOT "));
            const QRegularExpressionMatch first = value.match(rest);
            if (!first.hasMatch() || first.captured(1) != u"address") {
                narrow(MAYBE, WHY_NOT_MODELLED);  // an ipset or a MAC
                return;
            }
            const auto net = parse_network(first.captured(2));
            if (!net) {
                narrow(MAYBE, WHY_NOT_MODELLED);
                return;
            }
            narrow(net->contains(who) != negate ? YES : NO, WHY_MATCH);
        };
        side(" source ", client_);
        side(" destination ", server_);
        if (text.contains(QLatin1String(" service "))) {
            narrow(service(v.value(QStringLiteral("name"))), WHY_NOT_MODELLED);
        } else if (text.contains(QLatin1String(" forward-port "))) {
            // Sent on elsewhere before any filter sees it.
            s.match = m == NO ? NO : MAYBE;
            s.verdict = Verdict::UNKNOWN;
            s.why = QString::fromLatin1(WHY_NOT_MODELLED);
            s.order = FORWARDED;
            return s;
        } else if (text.contains(QLatin1String(" source-port ")) ||
                   text.contains(QLatin1String(" masquerade"))) {
            narrow(MAYBE, WHY_NOT_MODELLED);
        } else if (text.contains(QLatin1String(" port "))) {
            narrow(v.value(QStringLiteral("protocol")) == u"tcp" &&
                           ports_hold(v.value(QStringLiteral("port")), via_.port)
                       ? YES
                       : NO,
                   WHY_MATCH);
        } else if (text.contains(QLatin1String(" protocol "))) {
            narrow(v.value(QStringLiteral("value")) == u"tcp" ? YES : NO, WHY_MATCH);
        } else if (text.contains(QLatin1String(" icmp-"))) {
            narrow(NO, WHY_MATCH);
        }
        // The action is the last of its words; a rule that only logs goes on.
        static const QRegularExpression action(
            QStringLiteral("\\s(accept|reject|drop|mark)(\\s|$)"));
        QString verb;
        for (auto it = action.globalMatch(text); it.hasNext();)
            verb = it.next().captured(1);
        s.terminal = !verb.isEmpty();
        s.verdict = verb == u"reject" ? Verdict::REJECTED
                    : verb == u"drop" ? Verdict::DROPPED
                                      : Verdict::ACCEPTED;
        if (verb == u"mark") narrow(MAYBE, WHY_NOT_MODELLED);
        if (verb == u"accept" && text.contains(QLatin1String(" limit value=")))
            narrow(MAYBE, WHY_RATE);
        s.match = m;
        s.order = v.value(QStringLiteral("priority")).toInt();
        return s;
    }

  private:
    const HeldRules& held_;
    const Connection& via_;
    const Network& client_;
    const Network& server_;
};

Finding unknown(const char* why, const QString& rule) {
    Finding f;
    f.why = QString::fromLatin1(why);
    f.rule = rule;
    return f;
}

}  // namespace

Finding firewalld_verdict(const HeldRules& held, const Connection& via) {
    const auto client = parse_address(via.client_address);
    const auto server = parse_address(via.server_address);
    if (!via.known() || !client || !server) return unknown(WHY_CONNECTION, {});
    const std::vector<Zone> zones = read_zones(held.firewalld_zones);
    if (!held.firewalld_read || zones.empty()) return unknown(WHY_NOT_READ, {});
    if (via.interface == u"lo") {  // firewalld lets loopback in before any zone
        Finding f;
        f.verdict = Verdict::ACCEPTED;
        f.why = QString::fromLatin1(WHY_RULE);
        f.rule = QStringLiteral("lo");
        return f;
    }
    // The zone: by source, then by interface, then the default zone.
    const Zone* zone = nullptr;
    for (const Zone& z : zones) {
        for (const QString& source :
             z.fields.value(QStringLiteral("sources")).split(u' ', Qt::SkipEmptyParts)) {
            const auto net = parse_network(source);
            if (!net)
                return unknown(WHY_NOT_MODELLED, z.name + QStringLiteral(" sources: ") + source);
            if (!net->contains(*client)) continue;
            if (zone && zone != &z)
                return unknown(WHY_NOT_MODELLED, z.name + QStringLiteral(" sources: ") + source);
            zone = &z;
        }
    }
    if (!zone) {
        for (const Zone& z : zones) {
            const QStringList names =
                z.fields.value(QStringLiteral("interfaces")).split(u' ', Qt::SkipEmptyParts);
            if (names.isEmpty()) continue;
            if (via.interface.isEmpty())
                return unknown(WHY_INTERFACE,
                               z.name + QStringLiteral(" interfaces: ") + names.join(u' '));
            if (names.contains(via.interface)) zone = &z;
        }
    }
    if (!zone) {
        for (const Zone& z : zones) {
            if (z.name == held.firewalld_default_zone) zone = &z;
        }
    }
    if (!zone) return unknown(WHY_NOT_READ, held.firewalld_default_zone);
    const QString& name = zone->name;
    // Port 22 forwarded elsewhere is no longer this sshd's.
    for (const QString& fp :
         zone->fields.value(QStringLiteral("forward-ports")).split(u' ', Qt::SkipEmptyParts)) {
        if (!fp.isEmpty())
            return unknown(WHY_NOT_MODELLED, name + QStringLiteral(" forward-ports: ") + fp);
    }
    ZoneWalk walk(held, via, *client, *server);
    std::vector<Step> steps;
    for (const QString& r : zone->rich)
        steps.push_back(walk.rich(r));
    // Priority 0: logging rules, then denials, then what the zone allows.
    const auto rank = [](const Step& s) {
        if (s.order == FORWARDED) return -2;
        if (s.order != 0) return s.order < 0 ? -1 : 3;
        if (!s.terminal) return 0;
        return s.verdict == Verdict::ACCEPTED ? 2 : 1;
    };
    for (const QString& svc :
         zone->fields.value(QStringLiteral("services")).split(u' ', Qt::SkipEmptyParts)) {
        Step s;
        s.match = walk.service(svc);
        s.why = QString::fromLatin1(WHY_NOT_MODELLED);
        s.rule = name + QStringLiteral(" services: ") + svc;
        steps.push_back(s);
    }
    for (const char* field : {"ports", "protocols", "source-ports"}) {
        for (const QString& e :
             zone->fields.value(QLatin1String(field)).split(u' ', Qt::SkipEmptyParts)) {
            Step s;
            const QString key = QLatin1String(field);
            s.match = key == u"ports"       ? (entries_hold({e}, via.port) ? YES : NO)
                      : key == u"protocols" ? (e == u"tcp" ? YES : NO)
                                            : MAYBE;
            s.why = QString::fromLatin1(WHY_MATCH);
            s.rule = name + u' ' + key + QStringLiteral(": ") + e;
            steps.push_back(s);
        }
    }
    std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) {
        const int ra = rank(a);
        const int rb = rank(b);
        return ra != rb ? ra < rb : (ra == -1 || ra == 3) && a.order < b.order;
    });
    const QString target = zone->fields.value(QStringLiteral("target"));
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
    steps.push_back(last);
    // First match wins; a rule that cannot be told keeps both ways open.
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
        if (s.verdict == Verdict::UNKNOWN) return unknown(WHY_NOT_MODELLED, s.rule);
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

}  // namespace tv::firewall
