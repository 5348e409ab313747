#pragma once

// The exact command lines of each firewall change for each backend, running
// them in order through sudo up to the first failure, and the checks that
// warn before a change could cut off the SSH connection it runs over.

#include <QString>
#include <QStringList>
#include <vector>

#include "core/admin/firewall_state.h"

namespace tv {
class SSHSession;
}

namespace tv::firewall {

inline constexpr double APPLY_TIMEOUT = 60.0;

// FirewallError codes.
inline constexpr const char* ERR_NO_BACKEND = "no_backend";
inline constexpr const char* ERR_EMPTY_RULE = "empty_rule";
inline constexpr const char* ERR_NO_TOGGLE = "no_toggle";
inline constexpr const char* ERR_BAD_PORT = "bad_port";
inline constexpr const char* ERR_BAD_SOURCE = "bad_source";
inline constexpr const char* ERR_BAD_PROTO = "bad_proto";
inline constexpr const char* ERR_NOT_NAMED = "not_named";

struct RuleRequest {
    QString action = QString::fromLatin1(ALLOW);
    QString direction = QString::fromLatin1(IN);
    QString proto = QStringLiteral("tcp");  // "udp"; empty: any
    QString port;                           // "80", "5000:5010", "80,443"; empty: none
    QString source;                         // an address or network; empty: anywhere
};

// What may stand in a command: ports (1-65535) as numbers, ranges and lists
// of them, sources as an IPv4 or IPv6 address with an optional prefix length;
// nothing after the last character (no final newline), no NUL.
bool valid_port(const QString& port);
bool valid_source(const QString& source);

// Throws FirewallError: no backend, an empty rule, or a port, source or
// protocol that is not one.
QString add_rule_command(const FirewallState& state, const RuleRequest& request);
// In the order they must run: numbered rules from the highest number down;
// ufw and iptables rules by their own words. Throws FirewallError
// (ERR_NOT_NAMED) for an iptables rule whose words cannot be read back.
QStringList delete_rule_commands(const FirewallState& state, const std::vector<Rule>& rules);
QString reload_command(const FirewallState& state);  // empty: nothing to reload
QString toggle_command(const FirewallState& state, bool enable);
bool supports_toggle(const FirewallState& state);
bool persistence_warning(const FirewallState& state);

struct ApplyResult {
    int status = 0;
    QString output;  // every command's output, joined
    QString error;   // the failing command's stderr, else its stdout
};
// Runs the commands one by one through sudo (60 s each) and stops at the first
// that fails; throws what the session throws.
ApplyResult apply(SSHSession& session, const FirewallState& state, const QStringList& commands);

// Whether a port text (numbers, a:b or a-b ranges, comma lists) covers `port`.
bool port_matches(const QString& text, int port);
bool affects_ssh(const RuleRequest& request, int ssh_port);
// Whether a rule surely admits this connection again: an incoming allow from
// anywhere, over TCP, of its port (a profile or service by the ports it
// stands for), of its family, to its server address and interface. A rule
// limited to some sources does not keep this connection's source in.
bool rule_opens_ssh(const Rule& rule, const Connection& via);
// Whether deleting the rule could shut this connection out: any incoming
// allow that could let it in, whatever its source, unless its family, server
// address, interface or ports rule that out; an iptables jump by the chain
// it leads to.
bool rule_may_admit_ssh(const FirewallState& state, const Rule& rule, const Connection& via);
bool ssh_rule_exists(const FirewallState& state, const Connection& via);
bool disable_is_risky(const FirewallState& state);

}  // namespace tv::firewall
