#include "core/admin/firewall_state.h"

#include <QRegularExpression>
#include <optional>

#include "core/admin/admin_script.h"
#include "core/admin/firewall_text.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"

namespace tv::firewall {

using text::blank;
using text::joined;
using text::without_markers;

QString firewalld_policy(const QString& target) {
    if (target == QLatin1String("default")) return QString::fromLatin1(DENY);
    if (target == QLatin1String("DROP")) return QStringLiteral("drop");
    if (target == QLatin1String("%%REJECT%%")) return QString::fromLatin1(REJECT);
    if (target == QLatin1String("ACCEPT")) return QString::fromLatin1(ALLOW);
    return target;
}

namespace {

// The value of "name:" on the first line that begins with it.
std::optional<QString> zone_field(const QStringList& lines, const QString& name) {
    const QString prefix = name + ':';
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith(prefix)) return t.mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

Rule rich_rule(const QString& text) {
    static const QRegularExpression port_re(QStringLiteral("(?:^|\\s)port=\"([^\"]*)\""));
    static const QRegularExpression proto_re(QStringLiteral("protocol=\"([^\"]*)\""));
    static const QRegularExpression source_re(QStringLiteral("source address=\"([^\"]*)\""));
    static const QRegularExpression service_re(QStringLiteral("service name=\"([^\"]*)\""));
    static const QRegularExpression family_re(QStringLiteral("family=\"?(ipv[46])\\b"));
    static const QRegularExpression destination_re(
        QStringLiteral("destination (not )?address=\"([^\"]*)\""));
    static const QRegularExpression verdict_re(QStringLiteral("\\b(accept|reject|drop)\\b"));
    Rule r;
    r.handle = text;
    r.raw = text;
    r.kind = QString::fromLatin1(KIND_RICH);
    QString verdict;
    for (auto it = verdict_re.globalMatch(text); it.hasNext();)
        verdict = it.next().captured(1);
    r.action = QString::fromLatin1(verdict == QLatin1String("reject") ? REJECT
                                   : verdict == QLatin1String("drop") ? DENY
                                                                      : ALLOW);
    r.port = port_re.match(text).captured(1);
    r.proto = proto_re.match(text).captured(1);
    r.source = source_re.match(text).captured(1);
    r.service = service_re.match(text).captured(1);
    r.family = family_re.match(text).captured(1);
    const auto d = destination_re.match(text);
    if (d.hasMatch())
        r.destination = (d.capturedLength(1) > 0 ? QStringLiteral("!") : QString()) + d.captured(2);
    return r;
}

}  // namespace

std::vector<Rule> parse_firewalld_zone(const QString& listing) {
    const QStringList lines = listing.split('\n');
    std::vector<Rule> rules;
    for (const QString& entry : zone_field(lines, QStringLiteral("ports"))
                                    .value_or(QString())
                                    .split(' ', Qt::SkipEmptyParts)) {
        Rule r;
        const qsizetype slash = entry.indexOf('/');
        r.port = slash < 0 ? entry : entry.left(slash);
        r.proto = slash < 0 ? QString() : entry.mid(slash + 1);
        r.handle = entry;
        r.raw = entry;
        rules.push_back(std::move(r));
    }
    for (const QString& name : zone_field(lines, QStringLiteral("services"))
                                   .value_or(QString())
                                   .split(' ', Qt::SkipEmptyParts)) {
        Rule r;
        r.service = name;
        r.handle = name;
        r.raw = name;
        r.kind = QString::fromLatin1(KIND_SERVICE);
        rules.push_back(std::move(r));
    }
    bool in_rich = false;
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (!in_rich) {
            if (!t.startsWith(QLatin1String("rich rules:"))) continue;
            in_rich = true;
            const QString rest = t.mid(11).trimmed();
            if (!rest.isEmpty()) rules.push_back(rich_rule(rest));
            continue;
        }
        if (t.isEmpty()) continue;
        if (!t.startsWith(QLatin1String("rule"))) break;
        rules.push_back(rich_rule(t));
    }
    return rules;
}

bool parse_firewalld_service(const QString& info, FirewalldService& service) {
    const QStringList lines = info.split(u'\n');
    const auto listed = zone_field(lines, QStringLiteral("ports"));
    if (!listed) return false;
    const auto words = [&](const char* name) {
        return zone_field(lines, QLatin1String(name))
            .value_or(QString())
            .split(u' ', Qt::SkipEmptyParts);
    };
    service.ports = listed->split(u' ', Qt::SkipEmptyParts);
    service.protocols = words("protocols");
    service.includes = words("includes");
    service.destinations = words("destination");
    return true;
}

bool parse_firewalld_service(const QString& info, QStringList& ports) {
    FirewalldService s;
    if (!parse_firewalld_service(info, s)) return false;
    if (!s.includes.isEmpty() || !s.protocols.isEmpty() || !s.destinations.isEmpty()) return false;
    ports = s.ports;
    return true;
}

QString firewalld_services_script(const FirewallState& state, QStringList& names) {
    constexpr int MAX_SERVICES = 256;
    static const QRegularExpression name_re(QStringLiteral("\\A[A-Za-z0-9_.+-]{1,128}\\z"));
    static const QRegularExpression rich_re(QStringLiteral("service name=\"([^\"]*)\""));
    const HeldRules& held = state.held;
    int known = int(held.firewalld_services.size());
    const auto want = [&](const QString& n) {
        if (known + names.size() < MAX_SERVICES && name_re.match(n).hasMatch() &&
            !names.contains(n) && !held.firewalld_services.contains(n))
            names << n;
    };
    for (const Rule& r : state.rules)
        want(r.service);
    for (const QString* text : {&held.firewalld_zones, &held.firewalld_policies}) {
        for (const QString& line : text->split(u'\n')) {
            const QString t = line.trimmed();
            if (t.startsWith(QLatin1String("services:")))
                for (const QString& n : t.mid(9).split(u' ', Qt::SkipEmptyParts))
                    want(n);
            for (auto it = rich_re.globalMatch(t); it.hasNext();)
                want(it.next().captured(1));
        }
    }
    for (const QString& info : held.firewalld_services) {
        FirewalldService svc;
        if (parse_firewalld_service(info, svc))
            for (const QString& n : svc.includes)
                want(n);
    }
    QString script;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const std::string name = "S" + std::to_string(i);
        const QString q = quote(names[i]);
        script += marker_part(
            name.c_str(), QStringLiteral("firewall-cmd --permanent --info-service=%1 2>/dev/null "
                                         "|| firewall-offline-cmd --info-service=%1 2>&1; ")
                              .arg(q));
    }
    return script;
}

void read_firewalld_services(FirewallState& state, const QStringList& names, const QString& text) {
    const auto s = admin::sections(text);
    for (qsizetype i = 0; i < names.size(); ++i)
        state.held.firewalld_services.insert(
            names[i], joined(s.value(QStringLiteral("S") + QString::number(i))));
    for (Rule& r : state.rules) {
        if (r.service.isEmpty() || !state.held.firewalld_services.contains(r.service)) continue;
        r.service_known = parse_firewalld_service(state.held.firewalld_services.value(r.service),
                                                  r.service_ports);
    }
}

void read_firewalld(FirewallState& state, const QString& text, const QString& zone,
                    const QString& err) {
    const auto s = admin::sections(text);
    state.raw = without_markers(text);
    state.active = false;
    for (const QString& line : s.value(QStringLiteral("STATE"))) {
        if (line.trimmed() == QLatin1String("running")) state.active = true;
    }
    state.zone = zone;
    if (state.zone.isEmpty()) {
        for (const QString& line : s.value(QStringLiteral("ZONE"))) {
            if (!blank(line)) {
                state.zone = line.trimmed();
                break;
            }
        }
    }
    state.zones = s.value(QStringLiteral("ZONES")).join(' ').split(' ', Qt::SkipEmptyParts);
    const QString listing = joined(s.value(QStringLiteral("LIST")));
    if (is_refused(listing)) throw FirewallError(listing.trimmed());
    // A sudo that failed (a wrong password) prints no section at all, and a
    // firewall-cmd that is not there prints no zone: neither is an empty zone.
    const QStringList list_lines = s.value(QStringLiteral("LIST"));
    if (!zone_field(list_lines, QStringLiteral("target")) &&
        !zone_field(list_lines, QStringLiteral("services")) &&
        !zone_field(list_lines, QStringLiteral("ports"))) {
        const QString e = err.trimmed();
        throw FirewallError(!blank(listing) ? listing.trimmed()
                            : !e.isEmpty()
                                ? e
                                : QStringLiteral("firewall-cmd --list-all returned nothing"));
    }
    state.rules = parse_firewalld_zone(listing);
    state.held.firewalld_zones = joined(s.value(QStringLiteral("ALLZONES")));
    for (const QString& line : s.value(QStringLiteral("DEFZONE"))) {
        if (!blank(line)) {
            state.held.firewalld_default_zone = line.trimmed();
            break;
        }
    }
    state.held.firewalld_read =
        !blank(state.held.firewalld_zones) && !state.held.firewalld_default_zone.isEmpty();
    state.held.firewalld_policies = joined(s.value(QStringLiteral("POLICIES")));
    state.held.firewalld_policies_read = !blank(state.held.firewalld_policies);
    state.held.firewalld_active =
        state.active ? joined(s.value(QStringLiteral("ACTIVE"))) : QString();
    const auto target = zone_field(s.value(QStringLiteral("LIST")), QStringLiteral("target"));
    state.default_in = target ? firewalld_policy(*target) : QString();
}

}  // namespace tv::firewall
