/*
 * Turns what ufw prints and stores into a FirewallState. read_ufw cuts a reply into named
 * sections, throws FirewallError when ufw gave no usable answer, and otherwise fills in the
 * status, the incoming default, the held rule files and the rule list. For the list,
 * parse_ufw_rules has ufw_words split each listed rule and ufw_rule read it, which also builds a
 * key in the form tuple_key makes from "### tuple ###" lines. That shared key is how a rule finds
 * its address family and its profile's ports, so both builders must change together.
 */
#include "core/admin/firewall_state.h"

#include <QRegularExpression>
#include <QSet>

#include "core/admin/admin_script.h"
#include "core/admin/firewall_address.h"
#include "core/admin/firewall_text.h"
#include "core/ssh/remote_stream.h"

namespace tv::firewall {

using text::blank;
using text::joined;

// ufw says so on the first line of its output: later lines are rules, whose
// comments could read like a refusal.
bool ufw_refused(const QString& text) {
    // A refusal at the head of one section is enough. A reply without sections is judged as a
    // whole.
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

// state.raw is filled before the first throw and the other fields after the last one, so a failed
// read leaves the status, the held files and the rules as the caller had them.
void read_ufw(FirewallState& state, const QString& text, int status, const QString& err) {
    const auto s = admin::sections(text);
    const QString verbose = joined(s.value(QStringLiteral("VERBOSE")));
    const QString added = joined(s.value(QStringLiteral("ADDED")));
    state.raw = s.isEmpty() ? text : verbose.trimmed() + QStringLiteral("\n\n") + added.trimmed();
    // ufw's own lines come first: a comment further down cannot stand in.
    static const QRegularExpression status_re(QStringLiteral("^Status:\\s*(\\w+)"),
                                              QRegularExpression::MultilineOption);
    const auto status_match = status_re.match(verbose);
    const QString body = verbose + '\n' + added;
    // A sudo that failed says so without any status line.
    if (status != 0 && (blank(body) || !status_match.hasMatch())) {
        // Standard error is preferred, then ufw's own output, then a fixed sentence, so the
        // message is never empty.
        const QString e = err.trimmed();
        throw FirewallError(!e.isEmpty()   ? e
                            : !blank(body) ? body.trimmed()
                                           : QStringLiteral("ufw status failed"));
    }
    if (ufw_refused(text)) throw FirewallError(body.trimmed());
    // The whole word is compared, so "inactive" does not pass for "active". A reply with exit
    // status 0 but no status line counts as inactive.
    state.active = status_match.hasMatch() && status_match.captured(1) == QLatin1String("active");
    static const QRegularExpression default_re(
        QStringLiteral("^Default:\\s*(\\w+)\\s*\\(incoming\\)"),
        QRegularExpression::MultilineOption);
    // "Default: deny (incoming), ..." gives "deny". Without such a line default_in keeps the value
    // it came with.
    const auto d = default_re.match(verbose);
    if (d.hasMatch()) state.default_in = d.captured(1);
    HeldRules& held = state.held;
    // A section the reply lacks becomes an empty string here, and ufw_tables takes an empty before
    // or user file to mean that the rules are unknown. Index 0 is IPv4 and index 1 is IPv6
    // throughout.
    const auto part = [&](const char* name) { return joined(s.value(QLatin1String(name))); };
    held.ufw_user[0] = part("USER4");
    held.ufw_user[1] = part("USER6");
    held.ufw_before[0] = part("BEFORE4");
    held.ufw_before[1] = part("BEFORE6");
    held.ufw_after[0] = part("AFTER4");
    held.ufw_after[1] = part("AFTER6");
    held.iptables_v4 = part("IPT4");
    held.iptables_v6 = part("IPT6");
    // These are KEY=value lines, and a later assignment replaces an earlier one, as it would in a
    // shell.
    for (const QString& line : s.value(QStringLiteral("DEFAULTS"))) {
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0) continue;
        QString value = line.mid(eq + 1).trimmed();
        // DEFAULT_INPUT_POLICY="DROP" is kept as DROP. The size check stops a lone quote from
        // counting as both the opening and the closing one.
        if (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"'))
            value = value.mid(1, value.size() - 2);
        // The key must match in full, so a commented-out "#IPV6=yes" sets nothing.
        const QStringView key = QStringView(line).left(eq).trimmed();
        if (key == u"DEFAULT_INPUT_POLICY") held.ufw_input_policy = value;
        if (key == u"IPV6") held.ufw_ipv6 = value.compare(u"yes", Qt::CaseInsensitive) == 0;
    }
    state.rules = parse_ufw_rules(added, held.ufw_user[0], held.ufw_user[1]);
}

namespace {

// A plain word is only a view, so the listing must outlive its words. The quoted flag outlasts the
// quotes themselves because it later tells a name from a keyword.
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
        // A newline is not skipped with the other blanks: outside quotes it ends the rule.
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
        // A quote may open in the middle of a word, so quoted and bare stretches are glued
        // together until a blank outside quotes: a'b c'd becomes the one word "ab cd".
        w.quoted = true;
        w.owned = QString(data + start, at - start);
        while (at < n && !ends_word(data[at])) {
            if (data[at] == u'\'') {
                const qsizetype close = text.indexOf(u'\'', at + 1);
                if (close < 0) {
                    // With no closing quote there is no telling where the next rule starts, so the
                    // rest of the listing is given up along with this rule.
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
    // A word that came quoted is quoted again whatever it holds, and so is an empty one, which
    // would vanish from the command if left bare. A leading dash also rules out the bare form.
    const QStringView t = w.text();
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

// A quoted word never counts as a keyword, so a profile listed as 'in' stays a name.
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
    // The fields are action, protocol, port, destination, source port and source, then two profile
    // names when there are nine, and the direction last. A profile key leaves out protocol and
    // ports, since the listing names only the profile. Spaces in a name are stored as %20 and put
    // back to match the listing.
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
    // An empty key marks a line that is no readable tuple, and read_tuples passes over it.
    return {};
}

// Several tuple lines can share one profile key, as the key holds no port. Hence the multi-hash:
// each line adds its own port under the same key.
struct Tuples {
    QSet<QString> keys;
    QMultiHash<QString, QString> app_ports;  // key → "22/tcp" or "5298"
};

QStringList tuple_fields(QStringView line) {
    QStringList f;
    line = line.trimmed();
    if (!line.startsWith(u"### tuple ###")) return f;
    // 13 is the length of the marker. The comment field is dropped because tuple_key tells the two
    // layouts apart by their number of fields.
    for (QStringView w : line.mid(13).split(u' ', Qt::SkipEmptyParts)) {
        if (!w.startsWith(u"comment=")) f << w.toString();
    }
    return f;
}

Tuples read_tuples(const QString& text) {
    Tuples t;
    for (QStringView line : QStringView(text).split(u'\n')) {
        const QStringList f = tuple_fields(line);
        const QString key = tuple_key(f);
        if (key.isEmpty()) continue;
        t.keys.insert(key);
        // Only a destination profile has its ports kept; "-" stands for none. Protocol "any" gives
        // the bare port, without a slash.
        if (f.size() == 9 && f[6] != QLatin1String("-"))
            t.app_ports.insert(key, f[1] == QLatin1String("any") ? f[2] : f[2] + '/' + f[1]);
    }
    return t;
}

// Without ufw's own record, an address still tells its family.
const char* family_of_addresses(const Rule& r) {
    // The source is tried first, so it decides when both addresses can be parsed.
    for (const QString& a : {r.source, r.destination}) {
        const auto network = parse_network(a);
        if (network) return network->v6 ? FAMILY_V6 : FAMILY_V4;
    }
    return FAMILY_UNKNOWN;
}

// Reads the words from left to right, with source_side and out_side remembering which end a later
// "port", "app" or "on" belongs to. The key is put together after the loop, when all parts are
// known. The caller makes sure there are at least two words.
Rule ufw_rule(const std::vector<Word>& words, QString& key) {
    // Matches a whole word such as "22", "80,443" or "6000:6007/tcp", which splits into
    // "6000:6007" and "tcp".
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
    // Actions other than deny and reject, such as limit, leave r.action at its default. The key
    // still carries the action as written.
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
        // The comment closes the rule, so reading stops here. The check comes before the word is
        // added to named, which keeps the comment out of the handle. Without a value after it,
        // "comment" is read like any other word.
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
                // Not a keyword that takes a value, so the next word stays in place for its own
                // turn.
                valued = false;
            }
            if (valued) {
                // The increment consumes the value, which would otherwise be read again as a
                // target.
                append_command_word(named, words[++i]);
                continue;
            }
        }
        if (is_word(w, "out")) {
            // out_side is set for routed rules too, since they can name an interface for each way:
            // "in on eth0 out on eth1".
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
            // What is neither keyword nor port list is taken as a profile name.
            r.service = w.text().toString();
        }
    }
    // Routed traffic passes through the server: no direction of its own.
    if (route) r.direction = QStringLiteral("fwd");
    if (any_address(dst) != QLatin1String("any")) r.destination = dst.toString();
    if (r.direction == QLatin1String("in")) r.interface = on_in;
    QString way;
    // Interfaces are written as the tuples have them: "in_eth0", "out_eth1", or "in_eth0!out_eth1"
    // for a routed rule with both.
    if (!on_in.isEmpty()) way = QStringLiteral("in_") + on_in;
    if (!on_out.isEmpty())
        way += (way.isEmpty() ? QString() : QStringLiteral("!")) + QStringLiteral("out_") + on_out;
    // With no interface the field is plain "out" or "in", and a routed rule gets "in".
    if (way.isEmpty())
        way = r.direction == QLatin1String("out") ? r.direction : QStringLiteral("in");
    // A logged routed rule reads "route:allow_log".
    const QString verb = (route ? QStringLiteral("route:") : QString()) + action.toString() +
                         (log.isEmpty() ? QString() : QStringLiteral("_") + log);
    const QChar bar = u'|';
    const QString src = any_address(r.source);
    const QString to = any_address(dst);
    // Field for field the layout of tuple_key, with "any" for a missing port or protocol and "-"
    // for a missing profile. A profile on either side selects the "A" form.
    key = r.service.isEmpty() && source_app.isEmpty()
              ? QStringLiteral("P|") + verb + bar +
                    (r.proto.isEmpty() ? QStringLiteral("any") : r.proto) + bar +
                    (r.port.isEmpty() ? QStringLiteral("any") : r.port) + bar + to + bar +
                    (source_port.isEmpty() ? QStringLiteral("any") : source_port) + bar + src +
                    bar + way
              : QStringLiteral("A|") + verb + bar + to + bar + src + bar +
                    (r.service.isEmpty() ? QStringLiteral("-") : r.service) + bar +
                    (source_app.isEmpty() ? QStringLiteral("-") : source_app) + bar + way;
    // The handle is the rule without "ufw" and without its comment. raw is built from it, so it
    // must be set first.
    r.handle = std::move(named);
    r.raw = QStringLiteral("ufw ") + r.handle;
    if (!comment.isEmpty()) r.raw += QStringLiteral(" comment ") + quote(one_line(comment));
    if (!r.service.isEmpty()) r.kind = QStringLiteral("service");
    return r;
}

}  // namespace

// Gives the key of a single stored line, or an empty string when it is no tuple. ufw_user_without
// finds records by it.
QString ufw_tuple_key(QStringView line) {
    return tuple_key(tuple_fields(line));
}

// Walks the listing by position rather than by line, because a quoted comment can span lines. Each
// step moves at forward, past a rule or past a line.
std::vector<Rule> parse_ufw_rules(const QString& text, const QString& tuples4,
                                  const QString& tuples6) {
    const Tuples v4 = read_tuples(tuples4);
    const Tuples v6 = read_tuples(tuples6);
    // When neither file yields a tuple, every rule's family has to come from its addresses.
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
            // Too few words for a rule: a bare "ufw", or an unclosed quote that emptied the list.
            if (words.size() < 2) continue;
            QString key;
            Rule r = ufw_rule(words, key);
            r.record = key;
            const bool in4 = v4.keys.contains(key);
            const bool in6 = v6.keys.contains(key);
            // A key found in both files is one rule that holds for both families. A rule missing
            // from both falls back on its addresses, and stays unknown if they give no answer.
            r.family = QString::fromLatin1(!known || (!in4 && !in6) ? family_of_addresses(r)
                                           : in4 && in6             ? FAMILY_BOTH
                                           : in4                    ? FAMILY_V4
                                                                    : FAMILY_V6);
            if (!r.service.isEmpty() && (in4 || in6)) {
                // A profile allowed for both families brings "22/tcp" from each file, so
                // duplicates are removed.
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

}  // namespace tv::firewall
