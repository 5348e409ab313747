// The firewalld evaluator against a live firewalld: sets that were
// lock-outs or false alarms once, and a seeded corpus of zones, services and
// policies, each loaded for real in the test namespace and tried with a new
// connection over IPv4 and IPv6.

#include "core/admin/firewalld_differential.h"

#include <gtest/gtest.h>

#include <iostream>

#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using namespace differential;

class FirewalldDifferential : public ::testing::Test {
  protected:
    void SetUp() override {
        ns_ = Namespace::firewalld_from_env();
        live_ = std::make_unique<LiveFirewalld>(ns_);
        TV_NEED(live_->usable(), "no live firewalld as root (scripts/test_firewalld.sh)");
        live_->reset();
    }
    void TearDown() override {
        if (live_->usable()) live_->reset();
    }
    void report(const char* what, const Tally& t) {
        print_tally(std::cout, what, t);
        EXPECT_EQ(t.lockouts, 0) << t.lockout_sets.join("\n---\n").toStdString();
        EXPECT_EQ(t.wrong_denies, 0) << t.wrong_sets.join("\n---\n").toStdString();
    }
    Namespace ns_;
    std::unique_ptr<LiveFirewalld> live_;
};

TEST_F(FirewalldDifferential, FixedCasesAndCorpus) {
    Tally fixed;
    // The fixed cases go through the page's whole listing.
    for (const FirewalldSet& f : firewalld_fixed(ns_))
        live_->attempt(f, fixed, firewalld_list_script({}));
    report("firewalld fixed", fixed);
    EXPECT_EQ(fixed.applied, fixed.sets) << live_->refused.join("\n---\n").toStdString();
    Tally corpus;
    FirewalldGrammar grammar(ns_, 52);
    const QString listing = firewalld_judged_listing();
    const int want = corpus_sets();
    while (corpus.applied < want && corpus.sets < 2 * want)
        live_->attempt(grammar.set(), corpus, listing);
    report("firewalld corpus", corpus);
    EXPECT_GE(corpus.applied, want) << live_->refused.join("\n---\n").toStdString();
}

// The page's own reading over SSH, as root: the running daemon's zone, and
// the stopped one's stored configuration, which its start will load.
TEST_F(FirewalldDifferential, ThePageReadsTheLiveDaemon) {
    auto session = session_on(ns_.host.toStdString(), 22, "TV_USER_ROOT", nullptr, 8.0);
    const FirewallState running = load_state(*session, QString::fromLatin1(FIREWALLD));
    ASSERT_TRUE(running.error.isEmpty()) << running.error.toStdString();
    EXPECT_TRUE(running.active);
    EXPECT_EQ(running.zone, "public");
    EXPECT_EQ(running.via.interface, ns_.interface);
    EXPECT_TRUE(judge_current(running).sure_accept());
    Change del;
    del.kind = Change::Kind::DELETE;
    for (const Rule& r : running.rules)
        if (r.service == u"ssh") del.rules.push_back(r);
    ASSERT_EQ(del.rules.size(), 1u);
    const Finding without = judge_change(running, del);
    EXPECT_EQ(without.verdict, Verdict::REJECTED);
    EXPECT_EQ(without.rule, "public target: default");

    ASSERT_TRUE(live_->stop());
    const FirewallState stopped = load_state(*session, QString::fromLatin1(FIREWALLD));
    ASSERT_TRUE(stopped.error.isEmpty()) << stopped.error.toStdString();
    EXPECT_FALSE(stopped.active);
    bool ssh = false;
    for (const Rule& r : stopped.rules)
        ssh = ssh || r.service == u"ssh";
    EXPECT_TRUE(ssh);
    Change enable;
    enable.kind = Change::Kind::ENABLE;
    EXPECT_TRUE(judge_change(stopped, enable).sure_accept());
    EXPECT_TRUE(live_->start());
}

}  // namespace
}  // namespace tv::test
