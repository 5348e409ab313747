// Runs the firewall evaluator's differential corpus at length: thousands of
// generated rule sets applied in the firewall namespace and tried for real.
//   firewall_differential SEED [SETS] [iptables|ufw|firewalld|both]
// Needs root and the namespaces' variables (scripts/test_firewall.sh,
// scripts/test_firewalld.sh); "both" is iptables and ufw.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/admin/firewalld_differential.h"

using namespace tv::test::differential;

namespace {

void print(const char* backend, const Tally& t) {
    print_tally(std::cout, backend, t);
    // Flushed before the printf calls, so that the summary comes out ahead of the rule sets even
    // if the two streams buffer separately.
    std::cout.flush();
    for (const QString& s : t.lockout_sets)
        std::printf("LOCK-OUT:\n%s\n", s.toLocal8Bit().constData());
    for (const QString& s : t.wrong_sets)
        std::printf("WRONG DENY:\n%s\n", s.toLocal8Bit().constData());
}

}  // namespace

// Returns 2 for a missing seed or an unusable environment, 1 if any lock-out was counted, and 0
// otherwise. Wrong denies and refused sets are printed but do not change the exit code.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED [SETS] [iptables|ufw|firewalld|both]\n", argv[0]);
        return 2;
    }
    const unsigned seed = unsigned(std::strtoul(argv[1], nullptr, 10));
    const int sets = argc > 2 ? std::atoi(argv[2]) : 2000;
    const char* which = argc > 3 ? argv[3] : "both";
    if (std::strcmp(which, "firewalld") == 0) {
        const Namespace fns = Namespace::firewalld_from_env();
        LiveFirewalld live(fns);
        if (!live.usable()) {
            std::fprintf(stderr, "needs root and TV_FWD_PID/TV_FWD_CONFIG\n");
            return 2;
        }
        Tally t;
        FirewalldGrammar g(fns, seed);
        const QString listing = firewalld_judged_listing();
        for (int i = 0; i < sets; ++i)
            live.attempt(g.set(), t, listing);
        live.reset();
        print("firewalld", t);
        for (const QString& r : live.refused)
            std::printf("NOT LOADED:\n%s\n", r.toLocal8Bit().constData());
        return t.lockouts == 0 ? 0 : 1;
    }
    const Namespace ns = Namespace::from_env();
    if (!ns.usable()) {
        std::fprintf(stderr, "needs root and TV_FW_NETNS/TV_FW_HOST/TV_FW_PEER\n");
        return 2;
    }
    // Each part below is skipped only when the other one is named, so "both" runs the two, and
    // their lock-outs add up to one exit code.
    int lockouts = 0;
    if (std::strcmp(which, "ufw") != 0) {
        Tally t;
        IptablesGrammar g(ns, seed);
        for (int i = 0; i < sets; ++i) {
            // Drawn into a variable first: C++ does not fix the order in which arguments are
            // evaluated, and both calls use the same generator, so as two arguments they could
            // swap turns between compilers.
            const QString a = g.set(false);
            try_iptables(ns, a, g.set(true), t);
        }
        open_iptables(ns);
        print("iptables", t);
        lockouts += t.lockouts;
    }
    if (std::strcmp(which, "iptables") != 0) {
        Tally t;
        UfwGrammar g(ns, seed);
        std::vector<QStringList> all;
        for (int i = 0; i < sets; ++i)
            all.push_back(g.set());
        try_ufw_sets(ns, all, t);
        // The semicolons let each step run even if the one before failed. A ufw reset leaves
        // backups of the rule files with a timestamp suffix; the pattern wants a digit after
        // ".rules.", so it removes those and keeps user.rules.
        in_ns(ns, QStringLiteral("ufw --force disable >/dev/null 2>&1; ufw --force reset "
                                 ">/dev/null 2>&1; rm -f /etc/ufw/*.rules.[0-9]*"));
        print("ufw", t);
        lockouts += t.lockouts;
    }
    return lockouts == 0 ? 0 : 1;
}
