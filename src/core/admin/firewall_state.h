#pragma once

// Which firewall tool a server has (ufw, firewalld, iptables), which one runs,
// and its rules, incoming policy and on/off state in one record. A listing the
// server refuses for lack of rights is repeated through sudo when sudo can work.

#include <QHash>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tv {
class SSHSession;
}

namespace tv::firewall {

inline constexpr const char* UFW = "ufw";
inline constexpr const char* FIREWALLD = "firewalld";
inline constexpr const char* IPTABLES = "iptables";
inline constexpr const char* NONE = "none";
inline constexpr std::array<const char*, 3> PRIORITY = {UFW, FIREWALLD, IPTABLES};

inline constexpr const char* ALLOW = "allow";
inline constexpr const char* DENY = "deny";
inline constexpr const char* REJECT = "reject";
inline constexpr const char* IN = "in";
inline constexpr const char* OUT = "out";

inline constexpr const char* KIND_PORT = "port";
inline constexpr const char* KIND_SERVICE = "service";
inline constexpr const char* KIND_RICH = "rich";
inline constexpr const char* KIND_JUMP = "jump";
inline constexpr const char* KIND_RAW = "raw";

inline constexpr double LIST_TIMEOUT = 25.0;

// The address families a rule holds; UNKNOWN when the tool did not say.
inline constexpr const char* FAMILY_BOTH = "";
inline constexpr const char* FAMILY_V4 = "ipv4";
inline constexpr const char* FAMILY_V6 = "ipv6";
inline constexpr const char* FAMILY_UNKNOWN = "?";

struct BackendInfo {
    QString name;
    bool present = false;
    bool active = false;  // its unit; for the backend listed, what its listing says
};

struct Rule {
    // What deletes this rule and nothing else: ufw's own words for it, the
    // port entry, service name or rich rule of firewalld, the number within
    // its chain for iptables (which deletes by the rule's words in `raw`).
    QString handle;
    QString action = QStringLiteral("allow");  // empty: an iptables target of its own
    QString direction = QStringLiteral("in");
    QString proto;        // empty: any
    QString port;         // as the tool prints it; empty: none
    QString source;       // empty: anywhere; "!NET": everything but NET
    QString destination;  // the server address it is limited to; empty: any
    QString interface;    // the incoming interface it is limited to; empty: any
    QString service;
    // The ports a profile or service stands for, as "22/tcp" or "5298" (any
    // protocol); only when `service_known`.
    QStringList service_ports;
    bool service_known = false;
    QString chain;  // iptables only
    QString target;
    QString record;  // ufw: the key of its "### tuple ###" record in ufw's files
    QString family = QString::fromLatin1(FAMILY_BOTH);
    QString raw;
    QString kind = QStringLiteral("port");
    bool deletable = true;

    QString describe_target() const;
};

// This SSH connection as the server sees it ($SSH_CONNECTION): what a rule
// must admit for the next login like it to get in. The interface is the
// one the route back to the client leaves by (`ip route get CLIENT from
// SERVER`), so the one its packets come in on. Empty fields are unknown.
struct Connection {
    int port = 22;
    QString client_address;
    int client_port = 0;  // this session's; the next one comes from another
    QString server_address;
    QString interface;
    // The neighbour the packets come from: the router named by the route
    // back, or the client itself on the same link; empty when not known.
    QString next_hop;

    bool ipv6() const { return server_address.contains(u':'); }
    bool known() const { return !client_address.isEmpty() && !server_address.isEmpty(); }
};

// The rules as the firewall holds them, as read by the listing, for the
// evaluator: the kernel's iptables tables, and ufw's own files, which are
// what ufw loads when it starts (also while it is off).
struct HeldRules {
    QString iptables_v4;       // iptables -S; empty: not read
    QString iptables_v6;       // ip6tables -S
    QString ufw_before[2];     // before.rules, before6.rules
    QString ufw_user[2];       // user.rules, user6.rules
    QString ufw_after[2];      // after.rules, after6.rules
    QString ufw_input_policy;  // DEFAULT_INPUT_POLICY: ACCEPT, DROP, REJECT
    bool ufw_ipv6 = false;     // IPV6=yes
    // firewalld: `--list-all-zones` (permanent configuration, as loaded on
    // the next start or reload), the default zone, and what each service
    // holds, by name (`--info-service`).
    QString firewalld_zones;
    QString firewalld_default_zone;
    QHash<QString, QString> firewalld_services;
    bool firewalld_read = false;
    // `--list-all-policies` (firewalld 1.x), read as the zones are.
    QString firewalld_policies;
    bool firewalld_policies_read = false;
    // `--get-active-zones` of the running daemon: the zones its interfaces
    // and sources are in now; empty while it is stopped.
    QString firewalld_active;
};

struct FirewallState {
    QString backend = QString::fromLatin1(NONE);
    std::vector<BackendInfo> backends;  // in PRIORITY order
    bool active = false;
    std::vector<Rule> rules;
    QString default_in;  // the tool's own word; empty when it does not say
    QString zone;
    QStringList zones;
    bool needs_sudo = false;
    bool sudo_passwordless = false;
    bool no_root = false;
    QString override_note;  // the backend chosen over a higher inactive one
    QString error;
    QString raw;  // the listing as the tools printed it, without our markers
    bool nft_only = false;
    Connection via;  // port, address and interface filled in by the probe
    HeldRules held;

    const BackendInfo* info(const QString& name) const;
};

// A failure of this module: the server's own words, or a short English text
// with a code the pages translate.
class FirewallError : public std::runtime_error {
  public:
    explicit FirewallError(const QString& message, QString code = {})
        : std::runtime_error(message.toStdString()), code_(std::move(code)) {}
    const QString& code() const { return code_; }

  private:
    QString code_;
};

// Probe and listings, without the PATH prefix (admin::script_text adds it).
QString build_probe_script();
QString build_probe_command();
FirewallState parse_probe(const QString& reply);
FirewallState probe(SSHSession& session);

// Sets override_note when it picks an active backend over an inactive one
// of higher priority.
QString choose_backend(FirewallState& state);
bool can_sudo(const FirewallState& state, const SSHSession& session);

// Whether a reply says the login lacks the rights (one of its lines begins,
// or its head after the tool's own "name:" prefixes begins, with a hint).
bool is_refused(const QString& text);

QString ufw_list_script();
// Whether a ufw listing was refused: ufw says so on the first line of each
// part, where a rule's comment cannot stand.
bool ufw_refused(const QString& text);
QString firewalld_list_script(const QString& zone);
// What every service named in the zones and policies (and what those
// include) holds: a script for the ones not read yet, and its reply read
// into `held.firewalld_services`. An empty script: nothing left to ask.
QString firewalld_services_script(const FirewallState& state, QStringList& names);
void read_firewalld_services(FirewallState& state, const QStringList& names, const QString& text);
QString iptables_list_script();

// Probes, then lists `backend` (empty: the chosen one) and, for firewalld,
// `zone` (empty: the default zone). A listing failure lands in `error`; a
// command that cannot run throws what the session throws.
FirewallState load_state(SSHSession& session, const QString& backend = {},
                         const QString& zone = {});

// The listings read into a state (probe fields untouched); FirewallError when
// the listing failed. `status` is the listing's exit status.
void read_ufw(FirewallState& state, const QString& text, int status, const QString& err);
void read_firewalld(FirewallState& state, const QString& text, const QString& zone,
                    const QString& err = {});
void read_iptables(FirewallState& state, const QString& text, const QString& err);

// The key of one "### tuple ###" line of ufw's files, as `Rule::record`
// holds it; empty for a line that is not one.
QString ufw_tuple_key(QStringView line);
// The rules of `ufw show added`, one per "ufw ..." command: `handle` holds the
// words that delete it ("allow from 10.0.0.1 to any port 22"), a routed rule
// has the direction "fwd", and `raw` the command with its comment on one line.
// `show added` prints a rule of one family like one of both, so the family
// and a profile's ports come from the "### tuple ###" lines of ufw's
// user.rules (`tuples4`) and user6.rules (`tuples6`); without them the
// family is FAMILY_UNKNOWN.
std::vector<Rule> parse_ufw_rules(const QString& text, const QString& tuples4 = {},
                                  const QString& tuples6 = {});
std::vector<Rule> parse_firewalld_zone(const QString& listing);
struct IptablesListing {
    QHash<QString, QString> policies;  // chain → policy
    std::vector<Rule> rules;
};
// `v6`: the text is ip6tables'; both listings count their own positions.
IptablesListing parse_iptables(const QString& text, bool v6 = false);
// The words of an `iptables -S` line as iptables reads them back: a word in
// double quotes (with \" and \\ inside) is one; nothing for an open quote.
std::optional<QStringList> iptables_words(QStringView line);
// The lines of a listing, one per rule: a line whose quote stays open (a
// comment that holds a newline) runs on over the next lines until it closes.
QStringList iptables_lines(const QString& text);

// What `firewall-cmd --info-service=NAME` says a service holds.
struct FirewalldService {
    QStringList ports;         // "22/tcp"
    QStringList protocols;     // "gre"
    QStringList includes;      // other services' names
    QStringList destinations;  // "ipv4:192.0.2.1", "ipv6:2001:db8::/64"
};
// False when the reply is not a service's (an error).
bool parse_firewalld_service(const QString& info, FirewalldService& service);
// The ports a service stands for on its own; false when it is not read or
// also admits by protocol, by another service or only towards some
// addresses.
bool parse_firewalld_service(const QString& info, QStringList& ports);

// $SSH_CONNECTION and `ip route get CLIENT from SERVER` read into a
// connection; the port stays as given when the variable is missing.
Connection parse_connection(const QString& ssh_connection, const QString& route, int port = 22);

// The default policy of a firewalld target ("default" → "deny", ...).
QString firewalld_policy(const QString& target);

}  // namespace tv::firewall
