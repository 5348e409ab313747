/*
 * Judges from a listing of iptables rules whether a given connection would get through. Text is
 * turned into chains of entries, each holding tests and a target, with words that are not modelled
 * kept as doubts. iptables_verdict() then plays the packets of the connection one by one: a Walker
 * made for that packet gathers the set of outcomes the rules can lead to, and finding_of() reduces
 * the set to one finding with the rule to blame. Doubt is carried along as MAYBE and ends as
 * UNKNOWN only where it could change the outcome. The tables must be filled before a verdict is
 * asked for.
 */
#include <QSet>

#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

namespace {

// Whether a match holds for this connection's packet.
enum class Tri { NO, YES, MAYBE };
using enum Tri;

// One bit per flag, so that a set of flags is a sum: SYN and ACK together are 18. Rules are tested
// as (flags & mask) == comp, which needs the bits to stay distinct.
constexpr int FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32;
// Rules looked at for one packet: each chain is walked once, so this bounds
// what a listing may hold rather than how chains jump.
constexpr long MAX_VISITS = 2000000;
// Bounds how deep target() and walk() call each other; a jump met at this depth counts as UNKNOWN
// instead of using more stack.
constexpr int MAX_DEPTH = 128;

// Adds up the bits of a comma list: "SYN,ACK" gives 18. A word that is not listed adds nothing, so
// "NONE" and an empty text both give 0.
int tcp_flags(QStringView text) {
    int bits = 0;
    for (QStringView f : text.split(u',', Qt::SkipEmptyParts)) {
        if (f == u"ALL") bits |= FIN | SYN | RST | PSH | ACK | URG;
        if (f == u"FIN") bits |= FIN;
        if (f == u"SYN") bits |= SYN;
        if (f == u"RST") bits |= RST;
        if (f == u"PSH") bits |= PSH;
        if (f == u"ACK") bits |= ACK;
        if (f == u"URG") bits |= URG;
    }
    return bits;
}

// "22", "1000:2000", ":1024", "1024:"; false for a name or anything else.
bool read_range(QStringView text, std::pair<int, int>& range) {
    // A missing end of a range takes the fallback: ":1024" becomes 0 to 1024 and "1024:" becomes
    // 1024 to 65535.
    const qsizetype colon = text.indexOf(u':');
    const auto number = [](QStringView t, int fallback, int& out) {
        if (t.isEmpty()) {
            out = fallback;
            return true;
        }
        bool ok = false;
        out = t.toInt(&ok);
        return ok && out >= 0 && out <= 65535;
    };
    if (colon < 0) {
        int p = 0;
        // The fallback of -1 makes an empty text fail here, where no colon gives it a meaning.
        if (!number(text, -1, p) || p < 0) return false;
        range = {p, p};
        return true;
    }
    return number(text.left(colon), 0, range.first) &&
           number(text.mid(colon + 1), 65535, range.second);
}

bool read_ports(QStringView text, std::vector<std::pair<int, int>>& ports) {
    // Empty pieces are kept on purpose of the check below: "22,,80" yields an empty piece,
    // read_range() refuses it, and the whole list is refused. On false, ports may already hold the
    // pieces read before.
    for (QStringView piece : text.split(u',')) {
        std::pair<int, int> r;
        if (!read_range(piece, r)) return false;
        ports.push_back(r);
    }
    return !ports.empty();
}

bool in_ports(const std::vector<std::pair<int, int>>& ports, int port) {
    for (const auto& [low, high] : ports) {
        if (low <= port && port <= high) return true;
    }
    return false;
}

// Whether the ports hold every port from `low` up (YES), none (NO), or some.
Tri ports_hold_range(const std::vector<std::pair<int, int>>& ports, int low) {
    // Example with low = 1024: for 1024-2000 and 2001-65535, covered goes from 1024 to 2001 to
    // 65536, which is YES. With 1024-2000 alone it stops at 2001 while any is set, which is MAYBE.
    // Port 22 alone leaves any unset, which is NO.
    bool any = false;
    int covered = low;  // every port below this is held
    std::vector<std::pair<int, int>> sorted = ports;
    // Sorting by lower end lets one pass find gaps: once a range starts above covered, no later
    // range can start lower and fill the hole.
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [a, b] : sorted) {
        if (b >= low) any = true;
        if (a <= covered && b >= covered) covered = b + 1;
    }
    if (covered > 65535) return YES;
    return any ? MAYBE : NO;
}

// Builds a test that Walker::test() answers with MAYBE. The reason travels in name, from where
// walk() takes it as the explanation shown for the doubtful rule.
IptablesTest doubt(const QString& why, const QString& what) {
    IptablesTest t;
    t.kind = IptablesTest::DOUBT;
    t.name = why;
    t.names = {what};
    return t;
}

bool one_of(QStringView word, std::initializer_list<const char16_t*> options) {
    for (const char16_t* o : options) {
        if (word == QStringView(o)) return true;
    }
    return false;
}

// Reads the words from index from onwards into tests that must all hold, plus a target. Each turn
// of the loop handles one option and steps over the words it used, so a wrong count would make a
// value be read as an option.
IptablesEntry read_entry(const QStringList& w, qsizetype from, const QString& raw) {
    IptablesEntry e;
    e.raw = raw;
    const qsizetype n = w.size();
    // Set by a "!" and handed to the next option's test, then cleared, so one "!" negates one
    // test.
    bool negate = false;
    static const QSet<QString> known_modules = {
        QStringLiteral("tcp"),       QStringLiteral("udp"),       QStringLiteral("multiport"),
        QStringLiteral("conntrack"), QStringLiteral("state"),     QStringLiteral("comment"),
        QStringLiteral("addrtype"),  QStringLiteral("pkttype"),   QStringLiteral("limit"),
        QStringLiteral("recent"),    QStringLiteral("hashlimit"), QStringLiteral("connlimit"),
        QStringLiteral("rt"),        QStringLiteral("icmp"),      QStringLiteral("icmp6"),
        QStringLiteral("icmpv6"),    QStringLiteral("hl"),
    };
    for (qsizetype i = from; i < n;) {
        const QString& word = w[i];
        if (word == u"!") {
            negate = true;
            ++i;
            continue;
        }
        // Empty when the option is the last word, which keeps the read inside the list.
        const QString value = i + 1 < n ? w[i + 1] : QString();
        IptablesTest t;
        t.negate = negate;
        negate = false;
        // Words taken by this option, itself included. Two fits an option with one value; the
        // branches for bare switches and for longer options change it.
        qsizetype used = 2;
        // Stays true for words that narrow the match. Targets, logging details, counters and
        // comments set it to false, as they say nothing about which packets match.
        bool test = true;
        if (one_of(word, {u"-s", u"--source", u"-d", u"--destination"})) {
            const auto net = parse_network(value);
            if (net) {
                t.kind = word == u"-s" || word == u"--source" ? IptablesTest::SOURCE
                                                              : IptablesTest::DESTINATION;
                t.net = *net;
            } else {
                // Replaces the whole test, negate included. That loses nothing, because a MAYBE
                // stays MAYBE when negated.
                t = doubt(QString::fromLatin1(WHY_MATCH), word + u' ' + value);
            }
        } else if (one_of(word, {u"-i", u"--in-interface"})) {
            t.kind = IptablesTest::IN_INTERFACE;
            t.name = value;
        } else if (one_of(word, {u"-o", u"--out-interface"})) {
            t.kind = IptablesTest::OUT_INTERFACE;
            t.name = value;
        } else if (one_of(word, {u"-p", u"--protocol"})) {
            t.kind = IptablesTest::PROTOCOL;
            t.name = value.toLower();
        } else if (one_of(word, {u"-m", u"--match"})) {
            // Loading a known module adds no condition of its own; its options do, and they are
            // read as separate words. An unknown module may restrict the match in ways not
            // modelled, so it becomes a doubt.
            test = !known_modules.contains(value);
            if (test) t = doubt(QString::fromLatin1(WHY_MATCH), QStringLiteral("-m ") + value);
        } else if (one_of(word, {u"--dport", u"--destination-port", u"--sport", u"--source-port",
                                 u"--dports", u"--destination-ports", u"--sports",
                                 u"--source-ports", u"--ports"})) {
            const bool source = word.contains(QLatin1String("sport")) ||
                                word.contains(QLatin1String("source-port"));
            t.kind = word == u"--ports" ? IptablesTest::ANY_PORTS
                     : source           ? IptablesTest::SPORTS
                                        : IptablesTest::DPORTS;
            if (!read_ports(value, t.ports)) t = doubt(QString::fromLatin1(WHY_MATCH), word);
        } else if (one_of(word, {u"--state", u"--ctstate"})) {
            t.kind = IptablesTest::STATE;
            t.names = value.split(u',', Qt::SkipEmptyParts);
        } else if (word == u"--syn") {
            // Shorthand for "--tcp-flags FIN,SYN,RST,ACK SYN". The mask is 23, so a SYN packet
            // gives 2 & 23 = 2 and matches, while SYN with ACK gives 18 and does not.
            t.kind = IptablesTest::TCP_FLAGS;
            t.mask = FIN | SYN | RST | ACK;
            t.comp = SYN;
            used = 1;
        } else if (word == u"--tcp-flags") {
            t.kind = IptablesTest::TCP_FLAGS;
            t.mask = tcp_flags(value);
            t.comp = tcp_flags(i + 2 < n ? QStringView(w[i + 2]) : QStringView());
            used = 3;
        } else if (word == u"--dst-type") {
            t.kind = IptablesTest::DST_TYPE;
            t.names = value.split(u',', Qt::SkipEmptyParts);
        } else if (word == u"--pkt-type") {
            t.kind = IptablesTest::PKT_TYPE;
            t.names = {value.toLower()};
        } else if (one_of(word, {u"-f", u"--fragment", u"--rt-0-res", u"--rt-0-not-strict"})) {
            t.kind = IptablesTest::NEVER;  // no fragment, no routing header
            used = 1;
        } else if (one_of(word, {u"--rt-type", u"--rt-segsleft", u"--rt-len", u"--rt-0-addrs"})) {
            t.kind = IptablesTest::NEVER;
        } else if (word == u"--comment") {
            test = false;
        } else if (word == u"--set") {
            test = false;  // recent --set matches every packet
            used = 1;
        } else if (one_of(word, {u"--seconds", u"--hitcount", u"--name", u"--mask", u"--limit",
                                 u"--limit-burst", u"--connlimit-above", u"--connlimit-upto",
                                 u"--connlimit-mask"}) ||
                   word.startsWith(QLatin1String("--hashlimit"))) {
            // Whether these match depends on counters and past traffic, which a listing does not
            // settle.
            t = doubt(QString::fromLatin1(WHY_RATE), word + u' ' + value);
        } else if (one_of(word,
                          {u"--rcheck", u"--update", u"--remove", u"--rsource", u"--rdest",
                           u"--rttl", u"--reap", u"--connlimit-saddr", u"--connlimit-daddr"})) {
            t = doubt(QString::fromLatin1(WHY_RATE), word);
            used = 1;
        } else if (word == u"--icmpv6-type") {
            t.kind = IptablesTest::ICMP_TYPE;
            // Keeps the type and leaves out a code after the slash: "135/0" becomes "135".
            t.names = {value.section(u'/', 0, 0).toLower()};
        } else if (word == u"--icmp-type") {
            t.kind = IptablesTest::NEVER;  // IPv4's ICMP: none of this connection's packets
        } else if (one_of(word, {u"--hl-eq", u"--hl-lt", u"--hl-gt"})) {
            bool ok = false;
            t.kind = IptablesTest::HOP_LIMIT;
            // Cuts "--hl-" off, leaving "eq", "lt" or "gt" for neighbour_test() to compare by,
            // with the number in comp.
            t.name = word.mid(5);
            t.comp = value.toInt(&ok);
            if (!ok) t = doubt(QString::fromLatin1(WHY_MATCH), word + u' ' + value);
        } else if (one_of(word, {u"-j", u"--jump", u"-g", u"--goto"})) {
            e.target = value;
            // Matters when the called chain ends: target() goes on after a jump, but after a goto
            // it passes the RETURN up to its own caller.
            e.jump_goto = word == u"-g" || word == u"--goto";
            test = false;
        } else if (one_of(word, {u"--reject-with", u"--log-prefix", u"--log-level",
                                 u"--nflog-group", u"--nflog-prefix", u"--nflog-range",
                                 u"--nflog-size", u"--nflog-threshold"})) {
            test = false;
        } else if (one_of(word, {u"--log-tcp-sequence", u"--log-tcp-options", u"--log-ip-options",
                                 u"--log-uid", u"--log-macdecode"})) {
            test = false;
            used = 1;
        } else if (word == u"-c" || word == u"--set-counters") {
            test = false;
            // The option is followed by two numbers, packets and bytes.
            used = 3;
        } else {
            // Not modelled: its values run to the next option.
            t = doubt(QString::fromLatin1(WHY_MATCH), word);
            used = 1;
            // Without this the values of an unknown option would be taken for options themselves.
            // A "!" also ends the run, since it belongs to what comes next.
            while (i + used < n && !w[i + used].startsWith(u'-') && w[i + used] != u"!")
                ++used;
        }
        if (test) e.tests.push_back(std::move(t));
        i += used;
    }
    return e;
}

// One packet as the tests see it. Either dport or sport is the server's port, depending on
// direction, and the other stays -1.
struct Packet {
    Network src;
    Network dst;
    // An ICMPv6 neighbour solicitation (135) or advertisement (136): without
    // them an IPv6 neighbour cannot be reached, whatever TCP may pass.
    int neighbour_type = 0;
    std::optional<Network> neighbour;  // where a neighbour's message comes from
    QString in;                        // empty: not known (or none, for OUTPUT)
    QString out;
    bool input = true;
    int dport = -1;  // -1: an ephemeral port of the client
    int sport = -1;
    QString state;
    int flags = 0;
};

// A trailing "+" is a prefix wildcard: "eth+" matches "eth0", and "+" alone matches every name.
bool same_interface(const QString& rule, const QString& name) {
    if (rule.endsWith(u'+')) return name.startsWith(QStringView(rule).chopped(1));
    return rule == name;
}

// The set of outcomes still possible, one bit each, with the rule behind each. RETURN means the
// packet runs off the end of a chain. CONTINUE means it goes on to the next rule; walk() replaces
// it with what follows, so it does not leave a chain.
struct Verdicts {
    enum : unsigned { ACCEPT = 1, DROP = 2, REJECT = 4, RETURN = 8, UNKNOWN = 16, CONTINUE = 32 };
    unsigned mask = 0;
    QString by[6];  // the first rule that leads to each
    QString unknown_why;
    QString doubt_why;  // the first rule whose match could not be told
    QString doubt_rule;

    // Turns a bit into its slot in by: DROP, 2, is slot 1 and UNKNOWN, 16, is slot 4. It needs
    // exactly one bit set, as the result for 0 is undefined.
    static int bit_index(unsigned bit) { return __builtin_ctz(bit); }
    static Verdicts one(unsigned bit, const QString& rule, const QString& why = {}) {
        Verdicts v;
        v.mask = bit;
        v.by[bit_index(bit)] = rule;
        if (bit == UNKNOWN) v.unknown_why = why;
        return v;
    }
    // Unites two sets, with this side winning where both name a rule. Callers therefore merge the
    // later rules into the earlier one, so that the first rule a packet meets is reported.
    void merge(const Verdicts& o) {
        for (unsigned bit = 1; bit <= CONTINUE; bit <<= 1) {
            if ((o.mask & bit) && !(mask & bit)) by[bit_index(bit)] = o.by[bit_index(bit)];
        }
        if (!(mask & UNKNOWN) && (o.mask & UNKNOWN)) unknown_why = o.unknown_why;
        if (doubt_rule.isEmpty() && !o.doubt_rule.isEmpty()) {
            doubt_why = o.doubt_why;
            doubt_rule = o.doubt_rule;
        }
        // Must come last: the lines above compare with the mask as it was before the merge.
        mask |= o.mask;
    }
    void drop_bit(unsigned bit) {
        mask &= ~bit;
        by[bit_index(bit)].clear();
    }
};

// Works out what one packet can meet. It keeps references to the tables and the packet, which must
// outlive it, and its cached chain results hold for that packet alone.
class Walker {
  public:
    Walker(const IptablesTables& tables, const Packet& packet) : t_(tables), p_(packet) {}

    // Walks a built-in chain and puts its policy in place of RETURN. For {DROP, RETURN} and policy
    // ACCEPT the result is {DROP, ACCEPT}.
    Verdicts builtin(const QString& chain) {
        Verdicts v = walk(chain, 0);
        if (v.mask & Verdicts::RETURN) {
            v.drop_bit(Verdicts::RETURN);
            const QString policy = t_.policies.value(chain, QStringLiteral("ACCEPT"));
            // Written like a rule line; finding_of() recognises the "-P " at its start to tell a
            // policy from a rule.
            const QString line = QStringLiteral("-P ") + chain + u' ' + policy;
            v.merge(policy == u"DROP" ? Verdicts::one(Verdicts::DROP, line)
                    : policy == u"ACCEPT"
                        ? Verdicts::one(Verdicts::ACCEPT, line)
                        : Verdicts::one(Verdicts::UNKNOWN, line, QString::fromLatin1(WHY_TARGET)));
        }
        return v;
    }

  private:
    // All tests of an entry must hold. One NO settles it even after a MAYBE, so doubts count only
    // if nothing else rules the packet out. An entry without tests matches, and a MAYBE always
    // comes with the first doubtful test.
    std::pair<Tri, const IptablesTest*> match(const IptablesEntry& e) const {
        Tri all = YES;
        const IptablesTest* first_doubt = nullptr;
        for (const IptablesTest& t : e.tests) {
            Tri r = test(t);
            if (r == MAYBE) {
                if (!first_doubt) first_doubt = &t;
                all = MAYBE;
            } else if (r == NO) {
                return {NO, nullptr};
            }
        }
        return {all, first_doubt};
    }

    // Neighbour discovery goes between the server and whichever neighbour
    // carries the connection: its addresses, state and hop limit are not the
    // TCP packets'. The kernel leaves these messages untracked.
    Tri neighbour_test(const IptablesTest& t) const {
        // Answers without regard to negate, which test() applies afterwards.
        switch (t.kind) {
            case IptablesTest::SOURCE:
                // The sender is known only for incoming messages, and only if the next hop could
                // be read. Otherwise just a network that holds every address gives a certain
                // answer.
                if (p_.input && p_.neighbour) return t.net.contains(*p_.neighbour) ? YES : NO;
                return t.net.is_any() ? YES : MAYBE;
            case IptablesTest::DESTINATION:
                // Multicast or unicast, the server's global or link-local.
                return t.net.is_any() ? YES : MAYBE;
            case IptablesTest::PROTOCOL:
                return t.name == u"ipv6-icmp" || t.name == u"icmpv6" || t.name == u"58" ||
                               t.name == u"all" || t.name == u"0"
                           ? YES
                           : NO;
            case IptablesTest::DPORTS:
            case IptablesTest::SPORTS:
            case IptablesTest::ANY_PORTS:
            case IptablesTest::TCP_FLAGS:
            case IptablesTest::NEVER:
                return NO;
            case IptablesTest::STATE:
                return t.names.contains(QStringLiteral("UNTRACKED")) ? YES : NO;
            case IptablesTest::ICMP_TYPE: {
                const QString& n = t.names.value(0);
                const bool solicit = p_.neighbour_type == 135;
                if (n == (solicit ? u"135" : u"136") ||
                    n == (solicit ? u"neighbour-solicitation" : u"neighbour-advertisement") ||
                    n == (solicit ? u"neighbor-solicitation" : u"neighbor-advertisement"))
                    return YES;
                // Another number, or the other neighbour message by name, is surely a different
                // type: for 135, "136" is NO. Other names are not looked up here and stay MAYBE.
                bool number = false;
                n.toInt(&number);
                return number || n.startsWith(QLatin1String("neighbo")) ? NO : MAYBE;
            }
            case IptablesTest::HOP_LIMIT:
                // Neighbour discovery is sent with a hop limit of 255.
                return t.name == u"eq"   ? (t.comp == 255 ? YES : NO)
                       : t.name == u"lt" ? (255 < t.comp ? YES : NO)
                                         : (255 > t.comp ? YES : NO);
            default:
                return MAYBE;
        }
    }

    // Answers a single test for the packet. Negation swaps YES and NO but leaves MAYBE alone,
    // since not knowing a fact also means not knowing its opposite.
    Tri test(const IptablesTest& t) const {
        Tri r = MAYBE;
        // Interface tests and doubts mean the same for neighbour messages as for TCP, so they go
        // on to the common code below.
        if (p_.neighbour_type != 0 && t.kind != IptablesTest::IN_INTERFACE &&
            t.kind != IptablesTest::OUT_INTERFACE && t.kind != IptablesTest::DOUBT) {
            r = neighbour_test(t);
            if (r == MAYBE || !t.negate) return r;
            return r == YES ? NO : YES;
        }
        switch (t.kind) {
            case IptablesTest::SOURCE:
                r = t.net.contains(p_.src) ? YES : NO;
                break;
            case IptablesTest::DESTINATION:
                r = t.net.contains(p_.dst) ? YES : NO;
                break;
            case IptablesTest::IN_INTERFACE:
            case IptablesTest::OUT_INTERFACE: {
                const QString& name = t.kind == IptablesTest::IN_INTERFACE ? p_.in : p_.out;
                // An unknown name gives doubt instead of a mismatch; a NO here would wrongly skip
                // a rule that may apply.
                if (name.isEmpty()) return MAYBE;
                r = same_interface(t.name, name) ? YES : NO;
                break;
            }
            case IptablesTest::PROTOCOL:
                r = t.name == u"tcp" || t.name == u"6" || t.name == u"all" || t.name == u"0" ? YES
                                                                                             : NO;
                break;
            case IptablesTest::DPORTS:
            case IptablesTest::SPORTS: {
                const int port = t.kind == IptablesTest::DPORTS ? p_.dport : p_.sport;
                // The server's port is known and gives a plain answer. The client's is some
                // ephemeral port, so the list must cover that whole range for YES and miss it
                // entirely for NO.
                r = port >= 0 ? (in_ports(t.ports, port) ? YES : NO)
                              : ports_hold_range(t.ports, EPHEMERAL_LOW);
                break;
            }
            case IptablesTest::ANY_PORTS: {
                // Either side's port may match. The known one decides if it is listed; if not, it
                // hangs on the client's ephemeral port.
                const int known = p_.dport >= 0 ? p_.dport : p_.sport;
                if (in_ports(t.ports, known)) {
                    r = YES;
                } else {
                    r = ports_hold_range(t.ports, EPHEMERAL_LOW);
                }
                break;
            }
            case IptablesTest::STATE:
                r = t.names.contains(p_.state) ? YES : NO;
                break;
            case IptablesTest::TCP_FLAGS:
                // Bits outside the mask are ignored. With mask 18 and comp 16, a packet with PSH
                // and ACK (24) gives 16 and matches, while the first SYN gives 2 and does not.
                r = (p_.flags & t.mask) == t.comp ? YES : NO;
                break;
            case IptablesTest::DST_TYPE:
                // The server's own address is LOCAL; what the client's is, is
                // not known here.
                if (!p_.input) return MAYBE;
                r = t.names.contains(QStringLiteral("LOCAL")) ? YES : NO;
                break;
            case IptablesTest::PKT_TYPE:
                r = t.names.contains(QStringLiteral("unicast")) ||
                            t.names.contains(QStringLiteral("host"))
                        ? YES
                        : NO;
                break;
            case IptablesTest::NEVER:
            case IptablesTest::ICMP_TYPE:  // only ICMPv6 has one
                r = NO;
                break;
            case IptablesTest::HOP_LIMIT:
                return MAYBE;  // what a client's packets arrive with is not known
            case IptablesTest::DOUBT:
                return MAYBE;
        }
        if (r == MAYBE || !t.negate) return r;
        return r == YES ? NO : YES;
    }

    // Tells what a matching entry does to the packet, following jumps through walk(). The fixed
    // target names are tried before chains.
    Verdicts target(const IptablesEntry& e, int depth) {
        if (!e.target_known) return Verdicts::one(Verdicts::UNKNOWN, e.raw, WHY_TARGET);
        const QString& g = e.target;
        if (g == u"ACCEPT") return Verdicts::one(Verdicts::ACCEPT, e.raw);
        if (g == u"DROP") return Verdicts::one(Verdicts::DROP, e.raw);
        if (g == u"REJECT") return Verdicts::one(Verdicts::REJECT, e.raw);
        if (g == u"RETURN") return Verdicts::one(Verdicts::RETURN, e.raw);
        // An entry without a target just counts, and the logging targets let the packet go on.
        if (g.isEmpty() || g == u"LOG" || g == u"NFLOG" || g == u"ULOG")
            return Verdicts::one(Verdicts::CONTINUE, e.raw);
        // Neither a target that is no chain here nor a built-in chain, which is known by having a
        // policy, can be followed.
        if (!t_.chains.contains(g) || t_.policies.contains(g))
            return Verdicts::one(Verdicts::UNKNOWN, e.raw, WHY_TARGET);
        // The chain is still being walked further up the call stack. It has no cached result yet,
        // so entering it again would go round in circles.
        if (busy_.contains(g)) return Verdicts::one(Verdicts::UNKNOWN, e.raw, WHY_LOOP);
        if (depth >= MAX_DEPTH) return Verdicts::one(Verdicts::UNKNOWN, e.raw, WHY_TOO_MANY);
        Verdicts v = walk(g, depth + 1);
        if (!e.jump_goto && (v.mask & Verdicts::RETURN)) {
            // The end of a called chain goes on after the jump.
            v.drop_bit(Verdicts::RETURN);
            v.merge(Verdicts::one(Verdicts::CONTINUE, e.raw));
        }
        return v;
    }

    // Every chain is walked once, from its end up: what a packet meets from
    // rule i on is what rule i does, then (when it goes on) what follows.
    Verdicts walk(const QString& chain, int depth) {
        // Chains reached by several jumps are worked out once; this keeps the work in step with
        // the size of the listing.
        const auto done = done_.constFind(chain);
        if (done != done_.cend()) return *done;
        const auto it = t_.chains.constFind(chain);
        // A chain that is not listed acts like an empty one: the packet comes straight back, or
        // meets the policy if it is built in.
        if (it == t_.chains.cend()) return Verdicts::one(Verdicts::RETURN, {});
        busy_.insert(chain);
        const std::vector<IptablesEntry>& rules = *it;
        // What lies past the last rule. From here next always holds the outcome for a packet that
        // arrives at the rule below the current one.
        Verdicts next = Verdicts::one(Verdicts::RETURN, {});
        // Take "--dport 22 -j ACCEPT" followed by "-j DROP", for port 22. The last rule makes next
        // {DROP}, then the first replaces it with {ACCEPT}. If the first also asked for an
        // interface that is not known, it would be MAYBE and next would become {ACCEPT, DROP}.
        for (size_t i = rules.size(); i-- > 0;) {
            // The count runs over all chains of this walker. Once it is spent, the whole chain
            // becomes UNKNOWN and its earlier rules are left unread.
            if (++visits_ > MAX_VISITS) {
                next = Verdicts::one(Verdicts::UNKNOWN, rules[i].raw, WHY_TOO_MANY);
                break;
            }
            const auto [m, why] = match(rules[i]);
            if (m == NO) continue;
            Verdicts here = target(rules[i], depth);
            // A sure match that ends the walk makes everything below unreachable, so the outcomes
            // gathered so far are thrown away.
            if (m == YES && !(here.mask & Verdicts::CONTINUE)) {
                next = here;
                continue;
            }
            here.drop_bit(Verdicts::CONTINUE);
            // The packet may match or pass by, so both this rule's outcomes and those that follow
            // stay possible.
            if (m == MAYBE) {
                here.doubt_rule.clear();  // this rule comes before what it leads to
                here.merge(next);
                // match() gives a test along with every MAYBE, so the pointer is not null here. A
                // doubt brings its own reason; other kinds get a general one.
                here.doubt_why = why->kind == IptablesTest::DOUBT ? why->name
                                 : why->kind == IptablesTest::IN_INTERFACE ||
                                         why->kind == IptablesTest::OUT_INTERFACE
                                     ? QString::fromLatin1(WHY_INTERFACE)
                                     : QString::fromLatin1(WHY_MATCH);
                here.doubt_rule = rules[i].raw;
            } else {
                here.merge(next);
            }
            next = here;
        }
        // Done only after the last rule, so that a jump back from inside the chain is seen as a
        // loop and no half-finished result is cached.
        busy_.remove(chain);
        done_.insert(chain, next);
        return next;
    }

    const IptablesTables& t_;
    const Packet& p_;
    QHash<QString, Verdicts> done_;
    QSet<QString> busy_;
    long visits_ = 0;
};

// Gives a sure verdict only if all possible outcomes agree on letting the packet through or on
// stopping it.
Finding finding_of(const Verdicts& v) {
    Finding f;
    const auto decided = [&](Verdict verdict, unsigned bit) {
        f.verdict = verdict;
        f.rule = v.by[Verdicts::bit_index(bit)];
        f.why =
            QString::fromLatin1(f.rule.startsWith(QLatin1String("-P ")) ? WHY_POLICY : WHY_RULE);
        return f;
    };
    if (v.mask == Verdicts::ACCEPT) return decided(Verdict::ACCEPTED, Verdicts::ACCEPT);
    // Dropped or rejected, the packet does not pass, so a mix of the two is still certain: mask 6
    // gives DROPPED. Mask 3, ACCEPT with DROP, falls through to UNKNOWN.
    if (v.mask != 0 && (v.mask & ~unsigned(Verdicts::DROP | Verdicts::REJECT)) == 0)
        return (v.mask & Verdicts::DROP) ? decided(Verdict::DROPPED, Verdicts::DROP)
                                         : decided(Verdict::REJECTED, Verdicts::REJECT);
    f.verdict = Verdict::UNKNOWN;
    if (v.mask & Verdicts::UNKNOWN) {
        f.why = v.unknown_why;
        f.rule = v.by[Verdicts::bit_index(Verdicts::UNKNOWN)];
    } else {
        // A mix without the UNKNOWN bit stems from a rule that matched MAYBE, and the first such
        // rule is the one to show.
        f.why = v.doubt_why;
        f.rule = v.doubt_rule;
    }
    return f;
}

}  // namespace

// Adds one "-A" or "-I" line to its chain, creating the chain if needed. Any other line, such as
// "COMMIT", is left alone and gives false.
bool add_iptables_line(IptablesTables& tables, QStringView line, bool at_front) {
    line = line.trimmed();
    if (!line.startsWith(u"-A ") && !line.startsWith(u"-I ")) return false;
    const std::optional<QStringList> words = iptables_words(line);
    IptablesEntry e;
    QString chain;
    if (!words || words->size() < 2) {
        // Words that cannot be read are a rule that cannot be judged.
        chain = line.mid(3).split(u' ').value(0).toString();
        e.raw = line.toString();
        // The entry has no tests, so match() says YES, and this makes target() answer UNKNOWN for
        // a packet that reaches it. Skipping the line could hide a rule that drops the connection.
        e.target_known = false;
    } else {
        chain = words->at(1);
        qsizetype from = 2;
        // "-I CHAIN 1 ...": the position is ours to place.
        if (words->at(0) == u"-I" && words->size() > 2 && !words->at(2).startsWith(u'-')) from = 3;
        e = read_entry(*words, from, line.toString());
    }
    std::vector<IptablesEntry>& rules = tables.chains[chain];
    // The caller's at_front decides the place, whichever of "-A" and "-I" the line has. Order
    // matters, since the first rule that settles a packet wins.
    if (at_front) {
        rules.insert(rules.begin(), std::move(e));
    } else {
        rules.push_back(std::move(e));
    }
    return true;
}

// Reads both "iptables -S" output and the restore format. Calls add to what the tables already
// hold, so several texts can be read in turn.
void add_iptables_text(IptablesTables& tables, const QString& text) {
    // iptables_verdict() answers that nothing was read unless this is set, which tells an empty
    // firewall from a failed listing.
    tables.read = true;
    for (const QString& whole : iptables_lines(text)) {
        const QStringView line = QStringView(whole).trimmed();
        if (line.startsWith(u"-P ") || line.startsWith(u':')) {
            const QStringList w =
                line.mid(line.startsWith(u':') ? 1 : 3).toString().split(u' ', Qt::SkipEmptyParts);
            if (w.isEmpty()) continue;
            const bool builtin = w[0] == u"INPUT" || w[0] == u"OUTPUT" || w[0] == u"FORWARD";
            if (line.startsWith(u':')) tables.chains[w[0]].clear();  // a restore empties it
            tables.chains[w[0]];
            // Policies are kept for built-in chains alone; target() relies on that to tell them
            // from chains a rule may jump to. For ":INPUT DROP [0:0]" the words are INPUT, DROP
            // and the counters, and the policy is DROP.
            if (builtin && w.size() > 1 && w[1] != u"-") tables.policies.insert(w[0], w[1]);
        } else if (line.startsWith(u"-N ")) {
            tables.chains[line.mid(3).trimmed().toString()];
        } else {
            add_iptables_line(tables, line);
        }
    }
    // Makes sure the built-in chains exist with a policy even if the text does not name them. A
    // policy read earlier is kept.
    for (const char* builtin : {"INPUT", "OUTPUT", "FORWARD"}) {
        tables.chains[QLatin1String(builtin)];
        if (!tables.policies.contains(QLatin1String(builtin)))
            tables.policies.insert(QLatin1String(builtin), QStringLiteral("ACCEPT"));
    }
}

IptablesTables parse_iptables_tables(const QString& text, bool v6) {
    IptablesTables t;
    t.v6 = v6;
    // Returns before read is set, so that an empty reply does not pass for a firewall without
    // rules.
    if (text.trimmed().isEmpty()) return t;
    add_iptables_text(t, text);
    return t;
}

// The connection works only if each of its packets passes. The answer is the first packet that is
// stopped, else the first that cannot be judged, else the finding for the opening packet.
Finding iptables_verdict(const IptablesTables& tables, const Connection& via) {
    Finding f;
    if (!via.known()) {
        f.why = QString::fromLatin1(WHY_CONNECTION);
        return f;
    }
    const auto client = parse_address(via.client_address);
    const auto server = parse_address(via.server_address);
    // Both ends must be of one family, as the tables are for IPv4 or IPv6 and the next check
    // compares them with the server's.
    if (!client || !server || client->v6 != server->v6) {
        f.why = QString::fromLatin1(WHY_CONNECTION);
        return f;
    }
    if (!tables.read || tables.v6 != server->v6) {
        f.why = QString::fromLatin1(WHY_NOT_READ);
        return f;
    }
    // The first packet, the client's next ones, and the server's answers.
    // Over IPv6 also the neighbour discovery both ways.
    struct Step {
        bool input;
        const char* state;
        int flags;
        int neighbour_type = 0;
    };
    // The order decides which finding is reported. Later packets matter too: a firewall may let
    // the SYN in and still drop the answers if OUTPUT lacks a rule for them.
    const Step steps[] = {{true, "NEW", SYN},
                          {false, "ESTABLISHED", SYN | ACK},
                          {true, "ESTABLISHED", ACK},
                          {true, "ESTABLISHED", PSH | ACK},
                          {false, "ESTABLISHED", PSH | ACK},
                          {true, "UNTRACKED", 0, 135},
                          {true, "UNTRACKED", 0, 136},
                          {false, "UNTRACKED", 0, 135},
                          {false, "UNTRACKED", 0, 136}};
    std::optional<Finding> unsure;
    Finding first;
    bool have_first = false;
    for (const Step& s : steps) {
        // IPv4 finds its neighbours by ARP, which does not pass through these tables.
        if (s.neighbour_type != 0 && !server->v6) continue;
        Packet p;
        p.neighbour_type = s.neighbour_type;
        // Stays empty if the next hop is not known or cannot be parsed; source tests on a
        // neighbour's message are then mostly MAYBE.
        if (s.neighbour_type != 0) p.neighbour = parse_address(via.next_hop);
        p.input = s.input;
        p.src = s.input ? *client : *server;
        p.dst = s.input ? *server : *client;
        (s.input ? p.in : p.out) = via.interface;
        (s.input ? p.dport : p.sport) = via.port;
        p.state = QString::fromLatin1(s.state);
        p.flags = s.flags;
        // A fresh walker for each packet, since cached chain results depend on its ports, flags
        // and state.
        Walker walker(tables, p);
        const Finding one =
            finding_of(walker.builtin(QString::fromLatin1(s.input ? "INPUT" : "OUTPUT")));
        // One stopped packet is enough to break the connection, so this outranks a doubt found at
        // an earlier step.
        if (one.verdict == Verdict::DROPPED || one.verdict == Verdict::REJECTED) return one;
        if (one.verdict == Verdict::UNKNOWN && !unsure) unsure = one;
        if (!have_first) {
            first = one;
            have_first = true;
        }
    }
    return unsure ? *unsure : first;
}

}  // namespace tv::firewall
