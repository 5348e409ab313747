// The Apps page's decisions without a widget: sizes, the installed list,
// what a removal asks for, and the lines a run on several servers shows.

#include "ui/sections/apps/apps_texts.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using packages::Package;
using packages::Plan;
using packages::ServerProfile;

ServerProfile apt_profile(bool root = false, const char* manager = "apt") {
    ServerProfile p;
    p.manager = manager;
    p.binary = QString(manager) == "apt" ? "apt-get" : manager;
    p.is_root = root;
    p.has_sudo_binary = true;
    return p;
}

TEST(AppsTexts, HumanSizes) {
    const std::pair<qint64, const char*> cases[] = {
        {0, ""},
        {-7, ""},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {5LL * 1024 * 1024 * 1024, "5.0 GB"},
        {1099511627776LL, "1024.0 GB"},  // GB is the last unit
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(apps::human_size(size), QString(text)) << size;
}

packages::Inventory fixture_inventory(bool manual_known) {
    packages::Inventory inv;
    const auto add = [&](const char* name, const char* summary, const char* update, bool manual) {
        Package p;
        p.name = name;
        p.version = "1";
        p.summary = summary;
        p.installed = true;
        p.upgrade_to = update;
        inv.installed.push_back(p);
        if (update[0]) inv.upgradable.insert(name, update);
        if (manual) inv.manual.insert(name);
        inv.by_name.insert(name, p);
    };
    add("zlib1g", "compression library", "", false);
    add("apt", "commandline package manager", "", true);
    add("nginx", "small, powerful web server", "1.24", true);
    add("Zeta", "upper case sorts first in plain order", "", true);
    add("libssl3", "Secure Sockets Layer toolkit", "3.0.9", false);
    inv.manual_known = manual_known;
    return inv;
}

QStringList names(const std::vector<const Package*>& rows) {
    QStringList out;
    for (const Package* p : rows)
        out << p->name;
    return out;
}

TEST(AppsTexts, InstalledListFiltersThenPutsUpdatesFirst) {
    const auto known = fixture_inventory(true);
    const auto unknown = fixture_inventory(false);
    struct Case {
        const char* what;
        const packages::Inventory* inventory;
        apps::InstalledFilter filter;
        QStringList expected;
    };
    const Case cases[] = {
        {"manual only", &known, {true, false, ""}, {"nginx", "Zeta", "apt"}},
        {"everything", &known, {false, false, ""}, {"libssl3", "nginx", "Zeta", "apt", "zlib1g"}},
        {"manual unknown lists all",
         &unknown,
         {true, false, ""},
         {"libssl3", "nginx", "Zeta", "apt", "zlib1g"}},
        {"updates only", &known, {false, true, ""}, {"libssl3", "nginx"}},
        {"text in the description, any case", &known, {false, false, "  WEB "}, {"nginx"}},
        {"text in the name", &known, {false, false, "lib"}, {"libssl3", "zlib1g"}},
        {"all three", &known, {true, true, "ng"}, {"nginx"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(apps::visible_installed(*c.inventory, c.filter)), c.expected) << c.what;
}

Plan plan_of(int removed, const QStringList& first = {}) {
    Plan p;
    p.supported = true;
    p.removed = first;
    for (int i = int(first.size()); i < removed; ++i)
        p.removed << QString("lib-extra%1").arg(i, 2, 10, QChar('0'));
    return p;
}

TEST(AppsTexts, RemovalQuestionCountsWarnsAndAsksForTheName) {
    const QStringList three = {"tv-one", "tv-two", "tv-three"};
    {  // 25 removed, 3 of them asked: 22 extras, 20 named.
        const auto q = apps::removal_question(plan_of(25, three), three);
        QStringList first20;
        for (int i = 3; i < 23; ++i)
            first20 << QString("lib-extra%1").arg(i, 2, 10, QChar('0'));
        EXPECT_EQ(q.details, "Packages to be removed in total: 25.\nThese go with it: " +
                                 first20.join(", ") + " (and 2 more)");
        EXPECT_EQ(q.require_text, "tv-one");
        EXPECT_TRUE(q.warning.isEmpty());
    }
    struct Case {
        const char* what;
        Plan plan;
        QStringList asked;
        const char* details;        // nullptr: not checked
        const char* warning_names;  // nullptr: no warning
        const char* typed;          // "": none
    };
    Plan failed;
    failed.error = "SSH session not active";
    Plan essential = plan_of(1, {"tv-one"});
    essential.essential = true;
    Plan unsupported;
    const Case cases[] = {
        {"10 removed: no typed name", plan_of(10, {"tv-one"}), {"tv-one"}, nullptr, nullptr, ""},
        {"11 removed: the first asked name",
         plan_of(11, {"tv-one", "tv-two"}),
         {"tv-two", "tv-one"},
         nullptr,
         nullptr,
         "tv-two"},
        {"a protected package goes along",
         plan_of(2, {"tv-one", "openssh-server"}),
         {"tv-one"},
         "Packages to be removed in total: 2.\nThese go with it: openssh-server (and 0 more)",
         "openssh-server",
         "tv-one"},
        {"the preview failed: the asked name still counts",
         failed,
         {"openssh-server"},
         "Couldn't preview what would be removed: SSH session not active",
         "openssh-server",
         "openssh-server"},
        {"essential without a protected name: the asked names",
         essential,
         {"tv-one"},
         nullptr,
         "tv-one",
         "tv-one"},
        {"no preview for the manager",
         unsupported,
         {"tv-one"},
         "Preview isn't available for this package manager.",
         nullptr,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto q = apps::removal_question(c.plan, c.asked);
        if (c.details) {
            EXPECT_EQ(q.details, c.details);
        }
        if (c.warning_names) {
            EXPECT_EQ(q.warning, i18n::tr("apps.confirm_remove_protected",
                                          {{"names", QString(c.warning_names)}}));
        } else {
            EXPECT_TRUE(q.warning.isEmpty()) << q.warning.toStdString();
        }
        EXPECT_EQ(q.require_text, c.typed);
    }
}

TEST(AppsTexts, SeveralServersShowEachDistinctLineAndGuardProtectedRemovals) {
    using Profiles = std::vector<std::optional<ServerProfile>>;
    const QString apt_line = packages::describe_command(apt_profile(), "install", {"nginx"});
    EXPECT_TRUE(apt_line.startsWith("sudo ")) << apt_line.toStdString();
    const QString dnf_line =
        packages::describe_command(apt_profile(false, "dnf"), "install", {"nginx"});
    const QString root_line = packages::describe_command(apt_profile(true), "install", {"nginx"});
    EXPECT_EQ(
        apps::fleet_command_preview(Profiles{apt_profile(), apt_profile()}, "install", "nginx"),
        apt_line);
    EXPECT_EQ(apps::fleet_command_preview(Profiles{apt_profile(), apt_profile(false, "dnf")},
                                          "install", "nginx"),
              apt_line + "\n" + dnf_line);
    EXPECT_EQ(apps::fleet_command_preview(Profiles{apt_profile(true), std::nullopt, apt_profile()},
                                          "install", "nginx"),
              root_line + "\n" + apt_line);
    EXPECT_EQ(
        apps::fleet_command_preview(Profiles{std::nullopt, ServerProfile{}}, "install", "nginx"),
        i18n::tr("apps.fleet_command_unknown"));

    EXPECT_FALSE(apps::fleet_removal_question("nginx"));
    const auto guarded = apps::fleet_removal_question("openssh-server");
    ASSERT_TRUE(guarded);
    EXPECT_EQ(guarded->require_text, "openssh-server");
    EXPECT_TRUE(guarded->warning.contains("openssh-server"));
}

TEST(AppsTexts, FailureBoxAndLabels) {
    packages::Failure unknown;
    EXPECT_EQ(apps::failure_text(unknown, -1),
              "The package manager exited with an error.\nExpand the technical details — the "
              "full command output is there.\nExit code: -1");
    packages::Failure lock{"lock", "E: Could not get lock /var/lib/dpkg/lock-frontend"};
    EXPECT_EQ(apps::failure_text(lock, 100),
              "Another package manager is running on the server right now.\nUsually that's the "
              "automatic system update. Wait a couple of minutes and try again.\n\nThe server "
              "said: E: Could not get lock /var/lib/dpkg/lock-frontend\nExit code: 100");
    EXPECT_EQ(apps::error_title("no-such-code"), apps::error_title("unknown"));
    EXPECT_EQ(apps::phase_text("no-such-phase"), "Installing");
    EXPECT_EQ(apps::phase_text("download"), "Downloading");
    EXPECT_EQ(apps::action_label("upgrade_all"), "Update everything");
    EXPECT_EQ(apps::action_label("refresh"), "Refresh package list");
}

}  // namespace
}  // namespace tv::test
