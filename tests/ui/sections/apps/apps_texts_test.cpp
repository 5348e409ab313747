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

// Hands made-up server profiles, inventories and removal plans to the functions of `apps` and
// compares the returned texts, orders and warnings with exact expected values. The builders
// apt_profile, fixture_inventory and plan_of make the input, and names() flattens a resulting list
// for comparison. Many of the tests walk a table of cases in one loop and label a failure with the
// row's text. The interface language is state shared by all of them: the English literals hold
// while it is "en", so a test that switches the language sets it back at its end.
ServerProfile apt_profile(bool root = false, const char* manager = "apt") {
    ServerProfile p;
    p.manager = manager;
    p.binary = QString(manager) == "apt" ? "apt-get" : manager;
    p.is_root = root;
    p.has_sudo_binary = true;
    return p;
}

// The one size form of every screen, with the interface language's units.
TEST(AppsTexts, HumanSizes) {
    // The rows sit on the edges of the form: zero and negative sizes give an empty text, 1023 is
    // the last size told in bytes, and from 1024 on the unit steps by 1024 with one decimal, so
    // 1536 / 1024 reads "1.5 KB". The LL in 5LL matters because 5 * 1024^3 = 5368709120 does not
    // fit a 32-bit int.
    const std::pair<qint64, const char*> cases[] = {
        {0, ""},
        {-7, ""},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {5LL * 1024 * 1024 * 1024, "5.0 GB"},
        {1099511627776LL, "1.0 TB"},
    };
    for (const auto& [size, text] : cases)
        EXPECT_EQ(apps::human_size(size), QString(text)) << size;
    // In these languages the expected text comes from texts::size_text, which ties both functions
    // to one form. The second check makes sure the unit itself is translated, since equality alone
    // would also hold if both still said "KB".
    for (const char* lang : {"uk", "ru"}) {
        i18n::set_language(lang);
        EXPECT_EQ(apps::human_size(2048), texts::size_text(2048.0)) << lang;
        EXPECT_FALSE(apps::human_size(2048).contains("KB")) << lang;
    }
    // EXPECT failures do not leave the test, so this line is reached even after one, and later
    // tests find English again.
    i18n::set_language("en");
}

// A line up to SHOWN_LINE characters long comes back unchanged. A longer one keeps exactly its
// first SHOWN_LINE characters, and the space and ellipsis are added on top of that, so the result
// is two characters longer than the limit.
TEST(AppsTexts, ShownLinesAreCut) {
    EXPECT_EQ(apps::shown_line("short"), "short");
    // Exactly at the limit nothing is cut; an off-by-one in the comparison would add the ellipsis
    // here.
    const QString edge(apps::SHOWN_LINE, 'x');
    EXPECT_EQ(apps::shown_line(edge), edge);
    const QString huge = QString(20'000'000, 'y');
    const QString cut = apps::shown_line(huge);
    EXPECT_EQ(cut, QString(apps::SHOWN_LINE, 'y') + " …");
}

// Five installed packages and one broken one. The set of manual packages is filled the same way
// whatever manual_known says, so the two variants differ in the flag alone, and a filter has to
// read the flag and not judge by whether the set is empty.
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
        // An empty update string means there is no newer version: its first character is the
        // terminating zero, so the package stays out of upgradable. Of the five, nginx and libssl3
        // get in.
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
    // Left half done by a stopped run: not installed, listed apart.
    Package half;
    // This package goes into inv.broken alone, not into installed, by_name or manual, so it can
    // reach a visible list solely through the broken part of the inventory.
    half.name = "tv-half";
    half.version = "1";
    half.summary = "half-installed";
    half.broken = true;
    inv.broken.push_back(half);
    return inv;
}

QStringList names(const std::vector<const Package*>& rows) {
    QStringList out;
    for (const Package* p : rows)
        out << p->name;
    return out;
}

// The expected order has three groups: broken packages, then those with an update, then the rest.
// Within a group the order is by plain character value, which puts "Zeta" before "apt".
TEST(AppsTexts, InstalledListFiltersThenPutsUpdatesFirst) {
    // The table below holds pointers to these two inventories, so they must live as long as the
    // cases do.
    const auto known = fixture_inventory(true);
    const auto unknown = fixture_inventory(false);
    struct Case {
        const char* what;
        const packages::Inventory* inventory;
        // The three values are, in order: manual packages only, updates only, and the text to
        // search for.
        apps::InstalledFilter filter;
        QStringList expected;
    };
    // Text is trimmed and compared without case, so "  WEB " finds nginx through its summary
    // "small, powerful web server". When manual_known is false, the manual filter is ignored
    // instead of emptying the list. The broken package passes the manual and update filters
    // unasked, but has to match the text: it is listed for "half" with both filters on, and is
    // absent for "lib".
    const Case cases[] = {
        {"manual only", &known, {true, false, ""}, {"tv-half", "nginx", "Zeta", "apt"}},
        {"everything",
         &known,
         {false, false, ""},
         {"tv-half", "libssl3", "nginx", "Zeta", "apt", "zlib1g"}},
        {"manual unknown lists all",
         &unknown,
         {true, false, ""},
         {"tv-half", "libssl3", "nginx", "Zeta", "apt", "zlib1g"}},
        {"updates only", &known, {false, true, ""}, {"tv-half", "libssl3", "nginx"}},
        {"text in the description, any case", &known, {false, false, "  WEB "}, {"nginx"}},
        {"text in the name", &known, {false, false, "lib"}, {"libssl3", "zlib1g"}},
        {"all three", &known, {true, true, "ng"}, {"nginx"}},
        {"a broken one by its text", &known, {true, true, "half"}, {"tv-half"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(apps::visible_installed(*c.inventory, c.filter)), c.expected) << c.what;
}

// Builds a supported plan that removes the given number of packages: first the names passed in,
// then numbered fillers up to that count. If the names already reach the count, nothing is added,
// and they are never cut down to it.
Plan plan_of(int removed, const QStringList& first = {}) {
    Plan p;
    p.supported = true;
    p.removed = first;
    // Fillers are numbered by their position in the list, not from zero: plan_of(25, three) adds
    // lib-extra03 to lib-extra24. Tests that spell out the names depend on this numbering and on
    // its two digits.
    for (int i = int(first.size()); i < removed; ++i)
        p.removed << QString("lib-extra%1").arg(i, 2, 10, QChar('0'));
    return p;
}

TEST(AppsTexts, RemovalQuestionCountsWarnsAndAsksForTheName) {
    const QStringList three = {"tv-one", "tv-two", "tv-three"};
    {  // 25 removed, 3 of them asked: 22 extras, 20 named.
        const auto q = apps::removal_question(plan_of(25, three), three);
        // The three asked names take positions 0 to 2, so the extras start at lib-extra03. Twenty
        // of them run up to lib-extra22, and the last two, 23 and 24, are only counted.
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
    // This plan and the unsupported one below both leave `supported` at its default and differ
    // only in the error. The expected texts therefore show that an error is reported ahead of the
    // note that the manager has no preview.
    Plan failed;
    failed.error = "SSH session not active";
    // The plan is marked essential although its one package, tv-one, is not on the protected list,
    // so the warning has to fall back to the asked names.
    Plan essential = plan_of(1, {"tv-one"});
    essential.essential = true;
    Plan unsupported;
    // Two things demand a typed name: more than 10 packages removed, or a warning. Ten pass
    // without it and eleven need it, while the protected openssh-server demands it with just two.
    // The name to type is the first one asked for, not the first in the plan: the plan starts with
    // tv-one, the request with tv-two, and tv-two is expected.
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
         "Packages to be removed in total: 2.\nThese go with it: openssh-server",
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
        // A null here means that the row makes no claim about the details, unlike a null
        // warning_names, which demands that the warning be empty.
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
    // The three reference lines come from describe_command itself, so this test fixes how lines
    // are merged across servers, not how a single command is worded.
    const QString apt_line = packages::describe_command(apt_profile(), "install", {"nginx"});
    EXPECT_TRUE(apt_line.startsWith("sudo ")) << apt_line.toStdString();
    const QString dnf_line =
        packages::describe_command(apt_profile(false, "dnf"), "install", {"nginx"});
    // Root has the sudo binary too, as apt_profile sets it for everyone, and still gets a line of
    // its own, without the sudo that apt_line starts with.
    const QString root_line = packages::describe_command(apt_profile(true), "install", {"nginx"});
    // Two servers that would run the same command share one line.
    EXPECT_EQ(
        apps::fleet_command_preview(Profiles{apt_profile(), apt_profile()}, "install", "nginx"),
        apt_line);
    // Different commands are joined by a line break in the order of the servers.
    EXPECT_EQ(apps::fleet_command_preview(Profiles{apt_profile(), apt_profile(false, "dnf")},
                                          "install", "nginx"),
              apt_line + "\n" + dnf_line);
    // A server with no profile is skipped and leaves no blank line. The order is again that of the
    // servers, so the root line comes first.
    EXPECT_EQ(apps::fleet_command_preview(Profiles{apt_profile(true), std::nullopt, apt_profile()},
                                          "install", "nginx"),
              root_line + "\n" + apt_line);
    // Neither a missing profile nor a blank one yields a command, and with no line at all the
    // preview says so in words instead of staying empty.
    EXPECT_EQ(
        apps::fleet_command_preview(Profiles{std::nullopt, ServerProfile{}}, "install", "nginx"),
        i18n::tr("apps.fleet_command_unknown"));
}

// A removal on several servers is judged by what each dry run would remove,
// whatever form the typed name takes.
TEST(AppsTexts, RemovalOnSeveralServersIsJudgedByTheDryRuns) {
    using Plans = std::vector<std::optional<Plan>>;
    const Plan nginx = plan_of(2, {"nginx", "nginx-common"});
    const Plan ssh = plan_of(2, {"openssh-server", "openssh-sftp-server"});
    // The typed name will be tv-kernel-meta, which is not protected itself; the warning has to
    // come from the kernel image that the dry run would remove.
    Plan kernel = plan_of(1, {"linux-image-6.1.0-13-amd64"});
    // A supported manager whose dry run failed: nothing is known about what would go, which
    // differs from a server that has no plan at all.
    Plan failed;
    failed.supported = true;
    failed.error = "Unable to locate package nginx";
    Plan essential = plan_of(1, {"tv-x"});
    essential.essential = true;
    struct Case {
        const char* typed;
        Plans plans;
        const char* warned;  // nullptr: no question at all; "": the unknown warning
    };
    // Plans that name nothing protected need no question, and an absent plan beside them changes
    // nothing, but one failed dry run among good ones is enough for the unknown warning. The names
    // in a warning are those from the plan, so "openssh-serv*" is answered with openssh-server and
    // openssh-sftp-server. With only a failed plan, the typed text itself is checked, pattern
    // signs included.
    const Case cases[] = {
        {"nginx", {nginx, nginx}, nullptr},
        {"nginx", {nginx, std::nullopt}, nullptr},
        {"openssh-serv*", {nginx, ssh}, "openssh-server, openssh-sftp-server"},
        {"openssh-server$", {ssh}, "openssh-server, openssh-sftp-server"},
        {"openssh-server=1:9.2p1-2", {ssh}, "openssh-server, openssh-sftp-server"},
        {"openssh-server/bookworm", {ssh}, "openssh-server, openssh-sftp-server"},
        {"tv-kernel-meta", {kernel}, "linux-image-6.1.0-13-amd64"},
        {"tv-x", {essential}, "tv-x"},
        {"nginx", {nginx, failed}, ""},
        // Typed forms alone, where no dry run named the package.
        {"linux-*", {failed}, "linux-*"},
        {"^openssh-server$", {failed}, "^openssh-server$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto q = apps::fleet_removal_question(c.typed, c.plans);
        if (!c.warned) {
            // The streamed part is evaluated only when the check fails, and then q holds a value,
            // so q-> is valid there.
            EXPECT_FALSE(q) << q->warning.toStdString();
            continue;
        }
        // ASSERT leaves the test at once, because the lines below would otherwise read an empty
        // optional.
        ASSERT_TRUE(q);
        // The text to type is exactly what the user entered, wildcard or version included, and not
        // the names the plans found.
        EXPECT_EQ(q->require_text, c.typed);
        EXPECT_EQ(q->warning,
                  QString(c.warned).isEmpty()
                      ? i18n::tr("apps.fleet_remove_unknown")
                      : i18n::tr("apps.confirm_remove_protected", {{"names", QString(c.warned)}}));
    }
}

// A removal that installs a half-installed package again first, and the
// repair, name each step as the command runs it, in every language; the
// repair never says both that nothing is installed and that something is.
TEST(AppsTexts, TheStepsOfARemovalAndARepairAreNamed) {
    struct Case {
        const char* lang;
        const char* removal;  // the details of removing tv-a and tv-slow, tv-slow half-installed
        const char* repair;   // the repair's details with tv-slow to install again
        const char* configure_only;
    };
    const Case cases[] = {
        {"en",
         "Packages to be removed in total: 2.\n"
         "Some of this was left half-installed by an interrupted operation, and the package "
         "manager removes such a package only once it is installed again. So the command does "
         "this, in order, and stops at the first step that fails:\n"
         "1. Finish what the interrupted operation left half done (dpkg --configure -a).\n"
         "2. Download and install again what it left half-installed: tv-slow.\n"
         "3. Remove: tv-a, tv-slow.",
         "The repair does this, in order, and stops at the first step that fails:\n"
         "1. Finish what the interrupted operation left half done (dpkg --configure -a).\n"
         "2. Download and install again what it left half-installed: tv-slow.\n"
         "Nothing else is installed or removed.",
         "The repair finishes what it left half done (dpkg --configure -a). Nothing is installed "
         "or removed."},
        {"uk", nullptr,
         "Відновлення робить ось що, по черзі, і зупиняється на першому кроці, який не вдався:\n"
         "1. Завершити те, що перервана операція залишила незавершеним (dpkg --configure -a).\n"
         "2. Завантажити й установити заново те, що вона залишила напіввстановленим: tv-slow.\n"
         "Нічого іншого не встановлюється і не видаляється.",
         nullptr},
        {"ru", nullptr,
         "Восстановление делает вот что, по порядку, и останавливается на первом шаге, который "
         "не удался:\n"
         "1. Завершить то, что прерванная операция оставила незавершённым (dpkg --configure -a).\n"
         "2. Скачать и заново установить то, что она оставила недоустановленным: tv-slow.\n"
         "Ничего другого не устанавливается и не удаляется.",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        // The texts are built in the language in force at the time of the call, so the switch has
        // to come before the questions are asked.
        i18n::set_language(c.lang);
        // apt's dry run leaves the half-installed tv-slow out; the command removes it.
        const auto removal =
            apps::removal_question(plan_of(1, {"tv-a"}), {"tv-a", "tv-slow"}, {"tv-slow"});
        // The plan lists one package, tv-a, yet the English text says 2 in total: the
        // half-installed tv-slow is added to the count and to the names of the last step.
        if (c.removal) {
            EXPECT_EQ(removal.details, c.removal);
        }
        // This holds for all three languages, including the rows that leave the full removal text
        // out. The names keep the order in which they were asked for.
        EXPECT_TRUE(
            removal.details.contains(i18n::tr("apps.step_remove", {{"names", "tv-a, tv-slow"}})));
        // A third mention would mean that tv-slow also turned up among the packages that go along.
        EXPECT_EQ(removal.details.count("tv-slow"), 2) << "steps 2 and 3";
        const auto repair = apps::repair_question({"tv-slow"});
        EXPECT_EQ(repair.message, i18n::tr("apps.confirm_repair_body"));
        EXPECT_EQ(repair.details, c.repair);
        // With nothing to install again, the repair is one sentence without numbered steps, and it
        // must not mention a second step.
        const auto configure = apps::repair_question({});
        if (c.configure_only) {
            EXPECT_EQ(configure.details, c.configure_only);
        }
        EXPECT_FALSE(configure.details.contains("tv-slow"));
        // Without a half-installed package, no steps at all.
        EXPECT_FALSE(apps::removal_question(plan_of(1, {"tv-a"}), {"tv-a"})
                         .details.contains("dpkg --configure -a"));
    }
    i18n::set_language("en");
}

// Counts take the language's plural form; "(and 0 more)" never shows.
TEST(AppsTexts, CountsReadAsPlurals) {
    const Plan two = plan_of(2, {"tv-one", "tv-two"});
    EXPECT_EQ(apps::removal_question(two, {"tv-one"}).details,
              "Packages to be removed in total: 2.\nThese go with it: tv-two");
    // 23 removed less the one asked leaves 22 extras; 20 are named and 2 counted. The plan of 22
    // below leaves 21 and so counts 1, while the plan of two names its single extra and has no
    // count at all.
    const Plan many = plan_of(23, {"tv-one"});
    EXPECT_TRUE(apps::removal_question(many, {"tv-one"}).details.endsWith(" (and 2 more)"));
    const Plan one_more = plan_of(22, {"tv-one"});
    EXPECT_TRUE(apps::removal_question(one_more, {"tv-one"}).details.endsWith(" (and 1 more)"));
    struct Case {
        const char* lang;
        const char* key;
        long long n;
        const char* text;
    };
    // The form follows the language's rule, not just one against many: in Russian 21 takes the
    // same form as 1 ("сервере"), and in Ukrainian 3 takes "пакети", which is neither the form for
    // 1 nor the one for 5.
    const Case cases[] = {
        {"en", "apps.fleet_running", 1, "Running on 1 server…"},
        {"en", "apps.fleet_running", 3, "Running on 3 servers…"},
        {"uk", "apps.fleet_running", 1, "Виконується на 1 сервері…"},
        {"uk", "apps.fleet_running", 5, "Виконується на 5 серверах…"},
        {"ru", "apps.fleet_running", 21, "Выполняется на 21 сервере…"},
        {"ru", "apps.fleet_running", 2, "Выполняется на 2 серверах…"},
        {"en", "apps.confirm_upgrade_all_body", 1,
         "1 package with a newer version available will be updated."},
        {"uk", "apps.confirm_upgrade_all_body", 3,
         "Буде оновлено 3 пакети, для яких є новіша версія."},
        {"ru", "apps.confirm_upgrade_all_body", 5,
         "Будут обновлены 5 пакетов, для которых есть новая версия."},
    };
    for (const Case& c : cases) {
        i18n::set_language(c.lang);
        EXPECT_EQ(i18n::tr_plural(c.key, c.n, {{"n", c.n}}), QString(c.text))
            << c.lang << " " << c.key << " " << c.n;
    }
    i18n::set_language("uk");
    EXPECT_EQ(i18n::tr_plural("apps.fleet_confirm_body", 1,
                              {{"action", "Встановити"}, {"package", "nginx"}, {"n", 1}}),
              "Встановити: nginx — на 1 сервері.");
    EXPECT_EQ(i18n::tr("apps.reload"), "Оновити дані");
    // action_noun supplies the noun that fits "… — done", here "Встановлення", where the
    // confirmation above is given the verb "Встановити".
    EXPECT_EQ(i18n::tr("apps.op_done", {{"action", apps::action_noun("install")}}),
              "Встановлення — готово.");
    i18n::set_language("ru");
    EXPECT_EQ(i18n::tr("apps.reload"), "Обновить данные");
    EXPECT_EQ(i18n::tr("apps.op_done", {{"action", apps::action_noun("remove")}}),
              "Удаление — готово.");
    // The last check is in English, and the tests that follow need it too.
    i18n::set_language("en");
    EXPECT_EQ(i18n::tr("apps.op_done", {{"action", apps::action_noun("install")}}),
              "Install — done.");
}

// One name for the section: the page title is the section bar's name.
TEST(AppsTexts, TheSectionHasOneName) {
    // The two keys are separate entries in the catalogue, so a change to one of them in any
    // language has to be made to the other as well.
    for (const char* lang : {"en", "uk", "ru"}) {
        i18n::set_language(lang);
        EXPECT_EQ(i18n::tr("apps.title"), i18n::tr("sidebar.apps")) << lang;
    }
    i18n::set_language("en");
    EXPECT_EQ(i18n::tr("apps.title"), "Install apps");
}

// The curated descriptions, as the catalogue gives them.
TEST(AppsTexts, CuratedDescriptions) {
    // The literals are English and this test sets no language itself, so it relies on "en" being
    // in force when it starts.
    const std::pair<const char*, const char*> cases[] = {
        {"apps.curated_nginx", "web server and reverse proxy"},
        {"apps.curated_docker", "run programs in containers"},
        {"apps.curated_git", "version control system"},
        {"apps.curated_htop", "readable process monitor"},
        {"apps.curated_ufw", "simple firewall"},
        {"apps.curated_fail2ban", "protection against SSH password guessing"},
        {"apps.curated_mysql", "MariaDB / MySQL database"},
        {"apps.curated_postgresql", "PostgreSQL database"},
        {"apps.curated_certbot", "free Let's Encrypt SSL certificates"},
        {"apps.curated_unzip", "unpacking zip archives"},
    };
    for (const auto& [key, text] : cases)
        EXPECT_EQ(i18n::tr(key), QString(text)) << key;
}

TEST(AppsTexts, FailureBoxAndLabels) {
    // A blank failure has no words from the server, so that paragraph is left out. The exit code
    // -1 stands for "none reported" and is put into words, not printed as a number.
    packages::Failure unknown;
    EXPECT_EQ(apps::failure_text(unknown, -1),
              "The package manager exited with an error.\nExpand the technical details — the "
              "full command output is there.\nThe command ended without reporting an exit code.");
    // The first value is the code that picks title and hint, the second is the server's own line,
    // which is quoted in the box ahead of the real exit code.
    packages::Failure lock{"lock", "E: Could not get lock /var/lib/dpkg/lock-frontend"};
    EXPECT_EQ(apps::failure_text(lock, 100),
              "Another package manager is running on the server right now.\nUsually that's the "
              "automatic system update. Wait a couple of minutes and try again.\n\nThe server "
              "said: E: Could not get lock /var/lib/dpkg/lock-frontend\nExit code: 100");
    // A code without a text of its own falls back to the title for "unknown", and an unknown phase
    // below falls back to "Installing", so a raw key does not reach the user.
    EXPECT_EQ(apps::error_title("no-such-code"), apps::error_title("unknown"));
    EXPECT_EQ(apps::error_title("needs_repair"), i18n::tr("apps.err_needs_repair"));
    EXPECT_EQ(apps::error_hint("needs_reinstall"), i18n::tr("apps.err_needs_reinstall_hint"));
    EXPECT_EQ(apps::phase_text("no-such-phase"), "Installing");
    EXPECT_EQ(apps::phase_text("download"), "Downloading");
    EXPECT_EQ(apps::action_label("upgrade_all"), "Update everything");
    EXPECT_EQ(apps::action_label("refresh"), "Refresh package list");
    EXPECT_EQ(apps::action_label("repair"), "Repair");
}

// The hint follows what sudo said: a wrong password can be typed again, a
// login outside the sudoers file cannot be helped by one.
TEST(AppsTexts, PermissionHintsFollowTheServersWords) {
    // Both failures carry the same code, "permission"; just the server's line differs, and
    // sudo_refused and the hint have to decide by that line.
    const packages::Failure wrong{"permission", "sudo: a password is required"};
    const packages::Failure outside{
        "permission", "tvtest_csh is not in the sudoers file.  This incident will be reported."};
    EXPECT_FALSE(apps::sudo_refused(wrong));
    EXPECT_TRUE(apps::sudo_refused(outside));
    EXPECT_EQ(apps::failure_hint(wrong), i18n::tr("apps.err_permission_hint"));
    EXPECT_EQ(apps::failure_hint(outside), i18n::tr("apps.err_permission_sudoers_hint"));
    const QString box = apps::failure_text(outside, -1);
    EXPECT_TRUE(box.contains("The server said: tvtest_csh is not in the sudoers file."));
    // The full box must use the same choice of hint as failure_hint: asking for a password would
    // be useless to this login, and the missing exit code must not show as -1.
    EXPECT_FALSE(box.contains("Enter the sudo password")) << box.toStdString();
    EXPECT_FALSE(box.contains("-1")) << box.toStdString();
}

}  // namespace
}  // namespace tv::test
