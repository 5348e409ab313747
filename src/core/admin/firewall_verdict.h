#pragma once

// Whether a new TCP connection like this SSH session would be accepted,
// answered the way the firewall decides: its rules walked in its own order,
// first match winning. A match, target or setting not modelled here makes
// the answer UNKNOWN, never a pass.

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

#include "core/admin/firewall_address.h"
#include "core/admin/firewall_state.h"

namespace tv::firewall {

enum class Verdict { ACCEPTED, DROPPED, REJECTED, UNKNOWN };

// Why, as codes the page puts into words.
inline constexpr const char* WHY_RULE = "rule";      // `rule` decided
inline constexpr const char* WHY_POLICY = "policy";  // the policy or zone target `rule`
inline constexpr const char* WHY_OFF = "off";        // nothing filters
inline constexpr const char* WHY_MATCH = "match";    // whether `rule` matches cannot be told
inline constexpr const char* WHY_RATE = "rate";      // `rule` is rate-limited
inline constexpr const char* WHY_INTERFACE =
    "interface";                                     // `rule` names an interface; ours is not known
inline constexpr const char* WHY_TARGET = "target";  // `rule`'s target is not modelled
inline constexpr const char* WHY_LOOP = "loop";      // chains jump in a loop at `rule`
inline constexpr const char* WHY_TOO_MANY = "too_many";          // more rules than are followed
inline constexpr const char* WHY_NOT_READ = "not_read";          // the rules could not be read
inline constexpr const char* WHY_CONNECTION = "connection";      // this connection is not known
inline constexpr const char* WHY_NOT_MODELLED = "not_modelled";  // `rule` is a setting not modelled

// The ports a client's new connection comes from: an unprivileged one.
inline constexpr int EPHEMERAL_LOW = 1024;

struct Finding {
    Verdict verdict = Verdict::UNKNOWN;
    QString why = QString::fromLatin1(WHY_NOT_READ);
    QString rule;  // the rule, policy or setting as the firewall lists it

    bool sure_accept() const { return verdict == Verdict::ACCEPTED; }
};

// One match of an iptables rule, read from its words.
struct IptablesTest {
    enum Kind {
        SOURCE,         // net
        DESTINATION,    // net
        IN_INTERFACE,   // name ("eth+": a prefix)
        OUT_INTERFACE,  // name
        PROTOCOL,       // name
        DPORTS,         // ports
        SPORTS,         // ports
        ANY_PORTS,      // ports (multiport --ports: either side)
        STATE,          // names (NEW, ESTABLISHED, ...)
        TCP_FLAGS,      // mask/comp flag bits
        DST_TYPE,       // names (LOCAL, ...)
        PKT_TYPE,       // names
        ICMP_TYPE,      // names (an ICMPv6 type: a number or its name)
        HOP_LIMIT,      // name ("eq", "lt", "gt") against comp
        NEVER,          // matches none of this connection's packets (fragments, routing headers)
        DOUBT,          // cannot be told; `name` says what (WHY_RATE or WHY_MATCH)
    };
    Kind kind = DOUBT;
    bool negate = false;
    Network net;
    QString name;
    QStringList names;
    std::vector<std::pair<int, int>> ports;
    int mask = 0;
    int comp = 0;
};

struct IptablesEntry {
    QString raw;  // the line as listed
    std::vector<IptablesTest> tests;
    QString target;            // ACCEPT, DROP, REJECT, RETURN, LOG, a chain; empty: none
    bool jump_goto = false;    // -g
    bool target_known = true;  // no option of the target left unread
};

struct IptablesTables {
    bool v6 = false;
    QHash<QString, QString> policies;  // built-in chain → ACCEPT, DROP
    QHash<QString, std::vector<IptablesEntry>> chains;
    bool read = false;  // a listing was there
};

// `iptables -S` or iptables-restore text (":CHAIN POLICY [0:0]" declares a
// chain and empties it, as a restore without flush does), one rule per
// listing line.
void add_iptables_text(IptablesTables& tables, const QString& text);
IptablesTables parse_iptables_tables(const QString& text, bool v6);
// One rule line ("-A CHAIN ..."): false when it is none.
bool add_iptables_line(IptablesTables& tables, QStringView line, bool at_front = false);

// The walk itself: INPUT for the connection's first packet (a SYN, state
// NEW) and for the packets after it (state ESTABLISHED), OUTPUT for the
// server's answers. Every one must be accepted.
Finding iptables_verdict(const IptablesTables& tables, const Connection& via);

// The ufw that `state` holds with `enabled` (its fixed chains around the
// user rules of `user`, its default incoming policy, and any other rules
// the kernel holds), as the kernel will hold it. `user` is ufw's user rules
// file of that family.
IptablesTables ufw_tables(const HeldRules& held, bool v6, bool enabled, const QString& user);
Finding ufw_verdict(const HeldRules& held, bool enabled, const QString& user4, const QString& user6,
                    const Connection& via);
// user.rules without the records of `keys` (`Rule::record`), and with the
// lines of an added rule after the last one.
QString ufw_user_without(const QString& user, const QStringList& keys);
QString ufw_user_with(const QString& user, const QStringList& lines);

// The zone that takes the connection (by source, then interface, then the
// default zone), then the policies into the host around the zone's own
// rules (rich rules by priority, services with what they include, ports)
// and the zone's target, read from `--list-all-zones` and
// `--list-all-policies`; over IPv6 the neighbour's discovery too.
Finding firewalld_verdict(const HeldRules& held, const Connection& via);

}  // namespace tv::firewall
