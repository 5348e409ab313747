// Firewall changes: the command lines of each backend, values refused before
// they reach a command, the SSH-safety checks, and real changes in the test
// namespace, the lock-out over its veth included.

#include "core/admin/firewall_changes.h"
#include "core/admin/firewall_safety.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QElapsedTimer>

#include "core/admin/firewall_fixture.h"

namespace tv::test {
namespace {

using namespace firewall;

// Fills in the backend and zone alone, so a test built on it shows that a command line depends on
// nothing a live listing would have to supply.
FirewallState state_of(const char* backend, const char* zone = "") {
    FirewallState s;
    s.backend = backend;
    s.zone = zone;
    return s;
}

RuleRequest request(const char* action, const char* port, const char* proto = "tcp",
                    const char* source = "", const char* direction = "in") {
    RuleRequest r;
    r.action = action;
    r.port = port;
    r.proto = proto;
    r.source = source;
    r.direction = direction;
    return r;
}

// The handle is whatever text names a rule to its backend: a position such as "3", ufw's own
// words, a port such as "8080/tcp", a service name or a whole rich rule. The chain matters for the
// iptables cases.
Rule numbered(const char* handle, const char* chain = "") {
    Rule r;
    r.handle = handle;
    r.chain = chain;
    return r;
}

TEST(FirewallCommands, AddARulePerBackend) {
    struct Case {
        const char* backend;
        const char* zone;
        RuleRequest req;
        const char* command;
    };
    const Case cases[] = {
        {"ufw", "", request("allow", "80"), "ufw allow '80/tcp'"},
        {"ufw", "", request("deny", "22", "tcp", "10.0.0.0/8", "out"),
         "ufw deny out from '10.0.0.0/8' to any port '22' proto 'tcp'"},
        {"ufw", "", request("reject", "", "", "192.0.2.0/24"),
         "ufw reject from '192.0.2.0/24' to any"},
        {"ufw", "", request("allow", "5000:5010", ""), "ufw allow '5000:5010'"},
        {"firewalld", "public", request("allow", "8080"),
         "firewall-cmd --permanent --zone='public' --add-port='8080/tcp'"},
        {"firewalld", "", request("allow", "53", ""),
         "firewall-cmd --permanent --add-port='53/tcp'"},
        {"firewalld", "public", request("allow", "8080", "tcp", "10.0.0.0/8"),
         "firewall-cmd --permanent --zone='public' --add-rich-rule='rule family=\"ipv4\" source "
         "address=\"10.0.0.0/8\" port port=\"8080\" protocol=\"tcp\" accept'"},
        {"firewalld", "", request("deny", "22", "udp", "", "out"),
         "firewall-cmd --permanent --add-rich-rule='rule family=\"ipv4\" port port=\"22\" "
         "protocol=\"udp\" drop'"},
        {"firewalld", "", request("reject", "", "", "2001:db8::/32"),
         "firewall-cmd --permanent --add-rich-rule='rule family=\"ipv6\" source "
         "address=\"2001:db8::/32\" reject'"},
        {"iptables", "", request("allow", "443"),
         "iptables -I INPUT 1 -p 'tcp' --dport '443' -j ACCEPT"},
        {"iptables", "", request("deny", "22", "", "10.0.0.0/8", "out"),
         "iptables -I OUTPUT 1 -s '10.0.0.0/8' --dport '22' -j DROP"},
        {"iptables", "", request("reject", "", "udp"), "iptables -I INPUT 1 -p 'udp' -j REJECT"},
    };
    for (const Case& c : cases) {
        // Compares the whole line, so the quoting of each value and the order of the options are
        // part of what is fixed here.
        EXPECT_EQ(add_rule_command(state_of(c.backend, c.zone), c.req), c.command);
    }
}

// Each row must make add_rule_command throw before it returns a string, so nothing of a refused
// value can reach a shell. The code is compared rather than the message, which leaves the wording
// free to change.
TEST(FirewallCommands, RefusedRequests) {
    struct Case {
        const char* backend;
        RuleRequest req;
        const char* code;
    };
    // The limits are tried one step outside: port 0 and 65536, prefix /33 for IPv4 and /129 for
    // IPv6. Every part of a range or list counts, so 5000:70000 fails for its upper end and 80,0
    // for its second entry. Spelling counts as well: 0000080 has the value 80 and is still
    // refused.
    const Case cases[] = {
        {"none", request("allow", "80"), ERR_NO_BACKEND},
        {"nft", request("allow", "80"), ERR_NO_BACKEND},
        {"ufw", request("allow", "", "tcp"), ERR_EMPTY_RULE},
        // A quote, a blank or a '"' would leave its word or rewrite a rich rule.
        {"ufw", request("allow", "22'; touch /tmp/x; '"), ERR_BAD_PORT},
        {"iptables", request("allow", "80 443"), ERR_BAD_PORT},
        {"ufw", request("allow", "http"), ERR_BAD_PORT},
        {"ufw", request("allow", "-1"), ERR_BAD_PORT},
        {"ufw", request("allow", "80,"), ERR_BAD_PORT},
        {"firewalld", request("deny", "", "", "10.0.0.0/8\" accept rule family=\"ipv4"),
         ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "1.2.3.4/33"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "::1/129"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "300.1.1.1"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "example.com"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "10.0.0.0/"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "22", "icmp"), ERR_BAD_PROTO},
        // "$" would let a final newline through to the command.
        {"ufw", request("allow", "22\n"), ERR_BAD_PORT},
        {"ufw", request("allow", "22\n/tcp"), ERR_BAD_PORT},
        {"ufw", request("deny", "", "", "10.0.0.1\n"), ERR_BAD_SOURCE},
        {"ufw", request("deny", "", "", "10.0.0.0/8\n"), ERR_BAD_SOURCE},
        {"ufw", request("allow", "0"), ERR_BAD_PORT},
        {"ufw", request("allow", "65536"), ERR_BAD_PORT},
        {"ufw", request("allow", "5000:70000"), ERR_BAD_PORT},
        {"ufw", request("allow", "80,0"), ERR_BAD_PORT},
        {"ufw", request("allow", "0000080"), ERR_BAD_PORT},
    };
    for (const Case& c : cases) {
        // Names the failing row by its port and source, since the expectations below are the same
        // lines for every row.
        SCOPED_TRACE(c.req.port.toStdString() + " " + c.req.source.toStdString());
        try {
            add_rule_command(state_of(c.backend), c.req);
            // Reached only when no exception came, which means a command was built from a value
            // that had to be refused.
            ADD_FAILURE() << "built";
        } catch (const FirewallError& e) {
            EXPECT_EQ(e.code(), c.code);
        }
    }
    // The counterpart to the refusals: both ends of the port range pass, a range may use a colon
    // or a dash, and a list may mix single ports with ranges.
    for (const char* port : {"22", "1", "65535", "5000:5010", "60000-61000", "80,443,8000:8080"})
        EXPECT_TRUE(valid_port(port)) << port;
    // Both families pass with and without a prefix, down to the /0 that matches every IPv4
    // address.
    for (const char* source : {"10.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "::1", "2001:db8::/32"})
        EXPECT_TRUE(valid_source(source)) << source;
    // A NUL would cut the value short where C strings take it.
    EXPECT_FALSE(valid_port(QStringLiteral("22") + QChar(u'\0')));
    EXPECT_FALSE(valid_source(QStringLiteral("10.0.0.1") + QChar(u'\0') + "x"));
    EXPECT_FALSE(valid_source(QStringLiteral("10.0.0.0/8") + QChar(u'\0')));
}

// A listing can be out of date by the time a deletion runs, so rules are named by their words
// where the backend allows it. The cases cover ufw, then iptables, then firewalld, and the reload
// that firewalld needs afterwards.
TEST(FirewallCommands, DeletionsFromTheHighestNumberDown) {
    // ufw by the rule's own words; a bare number still deletes highest first.
    EXPECT_EQ(
        delete_rule_commands(state_of("ufw"), {numbered("allow from 10.0.0.1 to any port 22"),
                                               numbered("allow 'Apache Full'"),
                                               numbered("route allow in on eth0 to any port 80")}),
        (QStringList{"ufw delete allow from 10.0.0.1 to any port 22",
                     "ufw delete allow 'Apache Full'",
                     "ufw route delete allow in on eth0 to any port 80"}));
    // Each deletion moves the later rules up by one. Removing 3 first would turn 5 into 4 and 7
    // into 6, so the next two commands would hit the wrong rules; from 7 down, the numbers still
    // to be used stay right. --force keeps ufw from waiting for an answer to its prompt.
    EXPECT_EQ(
        delete_rule_commands(state_of("ufw"), {numbered("3"), numbered("7"), numbered("5")}),
        (QStringList{"ufw --force delete 7", "ufw --force delete 5", "ufw --force delete 3"}));
    // iptables always by the rule's own words, read as iptables quotes them.
    Rule plain = numbered("3", "INPUT");
    // The raw line is in the form iptables -S prints. Turning its -A into -D and keeping the match
    // words gives a deletion that finds the rule by content, so the handle "3" does not appear in
    // the command.
    plain.raw = "-A INPUT -s 10.213.52.1/32 -p tcp -m tcp --dport 22 -j ACCEPT";
    Rule quoted = numbered("4", "INPUT");
    quoted.raw = "-A INPUT -p tcp -m comment --comment \"web app\" -j ACCEPT";
    Rule escaped = numbered("5", "OUTPUT");
    escaped.raw = "-A OUTPUT -m comment --comment \"say \\\"hi\\\" 'x' \\\\\" -j DROP";
    // The rules go in with handles 3, 4, 5 and their commands come out as 5, 4, 3.
    EXPECT_EQ(delete_rule_commands(state_of("iptables"), {plain, quoted, escaped}),
              (QStringList{"iptables -D 'OUTPUT' -m comment --comment 'say \"hi\" '\\''x'\\'' "
                           "\\' -j DROP",
                           "iptables -D 'INPUT' -p tcp -m comment --comment 'web app' -j ACCEPT",
                           "iptables -D 'INPUT' -s 10.213.52.1/32 -p tcp -m tcp --dport 22 -j "
                           "ACCEPT"}));
    // Words it cannot read back, or none at all: refused, never a number.
    for (const char* raw :
         {"", "-A INPUT -m comment --comment \"open -j ACCEPT", "-A OTHER -j ACCEPT"}) {
        // The handle "2" would make a working deletion by number, so a refusal proves there is no
        // such fallback. The three raw texts are empty, have a quote that does not close, and name
        // a chain other than the rule's own INPUT.
        Rule r = numbered("2", "INPUT");
        r.raw = raw;
        try {
            delete_rule_commands(state_of("iptables"), {r});
            ADD_FAILURE() << raw;
        } catch (const FirewallError& e) {
            EXPECT_EQ(e.code(), ERR_NOT_NAMED) << raw;
        }
    }
    // No kind is set on this one, and it is removed as a port; the service and the rich rule need
    // their kind, because it selects the --remove option.
    Rule port = numbered("8080/tcp");
    Rule service = numbered("ssh");
    service.kind = KIND_SERVICE;
    Rule rich = numbered("rule family=\"ipv4\" source address=\"10.0.0.0/8\" drop");
    rich.kind = KIND_RICH;
    const FirewallState fwd = state_of("firewalld", "public");
    EXPECT_EQ(delete_rule_commands(fwd, {port, service, rich}),
              (QStringList{"firewall-cmd --permanent --zone='public' --remove-port='8080/tcp'",
                           "firewall-cmd --permanent --zone='public' --remove-service='ssh'",
                           "firewall-cmd --permanent --zone='public' --remove-rich-rule='rule "
                           "family=\"ipv4\" source address=\"10.0.0.0/8\" drop'"}));
    // Permanent changes touch firewalld's stored configuration and take effect in the running
    // firewall at the reload. ufw applies its rules itself, so its reload command is empty.
    EXPECT_EQ(reload_command(fwd), "firewall-cmd --reload");
    EXPECT_TRUE(reload_command(state_of("ufw")).isEmpty());
}

TEST(FirewallCommands, SwitchesAndNotes) {
    // Enabling over SSH makes ufw ask for confirmation, which a command without a terminal could
    // not answer; --force skips the question. Disabling does not ask.
    EXPECT_EQ(toggle_command(state_of("ufw"), true), "ufw --force enable");
    EXPECT_EQ(toggle_command(state_of("ufw"), false), "ufw disable");
    EXPECT_EQ(toggle_command(state_of("firewalld"), true), "systemctl start firewalld");
    EXPECT_EQ(toggle_command(state_of("firewalld"), false), "systemctl stop firewalld");
    for (const char* backend : {"iptables", "none"}) {
        try {
            toggle_command(state_of(backend), true);
            ADD_FAILURE() << backend;
        } catch (const FirewallError& e) {
            // The text is the same for both backends in the loop, so "none" also gets the message
            // that speaks of iptables.
            EXPECT_STREQ(e.what(), "iptables has no on/off switch");
        }
    }
    EXPECT_TRUE(supports_toggle(state_of("ufw")));
    EXPECT_FALSE(supports_toggle(state_of("iptables")));
    // Rules added with iptables live in the kernel and are lost at a reboot unless something saves
    // them, while ufw keeps its own rule files.
    EXPECT_TRUE(persistence_warning(state_of("iptables")));
    EXPECT_FALSE(persistence_warning(state_of("ufw")));
    EXPECT_TRUE(disable_is_risky(state_of("firewalld")));
    EXPECT_FALSE(disable_is_risky(state_of("ufw")));
}

// Runs each test against real firewall tools in the test namespace, reset before and after, and
// checks at the end that the host's own firewall was left as it was.
class FirewallApply : public ::testing::Test {
  protected:
    void SetUp() override {
        TV_NEED_NETNS();
        // Created ahead of the first reset, so that the comparison in TearDown covers the resets
        // as well as the test body.
        host_ = std::make_unique<HostUnchanged>();
        reset_namespace();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp ended early. The pointer is then still null,
        // and there is nothing to reset or compare.
        if (!host_) return;
        reset_namespace();
        host_->check();
    }
    std::unique_ptr<HostUnchanged> host_;
};

// Goes the full way round: load the state, build commands, apply them, then load again and judge
// by what ufw reports. The order of the requests matters, because the checks pick rules by index.
TEST_F(FirewallApply, AddsAndDeletesRealUfwRules) {
    auto session = fw_session("TV_USER_SUDO", "TV_PASSWORD_SUDO");
    FirewallState s = load_state(*session);
    ASSERT_EQ(s.backend, "ufw");
    QStringList add;
    for (const RuleRequest& r :
         {request("allow", "22"), request("allow", "80"),
          request("deny", "22", "tcp", "10.0.0.0/8", "out"), request("allow", "8000:8010"),
          request("reject", "", "", "192.0.2.7")})
        add << add_rule_command(s, r);
    // Enabling comes last in the batch, so the rule for port 22 is already stored when ufw starts
    // to filter.
    add << toggle_command(s, true);
    const ApplyResult added = apply(*session, s, add);
    ASSERT_EQ(added.status, 0) << added.error.toStdString();
    EXPECT_TRUE(added.output.contains("Firewall is active")) << added.output.toStdString();

    s = load_state(*session);
    ASSERT_EQ(s.rules.size(), 5u);  // one row per rule, for v4 and v6 alike
    EXPECT_EQ(s.rules[1].port, "80");
    EXPECT_EQ(s.rules[2].source, "10.0.0.0/8");
    EXPECT_EQ(s.rules[2].direction, "out");
    EXPECT_EQ(s.rules[3].port, "8000:8010");
    EXPECT_EQ(s.rules[4].source, "192.0.2.7");
    EXPECT_EQ(s.rules[4].action, "reject");

    // Indexes 1 and 3 are port 80 and the range 8000:8010. Taking two rules that are not
    // neighbours would show a shift between the first deletion and the second.
    const ApplyResult deleted =
        apply(*session, s, delete_rule_commands(s, {s.rules[1], s.rules[3]}));
    ASSERT_EQ(deleted.status, 0) << deleted.error.toStdString();
    s = load_state(*session);
    ASSERT_EQ(s.rules.size(), 3u);
    EXPECT_EQ(s.rules[0].port, "22");
    EXPECT_EQ(s.rules[1].source, "10.0.0.0/8");
    EXPECT_EQ(s.rules[2].source, "192.0.2.7");
    // Both halves of a rule go with it.
    EXPECT_FALSE(in_netns("ufw status").out.contains("80/tcp"));
}

// A comment with a newline and a line dressed as a row makes no row, and a
// rule put first after the listing does not move a deletion onto another.
TEST_F(FirewallApply, DeletesTheRulePickedOrNothing) {
    auto session = fw_session("TV_USER_NOPASSWD");
    ExecResult r = in_netns(
        "ufw allow 22/tcp && "
        "ufw allow 2222/tcp comment \"$(printf 'x\\n[ 1] 9999/tcp   ALLOW IN    Anywhere')\" && "
        "ufw allow 80/tcp comment \"$(printf 'y\\n22/tcp                     ALLOW IN    "
        "Anywhere')\" && ufw --force enable");
    ASSERT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
    // Makes sure the forged row really shows in ufw's output; without it the checks below would
    // pass without testing anything.
    ASSERT_TRUE(in_netns("ufw status numbered").out.contains("[ 1] 9999/tcp"));
    FirewallState s = load_state(*session);
    // The three are 22, 2222 and 80, with the IPv4 and IPv6 rows of each merged and the forged
    // lines left out.
    ASSERT_EQ(s.rules.size(), 3u);
    for (const Rule& rule : s.rules)
        EXPECT_NE(rule.port, "9999") << rule.raw.toStdString();
    const ApplyResult one = apply(*session, s, delete_rule_commands(s, {s.rules[1]}));
    ASSERT_EQ(one.status, 0) << one.error.toStdString();
    s = load_state(*session);
    ASSERT_EQ(s.rules.size(), 2u);
    // The handle holds the rule's words without its comment, so the newline in the comment for
    // port 80 does not get into a delete command.
    EXPECT_EQ(s.rules[0].handle, "allow 22/tcp");
    EXPECT_EQ(s.rules[1].handle, "allow 80/tcp");
    // The fake "22/tcp ... Anywhere" line is no SSH rule.
    ASSERT_EQ(apply(*session, s, delete_rule_commands(s, {s.rules[0]})).status, 0);
    s = load_state(*session);
    EXPECT_EQ(judge_current(s).verdict, Verdict::DROPPED);
    // ufw is active and port 22 is closed at this point, so new SSH connections would be dropped
    // until this rule is back.
    ASSERT_EQ(apply(*session, s, {"ufw allow 22/tcp"}).status, 0);

    r = in_netns("ufw allow 1001/tcp && ufw allow 1002/tcp && ufw allow 1003/tcp");
    ASSERT_EQ(r.status, 0) << r.err.toStdString();
    s = load_state(*session);
    // A copy, because the deletion below has to use the rule as it was listed before the insert.
    const Rule stale = s.rules.back();
    ASSERT_EQ(stale.port, "1003");
    // As fail2ban does, between the listing and the deletion.
    ASSERT_EQ(in_netns("ufw insert 1 allow 999/tcp").status, 0);
    // The IPv4 rules were 80, 22, 1001, 1002, 1003, which made 1003 number 5. With 999 put first,
    // number 5 is now 1002, so a deletion by number would remove that one; the checks on 1002 and
    // 999 would catch it.
    const ApplyResult gone = apply(*session, s, delete_rule_commands(s, {stale}));
    ASSERT_EQ(gone.status, 0) << gone.error.toStdString();
    const QString left = in_netns("ufw show added").out;
    EXPECT_FALSE(left.contains("1003/tcp")) << left.toStdString();
    EXPECT_TRUE(left.contains("1002/tcp")) << left.toStdString();
    EXPECT_TRUE(left.contains("999/tcp")) << left.toStdString();
    // A rule gone since the listing deletes nothing else.
    const ApplyResult again = apply(*session, s, delete_rule_commands(s, {stale}));
    // The failure has to be reported, and the unchanged listing shows that no other rule went in
    // its place.
    EXPECT_NE(again.status, 0);
    EXPECT_EQ(in_netns("ufw show added").out, left);

    // iptables the same: a rule put first does not shift the deletion.
    ASSERT_EQ(
        in_netns("ufw --force reset >/dev/null && iptables -F && iptables -X && ip6tables -F && "
                 "ip6tables -X && iptables -A "
                 "INPUT -p tcp --dport 1001 -j "
                 "ACCEPT && iptables -A INPUT -p tcp --dport 1002 -j ACCEPT")
            .status,
        0);
    // The backend is named here rather than detected, so the same host is read through its
    // iptables rules.
    FirewallState ipt = load_state(*session, "iptables");
    ASSERT_EQ(ipt.rules.size(), 2u);
    ASSERT_EQ(in_netns("iptables -I INPUT 1 -p tcp --dport 999 -j ACCEPT").status, 0);
    // The state still lists 1001 and 1002 as rules 1 and 2. After the insert the chain is 999,
    // 1001, 1002, so a deletion of number 2 would take 1001.
    ASSERT_EQ(apply(*session, ipt, delete_rule_commands(ipt, {ipt.rules[1]})).status, 0);
    const QString kept = in_netns("iptables -S INPUT").out;
    EXPECT_FALSE(kept.contains("--dport 1002")) << kept.toStdString();
    EXPECT_TRUE(kept.contains("--dport 1001")) << kept.toStdString();
    EXPECT_NE(apply(*session, ipt, delete_rule_commands(ipt, {ipt.rules[1]})).status, 0);
    EXPECT_EQ(in_netns("iptables -S INPUT").out, kept);
}

// A rule with a quoted comment goes by its words, as iptables -S quotes
// them: a ban put first meanwhile shifts its number onto the SSH rule, not
// the deletion.
TEST_F(FirewallApply, IptablesDeletesByQuotedWordsAfterAnInsertAtTheTop) {
    auto session = fw_session("TV_USER_NOPASSWD");
    ASSERT_EQ(in_netns("iptables -A INPUT -p tcp --dport 22 -j ACCEPT && iptables -A INPUT -p tcp "
                       "--dport 8080 -m comment --comment 'web app' -j ACCEPT")
                  .status,
              0);
    FirewallState s = load_state(*session, "iptables");
    ASSERT_EQ(s.rules.size(), 2u);
    // Copied before the insert. Its old position, 2, belongs to the SSH rule once the ban is at
    // the top.
    const Rule web = s.rules[1];
    ASSERT_EQ(web.port, "8080");
    ASSERT_EQ(in_netns("iptables -I INPUT 1 -s 192.0.2.9/32 -j DROP").status, 0);
    const ApplyResult gone = apply(*session, s, delete_rule_commands(s, {web}));
    ASSERT_EQ(gone.status, 0) << gone.error.toStdString();
    const QString left = in_netns("iptables -S INPUT").out;
    // The comment's two words have to reach iptables as one argument; split in two they would not
    // match the stored rule, and it would stay.
    EXPECT_FALSE(left.contains("web app")) << left.toStdString();
    EXPECT_TRUE(left.contains("--dport 22 -j ACCEPT")) << left.toStdString();
    EXPECT_TRUE(left.contains("192.0.2.9/32 -j DROP")) << left.toStdString();
    // Gone already: nothing else goes.
    EXPECT_NE(apply(*session, s, delete_rule_commands(s, {web})).status, 0);
    EXPECT_EQ(in_netns("iptables -S INPUT").out, left);
}

TEST_F(FirewallApply, StopsAtTheFirstFailure) {
    auto session = fw_session("TV_USER_NOPASSWD");
    const FirewallState s = load_state(*session, "iptables");
    // The process id keeps runs side by side from sharing a marker, whose absence is the evidence
    // below.
    const QString marker = "/tmp/tv-fw-after-failure-" + QString::number(::getpid());
    // iptables wants a protocol for --dport; the second line must not run.
    const QString add = add_rule_command(s, request("allow", "22", ""));
    // An empty protocol passes the builder's checks, so the refusal comes from iptables itself.
    // That gives a real failure in the middle of a batch.
    const ApplyResult r = apply(*session, s, {add, "touch " + marker});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.error.contains("--dport")) << r.error.toStdString();
    EXPECT_NE(in_netns("test -e " + marker).status, 0);
    // ufw takes a range only with a protocol: its own words come back.
    const ApplyResult range = apply(*session, s, {"ufw allow '5000:5010'"});
    // This is the line the builder makes for a range without a protocol, so a user can meet this
    // refusal, and ufw's own explanation has to reach them.
    EXPECT_NE(range.status, 0);
    EXPECT_TRUE(range.error.contains("tcp")) << range.error.toStdString();
}

// Uses a fake firewalld that logs the arguments of each call, so the test can check both what was
// run and how the shell split it. A reload after a failed add would load a configuration the
// change never reached.
TEST_F(FirewallApply, FirewalldAddFailureSkipsTheReload) {
    auto session = fw_session("TV_USER_FIREWALLD");
    const FirewallState s = load_state(*session, "firewalld", "internal");
    const QString log = qEnvironmentVariable("TV_FW_FAKE") + "/argv.log";
    // Emptied first, so that the exact comparison at the end sees this test's calls and no earlier
    // ones.
    write_file(log, {});
    const ApplyResult bad =
        apply(*session, s, {add_rule_command(s, request("allow", "5000:5010")), reload_command(s)});
    // The failing command's own exit status and message come back, not a general error code.
    EXPECT_EQ(bad.status, 102);
    EXPECT_EQ(bad.error, "Error: INVALID_PORT: 5000:5010/tcp");
    EXPECT_FALSE(read_file(log).contains("--reload"));

    // The log is not cleared between the two batches. It therefore ends with four lines: the
    // failed add with no reload after it, then the add, the reload and the stop of this batch in
    // order.
    const ApplyResult good = apply(*session, s,
                                   {add_rule_command(s, request("deny", "22", "tcp", "10.0.0.0/8")),
                                    reload_command(s), toggle_command(s, false)});
    EXPECT_EQ(good.status, 0) << good.error.toStdString();
    // Each value arrives as one argument, quotes of the rich rule kept.
    EXPECT_EQ(read_file(log),
              "firewall-cmd [--permanent] [--zone=internal] [--add-port=5000:5010/tcp]\n"
              "firewall-cmd [--permanent] [--zone=internal] [--add-rich-rule=rule "
              "family=\"ipv4\" source address=\"10.0.0.0/8\" port port=\"22\" protocol=\"tcp\" "
              "drop]\n"
              "firewall-cmd [--reload]\n"
              "systemctl [stop] [firewalld]\n");
}

// The lock-out the warnings are about, for real over the veth (ufw always
// lets loopback through): the session that enables the firewall lives on
// through conntrack, and the next connection is the one that fails.
TEST_F(FirewallApply, EnablingWithoutAnSshRuleLocksOutNewConnections) {
    auto session = fw_session("TV_USER_NOPASSWD");
    FirewallState s = load_state(*session);
    ASSERT_EQ(s.backend, "ufw");
    Change enable;
    enable.kind = Change::Kind::ENABLE;
    // Judged while ufw is still off and has no rules: the change is evaluated as if ufw were on,
    // and with no rule matching, the default policy for incoming traffic drops the connection.
    const Finding before = judge_change(s, enable);
    EXPECT_EQ(before.verdict, Verdict::DROPPED);
    EXPECT_EQ(before.why, WHY_POLICY);
    // Whatever fails below, the open session turns ufw off again, so the
    // teardown's new connection gets in.
    struct Off {
        SSHSession& session;
        // Runs on every way out of the test, a failed ASSERT included. The guard is declared after
        // the session and so is destroyed before it, which means the connection it needs is still
        // open.
        ~Off() { admin::run_script(session, "ufw disable", 30, true); }
    } off{*session};
    const ApplyResult on = apply(*session, s, {toggle_command(s, true)});
    ASSERT_EQ(on.status, 0) << on.error.toStdString();

    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(fw_session("TV_USER_NOPASSWD", nullptr, 3.0), std::exception);
    // The limit is 3 seconds, and 2500 ms leaves some slack for timing. A rejected connection
    // would fail almost at once, so a long wait shows that the packets were dropped.
    EXPECT_GE(timer.elapsed(), 2500);  // a time-out, not a refusal
    s = load_state(*session);          // the open session still works
    EXPECT_TRUE(s.active);
    EXPECT_EQ(s.default_in, "deny");

    // Sent over the old session, the one way in that is left while new connections are dropped.
    const ApplyResult allow = apply(*session, s, {add_rule_command(s, request("allow", "22"))});
    ASSERT_EQ(allow.status, 0) << allow.error.toStdString();
    s = load_state(*session);
    // Asks for a certain ACCEPT, then the new connection below checks that verdict against the
    // real firewall.
    EXPECT_TRUE(judge_current(s).sure_accept()) << judge_current(s).rule.toStdString();
    auto fresh = fw_session("TV_USER_NOPASSWD", nullptr, 10.0);
    // Running a command shows that the new session can be used, which goes further than the
    // connection having opened.
    EXPECT_EQ(fresh->exec_command("echo in", 20).out, "in\n");
}

}  // namespace
}  // namespace tv::test
