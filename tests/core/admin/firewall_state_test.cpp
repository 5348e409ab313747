// Firewall backends and state: the probe and the three listings read from
// real replies (ufw and iptables as recorded in the test namespace; the
// firewalld listings hand-written after firewall-cmd(1)), and real loads
// through the namespace's sshd.

#include "core/admin/firewall_state.h"

#include <gtest/gtest.h>

#include "core/admin/admin_fixture.h"
#include "core/admin/firewall_fixture.h"
#include "core/admin/firewall_safety.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace firewall;

// `ufw status verbose` and `ufw show added` (ufw 0.36.2), recorded in the
// namespace; one comment holds a newline and a line dressed as a row.
const char* UFW_VERBOSE =
    "Status: active\n"
    "Logging: on (low)\n"
    "Default: deny (incoming), allow (outgoing), deny (routed)\n"
    "New profiles: skip\n"
    "\n"
    "To                         Action      From\n"
    "--                         ------      ----\n"
    "22/tcp                     ALLOW IN    Anywhere                  \n"
    "22/tcp (OpenSSH)           ALLOW IN    Anywhere                  \n";
// Sixteen lines follow the heading but hold fourteen rules, because the comment on 2223/tcp runs
// over three of them. The tests below pick rules by position (4 is the profile, 5 the bare source,
// 9 the long comment), so a new rule belongs at the end, with the two counts of 14 raised.
const char* UFW_ADDED =
    "Added user rules (see 'ufw status' for running firewall):\n"
    "ufw allow 22/tcp\n"
    "ufw limit 2222/tcp comment 'tv limit'\n"
    "ufw deny out from 10.0.0.0/8 to any port 22 proto tcp\n"
    "ufw allow from 10.9.0.0/16 to any port 22\n"
    "ufw allow OpenSSH\n"
    "ufw allow from 10.213.52.1\n"
    "ufw reject in on lo to any port 25\n"
    "ufw allow 3000:3010/udp\n"
    "ufw allow log 8081\n"
    "ufw allow 2223/tcp comment 'x\n"
    "[ 1] 9999/tcp   ALLOW IN    Anywhere\n"
    "ufw allow 22/tcp'\n"
    "ufw allow from 2001:db8::1 to any port 80 proto tcp\n"
    "ufw allow 'Apache Full'\n"
    "ufw route allow in on eth0 out on eth1 to 10.0.0.0/8 port 22 proto tcp\n"
    "ufw allow from 10.1.0.0/16 port 53 to any port 8053 proto udp\n";

// firewall-cmd --list-all of a zone (hand-written after firewall-cmd(1)).
const char* ZONE_PUBLIC =
    "public (active)\n"
    "  target: default\n"
    "  icmp-block-inversion: no\n"
    "  interfaces: eth0\n"
    "  services: dhcpv6-client ssh\n"
    "  ports: 80/tcp 443/tcp\n"
    "  protocols:\n"
    "  rich rules: rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" "
    "protocol=\"tcp\" reject\n"
    "\n"
    "\trule family=\"ipv6\" service name=\"http\" accept\n"
    "\trule family=\"ipv4\" source address=\"192.0.2.0/24\" drop\n"
    "  tail: not a rule\n"
    "\trule family=\"ipv4\" port port=\"9\" protocol=\"udp\" accept\n";

// What a parsed rule should hold, shared by the ufw, iptables and firewalld tables. An empty
// string means the rule does not limit that field. ipv6 tells v6 from everything else: a rule of
// both families, of v4 or of unknown family has false here, and the exact family is tested
// separately.
struct RuleRow {
    const char* handle;
    const char* action;
    const char* direction;
    const char* port;
    const char* proto;
    const char* source;
    const char* service;
    bool ipv6;
};

// Compares with EXPECT, so one run shows all the fields that differ, and the trace names the rule
// by its raw text. Kind, chain, target and deletable are not looked at here; the callers check
// them where they matter.
void expect_rule(const Rule& r, const RuleRow& want) {
    SCOPED_TRACE(r.raw.toStdString());
    EXPECT_EQ(r.handle, want.handle);
    EXPECT_EQ(r.action, want.action);
    EXPECT_EQ(r.direction, want.direction);
    EXPECT_EQ(r.port, want.port);
    EXPECT_EQ(r.proto, want.proto);
    EXPECT_EQ(r.source, want.source);
    EXPECT_EQ(r.service, want.service);
    EXPECT_EQ(r.family == FAMILY_V6, want.ipv6);
}

// Builds probe replies by hand and checks the choice made from them. BIN has a name and a path per
// line, UNITS a name and a unit state, both split by a bar. An active backend wins over one that
// is merely installed; with none active, an installed one is still chosen.
TEST(FirewallProbe, ChoosesTheBackendAndNotesAnOverride) {
    struct Case {
        const char* bin;
        const char* units;
        const char* backend;
        const char* note;
        bool nft_only;
    };
    // In the first row the line "unknown" has no name and no bar; it must not shift the units
    // after it, or firewalld would not be seen as active. The note holds the name of the backend
    // that took the place of the inactive ufw.
    const Case cases[] = {
        // ufw present but off, firewalld on: firewalld, with the note.
        {"ufw|/usr/sbin/ufw\nfirewall-cmd|/usr/bin/firewall-cmd\niptables|/usr/sbin/iptables",
         "ufw|inactive\nunknown\nfirewalld|active\niptables|unknown", "firewalld", "firewalld",
         false},
        // ufw off and nothing else on: ufw, without a note.
        {"ufw|/usr/sbin/ufw\niptables|/usr/sbin/iptables", "ufw|unknown\niptables|unknown", "ufw",
         "", false},
        {"ufw|/usr/sbin/ufw\niptables|/usr/sbin/iptables", "ufw|active\niptables|active", "ufw", "",
         false},
        {"iptables|/usr/sbin/iptables\nnft|/usr/sbin/nft", "iptables|active", "iptables", "",
         false},
        // "activating" is not active; a blank path is not present.
        {"firewall-cmd|  \niptables|/sbin/iptables", "firewalld|activating", "iptables", "", false},
        {"nft|/usr/sbin/nft", "nftables|active", "none", "", true},
        {"", "", "none", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bin);
        // SUDO carries an exit status, not a yes or no: "1" means that sudo without a password
        // failed, hence the false expected below.
        const FirewallState s =
            parse_probe(sectioned_reply({{"BIN", c.bin}, {"UNITS", c.units}, {"SUDO", "1"}}));
        EXPECT_EQ(s.backend, c.backend);
        EXPECT_EQ(s.override_note, c.note);
        // Having nft is not enough: the row with both iptables and nft expects false, and true
        // needs nft without any of the three backends.
        EXPECT_EQ(s.nft_only, c.nft_only);
        // All three backends are listed even when the reply is empty, as in the last row. The size
        // is asserted first because the next line indexes the list.
        ASSERT_EQ(s.backends.size(), 3u);
        EXPECT_EQ(s.backends[1].name, "firewalld");
        EXPECT_FALSE(s.sudo_passwordless);
    }
    // Zero is success, and the blank line before it must not hide it. Text that is no number
    // counts as a failure, so a garbled reply does not pass for passwordless sudo.
    EXPECT_TRUE(parse_probe(sectioned_reply({{"SUDO", "\n0"}})).sudo_passwordless);
    EXPECT_FALSE(parse_probe(sectioned_reply({{"SUDO", "x"}})).sudo_passwordless);
    // The probe and listings carry the sbin folders on PATH.
    EXPECT_TRUE(decoded_script(build_probe_command()).startsWith(admin::PATH_PREFIX));
}

// A refusal is what sends a load on to sudo or ends it as no_root, so it has to be told from rule
// text that contains the same words. Indentation before the words does not hide them, but a colon
// somewhere ahead is not enough, as "a rule says:" shows. A missing command is a failure of
// another kind and no refusal.
TEST(FirewallRefusal, HintsCountAtTheStartOfALineOrOfItsHead) {
    const std::pair<const char*, bool> cases[] = {
        {"ERROR: You need to be root to run this script", true},
        {"iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied "
         "(you must be root)",
         true},
        {"Authorization failed.\n    Make sure polkit agent is running", true},
        {"Status: active\n  operation not permitted", true},
        {"a rule says: permission denied here? no: only heads", false},
        {"Status: active\n[ 1] 22/tcp ALLOW IN Anywhere # permission denied", false},
        {"sh: 1: ufw: not found", false},
        {"", false},
    };
    for (const auto& [text, refused] : cases)
        EXPECT_EQ(is_refused(text), refused) << text;
}

TEST(FirewallUfw, OneRowPerAddedRuleWhateverItsComment) {
    // Called without ufw's own records, so the family can come only from an address in the rule
    // itself. That is why the 2001:db8::1 row is the one marked as IPv6.
    const std::vector<Rule> rules = parse_ufw_rules(UFW_ADDED);
    ASSERT_EQ(rules.size(), 14u);
    // The handle is the command without the leading "ufw" and without the comment, but with the
    // other words kept: "allow log 8081" keeps "log" although the port is just 8081. limit counts
    // as allow, since it lets connections in up to a rate, and a route rule gets the direction
    // fwd, so it cannot pass for an incoming one.
    const RuleRow want[] = {
        {"allow 22/tcp", "allow", "in", "22", "tcp", "", "", false},
        {"limit 2222/tcp", "allow", "in", "2222", "tcp", "", "", false},  // comment left out
        {"deny out from 10.0.0.0/8 to any port 22 proto tcp", "deny", "out", "22", "tcp",
         "10.0.0.0/8", "", false},
        {"allow from 10.9.0.0/16 to any port 22", "allow", "in", "22", "", "10.9.0.0/16", "",
         false},
        {"allow OpenSSH", "allow", "in", "", "", "", "OpenSSH", false},
        {"allow from 10.213.52.1", "allow", "in", "", "", "10.213.52.1", "", false},
        {"reject in on lo to any port 25", "reject", "in", "25", "", "", "", false},
        {"allow 3000:3010/udp", "allow", "in", "3000:3010", "udp", "", "", false},
        {"allow log 8081", "allow", "in", "8081", "", "", "", false},
        // The comment's lines, fake rows included, stay inside its quotes.
        {"allow 2223/tcp", "allow", "in", "2223", "tcp", "", "", false},
        {"allow from 2001:db8::1 to any port 80 proto tcp", "allow", "in", "80", "tcp",
         "2001:db8::1", "", true},
        {"allow 'Apache Full'", "allow", "in", "", "", "", "Apache Full", false},
        {"route allow in on eth0 out on eth1 to 10.0.0.0/8 port 22 proto tcp", "allow", "fwd", "22",
         "tcp", "", "", false},
        {"allow from 10.1.0.0/16 port 53 to any port 8053 proto udp", "allow", "in", "8053", "udp",
         "10.1.0.0/16", "", false},  // the source's port is not the rule's
    };
    for (size_t i = 0; i < rules.size(); ++i)
        expect_rule(rules[i], want[i]);
    // A rule that names an application profile is a service with an empty port; a rule with a port
    // number is a port. The two lines compare rules 4 and 0, which both open SSH's usual port in
    // these two ways.
    EXPECT_EQ(rules[4].kind, "service");
    EXPECT_EQ(rules[0].kind, "port");
    EXPECT_EQ(rules[1].raw, "ufw limit 2222/tcp comment 'tv limit'");
    // Raw keeps the comment, unlike the handle, but its line breaks become spaces. The three lines
    // of this rule thus end up as one, and a view with one line per rule cannot show the middle
    // one as a row of its own.
    EXPECT_EQ(rules[9].raw,
              "ufw allow 2223/tcp comment 'x [ 1] 9999/tcp   ALLOW IN    Anywhere ufw allow "
              "22/tcp'");
    EXPECT_EQ(rules[0].describe_target(), "22/tcp");
    EXPECT_EQ(rules[3].describe_target(), "22");
    EXPECT_EQ(rules[5].describe_target(), "*");
    // The heading and ufw's "(None)" are not rules, so a firewall without any gives an empty list
    // and not an error.
    EXPECT_TRUE(parse_ufw_rules("Added user rules (see 'ufw status' for running firewall):\n"
                                "(None)\n")
                    .empty());
    // An unclosed quote ends the list: nothing after it passes for a rule.
    EXPECT_EQ(
        parse_ufw_rules("ufw allow 80/tcp\nufw allow 81/tcp comment 'x\nufw allow 22/tcp\n").size(),
        1u);
}

TEST(FirewallUfw, PolicyFromVerboseAndRowsFromTheAddedRules) {
    FirewallState s;
    // VERBOSE supplies the on/off state and the incoming policy, ADDED supplies the rules. The two
    // rows of UFW_VERBOSE would make the count 16 if they were read as well.
    read_ufw(s, sectioned_reply({{"VERBOSE", UFW_VERBOSE}, {"ADDED", UFW_ADDED}}), 0, {});
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.default_in, "deny");
    EXPECT_EQ(s.rules.size(), 14u);  // verbose rows are not read

    // Off: ufw's status lists nothing, the added rules are still there.
    FirewallState off;
    // An inactive ufw prints no Default line, so the policy stays empty, which differs from a
    // policy of allow. The rules still come from ADDED, so they can be judged before ufw is turned
    // on.
    read_ufw(off, sectioned_reply({{"VERBOSE", "Status: inactive"}, {"ADDED", UFW_ADDED}}), 0, {});
    EXPECT_FALSE(off.active);
    EXPECT_TRUE(off.default_in.isEmpty());
    EXPECT_EQ(off.rules.size(), 14u);

    // A comment's line that reads like a refusal refuses nothing.
    FirewallState spoofed;
    // Both sections carry the comment's lines, one of them a second Default line that says allow.
    // The policy must come from the line ahead of the table: if the last one won, the text of a
    // comment would turn the deny shown for incoming traffic into allow.
    read_ufw(spoofed,
             sectioned_reply({{"VERBOSE",
                               "Status: active\nDefault: deny (incoming)\n\n"
                               "80/tcp   ALLOW IN    Anywhere   # x\nPermission denied\n"
                               "Default: allow (incoming)"},
                              {"ADDED",
                               "ufw allow 80/tcp comment 'x\nPermission denied\n"
                               "Default: allow (incoming)'"}}),
             0, {});
    EXPECT_EQ(spoofed.rules.size(), 1u);
    EXPECT_EQ(spoofed.default_in, "deny");

    // A refused listing, and a failed one without any status line.
    FirewallState refused;
    // The refusal stands in both sections and the status is 1. It has to surface as an error,
    // because an empty rule list would look like a firewall without rules.
    EXPECT_THROW(
        read_ufw(refused,
                 sectioned_reply({{"VERBOSE", "ERROR: You need to be root to run this script"},
                                  {"ADDED", "ERROR: You need to be root to run this script"}}),
                 1, {}),
        FirewallError);
    // Written as try and catch because the message is checked too. FAIL returns from the test when
    // nothing is thrown. With both sections empty there is no text to quote, so the error falls
    // back to a fixed one.
    try {
        FirewallState failed;
        read_ufw(failed, sectioned_reply({{"VERBOSE", ""}, {"ADDED", ""}}), 1, {});
        FAIL();
    } catch (const FirewallError& e) {
        EXPECT_STREQ(e.what(), "ufw status failed");
    }
}

TEST(FirewallIptables, NegationJumpsChainsAndOnOff) {
    // Output in the form of `iptables -S`. The warning in the first line and the -N line are
    // neither policy nor rule, and the INPUT rules are split up by those of other chains, which
    // the numbering below depends on.
    const char* text =
        "# Warning: iptables-legacy tables present, use iptables-legacy to see them\n"
        "-P INPUT DROP\n"
        "-P FORWARD ACCEPT\n"
        "-P OUTPUT ACCEPT\n"
        "-N f2b-sshd\n"
        "-A INPUT ! -s 10.0.0.0/8 -p tcp --dport 22 -j DROP\n"
        "-A INPUT -p tcp -m tcp --dport 22 -s 192.0.2.1/32 -s 198.51.100.1/32 -j ACCEPT\n"
        "-A INPUT -p all -s 0.0.0.0/0 -j f2b-sshd\n"
        "-A OUTPUT -d 10.0.0.1/32 -p udp --sport 53 -j REJECT --reject-with icmp-port-unreachable\n"
        "-A f2b-sshd -s 203.0.113.9/32 -j RETURN\n"
        "-A f2b-sshd -i eth0 -j LOG\n"
        "-A INPUT ! -p tcp ! --dport 80 -j ACCEPT\n";
    const IptablesListing l = parse_iptables(text);
    EXPECT_EQ(l.policies.value("INPUT"), "DROP");
    EXPECT_EQ(l.policies.size(), 3);
    ASSERT_EQ(l.rules.size(), 7u);
    const RuleRow want[] = {
        {"1", "deny", "in", "22", "tcp", "!10.0.0.0/8", "", false},
        {"2", "allow", "in", "22", "tcp", "192.0.2.1/32", "", false},  // first -s wins
        {"3", "", "in", "", "", "", "", false},
        {"1", "reject", "out", "", "udp", "", "", false},  // --sport is no port of the rule
        {"1", "", "in", "", "", "203.0.113.9/32", "", false},
        {"2", "", "in", "", "", "", "", false},
        {"4", "allow", "in", "!80", "!tcp", "", "", false},
    };
    for (size_t i = 0; i < l.rules.size(); ++i)
        expect_rule(l.rules[i], want[i]);
    // A target other than a plain verdict makes the rule a jump, and its action stays empty
    // because the outcome depends on the chain it leads to. The jump itself sits in INPUT and may
    // be deleted.
    EXPECT_EQ(l.rules[2].kind, "jump");
    EXPECT_EQ(l.rules[2].target, "f2b-sshd");
    EXPECT_TRUE(l.rules[2].deletable);
    EXPECT_EQ(l.rules[4].kind, "raw");  // RETURN
    // This rule lies in f2b-sshd, a chain made by another program, so it is listed but not offered
    // for deletion.
    EXPECT_FALSE(l.rules[4].deletable);
    EXPECT_EQ(l.rules[5].kind, "jump");  // LOG is a target of its own
    EXPECT_EQ(l.rules[0].chain, "INPUT");
    EXPECT_EQ(l.rules[3].chain, "OUTPUT");
    EXPECT_EQ(l.rules[1].raw,
              "-A INPUT -p tcp -m tcp --dport 22 -s 192.0.2.1/32 -s "
              "198.51.100.1/32 -j ACCEPT");

    // iptables has no switch of its own, so being on is worked out: a policy other than ACCEPT or
    // at least one rule will do. The second row is on through FORWARD alone, the third through a
    // rule that merely accepts.
    struct OnOff {
        const char* v4;
        const char* v6;
        bool active;
    };
    for (const OnOff& c :
         {OnOff{"-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT", "-P INPUT ACCEPT", false},
          OnOff{"-P INPUT ACCEPT\n-P FORWARD DROP\n-P OUTPUT ACCEPT", "", true},
          OnOff{"-P INPUT ACCEPT\n-A INPUT -j ACCEPT", "", true},
          // IPv6 is read too: its DROP policy is a firewall that is on.
          OnOff{"-P INPUT ACCEPT", "-P INPUT DROP", true}}) {
        FirewallState s;
        read_iptables(s, sectioned_reply({{"V4", c.v4}, {"V6", c.v6}}), {});
        EXPECT_EQ(s.active, c.active) << c.v4;
        // The policy shown is the IPv4 one. In the last row IPv6 drops, which makes the state
        // active, yet default_in is still ACCEPT.
        EXPECT_EQ(s.default_in, "ACCEPT");
    }
    FirewallState empty;
    // `iptables -S` prints the policies of the built-in chains even when there are no rules, so
    // empty output means that the listing failed. An empty V6 section is accepted, as two of the
    // rows above show.
    EXPECT_THROW(read_iptables(empty, sectioned_reply({{"V4", ""}}), {}), FirewallError);
}

// `ufw show added` prints a rule of one family like one of both; ufw's own
// records (the "### tuple ###" lines of user.rules and user6.rules, recorded
// in the namespace) say which, and what a profile's ports are.
TEST(FirewallUfw, FamiliesAndProfilePortsFromUfwsOwnRecords) {
    // The same nine rules appear here as commands and in the next two strings as records. A
    // command's family follows from which of the two record strings holds a match for it: v4, v6
    // or both.
    const QString added =
        "Added user rules (see 'ufw status' for running firewall):\n"
        "ufw allow 22/tcp\n"
        "ufw allow in on lo to any port 22 proto tcp\n"
        "ufw allow to 10.9.9.9 port 22 proto tcp\n"
        "ufw allow 'Admin Console'\n"
        "ufw allow Bonjour\n"
        "ufw allow from 2001:db8::/32 to any port 22\n"
        "ufw allow 80,443/tcp comment 'web app'\n"
        "ufw route allow in on tvfwn out on lo to any port 80\n"
        "ufw limit log 2222/tcp\n";
    const QString v4 =
        "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in_lo\n"
        "### tuple ### allow tcp 22 10.9.9.9 any 0.0.0.0/0 in\n"
        "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 Admin%20Console - in\n"
        "### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 Bonjour - in\n"
        "### tuple ### allow any 5298 0.0.0.0/0 any 0.0.0.0/0 Bonjour - in\n"
        "### tuple ### allow tcp 80,443 0.0.0.0/0 any 0.0.0.0/0 in comment=77656220617070\n"
        "### tuple ### route:allow any 80 0.0.0.0/0 any 0.0.0.0/0 in_tvfwn!out_lo\n"
        "### tuple ### limit_log tcp 2222 0.0.0.0/0 any 0.0.0.0/0 in\n";
    const QString v6 =
        "### tuple ### allow tcp 22 ::/0 any ::/0 in\n"
        "### tuple ### allow tcp 22 ::/0 any ::/0 in_lo\n"
        "### tuple ### allow tcp 22 ::/0 any ::/0 Admin%20Console - in\n"
        "### tuple ### allow any 22 ::/0 any 2001:db8::/32 in\n"
        "### tuple ### allow tcp 80,443 ::/0 any ::/0 in comment=77656220617070\n"
        "### tuple ### route:allow any 80 ::/0 any ::/0 in_tvfwn!out_lo\n";
    const std::vector<Rule> rules = parse_ufw_rules(added, v4, v6);
    ASSERT_EQ(rules.size(), 9u);
    struct Want {
        const char* family;
        const char* destination;
        const char* interface;
        QStringList ports;
    };
    // Row by row in the order of the commands. Bonjour has two v4 records, udp 5353 and 5298 for
    // any protocol, which become "5353/udp" and "5298" with no protocol. The last rule matches
    // through limit_log, the records' single word for "limit log", and is found in v4 alone.
    const Want want[] = {
        {FAMILY_V6, "", "", {}},  // `ufw allow proto tcp to ::/0 port 22`
        {FAMILY_BOTH, "", "lo", {}},       {FAMILY_V4, "10.9.9.9", "", {}},
        {FAMILY_BOTH, "", "", {"22/tcp"}}, {FAMILY_V4, "", "", {"5353/udp", "5298"}},
        {FAMILY_V6, "", "", {}},           {FAMILY_BOTH, "", "", {}},
        {FAMILY_BOTH, "", "", {}},         {FAMILY_V4, "", "", {}},
    };
    for (size_t i = 0; i < rules.size(); ++i) {
        SCOPED_TRACE(rules[i].raw.toStdString());
        EXPECT_EQ(rules[i].family, want[i].family);
        EXPECT_EQ(rules[i].destination, want[i].destination);
        EXPECT_EQ(rules[i].interface, want[i].interface);
        // Sorted on both sides, so the order in which the records list a profile's ports does not
        // matter. 'Admin Console' has a record in both families but must give 22/tcp once.
        QStringList ports = rules[i].service_ports;
        ports.sort();
        QStringList expected = want[i].ports;
        expected.sort();
        EXPECT_EQ(ports, expected);
        EXPECT_EQ(rules[i].service_known, !want[i].ports.isEmpty());
    }
    // Without the records a plain rule's family is not known; an address
    // still tells its own.
    const std::vector<Rule> bare = parse_ufw_rules(added);
    // 22/tcp could be for either family, and guessing both would claim an opening that may not
    // exist for IPv4. Rules 2 and 5 name an address, which settles the family without records.
    EXPECT_EQ(bare[0].family, FAMILY_UNKNOWN);
    EXPECT_EQ(bare[2].family, FAMILY_V4);
    EXPECT_EQ(bare[5].family, FAMILY_V6);
    // A profile's name says nothing about its ports, so without records they stay marked as
    // unknown.
    EXPECT_FALSE(bare[3].service_known);
}

// The variable holds client address, client port, server address and server port, as sshd sets it.
// The route is the server's way back to the client, from which the interface and the next hop are
// read.
TEST(FirewallProbe, ThisConnectionAsTheServerSeesIt) {
    struct Case {
        const char* variable;
        const char* route;
        int port;
        const char* client;
        const char* server;
        const char* interface;
        const char* next_hop;
    };
    // Without a "via" the client is on the same link and is its own next hop; with one, the
    // gateway is, as fe80::1 in the fourth row. Addresses of the ::ffff: form are IPv4 in IPv6
    // dress and are unwrapped, since IPv4 rules apply to them. The last row ends in a valid port,
    // but its addresses are malformed, so the whole variable is dropped and the port is 2200, the
    // one dialled.
    const Case cases[] = {
        {"10.213.122.1 50312 10.213.122.2 22",
         "10.213.122.1 from 10.213.122.2 dev tvfwn uid 0 \n"
         "    cache ",
         22, "10.213.122.1", "10.213.122.2", "tvfwn", "10.213.122.1"},
        {"2001:db8::1 50312 2001:db8::2 2222",
         "2001:db8::1 from 2001:db8::2 dev eth0 proto kernel "
         "src 2001:db8::2 metric 256 pref medium",
         2222, "2001:db8::1", "2001:db8::2", "eth0", "2001:db8::1"},
        // The server address on lo, reached through eth0: the route back says eth0.
        {"192.0.2.7 40000 10.9.9.9 22", "192.0.2.7 from 10.9.9.9 via 10.213.122.1 dev eth0 uid 0",
         22, "192.0.2.7", "10.9.9.9", "eth0", "10.213.122.1"},
        {"2001:db8:9::7 40000 2001:db8::2 22",
         "2001:db8:9::7 from 2001:db8::2 via fe80::1 dev eth0 proto ra metric 1024", 22,
         "2001:db8:9::7", "2001:db8::2", "eth0", "fe80::1"},
        {"::ffff:10.0.0.1 1 ::ffff:127.0.0.1 22", "", 22, "10.0.0.1", "127.0.0.1", "", ""},
        {"", "", 2200, "", "", "", ""},  // no variable: the port dialled
        {"x y 10.0.0.9; 22", "", 2200, "", "", "", ""},
    };
    for (const Case& c : cases) {
        const Connection via = parse_connection(c.variable, c.route, 2200);
        EXPECT_EQ(via.port, c.port) << c.variable;
        EXPECT_EQ(via.client_address, c.client) << c.variable;
        EXPECT_EQ(via.server_address, c.server) << c.variable;
        EXPECT_EQ(via.interface, c.interface) << c.variable;
        EXPECT_EQ(via.next_hop, c.next_hop) << c.variable;
    }
    // The same parsing reached through the probe: CONN and ROUTE are sections of its reply and end
    // up in the state's via.
    const FirewallState s =
        parse_probe(sectioned_reply({{"BIN", "ufw|/usr/sbin/ufw"},
                                     {"CONN", "10.213.122.1 50312 10.213.122.2 22"},
                                     {"ROUTE", "10.213.122.1 from 10.213.122.2 dev tvfwn uid 0"}}));
    EXPECT_EQ(s.via.interface, "tvfwn");
}

// Words as `iptables -S` prints and quotes them (recorded in the namespace).
TEST(FirewallIptables, WordsReadBackAsIptablesQuotesThem) {
    // The result may be absent, hence the dereferences below. In the lines that use at(5), the
    // words before it are -A, TVX, -m, comment and --comment, so index 5 is the comment's text.
    const auto words = [](const char* line) { return iptables_words(QString::fromUtf8(line)); };
    EXPECT_EQ(*words("-A TVX -p tcp -m tcp --dport 1001 -m comment --comment \"web app\" -j "
                     "ACCEPT"),
              (QStringList{"-A", "TVX", "-p", "tcp", "-m", "tcp", "--dport", "1001", "-m",
                           "comment", "--comment", "web app", "-j", "ACCEPT"}));
    EXPECT_EQ(words("-A TVX -m comment --comment \"say \\\"hi\\\" \\\\ x\" -j ACCEPT")->at(5),
              "say \"hi\" \\ x");
    EXPECT_EQ(words("-A TVX -m comment --comment plain -j ACCEPT")->at(5), "plain");
    // A quote left open gives no words at all instead of a guess at where the comment ends.
    EXPECT_FALSE(words("-A TVX -m comment --comment \"open -j ACCEPT"));
    // A quoted comment holds no option of the rule.
    const IptablesListing l = parse_iptables(
        "-A INPUT -p tcp -m comment --comment \"-j DROP --dport 22\" --dport 80 -j ACCEPT\n"
        "-A INPUT -m comment --comment \"open -j ACCEPT\n");
    // The second line cannot be split into words but is still listed, just not deletable. Handles
    // are positions in the chain, so leaving it out would give any rule after it too low a number.
    ASSERT_EQ(l.rules.size(), 2u);
    EXPECT_EQ(l.rules[0].port, "80");
    EXPECT_EQ(l.rules[0].action, "allow");
    EXPECT_FALSE(l.rules[1].deletable);
}

// `firewall-cmd --info-service=NAME` as firewalld 1.x prints it.
TEST(FirewallFirewalld, ServicePortsFromItsInfo) {
    // The return value says whether the ports describe the service completely; the empty headings
    // in this reply do not count against it.
    QStringList ports;
    EXPECT_TRUE(
        parse_firewalld_service("admin-console\n  ports: 22/tcp 8443/tcp\n  protocols: \n"
                                "  source-ports: \n  modules: \n  destination: \n"
                                "  includes: \n  helpers: \n",
                                ports));
    EXPECT_EQ(ports, (QStringList{"22/tcp", "8443/tcp"}));
    // An error, a service that includes another, and one that opens a protocol without ports. In
    // the last two a list of ports would tell less than the service really opens, so the answer is
    // that it is not known.
    for (const char* info : {"Error: INVALID_SERVICE: nope\n",
                             "web\n  ports: 80/tcp\n  protocols: \n  includes: admin-console\n",
                             "gre\n  ports: \n  protocols: gre\n  includes: \n"}) {
        EXPECT_FALSE(parse_firewalld_service(info, ports)) << info;
    }
}

TEST(FirewallFirewalld, ZoneListingAndTargetMap) {
    const std::vector<Rule> rules = parse_firewalld_zone(ZONE_PUBLIC);
    // Two ports, two services and three rich rules. The blank line between the rich rules does not
    // end their list, but the next key, "tail:", does, so the indented udp rule after it is left
    // out.
    ASSERT_EQ(rules.size(), 7u);
    // Ports come before services although the listing prints them the other way round. A plain
    // port or service is known by its own text, a rich rule by its full text. drop is turned into
    // deny, while reject keeps its name.
    const RuleRow want[] = {
        {"80/tcp", "allow", "in", "80", "tcp", "", "", false},
        {"443/tcp", "allow", "in", "443", "tcp", "", "", false},
        {"dhcpv6-client", "allow", "in", "", "", "", "dhcpv6-client", false},
        {"ssh", "allow", "in", "", "", "", "ssh", false},
        {"rule family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" protocol=\"tcp\" "
         "reject",
         "reject", "in", "22", "tcp", "10.0.0.0/8", "", false},
        {"rule family=\"ipv6\" service name=\"http\" accept", "allow", "in", "", "", "", "http",
         true},
        {"rule family=\"ipv4\" source address=\"192.0.2.0/24\" drop", "deny", "in", "", "",
         "192.0.2.0/24", "", false},
    };
    for (size_t i = 0; i < rules.size(); ++i)
        expect_rule(rules[i], want[i]);
    EXPECT_EQ(rules[0].kind, "port");
    EXPECT_EQ(rules[3].kind, "service");
    EXPECT_EQ(rules[4].kind, "rich");

    // Quoted values are never read as elements, and NOT is kept.
    struct Rich {
        const char* rule;
        const char* action;
        const char* port;
        const char* source;
        const char* destination;
        const char* service;
    };
    // The first log prefix contains quotes of its own, and neither its port 99 nor its drop may be
    // taken for part of the rule. A rule without a verdict, such as the log rule and the forward,
    // reads as allow. The forward's port is 22, where the traffic arrives, not the 2222 it is sent
    // on to.
    const Rich rich[] = {
        {"rule family=\"ipv4\" service name=\"ssh\" log prefix=\"x port=\"99\" drop\" "
         "level=\"info\" accept",
         "allow", "", "", "", "ssh"},
        {"rule family=\"ipv4\" log prefix=\"drop service name=web\" level=\"info\"", "allow", "",
         "", "", ""},
        {"rule family=\"ipv4\" source NOT address=\"10.0.0.0/8\" destination NOT "
         "address=\"192.0.2.1\" port port=\"22\" protocol=\"tcp\" drop",
         "deny", "22", "!10.0.0.0/8", "!192.0.2.1", ""},
        {"rule family=\"ipv6\" forward-port port=\"22\" protocol=\"tcp\" to-port=\"2222\"", "allow",
         "22", "", "", ""},
    };
    for (const Rich& c : rich) {
        // The rule is wrapped in the smallest zone listing the parser accepts, so it takes the
        // same way as a rule from a real zone.
        const std::vector<Rule> one =
            parse_firewalld_zone(QStringLiteral("z\n  rich rules: ") + QString::fromUtf8(c.rule));
        ASSERT_EQ(one.size(), 1u) << c.rule;
        EXPECT_EQ(one[0].handle, c.rule);
        EXPECT_EQ(one[0].action, c.action) << c.rule;
        EXPECT_EQ(one[0].port, c.port) << c.rule;
        EXPECT_EQ(one[0].source, c.source) << c.rule;
        EXPECT_EQ(one[0].destination, c.destination) << c.rule;
        EXPECT_EQ(one[0].service, c.service) << c.rule;
    }

    // These are words for a zone's policy, not for a rule's action: DROP gives "drop" here,
    // whereas a rich rule that drops gives "deny". A target without a mapping, such as CONTINUE,
    // comes back unchanged.
    const std::pair<const char*, const char*> targets[] = {{"default", "deny"},
                                                           {"DROP", "drop"},
                                                           {"%%REJECT%%", "reject"},
                                                           {"ACCEPT", "allow"},
                                                           {"CONTINUE", "CONTINUE"}};
    for (const auto& [target, policy] : targets)
        EXPECT_EQ(firewalld_policy(target), policy);

    FirewallState s;
    // No zone is asked for, so the one in the reply counts, with the blanks and the newline around
    // it removed. The zone names are split at spaces and at line ends alike.
    read_firewalld(s,
                   sectioned_reply({{"STATE", "running"},
                                    {"ZONE", "\n public "},
                                    {"ZONES", "block dmz\ndrop public"},
                                    {"LIST", ZONE_PUBLIC}}),
                   {});
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.zone, "public");
    EXPECT_EQ(s.zones, (QStringList{"block", "dmz", "drop", "public"}));
    EXPECT_EQ(s.default_in, "deny");
    FirewallState stopped;
    // "not running" contains the word "running", so the state has to be compared as a whole. The
    // zone asked for is kept even though the reply has no ZONE section.
    read_firewalld(stopped, sectioned_reply({{"STATE", "not running"}, {"LIST", "work\n  ports:"}}),
                   "work");
    EXPECT_FALSE(stopped.active);
    EXPECT_EQ(stopped.zone, "work");
    EXPECT_TRUE(stopped.default_in.isEmpty());
    EXPECT_THROW(read_firewalld(stopped, sectioned_reply({{"LIST", "Authorization failed."}}), {}),
                 FirewallError);
    // No zone at all (sudo refused, no firewall-cmd): an error, not an empty zone.
    for (const char* list : {"", "sh: 1: firewall-cmd: not found"}) {
        try {
            FirewallState failed;
            // The last argument is what the command wrote to its error output. It becomes the
            // message when the listing is empty, with its final newline cut off; a listing that
            // says something itself goes first.
            read_firewalld(failed, sectioned_reply({{"STATE", ""}, {"LIST", list}}), {},
                           "Sorry, try again.\nsudo: 1 incorrect password attempt\n");
            ADD_FAILURE() << list;
        } catch (const FirewallError& e) {
            EXPECT_STREQ(e.what(),
                         *list ? list : "Sorry, try again.\nsudo: 1 incorrect password attempt");
        }
    }
}

// Guards against parsing whose cost grows with the square of the input. The ports run from 1000 to
// 10999, so the lines all differ and each has to come out as its own rule.
TEST(FirewallParsers, TenThousandLinesStayFast) {
    QString ufw;
    QString ipt;
    for (int i = 0; i < 10000; ++i) {
        ufw += QStringLiteral("ufw allow from 10.0.0.0/8 to any port %1 proto tcp comment 'r'\n")
                   .arg(1000 + i);
        ipt += QStringLiteral("-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport %1 -j ACCEPT\n")
                   .arg(1000 + i);
    }
    // Counts the processor time of this thread, so waiting for other processes adds little. The
    // limit is in milliseconds and is raised for sanitizer builds.
    ThreadCpuTimer timer;
    timer.start();
    EXPECT_EQ(parse_ufw_rules(ufw).size(), 10000u);
    EXPECT_EQ(parse_iptables(ipt).rules.size(), 10000u);
    // Far above the 0.17 s this takes alone (a loaded machine took 0.87 s):
    // bench_firewall has the tight figures.
    EXPECT_LT(timer.elapsed(), 5000 * SANITIZER_SLOWDOWN);
}

// Real loads in the namespace: ufw on with the five rules, read by each kind
// of login.
class FirewallLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED_NETNS();
        // Taken before the first reset, so the comparison at the end covers the resets and the
        // rules below as well as the test itself.
        host_ = std::make_unique<HostUnchanged>();
        reset_namespace();
        // The reset has set incoming traffic to deny, so 22/tcp is allowed before ufw is enabled;
        // in the other order the sshd that runs these scripts could be cut off. --force skips the
        // question ufw asks when it is enabled over SSH.
        const ExecResult r = in_netns(
            "ufw allow 22/tcp && ufw limit 2222/tcp comment 'tv limit' && "
            "ufw deny out from 10.0.0.0/8 to any port 22 proto tcp && "
            "ufw allow from 10.9.0.0/16 to any port 22 && ufw allow OpenSSH && "
            "ufw --force enable");
        ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    }
    void TearDown() override {
        // googletest calls TearDown even when SetUp has skipped the test. The pointer is then
        // still null and there is nothing to undo.
        if (!host_) return;
        reset_namespace();
        host_->check();
    }
    // A pointer and not a plain member, because constructing it runs a script as root at once,
    // which must wait until the namespace is known to be there.
    std::unique_ptr<HostUnchanged> host_;
};

TEST_F(FirewallLoad, ThroughSudoWhenRefused) {
    // The first attempt runs as the plain user and ufw refuses it; the session's password then
    // gets the listing through sudo. needs_sudo with no_root false records exactly that course.
    const FirewallState s = load_state(*fw_session("TV_USER_SUDO", "TV_PASSWORD_SUDO"));
    EXPECT_EQ(s.backend, "ufw");
    EXPECT_TRUE(s.needs_sudo);
    EXPECT_FALSE(s.no_root);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_TRUE(s.active);
    // No systemd here: the unit says "unknown", the listing says on.
    EXPECT_TRUE(s.info("ufw")->active);
    EXPECT_EQ(s.default_in, "deny");
    ASSERT_EQ(s.rules.size(), 5u);
    // Rules keep the order in which they were added, so index 2 is the deny for outgoing traffic.
    EXPECT_EQ(s.rules[2].source, "10.0.0.0/8");
    EXPECT_EQ(s.rules[2].direction, "out");
    EXPECT_TRUE(s.raw.contains("Default: deny (incoming)"));
}

TEST_F(FirewallLoad, RulesAddedWhileOffAreListed) {
    ASSERT_EQ(in_netns("ufw disable").status, 0);
    const FirewallState s = load_state(*fw_session("TV_USER_NOPASSWD"));
    EXPECT_FALSE(s.active);
    EXPECT_FALSE(s.info("ufw")->active);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    ASSERT_EQ(s.rules.size(), 5u);
    EXPECT_EQ(s.rules[0].handle, "allow 22/tcp");
    EXPECT_EQ(s.rules[4].service, "OpenSSH");
    // The change is judged against the rules listed while ufw is off. "allow 22/tcp" is among
    // them, so the verdict is a sure accept for this connection; had the list come from the status
    // output, it would be empty.
    Change enable;
    enable.kind = Change::Kind::ENABLE;
    EXPECT_TRUE(judge_change(s, enable).sure_accept());  // so enabling does not warn
}

TEST_F(FirewallLoad, NoWayToRootStopsAtTheRefusal) {
    // No sudo rule at all, and sudo that asks for a password nobody holds.
    for (const char* user : {"TV_USER_CSH", "TV_USER_SUDO"}) {
        SCOPED_TRACE(user);
        // The second user is the one who got through in the test above, now logged in without
        // naming a password for sudo. Both end with the refusal that ufw itself printed and with
        // no rules.
        const FirewallState s = load_state(*fw_session(user));
        EXPECT_EQ(s.backend, "ufw");  // found through the sbin folders
        EXPECT_TRUE(s.needs_sudo);
        EXPECT_TRUE(s.no_root);
        EXPECT_TRUE(s.rules.empty());
        EXPECT_TRUE(s.error.contains("You need to be root")) << s.error.toStdString();
    }
}

TEST_F(FirewallLoad, AskedBackendAndRealIptables) {
    // ufw is on, so iptables shows the chains ufw has built, and its "deny" for incoming traffic
    // appears as the policy DROP. Naming the backend overrides the automatic choice, which would
    // be ufw.
    const FirewallState s = load_state(*fw_session("TV_USER_NOPASSWD"), "iptables");
    EXPECT_EQ(s.backend, "iptables");
    EXPECT_TRUE(s.sudo_passwordless);
    EXPECT_TRUE(s.needs_sudo);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_EQ(s.default_in, "DROP");
    EXPECT_TRUE(s.active);
    EXPECT_FALSE(s.raw.contains("iptables-legacy"));
    bool jump = false;
    bool foreign = false;
    for (const Rule& r : s.rules) {
        // The jumps in INPUT may be removed, the rules inside ufw's own chains may not. Both flags
        // start as false, so a listing without such rules fails the test and does not pass by
        // default.
        if (r.chain == "INPUT" && r.kind == "jump") jump = r.deletable;
        if (r.chain.startsWith("ufw-")) foreign = foreign || !r.deletable;
    }
    EXPECT_TRUE(jump);
    EXPECT_TRUE(foreign);
}

// firewalld through the stand-in: chosen over the inactive ufw, refused
// without sudo, a zone asked for reaching firewall-cmd as one argument.
TEST(FirewallStandIn, FirewalldListingAndZones) {
    TV_NEED_NETNS();
    reset_namespace();
    auto session = fw_session("TV_USER_FIREWALLD");
    const FirewallState s = load_state(*session);
    EXPECT_EQ(s.backend, "firewalld");
    EXPECT_EQ(s.override_note, "firewalld");
    EXPECT_TRUE(s.needs_sudo);
    EXPECT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.zone, "public");
    EXPECT_EQ(s.zones.size(), 9);
    EXPECT_EQ(s.default_in, "deny");
    ASSERT_EQ(s.rules.size(), 6u);
    EXPECT_EQ(s.rules[1].port, "60000-61000");
    EXPECT_EQ(s.rules[4].kind, "rich");

    // Same session, another zone: its target maps to allow and its rules replace those of the
    // public zone, which shows that policy and rules both come from the zone asked for.
    const FirewallState internal = load_state(*session, "firewalld", "internal");
    EXPECT_EQ(internal.zone, "internal");
    EXPECT_EQ(internal.default_in, "allow");
    EXPECT_EQ(internal.rules.size(), 3u);
    EXPECT_EQ(internal.override_note, "firewalld");  // the automatic choice asked for again
    // The log puts each argument in brackets of its own, which shows that the zone reached
    // firewall-cmd as one word and was not split by a shell on the way.
    const QString asked = read_file(qEnvironmentVariable("TV_FW_FAKE") + "/argv.log");
    EXPECT_TRUE(asked.contains("firewall-cmd [--list-all] [--zone=internal]\n"));
    // What each service stands for is asked of firewall-cmd, its name one argument.
    EXPECT_TRUE(asked.contains("firewall-cmd [--permanent] [--info-service=ssh]\n"))
        << asked.toStdString();
    EXPECT_TRUE(asked.contains("firewall-cmd [--permanent] [--info-service=samba-client]\n"));

    // A sudo that refuses the password lists nothing: that is an error, not
    // an empty zone of a stopped firewall.
    auto refused = fw_session("TV_USER_FIREWALLD_PW");
    refused->set_sudo_password("not the password");
    const FirewallState wrong = load_state(*refused);
    EXPECT_EQ(wrong.backend, "firewalld");
    EXPECT_TRUE(wrong.needs_sudo);
    EXPECT_TRUE(wrong.rules.empty());
    EXPECT_TRUE(wrong.error.contains("incorrect password") ||
                wrong.error.contains("Sorry, try again"))
        << wrong.error.toStdString();
    // The right password is set on the session that was just refused, and the next load must use
    // it: a failed attempt may not stick to the session. Six rules again means the same public
    // zone as above.
    refused->set_sudo_password(qEnvironmentVariable("TV_PASSWORD_FIREWALLD_PW").toStdString());
    EXPECT_EQ(load_state(*refused).rules.size(), 6u);

    // Asking for the inactive ufw by hand drops the note.
    const FirewallState ufw = load_state(*session, "ufw");
    EXPECT_EQ(ufw.backend, "ufw");
    EXPECT_TRUE(ufw.override_note.isEmpty());
    EXPECT_FALSE(ufw.active);
}

}  // namespace
}  // namespace tv::test
