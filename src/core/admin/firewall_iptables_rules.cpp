/*
 * Turns rule listings in the form iptables -S prints into rule rows for a FirewallState.
 * read_iptables takes the V4 and V6 sections out of a marked reply and gives each to
 * parse_iptables, which has iptables_lines rejoin rules whose quoted text spans lines and
 * iptables_words split a rule into words. Rows and chain policies come back together, and the IPv4
 * rows go before the IPv6 ones. Without a V4 listing the reading fails, while an empty V6 section
 * just adds nothing.
 */
#include "core/admin/firewall_state.h"

#include "core/admin/admin_script.h"
#include "core/admin/firewall_text.h"

namespace tv::firewall {

using text::blank;
using text::joined;
using text::without_markers;

namespace {

// Returns references to static strings, so the result outlives the call. A word other than the
// three verdicts gives an empty string, which parse_iptables uses to tell a verdict from a jump.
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

// Whether a double quote stays open at the end of `line`, given whether one
// was open at its start (\" and \\ inside quotes are escapes).
bool quote_open_after(QStringView line, bool open) {
    // For example, --comment "a ends with the quote open, and a next line b" -j DROP closes it
    // again.
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (open && line[i] == u'\\' && i + 1 < line.size()) {
            ++i;
        } else if (line[i] == u'"') {
            open = !open;
        }
    }
    return open;
}

}  // namespace

QStringList iptables_lines(const QString& text) {
    // A quote that never closes keeps what is left as one line, which reads
    // as no rule: it cannot become a rule of its own either way.
    QStringList out;
    QString pending;
    bool open = false;
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (open) {
            // The newline goes back in, so a comment that holds a line break followed by -A INPUT
            // -j ACCEPT stays inside its own rule and is not listed as a second one.
            pending += u'\n';
            pending += line;
        } else {
            pending = line.toString();
        }
        open = quote_open_after(line, open);
        if (!open) out << pending;
    }
    if (open) out << pending;
    return out;
}

// Splits on spaces and takes the quotes off: --comment "a \"b\"" gives the words --comment and a
// "b". An empty pair of quotes still gives a word, so an option keeps its value. An unclosed quote
// gives nullopt for the whole line.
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

IptablesListing parse_iptables(const QString& text, bool v6) {
    struct Token {
        const char* option;
        int field;
    };
    // FIELDS stays last so that its value is the number of fields, which sizes the arrays below.
    enum { SOURCE, DESTINATION, PROTOCOL, DPORT, SPORT, TARGET, IFACE, FIELDS };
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
    const QStringList lines = iptables_lines(text);
    const QString family = QString::fromLatin1(v6 ? FAMILY_V6 : FAMILY_V4);
    for (const QString& whole : lines) {
        const QStringView line = QStringView(whole).trimmed();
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
            // This row takes no number from counts. An unclosed quote swallows the rest of the
            // listing, so no later handle is shifted by that.
            r.chain = line.mid(3).split(u' ').value(0).toString();
            r.raw = line.toString();
            r.action.clear();
            r.kind = QString::fromLatin1(KIND_RAW);
            r.deletable = false;
            r.family = family;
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
            if (field >= 0 && i + 1 < words.size()) {
                // A negated value is kept with its "!": it names what is excluded.
                if (!seen[field]) {
                    values[field] = (negate ? QStringLiteral("!") : QString()) + words[i + 1];
                    seen[field] = true;
                }
                // Steps over the value so that it is not looked up as an option itself.
                ++i;
            }
            negate = false;
        }
        Rule r;
        r.chain = words[1];
        // Handles are positions within a chain, counted from 1 as iptables numbers its rules: rows
        // in INPUT, INPUT, FORWARD get 1, 2, 1. Jumps must be counted too, or later numbers would
        // point at the wrong rule.
        r.handle = QString::number(++counts[r.chain]);
        r.target = values[TARGET];
        r.action = action_of_word(r.target);
        r.direction = QString::fromLatin1(r.chain == QLatin1String("OUTPUT") ? OUT : IN);
        if (values[PROTOCOL] != QLatin1String("all")) r.proto = values[PROTOCOL];
        r.port = values[DPORT];
        // An address that matches everything is left unset, like the protocol "all" above, so an
        // empty field means no limit.
        const auto any = [](const QString& a) {
            return a == QLatin1String("0.0.0.0/0") || a == QLatin1String("::/0");
        };
        if (!any(values[SOURCE])) r.source = values[SOURCE];
        if (!any(values[DESTINATION])) r.destination = values[DESTINATION];
        r.interface = values[IFACE];
        r.family = family;
        r.raw = line.toString();
        // -j LOG or a jump to a user chain makes the row KIND_JUMP; ACCEPT, DROP, REJECT, RETURN
        // or no target makes it KIND_RAW.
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
    // Even an empty filter table lists its chain policies, so blank text means the command gave no
    // listing, and stderr is the better message if it has one.
    if (blank(v4)) {
        const QString e = err.trimmed();
        throw FirewallError(e.isEmpty() ? QStringLiteral("iptables -S returned nothing") : e);
    }
    const QString v6 = joined(s.value(QStringLiteral("V6")));
    state.held.iptables_v4 = v4;
    state.held.iptables_v6 = v6;
    IptablesListing listing = parse_iptables(v4);
    IptablesListing listing6 = parse_iptables(v6, true);
    // Comes from IPv4 alone and keeps the iptables word, such as DROP; it is empty when no INPUT
    // policy was listed.
    state.default_in = listing.policies.value(QStringLiteral("INPUT"));
    // A policy other than ACCEPT, in either family, filters traffic without a single rule, so it
    // alone makes the firewall active.
    bool restrictive = false;
    for (const IptablesListing* l : {&listing, &listing6}) {
        for (auto it = l->policies.cbegin(); it != l->policies.cend(); ++it) {
            if (it.value() != QLatin1String("ACCEPT")) restrictive = true;
        }
    }
    // Must be worked out before the rows are moved out of the listings below.
    state.active = !listing.rules.empty() || !listing6.rules.empty() || restrictive;
    state.rules = std::move(listing.rules);
    state.rules.insert(state.rules.end(), std::make_move_iterator(listing6.rules.begin()),
                       std::make_move_iterator(listing6.rules.end()));
}

}  // namespace tv::firewall
