/*
 * Reads a server's firewall over SSH into a FirewallState: which backend is in charge, whether it
 * is on, its default policy and its rules. load_state drives it: probe runs one script,
 * parse_probe turns the reply into the backends, the choice among them and the SSH connection,
 * then the chosen backend's script runs through list and its read function parses the reply. list
 * notes on the state whether sudo was needed or out of reach, which resolve_services reads
 * afterwards. The read functions throw FirewallError on a refused or empty reply, and load_state
 * turns that into state.error.
 */
#include "core/admin/firewall_state.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <QSet>
#include <optional>

#include "core/admin/admin_script.h"
#include "core/ssh/marked_reply.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"

namespace tv::firewall {

namespace {

const QString S_UFW = QString::fromLatin1(UFW);
const QString S_FIREWALLD = QString::fromLatin1(FIREWALLD);
const QString S_IPTABLES = QString::fromLatin1(IPTABLES);

constexpr std::array<const char*, 7> PERM_HINTS = {
    "you need to be root", "permission denied",    "operation not permitted", "must be root",
    "are you root",        "authorization failed", "you must be root"};

bool begins_with_hint(const QString& text) {
    for (const char* hint : PERM_HINTS) {
        if (text.startsWith(QLatin1String(hint))) return true;
    }
    return false;
}

// The text after the second ":" (or the only one), trimmed.
QString head_of(const QString& line) {
    // Tools put their name and the failed step before the reason: "iptables: could not fetch
    // rules: permission denied" gives "permission denied", while "error: you need to be root" has
    // one colon and gives what follows it.
    const qsizetype first = line.indexOf(':');
    if (first < 0) return line;
    const qsizetype second = line.indexOf(':', first + 1);
    return line.mid((second < 0 ? first : second) + 1).trimmed();
}

QString joined(const QStringList& lines) {
    return lines.join('\n');
}

bool blank(const QString& text) {
    return text.trimmed().isEmpty();
}

// A reply as the tools printed it: the lines that split it up are ours.
QString without_markers(const QString& text) {
    QStringList kept;
    for (const QString& line : text.split(u'\n')) {
        if (!line.startsWith(QLatin1String(MARKER))) kept << line;
    }
    return kept.join(u'\n').trimmed();
}

// Bytes are in network order as inet_pton writes them: an IPv4 address fills the first 4 and
// leaves the rest zero, an IPv6 address fills all 16.
struct Address {
    int family = 0;  // AF_INET, AF_INET6; 0: not an address
    unsigned char bytes[16] = {};
};

Address address_of(const QString& text) {
    Address a;
    const std::string t = text.toStdString();
    if (inet_pton(AF_INET, t.c_str(), a.bytes) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, t.c_str(), a.bytes) == 1) {
        a.family = AF_INET6;
    }
    return a;
}

bool valid_address(const QString& text) {
    return address_of(text).family != 0;
}

// ufw says so on the first line of its output: later lines are rules, whose
// comments could read like a refusal.
bool ufw_refused(const QString& text) {
    // Takes the first line with text in each section and looks no further. A reply without
    // sections, such as a message of sudo itself, is searched line by line.
    const auto s = admin::sections(text);
    if (s.isEmpty()) return is_refused(text);
    for (const QStringList& lines : s) {
        for (const QString& line : lines) {
            if (blank(line)) continue;
            if (is_refused(line)) return true;
            break;
        }
    }
    return false;
}

struct Listed {
    ExecResult result;
    QString text;  // stdout, else stderr
};

// Runs a listing as the login user, and again through sudo when refused and
// sudo can work.
Listed list(SSHSession& session, FirewallState& state, const QString& script,
            bool (*refused)(const QString&) = is_refused) {
    // Both streams are searched, since a refusal may arrive on either.
    Listed first{admin::run_script(session, script, LIST_TIMEOUT), {}};
    if (!refused(first.result.out + '\n' + first.result.err)) {
        first.text = admin::reply_text(first.result);
        return first;
    }
    // Set before sudo is tried, as it states a fact about the login user; resolve_services later
    // uses it to decide about sudo for its own script.
    state.needs_sudo = true;
    if (!can_sudo(state, session)) {
        // The refused text is still handed back, so that the read function meets it and can throw
        // with the tool's own words.
        state.no_root = true;
        first.text = admin::reply_text(first.result);
        return first;
    }
    Listed again{admin::run_script(session, script, LIST_TIMEOUT, true), {}};
    again.text = admin::reply_text(again.result);
    return again;
}

// Returns references to statics that live as long as the program. The empty string for any other
// target is what parse_iptables uses to tell a jump from a verdict.
const QString& action_of_word(const QString& word) {
    static const QString allow = QString::fromLatin1(ALLOW);
    static const QString deny = QString::fromLatin1(DENY);
    static const QString reject = QString::fromLatin1(REJECT);
    static const QString none;
    if (word == QLatin1String("ACCEPT")) return allow;
    if (word == QLatin1String("DROP")) return deny;
    if (word == QLatin1String("REJECT")) return reject;
    return none;
}

}  // namespace

// Gives 1 for inside, 0 for outside and -1 when one of the texts cannot be read, so the result
// must not be used as a plain bool.
int address_in(const QString& address, const QString& network) {
    const Address a = address_of(address);
    const qsizetype slash = network.indexOf(u'/');
    const Address n = address_of(slash < 0 ? network : network.left(slash));
    if (a.family == 0 || n.family == 0) return -1;
    // Readable but of the other family means outside, not unknown. An IPv4-mapped IPv6 address
    // counts as IPv6 here.
    if (a.family != n.family) return 0;
    const int max = a.family == AF_INET ? 32 : 128;
    int bits = max;
    if (slash >= 0) {
        bool ok = false;
        bits = network.mid(slash + 1).toInt(&ok);
        if (!ok || bits < 0 || bits > max) return -1;
    }
    // Compares bit by bit from the highest: with /20 the last one is i = 19, which is byte 2 with
    // mask 0x10. With /0 the loop does not run and each address of that family is inside.
    for (int i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((a.bytes[i / 8] & mask) != (n.bytes[i / 8] & mask)) return 0;
    }
    return 1;
}

QString Rule::describe_target() const {
    if (!service.isEmpty()) return service;
    if (port.isEmpty()) return QStringLiteral("*");
    if (!proto.isEmpty()) return port + '/' + proto;
    return port;
}

const BackendInfo* FirewallState::info(const QString& name) const {
    for (const BackendInfo& b : backends) {
        if (b.name == name) return &b;
    }
    return nullptr;
}

// Each part but the last ends in "; " so that the next can follow in one command line. sudo -n
// fails instead of asking for a password, so the SUDO part prints 0 when sudo works without one,
// and head bounds the reply of a host with very many addresses.
QString build_probe_script() {
    return marker_part("BIN",
                       QStringLiteral("for c in ufw firewall-cmd iptables nft; do   p=$(command -v "
                                      "$c 2>/dev/null) && echo \"$c|$p\"; done; ")) +
           marker_part("UNITS", QStringLiteral("for u in ufw firewalld nftables iptables; do   "
                                               "s=$(systemctl is-active $u 2>/dev/null || echo "
                                               "unknown);   echo \"$u|$s\"; done; ")) +
           marker_part("SUDO", QStringLiteral("sudo -n true >/dev/null 2>&1; echo $?; ")) +
           marker_part("CONN", QStringLiteral("echo \"$SSH_CONNECTION\"; ")) +
           marker_part("ADDRS", QStringLiteral("ip -o addr show 2>/dev/null | head -n 4096"));
}

QString build_probe_command() {
    return admin::script_command(build_probe_script());
}

FirewallState parse_probe(const QString& reply) {
    const auto s = admin::sections(reply);
    // Keyed by command name, so firewalld is found under "firewall-cmd", while the table of active
    // units below is keyed by unit name.
    QHash<QString, bool> present;
    for (const QString& line : s.value(QStringLiteral("BIN"))) {
        const qsizetype bar = line.indexOf('|');
        if (bar < 0) continue;
        if (!blank(line.mid(bar + 1))) present.insert(line.left(bar).trimmed(), true);
    }
    QHash<QString, bool> active;
    for (const QString& line : s.value(QStringLiteral("UNITS"))) {
        const qsizetype bar = line.indexOf('|');
        // systemctl prints the state of a stopped unit and also fails, so the script's fallback
        // adds "unknown" on a line of its own. That line has no bar and is passed over.
        if (bar < 0) continue;
        if (line.mid(bar + 1).trimmed() == QLatin1String("active"))
            active.insert(line.left(bar).trimmed(), true);
    }
    FirewallState state;
    state.sudo_passwordless = section_status(s.value(QStringLiteral("SUDO"))) == 0;
    state.nft_only = present.value(QStringLiteral("nft")) && !present.value(S_IPTABLES);
    for (const char* name : PRIORITY) {
        const QString n = QString::fromLatin1(name);
        const QString command = n == S_FIREWALLD ? QStringLiteral("firewall-cmd") : n;
        // The order of PRIORITY carries over into backends, and choose_backend reads it as the
        // order of preference.
        state.backends.push_back({n, present.value(command), active.value(n)});
    }
    state.backend = choose_backend(state);
    state.via = parse_connection(joined(s.value(QStringLiteral("CONN"))),
                                 joined(s.value(QStringLiteral("ADDRS"))));
    return state;
}

// SSH_CONNECTION holds client address, client port, server address and server port, so the
// server's side is words 2 and 3 counted from 0. What cannot be read stays at its default: with
// fewer than four words or a bad address, just the port passed in is set.
Connection parse_connection(const QString& ssh_connection, const QString& addresses, int port) {
    Connection c;
    c.port = port;
    const QStringList f = ssh_connection.simplified().split(u' ', Qt::SkipEmptyParts);
    if (f.size() < 4) return c;
    QString server = f[2];
    server = server.left(server.indexOf(u'%'));  // a link-local address's zone
    if (server.startsWith(QLatin1String("::ffff:")) && server.contains(u'.'))
        server = server.mid(7);
    if (!valid_address(server)) return c;
    c.server_address = server;
    bool ok = false;
    const int p = f[3].toInt(&ok);
    if (ok && p > 0 && p < 65536) c.port = p;
    // "2: eth0    inet 10.0.0.2/24 brd ..." (a name may carry "@peer").
    for (const QString& line : addresses.split(u'\n')) {
        const QStringList w = line.simplified().split(u' ', Qt::SkipEmptyParts);
        // The words are number, interface, family and address with prefix; "inet" as a start
        // covers inet6 too. Addresses are compared as text, and no match leaves the interface
        // empty.
        if (w.size() < 4 || !w[2].startsWith(QLatin1String("inet"))) continue;
        const QString address = w[3].left(w[3].indexOf(u'/'));
        if (address.compare(server, Qt::CaseInsensitive) != 0) continue;
        c.interface = w[1].left(w[1].indexOf(u'@'));
        if (c.interface.endsWith(u':')) c.interface.chop(1);
        break;
    }
    return c;
}

FirewallState probe(SSHSession& session) {
    FirewallState state = parse_probe(
        admin::reply_text(admin::run_script(session, build_probe_script(), LIST_TIMEOUT)));
    // Without a server address nothing was taken from SSH_CONNECTION, port included, so the port
    // the session was opened with stands in.
    if (state.via.server_address.isEmpty()) state.via.port = session.params().port;
    return state;
}

QString choose_backend(FirewallState& state) {
    // Looks at the installed backends in order of preference: the first one if it is on, else the
    // first that is on, else the first at all. override_note is set in the middle case, when a
    // running backend wins over a preferred one that is off.
    std::vector<const BackendInfo*> available;
    for (const BackendInfo& b : state.backends) {
        if (b.present) available.push_back(&b);
    }
    if (available.empty()) return QString::fromLatin1(NONE);
    if (available.front()->active) return available.front()->name;
    for (const BackendInfo* b : available) {
        if (b->active) {
            state.override_note = b->name;
            return b->name;
        }
    }
    return available.front()->name;
}

bool can_sudo(const FirewallState& state, const SSHSession& session) {
    return sudo_possible(session, state.sudo_passwordless);
}

// Tests each line both whole and without its leading tool names, and one match is enough. ufw's
// listing, where a rule's comment could match by chance, goes through ufw_refused instead.
bool is_refused(const QString& text) {
    for (const QString& line : text.split('\n')) {
        const QString t = line.trimmed().toLower();
        if (t.isEmpty()) continue;
        if (begins_with_hint(t) || begins_with_hint(head_of(t))) return true;
    }
    return false;
}

// The policy and the on/off state come from "status verbose"; the rules from
// "show added", which lists them also while ufw is off, one command each with
// its comment quoted (so a comment cannot pass for a row), and deletes by the
// rule's own words (so a listing gone stale cannot hit another rule).
QString ufw_list_script() {
    // "show added" does not say which family a rule belongs to nor which ports a profile stands
    // for; the tuple lines of ufw's two rule files do. grep -s keeps quiet about a missing file,
    // which leaves that section empty.
    return marker_part("VERBOSE", QStringLiteral("ufw status verbose 2>&1; ")) +
           marker_part("ADDED", QStringLiteral("ufw show added 2>&1; ")) +
           marker_part("TUPLES4", QStringLiteral("grep -s '^### tuple' /etc/ufw/user.rules; ")) +
           marker_part("TUPLES6", QStringLiteral("grep -s '^### tuple' /etc/ufw/user6.rules"));
}

QString firewalld_list_script(const QString& zone) {
    QString list = QStringLiteral("firewall-cmd --list-all");
    if (!zone.isEmpty()) list += QStringLiteral(" --zone=") + quote(zone);
    return marker_part("STATE", QStringLiteral("firewall-cmd --state 2>&1; ")) +
           marker_part("ZONE", QStringLiteral("firewall-cmd --get-default-zone 2>/dev/null; ")) +
           marker_part("ZONES", QStringLiteral("firewall-cmd --get-zones 2>/dev/null; ")) +
           marker_part("LIST", list + QStringLiteral(" 2>&1"));
}

QString iptables_list_script() {
    return marker_part("V4", QStringLiteral("iptables -S 2>&1; ")) +
           marker_part("V6", QStringLiteral("ip6tables -S 2>/dev/null"));
}

// Fills raw, active, default_in and rules, or throws FirewallError with the best message at hand.
// raw is set before the first throw, so what came back survives a failure.
void read_ufw(FirewallState& state, const QString& text, int status, const QString& err) {
    const auto s = admin::sections(text);
    const QString verbose = joined(s.value(QStringLiteral("VERBOSE")));
    const QString added = joined(s.value(QStringLiteral("ADDED")));
    state.raw = s.isEmpty() ? text : verbose.trimmed() + QStringLiteral("\n\n") + added.trimmed();
    // ufw's own lines come first: a comment further down cannot stand in.
    static const QRegularExpression status_re(QStringLiteral("^Status:\\s*(\\w+)"),
                                              QRegularExpression::MultilineOption);
    const auto status_match = status_re.match(verbose);
    // A nonzero status alone proves nothing: the script ends in grep, which fails when it finds no
    // tuple line. So a reply that has a Status line is read on.
    const QString body = verbose + '\n' + added;
    // A sudo that failed says so without any status line.
    if (status != 0 && (blank(body) || !status_match.hasMatch())) {
        const QString e = err.trimmed();
        throw FirewallError(!e.isEmpty()   ? e
                            : !blank(body) ? body.trimmed()
                                           : QStringLiteral("ufw status failed"));
    }
    if (ufw_refused(text)) throw FirewallError(body.trimmed());
    state.active = status_match.hasMatch() && status_match.captured(1) == QLatin1String("active");
    static const QRegularExpression default_re(
        QStringLiteral("^Default:\\s*(\\w+)\\s*\\(incoming\\)"),
        QRegularExpression::MultilineOption);
    const auto d = default_re.match(verbose);
    if (d.hasMatch()) state.default_in = d.captured(1);
    state.rules = parse_ufw_rules(added, joined(s.value(QStringLiteral("TUPLES4"))),
                                  joined(s.value(QStringLiteral("TUPLES6"))));
}

namespace {

// A view spares the plain words a copy, but it points into the listing, which therefore has to
// outlive the words.
struct Word {
    QStringView view;  // into the listing, when the word holds no quote
    QString owned;     // the word with its quotes taken out, otherwise
    bool quoted = false;

    QStringView text() const { return quoted ? QStringView(owned) : view; }
};

// The words of one "ufw ..." rule of `ufw show added`, from `at` to the end
// of its line. ufw refuses a "'" inside a comment and quotes comments and
// spaced profile names, so a quoted word may run over lines (a comment that
// holds a newline) but can never end early and start a row of its own.
// Returns the index just past the rule; no words for an unclosed quote.
qsizetype ufw_words(const QString& text, qsizetype at, std::vector<Word>& words) {
    const qsizetype n = text.size();
    const QChar* data = text.constData();
    const auto ends_word = [](QChar c) {
        return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
    };
    while (at < n) {
        while (at < n && ends_word(data[at]) && data[at] != u'\n')
            ++at;
        if (at >= n) break;
        if (data[at] == u'\n') return at + 1;
        const qsizetype start = at;
        while (at < n && !ends_word(data[at]) && data[at] != u'\'')
            ++at;
        Word w;
        if (at >= n || data[at] != u'\'') {
            w.view = QStringView(data + start, at - start);
            words.push_back(std::move(w));
            continue;
        }
        w.quoted = true;
        // A quote may begin in the middle of a word: the part before it, the quoted text and what
        // follows are glued together, so a'b c'd becomes "ab cd".
        w.owned = QString(data + start, at - start);
        while (at < n && !ends_word(data[at])) {
            if (data[at] == u'\'') {
                // Searched in the whole text and not just in this line, which is how a quoted
                // newline stays in the word.
                const qsizetype close = text.indexOf(u'\'', at + 1);
                if (close < 0) {
                    // Without a closing quote the rest cannot be split with certainty: the empty
                    // list makes parse_ufw_rules skip the rule, and n ends its loop.
                    words.clear();
                    return n;
                }
                w.owned += QStringView(data + at + 1, close - at - 1);
                at = close + 1;
                continue;
            }
            qsizetype end = at;
            while (end < n && !ends_word(data[end]) && data[end] != u'\'')
                ++end;
            w.owned += QStringView(data + at, end - at);
            at = end;
        }
        words.push_back(std::move(w));
    }
    return n;
}

// Appends a word as it can stand in a command again: bare when plain, else
// single-quoted.
void append_command_word(QString& out, const Word& w) {
    const QStringView t = w.text();
    // A word that was quoted stays quoted; a bare one gets quotes when it is empty, begins with
    // "-" or holds a character outside the list below.
    bool plain = !w.quoted && !t.isEmpty() && t[0] != u'-';
    for (qsizetype i = 0; plain && i < t.size(); ++i) {
        const char16_t c = t[i].unicode();
        plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                QStringView(u"_./:,@%+-").contains(QChar(c));
    }
    if (!out.isEmpty()) out += u' ';
    if (plain) {
        out += t;
    } else {
        out += quote(t.toString());
    }
}

// Control characters (a comment's newlines) as blanks, for one-line display.
QString one_line(QString text) {
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control) c = u' ';
    }
    return text;
}

// A quoted word does not match, so a profile named 'in' is not read as the keyword.
bool is_word(const Word& w, const char* word) {
    return !w.quoted && w.view == QLatin1String(word);
}

QString any_address(QStringView text) {
    if (text.isEmpty() || text == u"any" || text == u"0.0.0.0/0" || text == u"::/0")
        return QStringLiteral("any");
    return text.toString();
}

// What a rule of `show added` and its "### tuple ###" lines have in common:
// its kind, action, addresses, ports or profiles, and direction.
QString tuple_key(const QStringList& f) {
    const QChar bar = u'|';
    if (f.size() == 9) {
        QString dapp = f[6];
        QString sapp = f[7];
        return QStringLiteral("A|") + f[0] + bar + any_address(f[3]) + bar + any_address(f[5]) +
               bar + dapp.replace(QLatin1String("%20"), QLatin1String(" ")) + bar +
               sapp.replace(QLatin1String("%20"), QLatin1String(" ")) + bar + f[8];
    }
    if (f.size() == 7)
        return QStringLiteral("P|") + f[0] + bar + f[1] + bar + f[2] + bar + any_address(f[3]) +
               bar + f[4] + bar + any_address(f[5]) + bar + f[6];
    return {};
}

struct Tuples {
    QSet<QString> keys;
    QMultiHash<QString, QString> app_ports;  // key → "22/tcp" or "5298"
};

Tuples read_tuples(const QString& text) {
    Tuples t;
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (!line.startsWith(u"### tuple ###")) continue;
        QStringList f;
        // 13 is the length of "### tuple ###". The comment word is left out because the number of
        // fields decides which kind of rule it is.
        for (QStringView w : line.mid(13).split(u' ', Qt::SkipEmptyParts)) {
            if (!w.startsWith(u"comment=")) f << w.toString();
        }
        const QString key = tuple_key(f);
        if (key.isEmpty()) continue;
        t.keys.insert(key);
        // For a profile the ports sit in field 2 and the protocol in field 1: tcp and 22 are noted
        // as "22/tcp", while protocol any leaves the port alone.
        if (f.size() == 9 && f[6] != QLatin1String("-"))
            t.app_ports.insert(key, f[1] == QLatin1String("any") ? f[2] : f[2] + '/' + f[1]);
    }
    return t;
}

// Without ufw's own record, an address still tells its family.
const char* family_of_addresses(const Rule& r) {
    // The source is asked first, then the destination, each without its prefix length. An empty
    // text is no address, so a rule without addresses ends as unknown.
    for (const QString& a : {r.source, r.destination}) {
        const Address address = address_of(a.left(a.indexOf(u'/')));
        if (address.family == AF_INET) return FAMILY_V4;
        if (address.family == AF_INET6) return FAMILY_V6;
    }
    return FAMILY_UNKNOWN;
}

// Reads both forms of a ufw rule: the short one with a single target ("allow 22/tcp") and the long
// one with from, to, port, app and proto. While it fills the rule it collects the pieces of the
// key, which has to come out letter for letter like tuple_key's, or the rule is not found among
// ufw's tuples.
Rule ufw_rule(const std::vector<Word>& words, QString& key) {
    // Takes ports, ranges and lists with an optional protocol: "80,443/tcp" gives "80,443" and
    // "tcp", "8000:8010" gives no protocol. What does not match is taken for a profile name.
    static const QRegularExpression port_word(
        QStringLiteral("\\A(\\d+(?::\\d+)?(?:,\\d+(?::\\d+)?)*)(?:/(\\w+))?\\z"));
    Rule r;
    size_t i = 1;  // words[0] is "ufw"
    const bool route = i < words.size() && is_word(words[i], "route");
    if (route) ++i;
    QString named;  // the words that name the rule, its comment left out
    named.reserve(64);
    if (route) named = QStringLiteral("route");
    QString comment;
    const QStringView action = i < words.size() ? words[i].text() : QStringView();
    if (action == QLatin1String("deny")) r.action = QStringLiteral("deny");
    if (action == QLatin1String("reject")) r.action = QStringLiteral("reject");
    bool source_side = false;
    bool first = true;
    QStringView dst;
    QString source_port;
    QString source_app;
    QString on_in;
    QString on_out;
    bool out_side = false;
    QString log;  // ufw records a logged rule's action as "allow_log"
    for (; i < words.size(); ++i) {
        const Word& w = words[i];
        const bool has_value = i + 1 < words.size();
        // Tested before the word is added to the collected words, so the handle ends without the
        // comment. Reading stops here because the comment is the last part of a rule.
        if (is_word(w, "comment") && has_value) {
            comment = words[i + 1].text().toString();
            break;
        }
        append_command_word(named, w);
        if (first) {  // the action
            first = false;
            continue;
        }
        if (!w.quoted && has_value) {
            const QStringView k = w.view;
            const QStringView value = words[i + 1].text();
            bool valued = true;
            if (k == QLatin1String("from")) {
                source_side = true;
                if (value != QLatin1String("any")) r.source = value.toString();
            } else if (k == QLatin1String("to")) {
                source_side = false;
                dst = value;
            } else if (k == QLatin1String("port")) {
                // Not the source's own port.
                (source_side ? source_port : r.port) = value.toString();
            } else if (k == QLatin1String("app")) {
                (source_side ? source_app : r.service) = value.toString();
            } else if (k == QLatin1String("proto")) {
                r.proto = value.toString();
            } else if (k == QLatin1String("on")) {
                (out_side ? on_out : on_in) = value.toString();
            } else {
                valued = false;
            }
            if (valued) {
                append_command_word(named, words[++i]);
                continue;
            }
        }
        // Also decides which interface the next "on" names: "route allow in on eth0 out on eth1"
        // sets on_in to eth0 and on_out to eth1.
        if (is_word(w, "out")) {
            if (!route) r.direction = QStringLiteral("out");
            out_side = true;
            continue;
        }
        if (is_word(w, "in")) {
            out_side = false;
            continue;
        }
        if (is_word(w, "log") || is_word(w, "log-all")) {
            log = w.view.toString();
            continue;
        }
        // The short form's one target: a port list or a profile name.
        const auto p = w.quoted ? QRegularExpressionMatch() : port_word.match(w.view);
        if (p.hasMatch()) {
            r.port = p.captured(1);
            r.proto = p.captured(2);
        } else {
            r.service = w.text().toString();
        }
    }
    // Routed traffic passes through the server: no direction of its own.
    if (route) r.direction = QStringLiteral("fwd");
    if (any_address(dst) != QLatin1String("any")) r.destination = dst.toString();
    if (r.direction == QLatin1String("in")) r.interface = on_in;
    // The tuple joins direction and interface: "in_eth0" for a rule on one interface,
    // "in_eth0!out_eth1" for a route through two, plain "in" or "out" when none is named.
    QString way;
    if (!on_in.isEmpty()) way = QStringLiteral("in_") + on_in;
    if (!on_out.isEmpty())
        way += (way.isEmpty() ? QString() : QStringLiteral("!")) + QStringLiteral("out_") + on_out;
    if (way.isEmpty())
        way = r.direction == QLatin1String("out") ? r.direction : QStringLiteral("in");
    const QString verb = (route ? QStringLiteral("route:") : QString()) + action.toString() +
                         (log.isEmpty() ? QString() : QStringLiteral("_") + log);
    const QChar bar = u'|';
    const QString src = any_address(r.source);
    const QString to = any_address(dst);
    // A profile on either side makes it a profile key, with "-" for the side that has none. The
    // order of the parts is tuple_key's; change one and the other has to follow.
    key = r.service.isEmpty() && source_app.isEmpty()
              ? QStringLiteral("P|") + verb + bar +
                    (r.proto.isEmpty() ? QStringLiteral("any") : r.proto) + bar +
                    (r.port.isEmpty() ? QStringLiteral("any") : r.port) + bar + to + bar +
                    (source_port.isEmpty() ? QStringLiteral("any") : source_port) + bar + src +
                    bar + way
              : QStringLiteral("A|") + verb + bar + to + bar + src + bar +
                    (r.service.isEmpty() ? QStringLiteral("-") : r.service) + bar +
                    (source_app.isEmpty() ? QStringLiteral("-") : source_app) + bar + way;
    r.handle = std::move(named);
    r.raw = QStringLiteral("ufw ") + r.handle;
    if (!comment.isEmpty()) r.raw += QStringLiteral(" comment ") + quote(one_line(comment));
    if (!r.service.isEmpty()) r.kind = QStringLiteral("service");
    return r;
}

}  // namespace

std::vector<Rule> parse_ufw_rules(const QString& text, const QString& tuples4,
                                  const QString& tuples6) {
    const Tuples v4 = read_tuples(tuples4);
    const Tuples v6 = read_tuples(tuples6);
    // False when neither file gave a tuple, for instance because it could not be read; the family
    // then comes from the rule's addresses.
    const bool known = !v4.keys.isEmpty() || !v6.keys.isEmpty();
    std::vector<Rule> rules;
    rules.reserve(size_t(text.count(u'\n')) + 1);
    std::vector<Word> words;
    qsizetype at = 0;
    const qsizetype n = text.size();
    while (at < n) {
        if (QStringView(text).mid(at).startsWith(u"ufw ")) {
            words.clear();
            at = ufw_words(text, at, words);
            if (words.size() < 2) continue;
            QString key;
            Rule r = ufw_rule(words, key);
            // The key spells the any-address of both families alike, so "allow 22/tcp", which ufw
            // records once per family, is found in both sets and gets FAMILY_BOTH.
            const bool in4 = v4.keys.contains(key);
            const bool in6 = v6.keys.contains(key);
            r.family = QString::fromLatin1(!known || (!in4 && !in6) ? family_of_addresses(r)
                                           : in4 && in6             ? FAMILY_BOTH
                                           : in4                    ? FAMILY_V4
                                                                    : FAMILY_V6);
            if (!r.service.isEmpty() && (in4 || in6)) {
                // A profile rule can be in both files with the same ports, hence the duplicates.
                // No ports at all leaves the service unknown.
                QStringList ports = v4.app_ports.values(key) + v6.app_ports.values(key);
                ports.removeDuplicates();
                r.service_ports = ports;
                r.service_known = !ports.isEmpty();
            }
            rules.push_back(std::move(r));
            continue;
        }
        // Any other line (the heading, "(None)") is passed over whole.
        const qsizetype eol = text.indexOf(u'\n', at);
        at = eol < 0 ? n : eol + 1;
    }
    return rules;
}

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
    // No such line gives nullopt, a line without a value gives an empty string. read_firewalld and
    // parse_firewalld_service need the difference to tell a failed reply from an empty zone or
    // service.
    const QString prefix = name + ':';
    for (const QString& line : lines) {
        const QString t = line.trimmed();
        if (t.startsWith(prefix)) return t.mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

Rule rich_rule(const QString& text) {
    // The start of the text or a blank has to come before port=, so that to-port="8080" of a
    // forward is not read as the port.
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
    // The last verdict word wins, because a log prefix may hold one earlier: in 'log prefix="drop"
    // accept' the action is accept.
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
        // The handle keeps the entry as firewalld printed it, "8080/tcp", while port and protocol
        // hold its two halves. firewalld_zones_after later finds the word on the ports line by
        // this handle.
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
    // Rich rules run from their heading to the first line with text that does not begin with
    // "rule"; empty lines in between are skipped. The first rule may stand on the heading line
    // itself.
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

// Returns false when the ports line is missing or is not the whole answer, and then leaves the
// caller's list untouched. True with an empty list is possible: a service that names no port.
bool parse_firewalld_service(const QString& info, QStringList& ports) {
    const QStringList lines = info.split(u'\n');
    const auto listed = zone_field(lines, QStringLiteral("ports"));
    const auto protocols = zone_field(lines, QStringLiteral("protocols"));
    const auto includes = zone_field(lines, QStringLiteral("includes"));
    if (!listed) return false;
    // What an included service or a whole protocol admits is not read here.
    if ((includes && !includes->isEmpty()) || (protocols && !protocols->isEmpty())) return false;
    ports = listed->split(u' ', Qt::SkipEmptyParts);
    return true;
}

void read_firewalld(FirewallState& state, const QString& text, const QString& zone,
                    const QString& err) {
    const auto s = admin::sections(text);
    state.raw = without_markers(text);
    state.active = false;
    // The whole line has to match, as firewall-cmd prints "not running" for a stopped one.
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
    // A line without a value counts as present, so a zone that opens nothing passes this test,
    // while a reply with none of the three lines fails it.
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
    const auto target = zone_field(s.value(QStringLiteral("LIST")), QStringLiteral("target"));
    state.default_in = target ? firewalld_policy(*target) : QString();
}

// Splits a line the way iptables -S quotes it: blanks inside double quotes belong to the word, and
// a backslash escapes the next character there but not outside. An unclosed quote gives nullopt,
// and an empty pair of quotes gives an empty word.
std::optional<QStringList> iptables_words(QStringView line) {
    QStringList words;
    qsizetype i = 0;
    const qsizetype n = line.size();
    while (i < n) {
        while (i < n && line[i] == u' ')
            ++i;
        if (i >= n) break;
        QString word;
        bool quoted = false;
        while (i < n && (quoted || line[i] != u' ')) {
            const QChar c = line[i];
            if (c == u'"') {
                quoted = !quoted;
                ++i;
            } else if (quoted && c == u'\\' && i + 1 < n) {
                word += line[i + 1];
                i += 2;
            } else {
                word += c;
                ++i;
            }
        }
        if (quoted) return std::nullopt;
        words << word;
    }
    return words;
}

IptablesListing parse_iptables(const QString& text) {
    struct Token {
        const char* option;
        int field;
    };
    enum { SOURCE, DESTINATION, PROTOCOL, DPORT, SPORT, TARGET, IFACE, FIELDS };
    // Long and short spellings lead to one field. --dports shares DPORT with --dport, so a
    // multiport list such as 80,443 ends up in the rule's port.
    static constexpr Token TOKENS[] = {
        {"-s", SOURCE},      {"--source", SOURCE},
        {"-d", DESTINATION}, {"--destination", DESTINATION},
        {"-p", PROTOCOL},    {"--protocol", PROTOCOL},
        {"--dport", DPORT},  {"--destination-port", DPORT},
        {"--sport", SPORT},  {"--source-port", SPORT},
        {"-j", TARGET},      {"--jump", TARGET},
        {"-i", IFACE},       {"--in-interface", IFACE},
        {"--dports", DPORT}, {"--destination-ports", DPORT},
    };
    const auto field_of = [](QStringView word) {
        for (const Token& t : TOKENS) {
            if (word == QLatin1String(t.option)) return t.field;
        }
        return -1;
    };
    IptablesListing out;
    QHash<QString, int> counts;
    for (QStringView view : QStringView(text).split(u'\n')) {
        const QStringView line = view.trimmed();
        if (line.startsWith(u"-P ")) {
            const auto words = line.split(u' ', Qt::SkipEmptyParts);
            if (words.size() >= 3) out.policies.insert(words[1].toString(), words[2].toString());
            continue;
        }
        if (!line.startsWith(u"-A ")) continue;
        const std::optional<QStringList> split = iptables_words(line);
        if (!split || split->size() < 2) {
            // Words this cannot read: listed, never deleted.
            Rule r;
            r.chain = line.mid(3).split(u' ').value(0).toString();
            r.raw = line.toString();
            r.action.clear();
            r.kind = QString::fromLatin1(KIND_RAW);
            r.deletable = false;
            r.family = QString::fromLatin1(FAMILY_V4);
            out.rules.push_back(std::move(r));
            continue;
        }
        const QStringList& words = *split;
        QString values[FIELDS];
        bool seen[FIELDS] = {};
        bool negate = false;
        for (qsizetype i = 2; i < words.size(); ++i) {
            if (words[i] == QLatin1String("!")) {
                negate = true;
                continue;
            }
            const int field = field_of(words[i]);
            // The first value of an option wins. The value is stepped over, so that it is not
            // looked up as an option itself.
            if (field >= 0 && i + 1 < words.size()) {
                // A negated value is kept with its "!": it names what is excluded.
                if (!seen[field]) {
                    values[field] = (negate ? QStringLiteral("!") : QString()) + words[i + 1];
                    seen[field] = true;
                }
                ++i;
            }
            negate = false;
        }
        Rule r;
        r.chain = words[1];
        r.handle = QString::number(++counts[r.chain]);
        r.target = values[TARGET];
        r.action = action_of_word(r.target);
        r.direction = QString::fromLatin1(r.chain == QLatin1String("OUTPUT") ? OUT : IN);
        // Values that match everything become empty, which is how the other parsers here say that
        // nothing was given.
        if (values[PROTOCOL] != QLatin1String("all")) r.proto = values[PROTOCOL];
        r.port = values[DPORT];
        if (values[SOURCE] != QLatin1String("0.0.0.0/0")) r.source = values[SOURCE];
        if (values[DESTINATION] != QLatin1String("0.0.0.0/0")) r.destination = values[DESTINATION];
        r.interface = values[IFACE];
        r.family = QString::fromLatin1(FAMILY_V4);
        r.raw = line.toString();
        // Without a target, with one of the three verdicts or with RETURN the rule speaks for
        // itself; a target such as LOG or a user's chain makes it a jump.
        const bool own_verdict =
            r.target.isEmpty() || !r.action.isEmpty() || r.target == QLatin1String("RETURN");
        r.kind = QString::fromLatin1(own_verdict ? KIND_RAW : KIND_JUMP);
        r.deletable = r.chain == QLatin1String("INPUT") || r.chain == QLatin1String("OUTPUT") ||
                      r.chain == QLatin1String("FORWARD");
        out.rules.push_back(std::move(r));
    }
    return out;
}

void read_iptables(FirewallState& state, const QString& text, const QString& err) {
    state.raw = without_markers(text);
    const auto s = admin::sections(text);
    const QString v4 = joined(s.value(QStringLiteral("V4")));
    if (is_refused(v4)) throw FirewallError(v4.trimmed());
    if (blank(v4)) {
        const QString e = err.trimmed();
        throw FirewallError(e.isEmpty() ? QStringLiteral("iptables -S returned nothing") : e);
    }
    IptablesListing listing = parse_iptables(v4);
    state.default_in = listing.policies.value(QStringLiteral("INPUT"));
    // iptables has no switch, so it counts as on when there is a rule or a policy other than
    // ACCEPT: an empty table with "-P INPUT DROP" still filters.
    bool restrictive = false;
    for (auto it = listing.policies.cbegin(); it != listing.policies.cend(); ++it) {
        if (it.value() != QLatin1String("ACCEPT")) restrictive = true;
    }
    state.active = !listing.rules.empty() || restrictive;
    state.rules = std::move(listing.rules);
}

namespace {

// What each firewalld service of the zone stands for, asked of firewall-cmd
// in one go; a service it cannot tell stays unknown.
void resolve_services(SSHSession& session, FirewallState& state) {
    // Bounds the length of the script; a service beyond the limit is not asked about and keeps
    // service_known as it was.
    constexpr int MAX_SERVICES = 256;
    QStringList names;
    for (const Rule& r : state.rules) {
        if (!r.service.isEmpty() && !names.contains(r.service)) names << r.service;
        if (names.size() >= MAX_SERVICES) break;
    }
    if (names.isEmpty()) return;
    QString script;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // The section is named by the place in the list, S0, S1 and so on, so no service name has
        // to pass as a marker; the loop below finds the reply by the same index.
        const std::string name = "S" + std::to_string(i);
        script += marker_part(name.c_str(), QStringLiteral("firewall-cmd --info-service=") +
                                                quote(names[i]) + QStringLiteral(" 2>&1; "));
    }
    const bool sudo = state.needs_sudo && can_sudo(state, session);
    const auto s =
        admin::sections(admin::reply_text(admin::run_script(session, script, LIST_TIMEOUT, sudo)));
    for (Rule& r : state.rules) {
        const qsizetype at = names.indexOf(r.service);
        if (r.service.isEmpty() || at < 0) continue;
        const QString info = joined(s.value(QStringLiteral("S") + QString::number(at)));
        r.service_known = parse_firewalld_service(info, r.service_ports);
    }
}

}  // namespace

// Probes afresh on each call and then lists the backend asked for, or the probe's own choice when
// none is. A FirewallError from the listing comes back as state.error, together with what was
// filled up to then. A backend other than the three gets no listing.
FirewallState load_state(SSHSession& session, const QString& backend, const QString& zone) {
    FirewallState state = probe(session);
    if (!backend.isEmpty()) {
        // The note explains the probe's choice, so it goes when the caller picks another backend.
        if (backend != state.backend) state.override_note.clear();
        state.backend = backend;
    }
    try {
        if (state.backend == S_UFW) {
            const Listed l = list(session, state, ufw_list_script(), ufw_refused);
            read_ufw(state, l.text, l.result.status, l.result.err);
        } else if (state.backend == S_FIREWALLD) {
            const Listed l = list(session, state, firewalld_list_script(zone));
            read_firewalld(state, l.text, zone, l.result.err);
            resolve_services(session, state);
        } else if (state.backend == S_IPTABLES) {
            const Listed l = list(session, state, iptables_list_script());
            read_iptables(state, l.text, l.result.err);
        }
    } catch (const FirewallError& e) {
        state.error = QString::fromStdString(e.what());
        return state;
    }
    // The backend's own listing says whether it is on; its unit may not know
    // (no systemd) or disagree. The picker and the badge read the same.
    for (BackendInfo& b : state.backends) {
        if (b.name == state.backend) b.active = state.active;
    }
    return state;
}

}  // namespace tv::firewall
