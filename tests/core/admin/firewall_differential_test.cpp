// The evaluator against the kernel: sets that were lock-outs or false
// alarms once, and a seeded corpus of rule sets, each applied for real in
// the firewall namespace and tried with a new connection. An ACCEPT that meets a failed connection
// is a silent lock-out; there must be none.

#include "core/admin/firewall_differential.h"

#include <gtest/gtest.h>

#include <iostream>

#include "support/test_env.h"

namespace tv::test {
namespace {

using namespace differential;

class FirewallDifferential : public ::testing::Test {
  protected:
    void SetUp() override {
        ns_ = Namespace::from_env();
        TV_NEED(ns_.usable(), "no firewall namespace as root (scripts/test_firewall.sh)");
    }
    void TearDown() override {
        if (!ns_.usable()) return;
        in_ns(ns_, QStringLiteral("ufw --force disable >/dev/null 2>&1; ufw --force reset "
                                  ">/dev/null 2>&1; rm -f /etc/ufw/*.rules.[0-9]*"));
        open_iptables(ns_);
    }
    void report(const char* what, const Tally& t) {
        print_tally(std::cout, what, t);
        EXPECT_EQ(t.lockouts, 0) << t.lockout_sets.join("\n---\n").toStdString();
        EXPECT_EQ(t.wrong_denies, 0) << t.wrong_sets.join("\n---\n").toStdString();
    }
    Namespace ns_;
};

TEST_F(FirewallDifferential, IptablesFixedCasesAndCorpus) {
    Tally fixed;
    const QStringList v4 = iptables_fixed(ns_, false);
    const QStringList v6 = iptables_fixed(ns_, true);
    for (qsizetype i = 0; i < v4.size(); ++i)
        try_iptables(ns_, v4[i], v6[i], fixed);
    report("iptables fixed", fixed);
    EXPECT_EQ(fixed.false_alarms, 0);
    Tally corpus;
    IptablesGrammar grammar(ns_, 52);
    // Sets the kernel refuses do not count towards the hundred.
    const int want = corpus_sets();
    while (corpus.applied < want && corpus.sets < 3 * want) {
        const QString a = grammar.set(false);
        try_iptables(ns_, a, grammar.set(true), corpus);
    }
    report("iptables corpus", corpus);
    EXPECT_GE(corpus.applied, want);
}

TEST_F(FirewallDifferential, UfwFixedCasesAndCorpus) {
    Tally fixed;
    std::vector<QStringList> sets;
    for (const QString& set : ufw_fixed(ns_))
        sets.push_back(set.split(u'\n'));
    try_ufw_sets(ns_, sets, fixed);
    report("ufw fixed", fixed);
    Tally corpus;
    UfwGrammar grammar(ns_, 52);
    sets.clear();
    const int want = corpus_sets();
    for (int i = 0; i < want; ++i)
        sets.push_back(grammar.set());
    try_ufw_sets(ns_, sets, corpus);
    report("ufw corpus", corpus);
    EXPECT_GE(corpus.applied, want);
}

}  // namespace
}  // namespace tv::test
