/*
 * Turns the text that firewall-cmd prints about a zone into rule rows and fills a FirewallState
 * with them. read_firewalld cuts a marked reply into sections, refuses one that holds no zone
 * listing, and has parse_firewalld_zone make rows from ports, services and rich rules. Service
 * names are resolved in a second step: firewalld_services_script collects the names still unread
 * and builds the commands that ask for them, and read_firewalld_services stores the answers and
 * updates the rows. Those two need the same names list in the same order, since a name's index is
 * the only link to its answer.
 */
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

// Maps a zone target to the policy word kept in default_in. "default" becomes DENY, while "DROP"
// gets a literal of its own; a target not listed here passes through unchanged.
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
    // The colon is part of the prefix and the match starts at the beginning of the trimmed line,
    // so "ports" finds "ports: 22/tcp" but not "source-ports:" or "forward-ports:".
    const QString prefix = name + ':';
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith(prefix)) return t.mid(prefix.size()).trimmed();
    }
    // No such line gives nullopt, while a line with nothing after the colon gives an empty string.
    // Callers use that difference to tell a foreign reply from an empty zone.
    return std::nullopt;
}

// One row of a rich rule, read from its words as the evaluator reads them.
Rule rich_rule(const QString& text) {
    Rule r;
    r.handle = text;
    r.raw = text;
    r.kind = QString::fromLatin1(KIND_RICH);
    const std::vector<text::RichWord> words = text::rich_words(text);
    QString verdict;
    QString element;  // the bare word the pairs after it belong to
    bool negated = false;
    for (const text::RichWord& w : words) {
        if (!w.pair) {
            if (w.key.compare(QLatin1String("NOT"), Qt::CaseInsensitive) == 0) {
                // NOT leaves element as it is, because the address that follows still belongs to
                // the source or destination before it. The next bare word ends the negation.
                negated = true;
                continue;
            }
            element = w.key;
            negated = false;
            if (w.key == u"accept" || w.key == u"reject" || w.key == u"drop") verdict = w.key;
            continue;
        }
        const QString mark = negated ? QStringLiteral("!") : QString();
        // An address is filed by the element before it, as source and destination share that key.
        // The isEmpty checks let the first value win.
        if (w.key == u"family" && element == u"rule") {
            r.family = w.value;
        } else if (w.key == u"address" && element == u"source" && r.source.isEmpty()) {
            r.source = mark + w.value;
        } else if (w.key == u"address" && element == u"destination" && r.destination.isEmpty()) {
            r.destination = mark + w.value;
        } else if (w.key == u"name" && element == u"service" && r.service.isEmpty()) {
            r.service = w.value;
        } else if (w.key == u"port" && r.port.isEmpty()) {
            r.port = w.value;
        } else if (w.key == u"protocol" && r.proto.isEmpty()) {
            r.proto = w.value;
        }
    }
    r.action = QString::fromLatin1(verdict == QLatin1String("reject") ? REJECT
                                   : verdict == QLatin1String("drop") ? DENY
                                                                      : ALLOW);
    return r;
}

}  // namespace

// Splits a rich rule into bare words and key=value pairs. A quoted value may hold spaces and loses
// its quotes: log prefix="a b" yields the bare word log and the pair prefix with the value a b.
std::vector<text::RichWord> text::rich_words(const QString& rule) {
    std::vector<RichWord> words;
    qsizetype i = 0;
    const qsizetype n = rule.size();
    while (i < n) {
        while (i < n && rule[i].isSpace())
            ++i;
        if (i >= n) break;
        RichWord w;
        const qsizetype start = i;
        while (i < n && !rule[i].isSpace() && rule[i] != u'=')
            ++i;
        w.key = rule.mid(start, i - start);
        if (i < n && rule[i] == u'=') {
            w.pair = true;
            ++i;
            if (i < n && rule[i] == u'"') {
                const qsizetype close = rule.indexOf(u'"', i + 1);
                // An unclosed quote takes the rest of the text as its value. i then becomes n + 1,
                // which is why the loops test i < n and not i != n.
                const qsizetype end = close < 0 ? n : close;
                w.value = rule.mid(i + 1, end - i - 1);
                i = end + 1;
            } else {
                const qsizetype s = i;
                while (i < n && !rule[i].isSpace())
                    ++i;
                w.value = rule.mid(s, i - s);
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

// Rows come out as ports, then services, then rich rules. A missing line adds no rows and is no
// error here; read_firewalld checks first that the text is a zone listing.
std::vector<Rule> parse_firewalld_zone(const QString& listing) {
    const QStringList lines = listing.split('\n');
    std::vector<Rule> rules;
    for (const QString& entry : zone_field(lines, QStringLiteral("ports"))
                                    .value_or(QString())
                                    .split(' ', Qt::SkipEmptyParts)) {
        Rule r;
        // 8080/tcp becomes port 8080 and proto tcp; an entry without a slash is all port.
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
            // 11 is the length of "rich rules:". A rule on the header line itself is taken as well
            // as those on the lines below it.
            const QString rest = t.mid(11).trimmed();
            if (!rest.isEmpty()) rules.push_back(rich_rule(rest));
            continue;
        }
        if (t.isEmpty()) continue;
        // The first non-blank line that is not a rule ends the section, so nothing after it is
        // read as one.
        if (!t.startsWith(QLatin1String("rule"))) break;
        rules.push_back(rich_rule(t));
    }
    return rules;
}

// A missing ports line marks the text as something other than service info, such as an error
// message, and returns false with service untouched. An empty ports line is valid.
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

// The stricter form, for a service that its ports alone describe. One that includes others, or has
// protocols or destinations, returns false and leaves ports as it was, because a port list would
// tell only part of what it matches.
bool parse_firewalld_service(const QString& info, QStringList& ports) {
    FirewalldService s;
    if (!parse_firewalld_service(info, s)) return false;
    if (!s.includes.isEmpty() || !s.protocols.isEmpty() || !s.destinations.isEmpty()) return false;
    ports = s.ports;
    return true;
}

// Appends to names the services still to be asked about and builds one section per name. Once
// read_firewalld_services has stored the replies, another call picks up the services those
// include. Stored names are skipped, so two services that include each other cause no endless
// round.
QString firewalld_services_script(const FirewallState& state, QStringList& names) {
    constexpr int MAX_SERVICES = 256;
    // \A and \z bind the pattern to the whole name, where $ would also accept a trailing newline.
    // Port rows have no service name, and the minimum length of 1 turns them away.
    static const QRegularExpression name_re(QStringLiteral("\\A[A-Za-z0-9_.+-]{1,128}\\z"));
    const HeldRules& held = state.held;
    int known = int(held.firewalld_services.size());
    const auto want = [&](const QString& n) {
        // The limit covers stored and newly wanted names together: with 250 stored and names empty
        // at the start, at most 6 are added.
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
            // A rich rule may stand on the header line or on its own line, so the header is cut
            // off first and both are tested alike.
            const QString rule =
                t.startsWith(QLatin1String("rich rules:")) ? t.mid(11).trimmed() : t;
            if (rule.startsWith(QLatin1String("rule"))) want(rich_rule(rule).service);
        }
    }
    // A service can include others that no zone, policy or row names, so the replies already held
    // are searched too.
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
        // The offline tool is asked only when firewall-cmd fails. Its error output joins the
        // reply, and without a ports line there parse_firewalld_service returns false.
        script += marker_part(
            name.c_str(), QStringLiteral("firewall-cmd --permanent --info-service=%1 2>/dev/null "
                                         "|| firewall-offline-cmd --info-service=%1 2>&1; ")
                              .arg(q));
    }
    return script;
}

void read_firewalld_services(FirewallState& state, const QStringList& names, const QString& text) {
    const auto s = admin::sections(text);
    // A name whose section is missing is stored too, which keeps it from being asked for again.
    for (qsizetype i = 0; i < names.size(); ++i)
        state.held.firewalld_services.insert(
            names[i], joined(s.value(QStringLiteral("S") + QString::number(i))));
    // Goes over all rows, not just those with new replies. A row whose service is not stored keeps
    // its earlier service_known.
    for (Rule& r : state.rules) {
        if (r.service.isEmpty() || !state.held.firewalld_services.contains(r.service)) continue;
        r.service_known = parse_firewalld_service(state.held.firewalld_services.value(r.service),
                                                  r.service_ports);
    }
}

void read_firewalld(FirewallState& state, const QString& text, const QString& zone,
                    const QString& err) {
    const auto s = admin::sections(text);
    // raw, active, zone and zones are set before the listing is checked, so after a FirewallError
    // the state is only partly filled.
    state.raw = without_markers(text);
    state.active = false;
    for (const QString& line : s.value(QStringLiteral("STATE"))) {
        // The whole line must match, so "not running" leaves active false.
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
    // Only the presence of a line counts, so a zone whose services and ports are empty still
    // passes.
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
    // Both the zones' text and a default zone are needed before the held zones count as read.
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
