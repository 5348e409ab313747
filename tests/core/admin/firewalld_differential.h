/*
 * A seed or a fixed list yields FirewalldSet values, plain holders of XML text, and LiveFirewalld
 * turns each into files and a running firewall. FirewalldGrammar draws random sets and
 * firewalld_fixed() returns hand-written ones; both may name the extra services of
 * firewalld_services(), which write() stores beside every set. attempt() then takes one set
 * through writing, loading, listing, judging and connecting, and hands both the judgement and the
 * real outcome to the tally. It expects the listing script from firewalld_judged_listing() and a
 * namespace for which usable() holds, and it relies on running_ matching the daemon's real state
 * from one set to the next.
 */
#pragma once

// firewalld's part of the differential test: zones, services and policies
// of the forms admins write, generated from a seed as firewalld's own XML
// files, loaded by the live firewalld of the test namespace (a reload, or a
// start for an Enable), read back through the page's own listing, judged,
// and tried with a new connection over each family.

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <future>

#include "core/admin/firewall_differential.h"
#include "core/ssh/marked_reply.h"

namespace tv::test::differential {

struct FirewalldSet {
    QString default_zone = QStringLiteral("public");
    QMap<QString, QString> zones;     // name → XML
    QMap<QString, QString> policies;  // name → XML
    bool enable = false;              // judged as the Enable of a stopped firewalld
    QString text;                     // what it holds, for a report

    // QMap iterates in key order, so the same set gives the same report text each time.
    QString describe() const {
        QString d =
            QStringLiteral("default zone %1%2\n").arg(default_zone, enable ? " (enable)" : "");
        for (auto it = zones.cbegin(); it != zones.cend(); ++it)
            d += it.value();
        for (auto it = policies.cbegin(); it != policies.cend(); ++it)
            d += it.value();
        return d;
    }
};

// Services the sets name besides firewalld's own: written once.
inline const QMap<QString, QString>& firewalld_services(const Namespace& ns) {
    // Filled on the first call and returned as it stands afterwards, so the addresses in tv-here
    // and tv-here4 are those of the first namespace passed in.
    static QMap<QString, QString> s;
    if (!s.isEmpty()) return s;
    const auto service = [](const QString& body) {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n") + body +
               QStringLiteral("</service>\n");
    };
    s[QStringLiteral("tv-admin")] =
        service(QStringLiteral("  <port protocol=\"tcp\" port=\"22\"/>\n"));
    s[QStringLiteral("tv-web")] =
        service(QStringLiteral("  <port protocol=\"tcp\" port=\"80\"/>\n"));
    // Port 22 is reached only through the include: the service's own port is 8443.
    s[QStringLiteral("tv-incl")] = service(
        QStringLiteral("  <port protocol=\"tcp\" port=\"8443\"/>\n  <include service=\"ssh\"/>\n"));
    // Opens all of TCP, port 22 among it, without naming a port.
    s[QStringLiteral("tv-tcp")] = service(QStringLiteral("  <protocol value=\"tcp\"/>\n"));
    // Names port 22, but only towards documentation addresses, so a judgement that looked at the
    // port alone would wrongly count it as a way in.
    s[QStringLiteral("tv-elsewhere")] = service(
        QStringLiteral("  <port protocol=\"tcp\" port=\"22\"/>\n  <destination ipv4=\"192.0.2.9\" "
                       "ipv6=\"2001:db8::9\"/>\n"));
    // The counterpart of tv-elsewhere: the destinations are the host's own addresses, so the
    // restriction still lets the connection match in both families.
    s[QStringLiteral("tv-here")] =
        service(QStringLiteral("  <port protocol=\"tcp\" port=\"22\"/>\n"
                               "  <destination ipv4=\"%1\" ipv6=\"%2\"/>\n")
                    .arg(ns.host, ns.host6));
    s[QStringLiteral("tv-here4")] = service(
        QStringLiteral("  <port protocol=\"tcp\" port=\"22\"/>\n  <destination ipv4=\"%1\"/>\n")
            .arg(ns.host));
    return s;
}

class FirewalldGrammar {
  public:
    // Keeps a reference to the namespace, which must outlive the grammar. Successive set() calls
    // continue one random sequence, so the n-th set depends on the seed and on all draws before
    // it.
    FirewalldGrammar(const Namespace& ns, unsigned seed) : ns_(ns), rng_(seed) {}

    // Picks the default zone, perhaps binds the interface or client elsewhere, then writes those
    // zones and any policies. Adding, removing or reordering a draw changes what a known seed
    // produces from that point on.
    FirewalldSet set() {
        FirewalldSet f;
        // Repeated entries act as weights: public has three of the seven places.
        f.default_zone = pick({"public", "public", "public", "drop", "block", "internal", "tvz"});
        f.enable = chance(10);
        QStringList names{f.default_zone};
        // The connection's interface or its client bound to another zone.
        QString bound_if;
        QString bound_src;
        if (chance(25)) {
            bound_if = pick({"internal", "drop", "trusted", "tvz", "public"});
            // This may repeat the default zone. With public drawn twice, the loop below generates
            // public twice and the second text replaces the first under the same key.
            names << bound_if;
        }
        if (chance(15)) {
            bound_src = pick({"trusted", "drop", "tvy", "internal"});
            // When the interface and the source fall on the same zone, it is generated once and
            // carries both bindings.
            if (!names.contains(bound_src)) names << bound_src;
        }
        for (const QString& name : names) {
            // A zone of firewalld's own is sometimes left as it ships.
            const bool own = name != u"tvz" && name != u"tvy";
            // A bound zone is never skipped, because its interface or source line exists only in
            // the generated file.
            if (own && name != bound_if && name != bound_src && chance(25)) continue;
            f.zones[name] = zone(name, name == bound_if, name == bound_src);
        }
        if (chance(12)) f.policies[QStringLiteral("tvpol")] = policy();
        // Without the stock policy neighbour discovery has to pass the zone.
        if (chance(8))
            f.policies[QStringLiteral("allow-host-ipv6")] = QStringLiteral(
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy target=\"CONTINUE\" "
                "priority=\"-15000\">\n  <ingress-zone name=\"ANY\"/>\n  <egress-zone "
                "name=\"HOST\"/>\n</policy>\n");
        // Covers the other direction, traffic leaving the host, while the other policies here are
        // for traffic to it.
        if (chance(3))
            f.policies[QStringLiteral("tvout")] = QStringLiteral(
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy target=\"REJECT\">\n  "
                "<ingress-zone name=\"HOST\"/>\n  <egress-zone name=\"ANY\"/>\n</policy>\n");
        return f;
    }

  private:
    // Builds one zone file. The file replaces a shipped zone of that name entirely, so whatever
    // the shipped one allowed is gone unless it is drawn again here.
    QString zone(const QString& name, bool with_interface, bool with_source) {
        QString target;
        // These three names keep the target their name promises; other zones get a drawn target a
        // quarter of the time.
        if (name == u"drop") {
            target = QStringLiteral("DROP");
        } else if (name == u"block") {
            target = QStringLiteral("%%REJECT%%");
        } else if (name == u"trusted") {
            target = QStringLiteral("ACCEPT");
        } else if (chance(25)) {
            target = pick({"DROP", "%%REJECT%%", "ACCEPT", "default"});
        }
        // A target of default is expressed by leaving the attribute out. For the freely named
        // zones that is 75% plus a quarter of the remaining 25%, about 81%.
        QString x =
            QStringLiteral(
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zone%1>\n  <short>%2</short>\n")
                .arg(target.isEmpty() || target == u"default"
                         ? QString()
                         : QStringLiteral(" target=\"%1\"").arg(target),
                     name);
        if (with_interface) x += QStringLiteral("  <interface name=\"%1\"/>\n").arg(ns_.interface);
        if (with_source) {
            const QString net4 =
                ns_.peer.left(ns_.peer.lastIndexOf(u'.')) + QStringLiteral(".0/24");
            // The latin1 temporaries live until the end of this statement, and pick() copies the
            // chosen text into a QString before they go.
            x += QStringLiteral("  <source address=\"%1\"/>\n")
                     .arg(pick({ns_.peer.toLatin1().constData(), net4.toLatin1().constData(),
                                ns_.peer6.toLatin1().constData(), "192.0.2.0/24"}));
        }
        // Draws zero to two services. A repeat is dropped, so two draws can leave one service; ssh
        // fills two of the eleven places.
        const int services = int(rng_() % 3);
        QStringList used;
        for (int i = 0; i < services; ++i) {
            const QString s = pick({"ssh", "ssh", "http", "dhcpv6-client", "tv-admin", "tv-web",
                                    "tv-incl", "tv-tcp", "tv-elsewhere", "tv-here", "tv-here4"});
            if (used.contains(s)) continue;
            used << s;
            x += QStringLiteral("  <service name=\"%1\"/>\n").arg(s);
        }
        if (chance(35)) {
            // Split at the slash: 20-30/tcp gives the port range 20-30, which contains 22, and the
            // protocol tcp. 22/udp has the right number but the wrong protocol for SSH.
            const QString p = pick({"22/tcp", "20-30/tcp", "80/tcp", "22/udp", "1000-2000/tcp"});
            x += QStringLiteral("  <port protocol=\"%1\" port=\"%2\"/>\n")
                     .arg(p.section(u'/', 1), p.section(u'/', 0, 0));
        }
        if (chance(5))
            x += QStringLiteral("  <protocol value=\"%1\"/>\n").arg(pick({"tcp", "udp"}));
        if (chance(5))
            x += QStringLiteral("  <source-port protocol=\"tcp\" port=\"1024-65535\"/>\n");
        if (chance(8))
            x += QStringLiteral("  <icmp-block name=\"%1\"/>\n")
                     .arg(pick(
                         {"neighbour-solicitation", "neighbour-advertisement", "echo-request"}));
        if (chance(4)) x += QStringLiteral("  <icmp-block-inversion/>\n");
        // Forwarding 22 sends new connections to port 2222, even where the zone also allows ssh.
        if (chance(4))
            x += QStringLiteral("  <forward-port port=\"%1\" protocol=\"tcp\" to-port=\"2222\"/>\n")
                     .arg(pick({"22", "80"}));
        // Zero to three rich rules, each drawn independently, so they may contradict or repeat one
        // another.
        const int rich = int(rng_() % 4);
        for (int i = 0; i < rich; ++i)
            x += rule();
        return x + QStringLiteral("</zone>\n");
    }

    // Builds one rich rule in the order head, addresses, element, log, action. Combinations that
    // firewalld will not load are not filtered out here; LiveFirewalld collects such sets in
    // refused.
    QString rule() {
        const QString family = pick({"", "ipv4", "ipv4", "ipv6"});
        // An empty family means the rule covers both families, and such a rule gets no address
        // below, since an address belongs to just one.
        const bool v6 = family == u"ipv6";
        QString head = QStringLiteral("  <rule");
        if (!family.isEmpty()) head += QStringLiteral(" family=\"%1\"").arg(family);
        // firewalld evaluates lower priorities first, and a rule without one counts as 0, so -1
        // can decide before the plain rules and 1 only after them.
        if (chance(20))
            head += QStringLiteral(" priority=\"%1\"").arg(pick({"-5", "-1", "1", "5"}));
        QString body;
        // The source is the client itself, its network, or a documentation range it is not
        // expected in. Inverting turns each around: the client's own address then matches everyone
        // else. The IPv6 network is the client address with /64 appended, host bits included.
        if (!family.isEmpty() && chance(55)) {
            const QString client = v6 ? ns_.peer6 : ns_.peer;
            const QString net =
                v6 ? client + QStringLiteral("/64")
                   : client.left(client.lastIndexOf(u'.')) + QStringLiteral(".0/24");
            const QString other =
                v6 ? QStringLiteral("2001:db8::/32") : QStringLiteral("192.0.2.0/24");
            body += QStringLiteral("    <source address=\"%1\"%2/>\n")
                        .arg(pick({client.toLatin1().constData(), net.toLatin1().constData(),
                                   other.toLatin1().constData()}),
                             chance(20) ? QStringLiteral(" invert=\"True\"") : QString());
        }
        // Six times in ten the destination is the server's own address, so the rule can match;
        // otherwise it is a documentation address.
        if (!family.isEmpty() && chance(10)) {
            const QString server = v6 ? ns_.host6 : ns_.host;
            body += QStringLiteral("    <destination address=\"%1\"/>\n")
                        .arg(chance(60) ? server
                                        : (v6 ? QStringLiteral("2001:db8::1")
                                              : QStringLiteral("192.0.2.1")));
        }
        // Both flags fall together for icmp-block and forward-port, which act by themselves and
        // may not stand beside accept, reject or drop.
        bool needs_action = true;
        bool may_act = true;
        // Of ten outcomes, two give a service, two a port and one a protocol. Cases 5 to 7 add
        // their element only in a fitting family; otherwise they leave the rule without an
        // element, as the default does.
        switch (rng_() % 10) {
            case 0:
            case 1:
                body += QStringLiteral("    <service name=\"%1\"/>\n")
                            .arg(pick({"ssh", "http", "tv-admin", "tv-incl"}));
                break;
            case 2:
            case 3: {
                // The port here is the destination port, 22 in two of the five choices and inside
                // the range in a third.
                const QString p = pick({"22/tcp", "22/tcp", "20-30/tcp", "80/tcp", "22/udp"});
                body += QStringLiteral("    <port port=\"%1\" protocol=\"%2\"/>\n")
                            .arg(p.section(u'/', 0, 0), p.section(u'/', 1));
                break;
            }
            case 4:
                body += QStringLiteral("    <protocol value=\"%1\"/>\n").arg(pick({"tcp", "udp"}));
                break;
            case 5:
                if (!v6 && !family.isEmpty()) {
                    // This matches the port the client sends from, so 22 here says nothing about
                    // reaching the server's port 22.
                    body += QStringLiteral("    <source-port port=\"%1\" protocol=\"tcp\"/>\n")
                                .arg(pick({"22", "1024-65535"}));
                }
                break;
            case 6:
                if (v6) {
                    body += QStringLiteral("    <icmp-block name=\"%1\"/>\n")
                                .arg(pick({"neighbour-solicitation", "neighbour-advertisement"}));
                    needs_action = false;
                    may_act = false;
                }
                break;
            case 7:
                if (family == u"ipv4") {
                    body += QStringLiteral(
                        "    <forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\"/>\n");
                    needs_action = false;
                    may_act = false;
                }
                break;
            default:
                break;  // every packet of the family
        }
        if (may_act && chance(20))
            body +=
                chance(50)
                    ? QStringLiteral("    <log prefix=\"tv\" level=\"info\"/>\n")
                    : QStringLiteral(
                          "    <log prefix=\"tv\" level=\"info\"><limit value=\"1/m\"/></log>\n");
        // A log-only rule has no verdict and leaves the packet to later rules. It comes up in 30%
        // of the 20% of rules that log, so in 6% of those that may act.
        const bool log_only = may_act && body.contains(QLatin1String("<log")) && chance(30);
        if (may_act && !log_only) {
            const QString action = pick({"accept", "accept", "reject", "drop"});
            // A limited accept covers only packets within its rate, so it is no lasting permission
            // for new connections.
            if (action == u"accept" && chance(15))
                body += QStringLiteral("    <accept><limit value=\"2/m\"/></accept>\n");
            else
                body += QStringLiteral("    <%1/>\n").arg(action);
        } else if (needs_action && !log_only) {
            body += QStringLiteral("    <accept/>\n");
        }
        return head + QStringLiteral(">\n") + body + QStringLiteral("  </rule>\n");
    }

    // Builds a policy for traffic to the host. Priority -10 places it before the zone and 10 after
    // it, so the same target can override the zone or merely follow it.
    QString policy() {
        // Policies spell the target REJECT, whereas zones need %%REJECT%%.
        const QString target = pick({"CONTINUE", "CONTINUE", "ACCEPT", "REJECT", "DROP"});
        QString x = QStringLiteral(
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy target=\"%1\" "
                        "priority=\"%2\">\n  <ingress-zone name=\"%3\"/>\n  <egress-zone "
                        "name=\"HOST\"/>\n")
                        .arg(target, pick({"-10", "10"}), pick({"ANY", "public"}));
        if (chance(50))
            x += QStringLiteral("  <service name=\"%1\"/>\n").arg(pick({"ssh", "http"}));
        if (chance(50)) x += rule();
        return x + QStringLiteral("</policy>\n");
    }

    // The remainder runs from 0 to 99, so 0 never succeeds and 100 always does. Each call uses up
    // one draw.
    bool chance(int percent) { return int(rng_() % 100) < percent; }
    // The list must not be empty, as its size is the divisor. Listing an option twice doubles its
    // share.
    QString pick(std::initializer_list<const char*> options) {
        return QString::fromLatin1(*(options.begin() + (rng_() % options.size())));
    }
    const Namespace& ns_;
    // The standard fixes this engine's output, and taking remainders avoids the library
    // distributions, whose results differ between implementations.
    std::mt19937 rng_;
};

// The attributes must bring their own leading space, as they are placed straight after the tag
// name. Both texts go in with a single arg() call, so a percent sign inside one is not taken for a
// placeholder.
inline QString zone_xml(const QString& attributes, const QString& body) {
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<zone%1>\n%2</zone>\n")
        .arg(attributes, body);
}

// Sets that were lock-outs or false alarms once.
inline std::vector<FirewalldSet> firewalld_fixed(const Namespace& ns) {
    const QString c4 = ns.peer;
    std::vector<FirewalldSet> sets;
    // An empty zone name adds a set with no zone file, leaving the shipped zones as they are.
    const auto add = [&](const QString& zone, const QString& body, const QString& def = "public",
                         bool enable = false, const QString& attributes = {}) {
        FirewalldSet f;
        f.default_zone = def;
        f.enable = enable;
        if (!zone.isEmpty()) f.zones[zone] = zone_xml(attributes, body);
        sets.push_back(f);
        // This points into the vector, and the next add() may move its elements, so callers must
        // finish with it before adding another set.
        return &sets.back();
    };
    add({}, {}, QStringLiteral("public"), true);  // as it ships, enabled
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"dhcpv6-client\"/>\n"));
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"tv-admin\"/>\n"));
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"tv-incl\"/>\n"));
    // Port 22 is listed but for a foreign destination, so it must not be mistaken for access.
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"tv-elsewhere\"/>\n"));
    // Here the two families part: the service covers only the host's IPv4 address.
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"tv-here4\"/>\n"));
    // Accepts SSH from every IPv4 address except this client's.
    add(QStringLiteral("public"),
        QStringLiteral("  <rule family=\"ipv4\">\n    <source address=\"%1\" invert=\"True\"/>\n"
                       "    <service name=\"ssh\"/>\n    <accept/>\n  </rule>\n")
            .arg(c4));
    add(QStringLiteral("public"),
        QStringLiteral("  <rule family=\"ipv4\">\n    <source mac=\"00:11:22:33:44:55\"/>\n"
                       "    <accept/>\n  </rule>\n"));
    // Accepts packets sent from port 22, which an ordinary client connection does not use.
    add(QStringLiteral("public"),
        QStringLiteral("  <rule family=\"ipv4\">\n    <source-port port=\"22\" protocol=\"tcp\"/>\n"
                       "    <accept/>\n  </rule>\n"));
    // ssh is allowed, yet the forward diverts port 22 to 2222 before the service can matter.
    add(QStringLiteral("public"),
        QStringLiteral("  <service name=\"ssh\"/>\n  <rule family=\"ipv4\">\n    <forward-port "
                       "port=\"22\" protocol=\"tcp\" to-port=\"2222\"/>\n  </rule>\n"));
    // Matches the client but only logs, so the rule itself admits nobody.
    add(QStringLiteral("public"),
        QStringLiteral("  <rule family=\"ipv4\">\n    <source address=\"%1\"/>\n    <log "
                       "prefix=\"ssh\" level=\"info\"/>\n  </rule>\n")
            .arg(c4));
    // The accept stops matching once the rate is used up, so it cannot count as a steady way in.
    add(QStringLiteral("public"),
        QStringLiteral("  <rule>\n    <service name=\"ssh\"/>\n    <accept><limit "
                       "value=\"1/m\"/></accept>\n  </rule>\n"));
    // SSH kept by the zone the interface belongs to, or the client's source.
    FirewalldSet* s = add(QStringLiteral("public"), QString());
    s->zones[QStringLiteral("internal")] =
        zone_xml({}, QStringLiteral("  <interface name=\"%1\"/>\n  <service name=\"ssh\"/>\n")
                         .arg(ns.interface));
    // The default zone drops, but the client's IPv4 address is bound to trusted. firewalld looks
    // at sources before interfaces, so IPv4 is let in while IPv6 stays with the default zone.
    s = add({}, {}, QStringLiteral("drop"));
    s->zones[QStringLiteral("trusted")] =
        zone_xml(QStringLiteral(" target=\"ACCEPT\""),
                 QStringLiteral("  <source address=\"%1\"/>\n").arg(c4));
    // The target has to be repeated because this file replaces the shipped drop zone; without it
    // the zone would have the default target.
    add(QStringLiteral("drop"),
        QStringLiteral("  <rule family=\"ipv4\" priority=\"-1\">\n    <source address=\"%1\"/>\n"
                       "    <accept/>\n  </rule>\n")
            .arg(c4),
        QStringLiteral("drop"), false, QStringLiteral(" target=\"DROP\""));
    // Neighbour discovery: refused by the zone, let in by the stock policy first.
    add(QStringLiteral("public"),
        QStringLiteral(
            "  <service name=\"ssh\"/>\n  <icmp-block name=\"neighbour-solicitation\"/>\n"));
    // ssh is open in a dropping zone, but the emptied policy no longer admits neighbour discovery,
    // which IPv6 needs before any connection can be made.
    s = add(QStringLiteral("drop"), QStringLiteral("  <service name=\"ssh\"/>\n"),
            QStringLiteral("drop"), false, QStringLiteral(" target=\"DROP\""));
    s->policies[QStringLiteral("allow-host-ipv6")] = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<policy target=\"CONTINUE\" "
        "priority=\"-15000\">\n  <ingress-zone name=\"ANY\"/>\n  <egress-zone name=\"HOST\"/>\n"
        "</policy>\n");
    add(QStringLiteral("public"), QStringLiteral("  <service name=\"ssh\"/>\n"),
        QStringLiteral("public"), true);
    return sets;
}

// What the page lists, less the parts the judgement does not read (each a
// firewall-cmd run of its own): the corpus would take many minutes.
inline QString firewalld_judged_listing() {
    // STATE and LIST are answered by fixed echoes, so the listing says running even while
    // attempt() has the daemon stopped for an Enable.
    const QString script = firewalld_list_script({});
    QString out = marker_part("STATE", QStringLiteral("echo running; ")) +
                  marker_part("LIST", QStringLiteral("echo '  target: default'; "));
    // Splitting removes the marker prefix, so it is put back in front of each part kept. The
    // closing quote in the names makes the whole name match, not just its beginning.
    for (const QString& part :
         script.split(QStringLiteral("echo '") + QString::fromLatin1(MARKER))) {
        for (const char* keep : {"ALLZONES'", "ACTIVE'", "POLICIES'", "DEFZONE'"})
            if (part.startsWith(QLatin1String(keep)))
                out += QStringLiteral("echo '") + QString::fromLatin1(MARKER) + part;
    }
    return out;
}

class LiveFirewalld {
  public:
    explicit LiveFirewalld(const Namespace& ns) : ns_(ns) {}

    // Needs a namespace process to enter, a configuration directory to write to, and root.
    bool usable() const { return !ns_.pid.isEmpty() && !ns_.config.isEmpty() && ::geteuid() == 0; }

    bool start() {
        running_ = in_ns(ns_, QStringLiteral("tv-firewalld start")).status == 0;
        return running_;
    }
    bool stop() {
        // A failed stop leaves running_ true, so the return value is true only when the command
        // succeeded.
        running_ = in_ns(ns_, QStringLiteral("tv-firewalld stop")).status != 0;
        return !running_;
    }

    // The configuration as it ships, running.
    void reset() {
        // An empty set removes the generated zones and policies and restores public as the default
        // zone; the tv- services are still written. The reload below makes a daemon that was
        // already running read this.
        write({});
        if (in_ns(ns_, QStringLiteral("firewall-cmd --state")).status != 0) start();
        in_ns(ns_, QStringLiteral("firewall-cmd --reload"));
        running_ = true;
    }

    // The set's files in place of the last one's; firewalld's own are kept.
    bool write(const FirewalldSet& f) {
        const QDir config(ns_.config);
        for (const char* sub : {"zones", "policies", "services"}) {
            QDir d(config.filePath(QLatin1String(sub)));
            for (const QString& name : d.entryList({QStringLiteral("*.xml")}, QDir::Files))
                d.remove(name);
        }
        // Success means every UTF-8 byte was taken, so a short write counts as failure.
        const auto put = [&](const QString& path, const QString& text) {
            QFile file(config.filePath(path));
            return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   file.write(text.toUtf8()) == text.toUtf8().size();
        };
        bool ok = true;
        for (auto it = f.zones.cbegin(); it != f.zones.cend(); ++it)
            ok &= put(QStringLiteral("zones/") + it.key() + QStringLiteral(".xml"), it.value());
        for (auto it = f.policies.cbegin(); it != f.policies.cend(); ++it)
            ok &= put(QStringLiteral("policies/") + it.key() + QStringLiteral(".xml"), it.value());
        const QMap<QString, QString>& services = firewalld_services(ns_);
        for (auto it = services.cbegin(); it != services.cend(); ++it)
            ok &= put(QStringLiteral("services/") + it.key() + QStringLiteral(".xml"), it.value());
        QFile conf(config.filePath(QStringLiteral("firewalld.conf")));
        if (!conf.open(QIODevice::ReadOnly)) return false;
        QString text = QString::fromUtf8(conf.readAll());
        // The text is already in memory, and the file is closed before put() truncates and
        // rewrites it.
        conf.close();
        // Replaces only an existing DefaultZone line and leaves every other setting alone. Without
        // such a line the chosen zone would not be set.
        static const QRegularExpression def(QStringLiteral("(?m)^DefaultZone=.*$"));
        text.replace(def, QStringLiteral("DefaultZone=") + f.default_zone);
        ok &= put(QStringLiteral("firewalld.conf"), text);
        return ok;
    }

    // Loads the set as a reload does, or as the start after a stop; judges
    // on what the page lists and tries each family.
    void attempt(const FirewalldSet& f, Tally& tally, const QString& listing) {
        // Counted before anything can fail, so the gap between sets and applied shows how many
        // never reached a judgement.
        ++tally.sets;
        if (!write(f)) return;
        // For an Enable the daemon is down while the configuration is listed, and it starts only
        // after the services have been read.
        if (f.enable) {
            if (running_) stop();
        } else {
            // An earlier Enable whose start failed can leave the daemon down, and a reload needs
            // it up.
            if (!running_ && !start()) return;
            const Ran r = in_ns(ns_, QStringLiteral("firewall-cmd --reload"));
            if (r.status != 0) {
                refused << r.out.trimmed() + QStringLiteral("\n") + f.describe();
                return;
            }
        }
        FirewallState state;
        state.backend = QString::fromLatin1(FIREWALLD);
        try {
            const Ran listed = in_ns(ns_, listing);
            read_firewalld(state, listed.out, {}, {});
        } catch (const FirewallError&) {
            // A listing that cannot be read ends the attempt without a verdict, and the set is not
            // counted as applied.
            return;
        }
        // Services learnt from earlier sets are handed in first, which saves asking for them
        // again.
        state.held.firewalld_services = services_;
        // Reading one service can reveal another: tv-incl includes ssh, which may need a further
        // round. An empty script ends the loop early, and three rounds are the limit.
        for (int round = 0; round < 3; ++round) {
            QStringList names;
            const QString script = firewalld_services_script(state, names);
            if (script.isEmpty()) break;
            read_firewalld_services(state, names, in_ns(ns_, script).out);
        }
        services_ = state.held.firewalld_services;
        // Only now does the Enable take effect, so the connections below meet the rules of the
        // freshly started daemon.
        if (f.enable && !start()) {
            refused << QStringLiteral("start failed\n") + f.describe();
            return;
        }
        ++tally.applied;
        // Both families at once: a dropped connection waits out its bound.
        Finding found[2];
        Connection via[2];
        // Declared after found and via so that it is destroyed first: a future from std::async
        // waits for its task, and the tasks hold references to both arrays.
        std::future<bool> got_in[2];
        // The flag doubles as the index: 0 is IPv4 and 1 is IPv6. Each slot is filled before its
        // task starts and not changed afterwards, and the task does not touch state, which the
        // next turn modifies.
        for (const bool six : {false, true}) {
            state.via = via[six] = connection(ns_, six);
            Change enable;
            enable.kind = Change::Kind::ENABLE;
            found[six] = judge_change(state, enable);
            got_in[six] = std::async(std::launch::async,
                                     [&, six] { return gets_in(ns_, found[six], via[six]); });
        }
        // get() waits for each task, and the tally is updated on this thread only, so it needs no
        // lock.
        for (const bool six : {false, true})
            tally.add(found[six], got_in[six].get(),
                      f.describe() + (six ? QStringLiteral("[v6]") : QStringLiteral("[v4]")));
    }

    QStringList refused;  // sets firewalld would not load, for the report

  private:
    const Namespace& ns_;
    // Assumes a daemon that is already up. Calling reset() first makes that true, since it starts
    // firewalld when its state check fails.
    bool running_ = true;
    QHash<QString, QString> services_;  // what each service holds: the same for every set
};

}  // namespace tv::test::differential
