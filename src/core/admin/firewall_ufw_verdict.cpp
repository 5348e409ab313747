/*
 * Works out what ufw would do with a connection by rebuilding the iptables tables it would load.
 * ufw_tables starts from the live tables, takes out ufw's own chains and hooks and, if ufw is to
 * be on, builds them again from the held files and the given user rules. ufw_verdict then has
 * iptables_verdict judge the result. ufw_user_without and ufw_user_with return edited user-rule
 * text, which can be passed in as those user rules.
 */
#include "core/admin/firewall_verdict.h"

namespace tv::firewall {

namespace {

// Every chain ufw-init creates before it loads ufw's files; the logging ones
// only log, so empty they decide the same.
constexpr const char* UFW_CHAINS[] = {
    "logging-deny",          "logging-allow",        "not-local",
    "user-logging-input",    "user-limit-accept",    "user-limit",
    "skip-to-policy-input",  "reject-input",         "after-logging-input",
    "after-input",           "user-input",           "before-input",
    "before-logging-input",  "track-input",          "track-output",
    "skip-to-policy-output", "reject-output",        "after-logging-output",
    "after-output",          "user-logging-output",  "user-output",
    "before-output",         "before-logging-output"};
// The order is the order in which a packet meets the chains. The reject and track chains come last
// and see only what the earlier ones left undecided.
constexpr const char* INPUT_HOOKS[] = {"before-logging-input", "before-input", "after-input",
                                       "after-logging-input",  "reject-input", "track-input"};
constexpr const char* OUTPUT_HOOKS[] = {"before-logging-output", "before-output", "after-output",
                                        "after-logging-output",  "reject-output", "track-output"};

// The kernel's rules of a built-in chain without ufw's hooks, and where the
// hooks stood (the end when they were not there: ufw appends them).
size_t strip_hooks(std::vector<IptablesEntry>& rules, const QString& prefix) {
    // For rules A, hook, hook, B this leaves A, B and returns 1, an index into the stripped list
    // and not the original one.
    size_t at = SIZE_MAX;
    std::vector<IptablesEntry> kept;
    for (IptablesEntry& e : rules) {
        if (e.target.startsWith(prefix)) {
            if (at == SIZE_MAX) at = kept.size();
            continue;
        }
        kept.push_back(std::move(e));
    }
    rules = std::move(kept);
    return at == SIZE_MAX ? rules.size() : at;
}

}  // namespace

// Returns the tables with read set to false when they cannot be known, so check read before
// relying on the chains.
IptablesTables ufw_tables(const HeldRules& held, bool v6, bool enabled, const QString& user) {
    const QString prefix = QLatin1String(v6 ? "ufw6-" : "ufw-");
    const QString live = v6 ? held.iptables_v6 : held.iptables_v4;
    IptablesTables t = parse_iptables_tables(live, v6);
    if (!t.read) return t;
    // Must be asked before the loop below erases the chain it looks for.
    const bool was_on = t.chains.contains(prefix + QStringLiteral("user-input"));
    // ufw's own chains are what its files make them.
    for (auto it = t.chains.begin(); it != t.chains.end();) {
        it = it.key().startsWith(prefix) ? t.chains.erase(it) : std::next(it);
    }
    QHash<QString, size_t> hooks;
    for (const char* builtin : {"INPUT", "OUTPUT", "FORWARD"}) {
        const QString name = QLatin1String(builtin);
        hooks.insert(name, strip_hooks(t.chains[name], prefix));
    }
    // If ufw's chains were not loaded, the live policies are not its doing and stay as they are.
    if (!enabled) {
        // ufw-init stop leaves every policy at ACCEPT.
        if (was_on) {
            for (const char* builtin : {"INPUT", "OUTPUT", "FORWARD"})
                t.policies.insert(QLatin1String(builtin), QStringLiteral("ACCEPT"));
        }
        return t;
    }
    const int f = v6 ? 1 : 0;
    // The after file may be empty, but the before rules, the user rules and the input policy are
    // required. IPv6 also needs to be switched on in ufw's defaults.
    if (held.ufw_before[f].trimmed().isEmpty() || user.trimmed().isEmpty() ||
        held.ufw_input_policy.isEmpty() || (v6 && !held.ufw_ipv6)) {
        t.read = false;  // what ufw would load is not known
        return t;
    }
    // Indexing creates each chain empty, so a jump to one that no file fills still has a target.
    for (const char* chain : UFW_CHAINS)
        t.chains[prefix + QLatin1String(chain)];
    const QString policy = held.ufw_input_policy;
    const auto add = [&](const QString& line) { add_iptables_line(t, line); };
    if (policy == u"REJECT") add(QStringLiteral("-A %1reject-input -j REJECT").arg(prefix));
    if (policy == u"ACCEPT") {
        add(QStringLiteral("-A %1track-input -p tcp -m conntrack --ctstate NEW -j ACCEPT")
                .arg(prefix));
        add(QStringLiteral("-A %1track-input -p udp -m conntrack --ctstate NEW -j ACCEPT")
                .arg(prefix));
    }
    // A built-in chain cannot have REJECT as its policy. The rule added to reject-input does the
    // refusing, and DROP stands behind it.
    const QString drop = policy == u"REJECT" ? QStringLiteral("DROP") : policy;
    add(QStringLiteral("-A %1skip-to-policy-input -j %2").arg(prefix, drop));
    add(QStringLiteral("-A %1skip-to-policy-output -j ACCEPT").arg(prefix));
    add_iptables_text(t, held.ufw_before[f]);
    add_iptables_text(t, held.ufw_after[f]);
    add_iptables_text(t, user);
    // Added after the files are read, so these jumps land at the end of the before chains: user
    // rules decide only what the before rules let through.
    add(QStringLiteral("-A %1before-input -j %1user-input").arg(prefix));
    add(QStringLiteral("-A %1before-output -j %1user-output").arg(prefix));
    // The jumps are parsed into a scratch table first, because add_iptables_line appends and the
    // hooks belong where they stood. With one foreign rule ahead of them and one behind, the six
    // jumps go in at index 1 and the last rule moves to index 7.
    const auto hook = [&](const char* builtin, const char* const* names, size_t count) {
        const QString chain = QLatin1String(builtin);
        std::vector<IptablesEntry> entries;
        IptablesTables scratch;
        for (size_t i = 0; i < count; ++i)
            add_iptables_line(
                scratch,
                QStringLiteral("-A %1 -j %2%3").arg(chain, prefix, QLatin1String(names[i])));
        std::vector<IptablesEntry>& rules = t.chains[chain];
        const std::vector<IptablesEntry>& added = scratch.chains[chain];
        const size_t at = std::min(hooks.value(chain), rules.size());
        rules.insert(rules.begin() + qsizetype(at), added.begin(), added.end());
    };
    hook("INPUT", INPUT_HOOKS, std::size(INPUT_HOOKS));
    hook("OUTPUT", OUTPUT_HOOKS, std::size(OUTPUT_HOOKS));
    t.policies.insert(QStringLiteral("INPUT"), drop);
    // Outgoing is ufw's "allow" unless set otherwise; answers are accepted as
    // established by before.rules either way.
    t.policies.insert(QStringLiteral("OUTPUT"), QStringLiteral("ACCEPT"));
    return t;
}

// The connection's family selects both the live tables and the user rules. With ufw off, an
// acceptance that comes from a chain policy is explained by ufw being off, while one from a rule
// keeps its own reason.
Finding ufw_verdict(const HeldRules& held, bool enabled, const QString& user4, const QString& user6,
                    const Connection& via) {
    const bool v6 = via.ipv6();
    const IptablesTables t = ufw_tables(held, v6, enabled, v6 ? user6 : user4);
    Finding f = iptables_verdict(t, via);
    if (!enabled && f.verdict == Verdict::ACCEPTED && f.rule.startsWith(QLatin1String("-P ")))
        f.why = QString::fromLatin1(WHY_OFF);
    return f;
}

// Drops every record whose key is listed, so all port lines of one profile rule go together. The
// blank line or marker that ends a dropped record is kept, and a following tuple line is judged by
// its own key.
QString ufw_user_without(const QString& user, const QStringList& keys) {
    QStringList out;
    bool skipping = false;
    for (const QString& line : user.split(u'\n')) {
        if (line.startsWith(QLatin1String("### tuple ###"))) {
            skipping = keys.contains(ufw_tuple_key(line));
            if (skipping) continue;
        } else if (skipping) {
            // A record's rules run to the blank line or the next marker.
            if (line.trimmed().isEmpty() || line.startsWith(QLatin1String("###"))) {
                skipping = false;
            } else {
                continue;
            }
        }
        out << line;
    }
    return out.join(u'\n');
}

// Without an end marker the lines go at the end of the text, after a newline that keeps them apart
// from an unfinished last line.
QString ufw_user_with(const QString& user, const QStringList& lines) {
    // ufw appends a rule to the rules section, before its end marker.
    const qsizetype end = user.indexOf(QLatin1String("### END RULES ###"));
    const QString added = lines.join(u'\n') + u'\n';
    if (end < 0) return user + u'\n' + added;
    return user.left(end) + added + user.mid(end);
}

}  // namespace tv::firewall
