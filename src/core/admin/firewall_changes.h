#pragma once

// The exact command lines of each firewall change for each backend, running
// them in order through sudo up to the first failure. Whether a change keeps
// this SSH connection's way in is firewall_safety's.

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

// Stopping firewalld does not always take its rules out of the kernel.
bool disable_is_risky(const FirewallState& state);

}  // namespace tv::firewall
