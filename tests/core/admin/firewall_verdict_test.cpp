// The evaluator on listings as iptables -S prints them: the rule that
// decides, what it cannot tell, and each change judged by the rules it
// leaves. The namespace's differential test proves the same against the
// kernel.

#include "core/admin/firewall_verdict.h"

#include <gtest/gtest.h>

#include "core/admin/admin_fixture.h"
#include "core/admin/firewall_safety.h"

namespace tv::test {
namespace {

using namespace firewall;

Connection here(const char* interface = "eth0") {
    Connection c;
    c.port = 22;
    c.client_address = "10.0.0.1";
    c.server_address = "10.0.0.2";
    c.interface = interface;
    return c;
}

// Each listing is judged for one connection, and three things are checked: the verdict, the
// reason, and the rule that decided, word for word as it was listed. A chain policy counts as a
// rule here, so falling off the end of INPUT names the "-P INPUT DROP" line. The wording matters
// because a right verdict reached through the wrong rule must still fail.
TEST(FirewallVerdict, IptablesFirstMatchInTheFirewallsOwnOrder) {
    struct Case {
        const char* listing;
        Connection via;
        Verdict verdict;
        const char* why;
        // Empty where no rule was reached, as for the connection without addresses in the last
        // case.
        const char* rule;
    };
    // A negated match needs its own reading: port 22 is not 80, so "! --dport 80" accepts. A range
    // includes what lies inside it, so 20:30 rejects port 22 before the later ACCEPT is seen. A
    // rule that may or may not match, for want of the interface, the rate or the set's members,
    // ends in UNKNOWN and does not fall through to the policy. OUTPUT counts as well: with INPUT
    // open and OUTPUT at DROP the server's replies are lost, so the connection is dropped.
    const Case cases[] = {
        {"-P INPUT DROP\n-A INPUT -p tcp ! --dport 80 -j ACCEPT", here(), Verdict::ACCEPTED,
         WHY_RULE, "-A INPUT -p tcp ! --dport 80 -j ACCEPT"},
        {"-P INPUT DROP\n-A INPUT ! -p udp -j ACCEPT", here(), Verdict::ACCEPTED, WHY_RULE,
         "-A INPUT ! -p udp -j ACCEPT"},
        // firewalld's own iptables form: a goto into the zone's chain.
        {"-P INPUT DROP\n-N IN_public\n-A INPUT -i eth0 -g IN_public\n"
         "-A IN_public -p tcp --dport 22 -j ACCEPT",
         here(), Verdict::ACCEPTED, WHY_RULE, "-A IN_public -p tcp --dport 22 -j ACCEPT"},
        {"-P INPUT DROP\n-A INPUT -i eth0 -p tcp --dport 22 -j ACCEPT", here(""), Verdict::UNKNOWN,
         WHY_INTERFACE, "-A INPUT -i eth0 -p tcp --dport 22 -j ACCEPT"},
        {"-P INPUT DROP\n-A INPUT -i eth0 -p tcp --dport 22 -j ACCEPT", here("lo"),
         Verdict::DROPPED, WHY_POLICY, "-P INPUT DROP"},
        // The first packet gets in, the ones after it do not.
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -m conntrack --ctstate NEW -j ACCEPT", here(),
         Verdict::DROPPED, WHY_POLICY, "-P INPUT DROP"},
        {"-P INPUT ACCEPT\n-A INPUT -p tcp -m multiport --dports 20:30 -j REJECT --reject-with "
         "tcp-reset\n-A INPUT -p tcp --dport 22 -j ACCEPT",
         here(), Verdict::REJECTED, WHY_RULE,
         "-A INPUT -p tcp -m multiport --dports 20:30 -j REJECT --reject-with tcp-reset"},
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -m limit --limit 3/min -j ACCEPT", here(),
         Verdict::UNKNOWN, WHY_RATE, "-A INPUT -p tcp --dport 22 -m limit --limit 3/min -j ACCEPT"},
        {"-P INPUT DROP\n-A INPUT -m set --match-set admins src -j ACCEPT", here(),
         Verdict::UNKNOWN, WHY_MATCH, "-A INPUT -m set --match-set admins src -j ACCEPT"},
        {"-P INPUT ACCEPT\n-A INPUT -j CT --notrack", here(), Verdict::UNKNOWN, WHY_TARGET,
         "-A INPUT -j CT --notrack"},
        {"-P INPUT ACCEPT\n-N A\n-N B\n-A INPUT -j A\n-A A -j B\n-A B -j A", here(),
         Verdict::UNKNOWN, WHY_LOOP, "-A B -j A"},
        // A RETURN goes back to the caller; a goto's end returns past it.
        {"-P INPUT DROP\n-N A\n-N B\n-A INPUT -g A\n-A INPUT -j ACCEPT\n-A A -j RETURN", here(),
         Verdict::DROPPED, WHY_POLICY, "-P INPUT DROP"},
        {"-P INPUT DROP\n-N A\n-A INPUT -j A\n-A INPUT -j ACCEPT\n-A A -s 10.0.0.1/32 -j RETURN\n"
         "-A A -j DROP",
         here(), Verdict::ACCEPTED, WHY_RULE, "-A INPUT -j ACCEPT"},
        // A comment holding a newline is one rule, not a second one.
        {"-P INPUT DROP\n-A INPUT -m comment --comment \"x\n-A INPUT -j ACCEPT\" -j DROP", here(),
         Verdict::DROPPED, WHY_RULE,
         "-A INPUT -m comment --comment \"x\n-A INPUT -j ACCEPT\" -j DROP"},
        {"-P INPUT ACCEPT\n-P OUTPUT DROP", here(), Verdict::DROPPED, WHY_POLICY, "-P OUTPUT DROP"},
        {"-P INPUT ACCEPT", Connection{}, Verdict::UNKNOWN, WHY_CONNECTION, ""},
    };
    for (const Case& c : cases) {
        // The cases share the assertions below, so the trace is what tells which listing failed.
        SCOPED_TRACE(c.listing);
        // The false marks the listing as IPv4; the neighbour discovery test passes true for
        // ip6tables.
        const Finding f = iptables_verdict(parse_iptables_tables(c.listing, false), c.via);
        // Compared as int so that a mismatch prints as two numbers.
        EXPECT_EQ(int(f.verdict), int(c.verdict));
        EXPECT_EQ(f.why, c.why);
        EXPECT_EQ(f.rule, c.rule);
    }
    // Split at the newline, this text would give two rules, the second an ACCEPT for everything.
    // The quotes have to be followed across lines, which leaves one rule whose target is DROP.
    EXPECT_EQ(parse_iptables("-A INPUT -m comment --comment \"x\n-A INPUT -j ACCEPT\" -j DROP")
                  .rules.size(),
              1u);
}

// Over IPv6 the neighbours must reach each other too: a set that lets TCP to
// port 22 in but drops neighbour discovery loses the connection once the
// neighbour cache runs out.
TEST(FirewallVerdict, Ip6tablesNeedsNeighbourDiscovery) {
    Connection via = here();
    via.client_address = "fd00::1";
    via.server_address = "fd00::2";
    // A next hop equal to the client puts both ends on one link, so the neighbour discovery
    // packets to expect come from the client's own address.
    via.next_hop = "fd00::1";
    struct Case {
        const char* listing;
        Verdict verdict;
    };
    // The first listing accepts the same connection over IPv4; here it is dropped, because a TCP
    // rule lets no ICMPv6 in. Types 135 and 136 are the neighbour solicitation and advertisement,
    // and both carry hop limit 255, so rules that also demand 255 still match. A rule for
    // fe80::/10 does not help, as the neighbour is fd00::1. The last case looks the other way: an
    // OUTPUT chain that passes just TCP holds back the server's own neighbour discovery.
    const Case cases[] = {
        {"-P INPUT DROP\n-A INPUT -p tcp ! --dport 80 -j ACCEPT", Verdict::DROPPED},
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -j ACCEPT\n-A INPUT -p ipv6-icmp -j ACCEPT",
         Verdict::ACCEPTED},
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -j ACCEPT\n"
         "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT\n"
         "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 136 -m hl --hl-eq 255 -j ACCEPT",
         Verdict::ACCEPTED},
        // Untracked, neighbour discovery is no established traffic.
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -j ACCEPT\n"
         "-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
         Verdict::DROPPED},
        // The client on the same link asks itself; a router's address is
        // not known when the route back does not name it.
        {"-P INPUT DROP\n-A INPUT -s fd00::1 -j ACCEPT", Verdict::ACCEPTED},
        {"-P INPUT DROP\n-A INPUT -p tcp --dport 22 -j ACCEPT\n"
         "-A INPUT -s fe80::/10 -p ipv6-icmp -j ACCEPT",
         Verdict::DROPPED},
        {"-P INPUT ACCEPT\n-P OUTPUT DROP\n-A OUTPUT -p tcp -j ACCEPT", Verdict::DROPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(int(iptables_verdict(parse_iptables_tables(c.listing, true), via).verdict),
                  int(c.verdict));
    }
    // Without the next hop it is not known who will ask for the server's address. The listing that
    // accepted fd00::1 above may or may not cover that neighbour, so the same rule now gives
    // UNKNOWN.
    via.next_hop.clear();
    EXPECT_EQ(int(iptables_verdict(parse_iptables_tables("-P INPUT DROP\n-A INPUT -s fd00::1 -j "
                                                         "ACCEPT",
                                                         true),
                                   via)
                      .verdict),
              int(Verdict::UNKNOWN));
}

// 8 ways at each of 6 levels, every chain reached from 8 places: walked
// once per chain, it neither runs out of budget nor takes long.
TEST(FirewallVerdict, AJumpTreeIsWalkedOncePerChain) {
    // With the DROP policy underneath, a walk that fails to reach the accept at the bottom cannot
    // pass by luck. The tree has 8 x 6 + 1 = 49 rules, but 8^6 = 262,144 paths lead from INPUT to
    // L6, so work has to be bounded by chains and not by paths.
    QString tree = "-P INPUT DROP\n";
    for (int level = 1; level <= 6; ++level)
        tree += QStringLiteral("-N L%1\n").arg(level);
    for (int level = 0; level < 6; ++level) {
        // Level 0 stands for the built-in chain, so INPUT jumps to L1, L1 to L2, and so on down to
        // L6.
        const QString from =
            level == 0 ? QStringLiteral("INPUT") : QStringLiteral("L%1").arg(level);
        // Ways 0 to 6 ask for ports 1000 to 1006 and way 7 for port 22. The jump that matches is
        // therefore the last of each chain, and the seven before it have to be passed over first.
        for (int way = 0; way < 8; ++way)
            tree += QStringLiteral("-A %1 -p tcp --dport %2 -j L%3\n")
                        .arg(from)
                        .arg(way == 7 ? 22 : 1000 + way)
                        .arg(level + 1);
    }
    // The one ACCEPT in the tree: the verdict depends on getting through six jumps in a row.
    tree += "-A L6 -p tcp --dport 22 -j ACCEPT\n";
    EXPECT_TRUE(iptables_verdict(parse_iptables_tables(tree, false), here()).sure_accept());
}

// A change is judged before it is made, by evaluating the rules that would be left. The state
// holds the same ACCEPT twice, which tells removing one rule apart from removing every rule with
// that text.
TEST(FirewallVerdict, IptablesChangesJudgedByWhatTheyLeave) {
    FirewallState s;
    s.backend = IPTABLES;
    s.via = here();
    // Both families arrive in one reply, each under its own section name. The V6 section has a
    // policy and no rule, so the IPv6 check at the end cannot borrow an accept from V4.
    read_iptables(s,
                  sectioned_reply({{"V4",
                                    "-P INPUT DROP\n-A INPUT -p tcp --dport 22 -j ACCEPT\n"
                                    "-A INPUT -p tcp --dport 22 -j ACCEPT"},
                                   {"V6", "-P INPUT DROP"}}),
                  {});
    // An ASSERT, since the lines below index s.rules[1]. The count is 2 because policy lines are
    // not listed as rules.
    ASSERT_EQ(s.rules.size(), 2u);
    Change one;
    one.kind = Change::Kind::DELETE;
    one.rules = {s.rules[1]};
    EXPECT_TRUE(judge_change(s, one).sure_accept()) << "its twin still lets it in";
    // Copied from the first change to keep its DELETE kind; the rule list is then replaced by both
    // twins, which leaves the DROP policy to decide.
    Change both = one;
    both.rules = s.rules;
    EXPECT_EQ(judge_change(s, both).verdict, Verdict::DROPPED);
    Change deny;
    deny.request.action = DENY;
    deny.request.port = "22";
    deny.request.source = "10.0.0.0/24";
    EXPECT_EQ(judge_change(s, deny).verdict, Verdict::DROPPED);
    deny.request.source = "192.0.2.0/24";
    EXPECT_TRUE(judge_change(s, deny).sure_accept());
    // IPv6 is read and judged too: its DROP policy and no rule.
    s.via.client_address = "2001:db8::1";
    s.via.server_address = "2001:db8::2";
    // The addresses of the connection choose the family. With IPv6 ones, the V4 accepts no longer
    // count, and the rule named is the V6 policy.
    const Finding six = judge_current(s);
    EXPECT_EQ(six.verdict, Verdict::DROPPED);
    EXPECT_EQ(six.rule, "-P INPUT DROP");
}

// `firewall-cmd --list-all-zones` as firewalld 1.3 prints a zone; the rest
// of each case's zones are written the same way.
QString zone(const char* name, const char* target, const char* interfaces, const char* sources,
             const char* services, const char* ports,
             std::initializer_list<const char*> rich = {}) {
    // The spaces after empty fields belong to the format, and later cases search for them: they
    // replace "icmp-blocks: " and "forward-ports: \n" in the finished text. If the template
    // changed there, the replacement would silently do nothing and the case would test a plain
    // zone.
    QString z = QStringLiteral(
                    "%1\n  target: %2\n  icmp-block-inversion: no\n  interfaces: %3\n"
                    "  sources: %4\n  services: %5\n  ports: %6\n  protocols: \n"
                    "  forward: yes\n  masquerade: no\n  forward-ports: \n"
                    "  source-ports: \n  icmp-blocks: \n  rich rules: \n")
                    .arg(name, target, interfaces, sources, services, ports);
    // Rich rules follow their field one to a line, each indented by a tab.
    for (const char* r : rich)
        z += QStringLiteral("\t") + r + u'\n';
    // The empty line ends the zone, so several results can be joined with + into one listing.
    return z + u'\n';
}

// The zone is chosen by the client's source address, then by the interface, then as the default,
// and its contents decide after that. The rule reported is either a rich rule as written or the
// zone's name with the field and entry that matched, such as "public services: ssh".
TEST(FirewallVerdict, FirewalldZoneBySourceInterfaceOrDefault) {
    HeldRules held;
    held.firewalld_read = true;
    // Answers for the cases where no zone binds eth0 or the client's address.
    held.firewalld_default_zone = "public";
    held.firewalld_services = {
        {"ssh",
         "ssh\n  ports: 22/tcp\n  protocols: \n  source-ports: \n  modules: \n"
         "  destination: \n  includes: \n  helpers: \n"},
        {"http", "http\n  ports: 80/tcp\n  protocols: \n  includes: \n"},
        {"admin", "admin\n  ports: 443/tcp\n  protocols: \n  includes: ssh\n"},
        {"elsewhere",
         "elsewhere\n  ports: 22/tcp\n  protocols: \n  destination: ipv4:192.0.2.9\n"
         "  includes: \n"}};
    struct Case {
        QString zones;
        Verdict verdict;
        const char* why;
        const char* rule;
    };
    const Case cases[] = {
        {zone("public (active)", "default", "", "", "dhcpv6-client ssh", ""), Verdict::ACCEPTED,
         WHY_RULE, "public services: ssh"},
        {zone("public", "default", "", "", "http", "2200-2300/tcp"), Verdict::REJECTED, WHY_POLICY,
         "public target: default"},
        {zone("public", "default", "", "", "http", "22/tcp"), Verdict::ACCEPTED, WHY_RULE,
         "public ports: 22/tcp"},
        // The zone the connection's interface belongs to keeps SSH.
        {zone("public", "default", "", "", "", "") +
             zone("internal", "default", "eth0", "", "ssh", ""),
         Verdict::ACCEPTED, WHY_RULE, "internal services: ssh"},
        {zone("public", "default", "eth1", "", "ssh", "") +
             zone("trusted", "ACCEPT", "", "10.0.0.0/24", "", ""),
         Verdict::ACCEPTED, WHY_POLICY, "trusted target: ACCEPT"},
        // Rich rules: a denial before the zone's allows, by priority.
        {zone("public", "default", "", "", "ssh", "",
              {"rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" "
               "protocol=\"tcp\" reject"}),
         Verdict::REJECTED, WHY_RULE,
         "rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" protocol=\"tcp\" "
         "reject"},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source NOT address=\"10.0.0.0/8\" service name=\"ssh\" "
               "accept"}),
         Verdict::REJECTED, WHY_POLICY, "public target: default"},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source ipset=\"admins\" accept"}),
         Verdict::UNKNOWN, WHY_NOT_MODELLED, "rule family=\"ipv4\" source ipset=\"admins\" accept"},
        // The client's next port is an unprivileged one of its choosing.
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source-port port=\"22\" protocol=\"tcp\" accept"}),
         Verdict::REJECTED, WHY_POLICY, "public target: default"},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source-port port=\"1024-65535\" protocol=\"tcp\" accept"}),
         Verdict::ACCEPTED, WHY_RULE,
         "rule family=\"ipv4\" source-port port=\"1024-65535\" protocol=\"tcp\" accept"},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source-port port=\"30000-40000\" protocol=\"tcp\" accept"}),
         Verdict::UNKNOWN, WHY_MATCH,
         "rule family=\"ipv4\" source-port port=\"30000-40000\" protocol=\"tcp\" accept"},
        {zone("public", "default", "", "", "ssh", "",
              {"rule family=\"ipv4\" forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\""}),
         Verdict::UNKNOWN, WHY_NOT_MODELLED,
         "rule family=\"ipv4\" forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\""},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" source address=\"10.0.0.1\" log prefix=\"ssh\""}),
         Verdict::REJECTED, WHY_POLICY, "public target: default"},
        {zone("public", "default", "", "", "", "",
              {"rule family=\"ipv4\" service name=\"ssh\" accept limit value=\"1/m\""}),
         Verdict::UNKNOWN, WHY_RATE,
         "rule family=\"ipv4\" service name=\"ssh\" accept limit value=\"1/m\""},
        // A service that includes ssh, and one held to another address.
        {zone("public", "default", "", "", "admin", ""), Verdict::ACCEPTED, WHY_RULE,
         "public services: admin"},
        {zone("public", "default", "", "", "elsewhere", ""), Verdict::REJECTED, WHY_POLICY,
         "public target: default"},
        {zone("public", "DROP", "", "", "", "",
              {"rule priority=\"-1\" family=\"ipv4\" source address=\"10.0.0.1\" accept",
               "rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop"}),
         Verdict::ACCEPTED, WHY_RULE,
         "rule priority=\"-1\" family=\"ipv4\" source address=\"10.0.0.1\" accept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zones.toStdString());
        // Just the zones change from case to case; the services and the default zone stay as set
        // above.
        held.firewalld_zones = c.zones;
        const Finding f = firewalld_verdict(held, here());
        EXPECT_EQ(int(f.verdict), int(c.verdict));
        EXPECT_EQ(f.why, c.why);
        EXPECT_EQ(f.rule, c.rule);
    }
    // The interface not known while a zone binds one: not told.
    held.firewalld_zones = zone("public", "default", "", "", "", "") +
                           zone("internal", "default", "eth0", "", "ssh", "");
    // With eth0 the connection would be in "internal", which opens ssh, and otherwise in "public",
    // which does not. The two zones disagree, so the missing interface has to be given as the
    // reason.
    EXPECT_EQ(firewalld_verdict(held, here("")).why, WHY_INTERFACE);

    // Deleting ssh from the zone shown, or adding a deny, judged on what is left.
    FirewallState s;
    s.backend = FIREWALLD;
    s.zone = "public";
    s.via = here();
    s.held = held;
    // Replaces the two zones left by the check above with one, so that deleting ssh leaves nothing
    // in the listing that opens port 22.
    s.held.firewalld_zones = zone("public", "default", "", "", "ssh", "");
    // Kind and handle are enough to find the entry in the zone; the rule carries no text.
    Rule ssh;
    ssh.kind = KIND_SERVICE;
    ssh.handle = "ssh";
    Change del;
    del.kind = Change::Kind::DELETE;
    del.rules = {ssh};
    // REJECTED and not DROPPED, because what is left is the zone's default target.
    EXPECT_EQ(judge_change(s, del).verdict, Verdict::REJECTED);
    Change add;
    add.request.action = DENY;
    add.request.port = "22";
    add.request.source = "10.0.0.0/8";
    // The default target would reject, so DROPPED shows that the added deny itself decided, and
    // ahead of the zone's ssh service.
    EXPECT_EQ(judge_change(s, add).verdict, Verdict::DROPPED);
    add.request.source = "192.0.2.0/24";
    // The client is outside the denied range, and ssh is still there to accept it: judging the
    // earlier delete did not alter the state.
    EXPECT_TRUE(judge_change(s, add).sure_accept());
}

// `--list-all-policies` as firewalld 1.3 prints a policy.
QString policy(const char* name, const char* priority, const char* target, const char* in,
               const char* out, const char* services = "",
               std::initializer_list<const char*> rich = {}) {
    // A policy names the zones traffic comes from and goes to, where a zone names interfaces and
    // sources. As with zones, an empty line ends it, so policies can be joined too.
    QString p = QStringLiteral(
                    "%1\n  priority: %2\n  target: %3\n  ingress-zones: %4\n  egress-zones: %5\n"
                    "  services: %6\n  ports: \n  protocols: \n  masquerade: no\n"
                    "  forward-ports: \n  source-ports: \n  icmp-blocks: \n  rich rules: \n")
                    .arg(name, priority, target, in, out, services);
    for (const char* r : rich)
        p += QStringLiteral("\t") + r + u'\n';
    return p + u'\n';
}

// Both are needed, the solicitation that asks for an address and the advertisement that answers.
// They are held to IPv6 and to ICMP, so they never accept the SSH connection itself.
const char* const STOCK_POLICY_RULES[] = {
    "rule family=\"ipv6\" icmp-type name=\"neighbour-advertisement\" accept",
    "rule family=\"ipv6\" icmp-type name=\"neighbour-solicitation\" accept"};

// The negative priority runs it before the zone. CONTINUE hands on whatever its two rules do not
// take, so TCP to port 22 is still left to the zone.
QString stock_policy() {
    return policy("allow-host-ipv6 (active)", "-15000", "CONTINUE", "ANY", "HOST", "",
                  {STOCK_POLICY_RULES[0], STOCK_POLICY_RULES[1]});
}

// Policies with a negative priority are tried before the zone and those with a positive one after
// it, so a case needs both listings. Over IPv6 the verdict covers neighbour discovery as well as
// TCP to port 22.
TEST(FirewallVerdict, FirewalldPoliciesNeighboursAndForwardedPorts) {
    HeldRules held;
    held.firewalld_read = true;
    // Tells an empty policy listing, which means there are none, from one that could not be read;
    // the check after the loop turns it off.
    held.firewalld_policies_read = true;
    held.firewalld_default_zone = "public";
    held.firewalld_services = {{"ssh", "ssh\n  ports: 22/tcp\n  protocols: \n  includes: \n"}};
    // The port is not set, so the cases below rest on a Connection's own default matching the ssh
    // service. The next hop is the client, which makes it a neighbour on the link.
    Connection six;
    six.client_address = "2001:db8::1";
    six.server_address = "2001:db8::2";
    six.next_hop = "2001:db8::1";
    six.interface = "eth0";
    struct Case {
        QString zones;
        QString policies;
        Connection via;
        Verdict verdict;
        const char* rule;
    };
    held.firewalld_services["here4"] =
        "here4\n  ports: 22/tcp\n  protocols: \n  destination: ipv4:10.0.0.2\n  includes: \n";
    // Includes itself before ssh. Following the includes must skip what it has already visited and
    // still go on to ssh, where port 22 is found.
    held.firewalld_services["loop"] = "loop\n  ports: \n  protocols: \n  includes: loop ssh\n";
    // With target DROP nothing but ssh gets in, so over IPv6 neighbour discovery depends on a
    // policy.
    const QString ssh_drop = zone("public", "DROP", "", "", "ssh", "");
    // The policy "tv" rejects at priority -10, but at 10 the zone's ssh has already accepted. With
    // ingress "public" it applies once eth0 is bound to that zone, and not while public is merely
    // the default. A reject on the way out gives UNKNOWN, not REJECTED. Forwarding port 80 leaves
    // 22 alone; forwarding 22 makes the verdict UNKNOWN for the family it covers: IPv4 without an
    // address, IPv6 with 2001:db8::9.
    const Case cases[] = {
        // Neighbour discovery over IPv6: the stock policy lets it in before the zone.
        {ssh_drop, stock_policy(), six, Verdict::ACCEPTED, "public services: ssh"},
        {ssh_drop, policy("allow-host-ipv6", "-15000", "CONTINUE", "ANY", "HOST"), six,
         Verdict::DROPPED, "public target: DROP"},
        {ssh_drop, stock_policy(), here(), Verdict::ACCEPTED, "public services: ssh"},
        // The default target lets ICMP in, unless the zone blocks it first.
        {zone("public", "default", "", "", "ssh", ""),
         {},
         six,
         Verdict::ACCEPTED,
         "public services: ssh"},
        {zone("public", "default", "", "", "ssh", "")
             .replace("icmp-blocks: ", "icmp-blocks: neighbour-solicitation"),
         {},
         six,
         Verdict::REJECTED,
         "public icmp-blocks: neighbour-solicitation"},
        // A policy into the host: before the zone by its priority, for the
        // packets its ingress zones are bound to.
        {zone("public", "default", "", "", "ssh", ""),
         stock_policy() + policy("tv", "-10", "REJECT", "ANY", "HOST"), here(), Verdict::REJECTED,
         "tv target: REJECT"},
        {zone("public", "default", "", "", "ssh", ""),
         stock_policy() + policy("tv", "10", "REJECT", "ANY", "HOST"), here(), Verdict::ACCEPTED,
         "public services: ssh"},
        {zone("public", "default", "", "", "ssh", ""),
         stock_policy() + policy("tv", "-10", "REJECT", "public", "HOST"), here(),
         Verdict::ACCEPTED, "public services: ssh"},
        {zone("public", "default", "eth0", "", "ssh", ""),
         stock_policy() + policy("tv", "-10", "REJECT", "public", "HOST"), here(),
         Verdict::REJECTED, "tv target: REJECT"},
        {zone("public", "DROP", "", "", "", ""),
         stock_policy() + policy("tv", "-10", "CONTINUE", "ANY", "HOST", "ssh"), six,
         Verdict::ACCEPTED, "tv services: ssh"},
        // A policy out of the host could hold back the server's own
        // neighbour discovery.
        {zone("public", "default", "", "", "ssh", ""),
         stock_policy() + policy("out", "-1", "REJECT", "HOST", "ANY"), six, Verdict::UNKNOWN,
         "out target: REJECT"},
        // A forwarded port goes elsewhere before any accept, whatever its priority.
        {zone("public", "default", "", "", "", "",
              {"rule priority=\"-5\" accept",
               "rule family=\"ipv4\" forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\""}),
         {},
         here(),
         Verdict::UNKNOWN,
         "rule family=\"ipv4\" forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\""},
        // A service held to an IPv4 address is none of IPv6's; includes
        // that loop end.
        {zone("public", "default", "", "", "here4", ""),
         {},
         here(),
         Verdict::ACCEPTED,
         "public services: here4"},
        {zone("public", "default", "", "", "here4", ""), stock_policy(), six, Verdict::REJECTED,
         "public target: default"},
        {zone("public", "default", "", "", "loop", ""),
         {},
         here(),
         Verdict::ACCEPTED,
         "public services: loop"},
        // Forwarded ports come one a line after their field.
        {zone("public", "default", "", "", "ssh", "")
             .replace("forward-ports: \n",
                      "forward-ports: \n\tport=22:proto=tcp:toport=2222:toaddr=\n"),
         {},
         here(),
         Verdict::UNKNOWN,
         "public forward-ports: port=22:proto=tcp:toport=2222:toaddr="},
        {zone("public", "default", "", "", "ssh", "")
             .replace("forward-ports: \n",
                      "forward-ports: \n\tport=80:proto=tcp:toport=8080:toaddr=10.1.1.1\n"),
         {},
         here(),
         Verdict::ACCEPTED,
         "public services: ssh"},
        // Without an address it forwards IPv4 only.
        {zone("public", "default", "", "", "ssh", "")
             .replace("forward-ports: \n",
                      "forward-ports: \n\tport=22:proto=tcp:toport=2222:toaddr=\n"),
         stock_policy(), six, Verdict::ACCEPTED, "public services: ssh"},
        {zone("public", "default", "", "", "ssh", "")
             .replace("forward-ports: \n",
                      "forward-ports: \n\tport=22:proto=tcp:toport=22:toaddr=2001:db8::9\n"),
         stock_policy(), six, Verdict::UNKNOWN,
         "public forward-ports: port=22:proto=tcp:toport=22:toaddr=2001:db8::9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.zones + c.policies).toStdString());
        // Both listings are replaced each time, so a policy from one case cannot decide the next.
        held.firewalld_zones = c.zones;
        held.firewalld_policies = c.policies;
        const Finding f = firewalld_verdict(held, c.via);
        EXPECT_EQ(int(f.verdict), int(c.verdict));
        EXPECT_EQ(f.rule, c.rule);
    }
    // Policies not read (firewalld before 1.0): over IPv6 neighbour
    // discovery cannot be told.
    held.firewalld_zones = ssh_drop;
    held.firewalld_policies.clear();
    held.firewalld_policies_read = false;
    // With the policies read but without rules, this zone gave DROPPED over IPv6. Unread, they
    // might hold the accepts that neighbour discovery needs, so the reason is that they were not
    // read.
    EXPECT_EQ(firewalld_verdict(held, six).why, WHY_NOT_READ);

    // The running daemon holds the interface in a zone the stored
    // configuration does not: which one the reload leaves is not known.
    held.firewalld_zones = zone("public", "default", "", "", "ssh", "") +
                           zone("internal", "default", "eth0", "", "ssh", "");
    // The running configuration agrees with the stored one that eth0 is in "internal", so the
    // verdict stands.
    held.firewalld_active = "internal\n  interfaces: eth0\n";
    // The policies are still marked as not read, which does not stand in the way of a sure accept
    // over IPv4.
    EXPECT_TRUE(firewalld_verdict(held, here()).sure_accept());
    // Both stored zones open ssh, yet the verdict becomes UNKNOWN, since the running zone "drop"
    // appears in neither. The rule named is the running daemon's line, the one that disagrees.
    held.firewalld_active = "drop\n  interfaces: eth0\n";
    const Finding moved = firewalld_verdict(held, here());
    EXPECT_EQ(moved.verdict, Verdict::UNKNOWN);
    EXPECT_EQ(moved.rule, "drop interfaces: eth0");
}

}  // namespace
}  // namespace tv::test
