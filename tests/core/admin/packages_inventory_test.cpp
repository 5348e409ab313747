// Inventory, curated list and search: per-manager replies, the result order,
// and real listings and searches of the local apt repository.

#include "core/admin/packages_inventory.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>

#include "core/admin/admin_fixture.h"
#include "core/admin/admin_script.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using packages::Inventory;
using packages::Package;
using packages::ServerProfile;

// Reduces rows to their names in row order, so that one comparison with a QStringList checks the
// count, the order and the content together. Duplicate rows stay visible as repeated names.
QStringList names(const std::vector<Package>& rows) {
    QStringList out;
    for (const Package& p : rows)
        out << p.name;
    return out;
}

TEST(PackagesCurated, PerManager) {
    for (const char* m : {"apt", "pacman", "apk"})
        EXPECT_EQ(packages::curated_for(m).size(), 10u) << m;
    // One fewer than the ten of apt, pacman and apk. On zypper ufw has an empty package name, as
    // the case table below shows, and the check after this one finds no ufw entry for dnf.
    for (const char* m : {"dnf", "yum", "zypper"})
        EXPECT_EQ(packages::curated_for(m).size(), 9u) << m;
    const auto dnf = packages::curated_for("dnf");
    // An entry is a pair: first points to the row of the curated table, second is the package name
    // for the manager asked about. Building a QString makes the comparison one of text, where two
    // raw char pointers would compare addresses.
    EXPECT_TRUE(std::none_of(dnf.begin(), dnf.end(),
                             [](const auto& e) { return QString(e.first->app_id) == "ufw"; }));
    // One lookup: the app's id in the curated table, the manager asked about, and the package name
    // expected. An empty package means that the manager offers nothing for this app.
    struct Case {
        const char* app;
        const char* manager;
        const char* package;
    };
    // The cases pair an app whose name differs between managers with several of them: mysql
    // becomes mariadb-server on yum but mariadb on pacman and zypper. The last two rows tell two
    // empty strings apart: ufw on zypper has no package, while an empty manager falls back to the
    // plain name ufw.
    for (const Case& c :
         {Case{"docker", "apt", "docker.io"}, Case{"docker", "dnf", "docker"},
          Case{"mysql", "yum", "mariadb-server"}, Case{"mysql", "pacman", "mariadb"},
          Case{"mysql", "zypper", "mariadb"}, Case{"postgresql", "dnf", "postgresql-server"},
          Case{"postgresql", "apk", "postgresql"}, Case{"ufw", "zypper", ""},
          Case{"ufw", "", "ufw"}}) {
        const auto it = std::find_if(packages::CURATED_APPS.begin(), packages::CURATED_APPS.end(),
                                     [&](const auto& a) { return QString(a.app_id) == c.app; });
        // Has to be fatal: the next line dereferences the iterator, which would be undefined
        // behaviour if the app were not in the table.
        ASSERT_NE(it, packages::CURATED_APPS.end());
        EXPECT_EQ(it->package_for(c.manager), c.package) << c.app << " on " << c.manager;
    }
    // Table order is kept.
    EXPECT_EQ(QString(packages::curated_for("apt").front().first->app_id), "nginx");
    EXPECT_EQ(packages::curated_for("apt").back().second, "unzip");
}

// A token splits only when it ends in a version followed by "-r" and digits. Both parts are taken
// from the end, because a name may hold dashes itself: py3-foo-bar-2.0-r10 gives py3-foo-bar and
// 2.0-r10.
TEST(PackagesApkName, Split) {
    struct Case {
        const char* token;
        const char* name;
        const char* version;
    };
    // The last two cases must stay whole with an empty version: musl-1.2 has no release part, and
    // in a-1.0-rc1 the end is "rc1", which is not "r" followed by digits. Blanks around a token
    // are trimmed, as " nginx " shows.
    for (const Case& c :
         {Case{"busybox-1.36.1-r2", "busybox", "1.36.1-r2"},
          Case{"py3-foo-bar-2.0-r10", "py3-foo-bar", "2.0-r10"}, Case{" nginx ", "nginx", ""},
          Case{"musl-1.2", "musl-1.2", ""}, Case{"a-1.0-rc1", "a-1.0-rc1", ""}}) {
        const auto [n, v] = packages::split_apk_token(c.token);
        EXPECT_EQ(n, c.name) << c.token;
        EXPECT_EQ(v, c.version) << c.token;
    }
}

// These rows start with the name and carry no status column, and every row that parses counts as
// installed. The fields are name, version, size and summary, separated by tabs, and a row may end
// after the version.
TEST(PackagesInventory, AptRows) {
    const Inventory inv = packages::parse_inventory(
        profile("apt"), sectioned_reply({{"INSTALLED",
                                          "bash\t5.2.15-2+b2\t7164\tGNU Bourne Again SHell\n"
                                          "tiny\t1.0\t2\t\n"
                                          "oldform\t0.9\n"
                                          "odd\t1\tnot-a-number\tsummary here\n"
                                          "broken-line\n"
                                          "\n"
                                          "bash\t5.2.15-3\t7200\tsecond row wins by name"},
                                         {"MANUAL", "bash\n  tiny  \n"},
                                         {"UPGRADABLE",
                                          "Inst tiny [1.0] (1.1 Debian:12.5/stable [amd64])\n"
                                          "Inst newpkg (2.0 Debian:12.5/stable [amd64])"}}));
    // Seven lines go in and five rows come out: "broken-line" has no version field and the blank
    // line holds nothing. Both bash rows stay in the list; only by_name reduces them to one.
    ASSERT_EQ(inv.installed.size(), 5u);
    // The size column is in KiB and is stored in bytes, so 7164 becomes 7335936.
    EXPECT_EQ(inv.installed[0].size, 7164 * 1024);
    EXPECT_EQ(inv.installed[1].size, 2048) << "Installed-Size counts KiB";
    // A missing size and one that is not a number both become 0. Neither costs the row: "odd"
    // still keeps the summary that follows its bad size.
    EXPECT_EQ(inv.installed[2].size, 0);
    EXPECT_EQ(inv.installed[2].summary, "");
    EXPECT_EQ(inv.installed[3].size, 0);
    EXPECT_EQ(inv.installed[3].summary, "summary here");
    EXPECT_TRUE(std::all_of(inv.installed.begin(), inv.installed.end(),
                            [](const Package& p) { return p.installed; }));
    EXPECT_TRUE(inv.manual_known);
    // The manual list holds tiny with blanks on both sides, so this passes only if names are
    // trimmed before they are matched with the installed rows.
    EXPECT_TRUE(inv.installed[1].manual);
    EXPECT_FALSE(inv.installed[2].manual);
    EXPECT_EQ(inv.installed[1].upgrade_to, "1.1");
    // Both "Inst" lines name a new version, but only tiny has its current version in square
    // brackets. newpkg lacks that part, which is how a package that would be newly installed is
    // told from an update.
    EXPECT_EQ(inv.upgradable.size(), 1) << "a package not installed yet is no update";
    EXPECT_EQ(inv.by_name.value("bash").summary, "second row wins by name");
}

// Only a configured package is installed: one a stop left half done is
// broken, one removed with its settings left is gone.
TEST(PackagesInventory, AptStatusDecidesWhatIsInstalled) {
    // These rows begin with a status of three words: what is wanted, a flag and the state reached.
    // The state decides first, and the flag "reinstreq" then makes even an "installed" row a
    // broken one, as tv-marked shows. The wanted word does not matter for kept, which is on hold
    // and still installed.
    const Inventory inv = packages::parse_inventory(
        profile("apt"),
        sectioned_reply({{"INSTALLED",
                          "install ok installed\tbash\t5.2\t7164\tshell\n"
                          "install reinstreq half-installed\ttv-slow\t1.0\t2\tslow\n"
                          "deinstall ok config-files\ttv-gone\t1.0\t2\tgone\n"
                          "install ok unpacked\ttv-unpacked\t1.0\t2\tunpacked\n"
                          "install ok half-configured\ttv-half\t1.0\n"
                          "install reinstreq installed\ttv-marked\t1.0\t2\tmarked\n"
                          "install ok triggers-pending\tman-db\t2.11\t2\tpages\n"
                          "hold ok installed\tkept\t1\t2\tkept\n"
                          "install ok not-installed\ttv-never\t\t\t\n"
                          "unknown ok not-installed\tx\t\t\t\n"},
                         {"MANUAL", "tv-slow\nbash\n"}}));
    QStringList installed, broken;
    for (const Package& p : inv.installed)
        installed << p.name;
    for (const Package& p : inv.broken) {
        broken << p.name;
        EXPECT_TRUE(p.broken);
        EXPECT_FALSE(p.installed);
    }
    // man-db is only waiting for its triggers and still counts as installed. The rows in state
    // config-files or not-installed must appear in neither list, so both lists are compared whole
    // and in reply order.
    EXPECT_EQ(installed, (QStringList{"bash", "man-db", "kept"}));
    // tv-half has only three fields, without size and summary, and must still be reported: a short
    // row may not hide a package that was left half configured.
    EXPECT_EQ(broken, (QStringList{"tv-slow", "tv-unpacked", "tv-half", "tv-marked"}));
    // Finishing the run configures what was unpacked; the rest must be installed again.
    EXPECT_EQ(inv.to_reinstall(), (QStringList{"tv-slow", "tv-marked"}));
    // broken_named gives a null pointer for a name that is not in the broken list, as the bash
    // check below shows, so this must be fatal before the result is dereferenced.
    ASSERT_NE(inv.broken_named("tv-half"), nullptr);
    EXPECT_FALSE(inv.broken_named("tv-half")->reinstall);
    EXPECT_EQ(inv.broken_named("bash"), nullptr);
    EXPECT_FALSE(inv.by_name.contains("tv-slow")) << "the catalogue does not read it as installed";
    EXPECT_FALSE(inv.by_name.contains("tv-gone"));
    // Marks from the MANUAL section reach broken rows as well. broken[0] is tv-slow, which that
    // section lists.
    EXPECT_TRUE(inv.broken[0].manual);
}

TEST(PackagesInventory, OtherManagers) {
    {  // dnf: obsoleted blocks are indented and change nothing; repoquery specs.
        // The indented kernel-core row carries the older 6.1.0 and comes last, so it would replace
        // 6.9.0 if indentation were ignored. "short.noarch 1" has two columns where an update row
        // has three.
        const Inventory inv = packages::parse_inventory(
            profile("dnf"),
            sectioned_reply(
                {{"INSTALLED",
                  "bash\t5.2.26-3.fc40\t8123456\tThe GNU Bourne Again shell\n"
                  "kernel-core\t6.8.5-301.fc40\t123\tThe Linux kernel"},
                 {"UPGRADABLE",
                  "bash.x86_64    5.2.32-1.fc40    updates\n"
                  "Obsoleting Packages\n"
                  "kernel-core.x86_64    6.9.0-1.fc40    updates\n"
                  "    kernel-core.x86_64    6.1.0-1.fc40    @updates\n"
                  "short.noarch 1"},
                 {"MANUAL", "bash-0:5.2.32-1.fc41.x86_64\nvim-enhanced-9.1-1.fc40\nsolo"}}));
        EXPECT_EQ(inv.installed[0].size, 8123456) << "rpm sizes are bytes";
        // The key is the name without its architecture, bash for bash.x86_64, because the
        // installed rows carry no architecture and are matched by that key.
        EXPECT_EQ(inv.upgradable.value("bash"), "5.2.32-1.fc40");
        EXPECT_EQ(inv.upgradable.value("kernel-core"), "6.9.0-1.fc40");
        EXPECT_FALSE(inv.upgradable.contains("short"));
        // A spec loses its last two dash-separated parts, so vim-enhanced-9.1-1.fc40 keeps the
        // dash inside its name. The epoch in "0:5.2.32" goes with the version, and "solo", having
        // no dash, is taken whole.
        EXPECT_EQ(inv.manual, (QSet<QString>{"bash", "vim-enhanced", "solo"}));
        EXPECT_TRUE(inv.installed[0].manual);
    }
    {  // dnf with an empty repoquery, and yum and zypper without the section.
        // With manual_known false, a caller can tell "nobody knows" from "nothing was installed by
        // hand". An empty MANUAL section from dnf counts as unknown, the same as a section that is
        // absent.
        for (const char* m : {"dnf", "yum", "zypper"}) {
            QList<QPair<QString, QString>> sections = {{"INSTALLED", "a\t1-1\t10\ts"},
                                                       {"UPGRADABLE", ""}};
            if (QString(m) == "dnf") sections.append(qMakePair(QString("MANUAL"), QString()));
            EXPECT_FALSE(
                packages::parse_inventory(profile(m), sectioned_reply(sections)).manual_known)
                << m;
        }
    }
    {  // zypper: only "v |" rows are updates.
        // The cells are separated by "|" and the new version is the fifth one. The heading starts
        // with "S" and not "v", and the last row does start with "v" but ends after the name, so
        // neither gives an update.
        const Inventory inv = packages::parse_inventory(
            profile("zypper"),
            sectioned_reply(
                {{"INSTALLED", "curl\t8.0-1.1\t300\tA tool"},
                 {"UPGRADABLE",
                  "S | Repository | Name | Current Version | Available Version | Arch\n"
                  "--+------------+------+-----------------+-------------------+-----\n"
                  "v | Main       | curl | 8.0-1.1         | 8.6-2.1           | x86_64\n"
                  "v | Main       | tiny"}}));
        EXPECT_EQ(inv.upgradable, (QHash<QString, QString>{{"curl", "8.6-2.1"}}));
        EXPECT_EQ(inv.installed[0].upgrade_to, "8.6-2.1");
    }
    {  // pacman.
        // An update line reads name, old version, arrow, new version. "weird line" has no arrow
        // and is dropped, which leaves one update.
        const Inventory inv = packages::parse_inventory(
            profile("pacman"),
            sectioned_reply({{"INSTALLED", "linux 6.8.7.arch1-1\nvim 9.1.0-1"},
                             {"MANUAL", "vim"},
                             {"UPGRADABLE", "linux 6.8.7.arch1-1 -> 6.9.1.arch1-1\nweird line"}}));
        EXPECT_EQ(inv.installed[0].version, "6.8.7.arch1-1");
        EXPECT_EQ(inv.installed[0].upgrade_to, "6.9.1.arch1-1");
        EXPECT_TRUE(inv.installed[1].manual);
        EXPECT_EQ(inv.upgradable.size(), 1);
    }
    {  // apk: the name rule, world entries with constraints, the "<" listing.
        // World entries are cut at the first constraint sign, here ">", "=" or "~", which leaves
        // the plain name. An update line must hold exactly one "<": the heading has none and
        // "a-1-r1 < 2 < 3" has two, so only busybox counts.
        const Inventory inv = packages::parse_inventory(
            profile("apk"),
            sectioned_reply({{"INSTALLED", "busybox-1.36.1-r2\nnginx-1.24.0-r7\nWARNING: x"},
                             {"MANUAL", "nginx>1.24\nbusybox=1.36.1-r2\ncurl~8"},
                             {"UPGRADABLE",
                              "Installed:                                Available:\n"
                              "busybox-1.36.1-r2 < 1.36.1-r5\n"
                              "a-1-r1 < 2 < 3"}}));
        ASSERT_EQ(inv.installed.size(), 3u);
        EXPECT_EQ(inv.installed[0].name, "busybox");
        EXPECT_EQ(inv.installed[0].version, "1.36.1-r2");
        EXPECT_EQ(inv.installed[0].upgrade_to, "1.36.1-r5");
        // curl is in the set although no installed row names it: the set mirrors the MANUAL
        // section and is not narrowed to the installed packages.
        EXPECT_EQ(inv.manual, (QSet<QString>{"nginx", "busybox", "curl"}));
        EXPECT_TRUE(inv.installed[1].manual);
        EXPECT_EQ(inv.upgradable.size(), 1);
    }
}

TEST(PackagesInventory, ScriptsPerManager) {
    // The script is compared as a whole, because the parser finds the sections by these exact
    // marker lines. pacman -Qu reports failure when there is nothing to update, and "|| true"
    // keeps that from becoming the status of the whole script.
    EXPECT_EQ(packages::build_inventory_script(profile("pacman")),
              "echo '##TERVANA-INSTALLED'; pacman -Q; echo '##TERVANA-MANUAL'; pacman -Qq "
              "--explicit; echo '##TERVANA-UPGRADABLE'; pacman -Qu 2>/dev/null || true");
    const QString dnf = packages::build_inventory_script(profile("dnf"));
    EXPECT_TRUE(dnf.indexOf("UPGRADABLE") < dnf.indexOf("MANUAL")) << dnf.toStdString();
    // dnf check-update exits with 100 when updates exist, so without "|| true" the good case would
    // look like a failure.
    EXPECT_TRUE(dnf.contains("dnf check-update -q 2>/dev/null || true"));
    // yum is given no MANUAL section at all, which matches the parser reporting manual_known as
    // false for it.
    EXPECT_FALSE(packages::build_inventory_script(profile("yum")).contains("MANUAL"));
    // A default profile names no manager, and the result is then an empty script, not an error.
    EXPECT_EQ(packages::build_inventory_script(ServerProfile{}), "");
    EXPECT_TRUE(decoded_script(packages::build_inventory_command(profile("apt")))
                    .startsWith(admin::PATH_PREFIX));
}

// The states read after every operation: the inventory's first sections
// alone, dpkg's journal of an unfinished run, and merged with what an earlier
// inventory knew of manual installs and updates.
TEST(PackagesInventory, StatesAloneAndMerged) {
    const QString apt = packages::build_states_script(profile("apt"));
    // The full inventory begins with the very text of the states script, so a change to one of the
    // states sections shows up in both scripts.
    EXPECT_TRUE(packages::build_inventory_script(profile("apt")).startsWith(apt + "; "));
    EXPECT_FALSE(apt.contains("MANUAL") || apt.contains("UPGRADABLE")) << apt.toStdString();
    EXPECT_TRUE(apt.contains("echo '##TERVANA-INTERRUPTED'; ls /var/lib/dpkg/updates"));
    EXPECT_EQ(packages::build_states_script(profile("pacman")),
              "echo '##TERVANA-INSTALLED'; pacman -Q");
    EXPECT_TRUE(decoded_script(packages::build_states_command(profile("apt")))
                    .startsWith(admin::PATH_PREFIX));

    // One listing of dpkg's journal directory and whether it means that a run was interrupted.
    struct Journal {
        const char* listing;
        bool interrupted;
    };
    // Only an entry made of digits, such as 0000, is a sign of an unfinished run. tmp.i alone is
    // not, but it must not hide the 0003 listed after it.
    for (const Journal& j : {Journal{"", false}, Journal{"0000", true}, Journal{"tmp.i", false},
                             Journal{"tmp.i\n0003", true}}) {
        const Inventory inv = packages::parse_inventory(
            profile("apt"), sectioned_reply({{"INSTALLED", ""}, {"INTERRUPTED", j.listing}}));
        EXPECT_EQ(inv.interrupted, j.interrupted) << j.listing;
    }
    // The section is ignored for other managers even when the reply contains it, so the flag
    // depends on the profile and not on the text alone.
    EXPECT_FALSE(
        packages::parse_inventory(profile("pacman"), sectioned_reply({{"INTERRUPTED", "0000"}}))
            .interrupted)
        << "apt only";

    // The earlier, full inventory: both packages are at 1.0, installed by hand, and each has an
    // update waiting.
    const Inventory known = packages::parse_inventory(
        profile("apt"), sectioned_reply({{"INSTALLED",
                                          "install ok installed\ttv-a\t1.0\t2\ta\n"
                                          "install ok installed\tnginx\t1.0\t2\tweb\n"},
                                         {"MANUAL", "tv-a\nnginx"},
                                         {"UPGRADABLE",
                                          "Inst tv-a [1.0] (1.1 r [all])\n"
                                          "Inst nginx [1.0] (1.2 r [all])"}}));
    // Makes sure that both updates were known beforehand. Otherwise the later check that tv-a lost
    // its update would also pass if it never had one.
    ASSERT_EQ(known.upgradable.size(), 2);
    // The states after an operation, with no MANUAL and no UPGRADABLE section. tv-a has moved to
    // 1.1, nginx is unchanged, and tv-new and tv-dep have appeared.
    const Inventory fresh = packages::parse_inventory(
        profile("apt"), sectioned_reply({{"INSTALLED",
                                          "install ok installed\ttv-a\t1.1\t2\ta\n"
                                          "install ok installed\tnginx\t1.0\t2\tweb\n"
                                          "install ok installed\ttv-new\t1.0\t2\tn\n"
                                          "install ok installed\ttv-dep\t1.0\t2\td\n"}}));
    // Rows and versions come from the fresh reading, while manual marks and updates are carried
    // over from the known one. The third argument lists the names the operation was asked to
    // install; they become manual, and other newcomers do not.
    const Inventory merged = packages::merge_states(known, fresh, {"tv-new"});
    EXPECT_EQ(names(merged.installed), (QStringList{"tv-a", "nginx", "tv-new", "tv-dep"}));
    // tv-a was updated: the update known for 1.0 is gone; nginx kept its own.
    EXPECT_EQ(merged.by_name.value("tv-a").upgrade_to, "");
    EXPECT_EQ(merged.by_name.value("nginx").upgrade_to, "1.2");
    // The map of updates has to agree with the rows: tv-a must vanish from both, or a count taken
    // from the map would still include it.
    EXPECT_EQ(merged.upgradable.keys(), QStringList{"nginx"});
    // The fresh reading knows nothing of manual installs, so this value can only come from the
    // earlier inventory.
    EXPECT_TRUE(merged.manual_known);
    EXPECT_TRUE(merged.by_name.value("tv-new").manual) << "asked for";
    EXPECT_FALSE(merged.by_name.value("tv-dep").manual) << "came along";
    EXPECT_TRUE(merged.by_name.value("tv-a").manual);
}

TEST(PackagesSearch, RepliesPerManager) {
    {  // apt: results and candidate versions from the policy part.
        // A result splits at the first " - ". The line without that separator and the one with an
        // empty name are dropped, and of the two nginx lines the first is kept, as its summary
        // below proves.
        const auto rows = packages::parse_search(
            profile("apt"),
            sectioned_reply({{"RESULTS",
                              "nginx - small, powerful, scalable web/proxy server\n"
                              "libnginx-mod-stream - Stream module for Nginx\n"
                              "no separator here\n"
                              " - empty name\n"
                              "nginx - duplicate"},
                             {"POLICY",
                              "nginx:\n  Installed: (none)\n  Candidate: 1.22.1-9\n"
                              "libnginx-mod-stream:\n  Installed: (none)\n  Candidate: (none)"}}));
        ASSERT_EQ(names(rows), (QStringList{"nginx", "libnginx-mod-stream"}));
        EXPECT_EQ(rows[0].version, "1.22.1-9");
        EXPECT_EQ(rows[0].summary, "small, powerful, scalable web/proxy server");
        // "(none)" is how apt-cache says that there is no candidate. It must become an empty
        // version and not be shown as if it were one.
        EXPECT_EQ(rows[1].version, "");
    }
    {  // dnf, newer and older forms; headers skipped; names with dots.
        // Only the last dot separates the architecture, so python3.11.x86_64 gives python3.11. The
        // summary may follow a tab, a " : " or a mix of blanks and a tab, and is trimmed in each
        // case.
        const auto rows = packages::parse_search(
            profile("dnf"),
            sectioned_reply({{"RESULTS",
                              "Matched fields: name\n"
                              "======== Name Matched: nginx ========\n"
                              "nginx.x86_64\tA high performance web server\n"
                              "python3.11.x86_64 : Version 3.11 of Python\n"
                              "nginx-mod-stream.x86_64   \t  Nginx stream modules"}}));
        ASSERT_EQ(names(rows), (QStringList{"nginx", "python3.11", "nginx-mod-stream"}));
        EXPECT_EQ(rows[1].summary, "Version 3.11 of Python");
        EXPECT_EQ(rows[2].summary, "Nginx stream modules");
    }
    {  // pacman: two lines per hit.
        // The line that starts a hit holds repository, name and version, with the repository cut
        // off at the slash. The indented line after it, by blanks or by a tab, is the summary of
        // that hit.
        const auto rows = packages::parse_search(
            profile("pacman"), sectioned_reply({{"RESULTS",
                                                 "extra/nginx 1.26.0-1 [installed]\n"
                                                 "    Lightweight HTTP server\n"
                                                 "extra/nginx-mainline 1.27.0-1\n"
                                                 "\tMainline nginx"}}));
        ASSERT_EQ(names(rows), (QStringList{"nginx", "nginx-mainline"}));
        EXPECT_TRUE(rows[0].installed);
        EXPECT_FALSE(rows[1].installed);
        EXPECT_EQ(rows[1].summary, "Mainline nginx");
        EXPECT_EQ(rows[0].version, "1.26.0-1");
    }
    {  // zypper: the status cell.
        // "i+" in the first cell means installed, while "v" and a blank cell do not. The heading
        // and the ruled line below it must not turn into packages.
        const auto rows = packages::parse_search(
            profile("zypper"), sectioned_reply({{"RESULTS",
                                                 "S  | Name  | Summary              | Type\n"
                                                 "---+-------+----------------------+--------\n"
                                                 "i+ | nginx | A HTTP server        | package\n"
                                                 "v  | vim   | Vi IMproved          | package\n"
                                                 "   | curl  | A tool               | package"}}));
        ASSERT_EQ(names(rows), (QStringList{"nginx", "vim", "curl"}));
        EXPECT_TRUE(rows[0].installed);
        EXPECT_FALSE(rows[1].installed);
        EXPECT_FALSE(rows[2].installed);
        EXPECT_EQ(rows[0].summary, "A HTTP server");
    }
    {  // apk: with and without a description.
        // The name is split from the version by the same rule as in the inventory. A hit without "
        // - " has no summary but is still a hit, while the WARNING line is no package and is
        // skipped.
        const auto rows = packages::parse_search(
            profile("apk"), sectioned_reply({{"RESULTS",
                                              "nginx-1.24.0-r7 - HTTP and reverse proxy server\n"
                                              "WARNING: opening x: No such file\n"
                                              "nginx-mod-http-geoip-1.24.0-r7"}}));
        ASSERT_EQ(names(rows), (QStringList{"nginx", "nginx-mod-http-geoip"}));
        EXPECT_EQ(rows[0].version, "1.24.0-r7");
        EXPECT_EQ(rows[0].summary, "HTTP and reverse proxy server");
    }
}

TEST(PackagesSearch, QueryIsOneQuotedWordAfterDashes) {
    // Holds what could break out of one shell word: a single quote, blanks, and a part that looks
    // like an option. The quote is written by closing the quoted text, adding an escaped quote and
    // opening it again.
    const QString q = "it's -x y";
    struct Case {
        const char* manager;
        const char* expected;
    };
    // The limits cap what a broad query can send back. pacman prints two lines for a hit, so its
    // 160 lines hold 80 hits.
    for (const Case& c :
         {Case{"dnf", "dnf search -q -- 'it'\\''s -x y' 2>/dev/null | head -160"},
          Case{"pacman", "pacman -Ss -- 'it'\\''s -x y' 2>/dev/null | head -160"},
          Case{"zypper", "zypper --quiet search -- 'it'\\''s -x y' 2>/dev/null | head -80"},
          Case{"apk", "apk search -v -- 'it'\\''s -x y' 2>/dev/null | head -80"}}) {
        EXPECT_EQ(packages::build_search_script(profile(c.manager), q),
                  QString("echo '##TERVANA-RESULTS'; ") + c.expected);
    }
    // For apt the output is first kept in a variable, because the names found in it are needed
    // again for the policy lookup.
    EXPECT_TRUE(
        packages::build_search_script(profile("apt"), q)
            .startsWith("out=$(apt-cache search --names-only -- 'it'\\''s -x y' | head -80)"));
    // The names found go to apt-cache policy after "--" too.
    EXPECT_TRUE(packages::build_search_script(profile("apt"), q)
                    .endsWith("set -f; apt-cache policy -- $names 2>/dev/null; fi"));
    // A name an index carries that would read as an option is never offered.
    const auto rows = packages::parse_search(
        profile("apt"),
        "##TERVANA-RESULTS\n-oDpkg::Pre-Invoke::=id - evil\ntv-a - fine\n##TERVANA-POLICY\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "tv-a");
    // Without a manager the script still prints the RESULTS marker and succeeds, so the reply
    // reads as a search that found nothing.
    EXPECT_EQ(packages::build_search_script(ServerProfile{}, q), "echo '##TERVANA-RESULTS'; true");
}

// Four groups, compared without regard to case: the exact name, names that begin with the query,
// names that contain it, and the rest. Within a group the shorter name comes first, then the
// alphabet decides.
TEST(PackagesSearch, SortOrder) {
    std::vector<Package> rows;
    for (const char* n : {"libnginx-mod-stream", "python3-certbot-nginx", "apache2", "nginx-extras",
                          "NGINX", "nginx-core", "nginx-common", "zzz", "aaa", "Nginx-full"}) {
        Package p;
        p.name = n;
        rows.push_back(p);
    }
    Package twin;  // equal in all keys: parsed order stays
    twin.name = "nginx";
    twin.summary = "second";
    rows.push_back(twin);
    // The query is trimmed first. nginx-core and Nginx-full both have 10 letters and signs and so
    // follow the alphabet, before the two names of 12. In the last group aaa and zzz come before
    // apache2 because length counts before the alphabet.
    EXPECT_EQ(
        names(packages::sort_results(rows, "  Nginx ")),
        (QStringList{"NGINX", "nginx", "nginx-core", "Nginx-full", "nginx-common", "nginx-extras",
                     "libnginx-mod-stream", "python3-certbot-nginx", "aaa", "zzz", "apache2"}));
}

TEST(PackagesReal, InventoryAndSearchThroughApt) {
    auto session = session_for("TV_USER_CSH");  // tcsh login, not root: all of it read-only
    const ServerProfile p = packages::probe(*session);
    // Fatal, since everything below relies on apt's sections and on packages of a Debian-like
    // system.
    ASSERT_EQ(p.manager, "apt");
    const Inventory inv = packages::load_inventory(*session, p);
    ASSERT_GT(inv.installed.size(), 100u);
    ASSERT_TRUE(inv.by_name.contains("dpkg"));
    EXPECT_GT(inv.by_name.value("dpkg").size, 1024);
    EXPECT_FALSE(inv.by_name.value("dpkg").summary.isEmpty());
    EXPECT_TRUE(inv.manual_known);
    // The states alone: the same packages at the same versions, and no
    // interrupted run on this machine between tests.
    // (Package tests may install test packages meanwhile: those are left out.)
    const Inventory states = packages::load_states(*session, p);
    // The lookahead keeps the names that do not start with "tv-". Since the order is preserved,
    // comparing two filtered lists also compares their order.
    const auto lasting = [](const std::vector<Package>& rows) {
        return names(rows).filter(QRegularExpression("^(?!tv-)"));
    };
    EXPECT_EQ(lasting(states.installed), lasting(inv.installed));
    EXPECT_EQ(states.by_name.value("dpkg").version, inv.by_name.value("dpkg").version);
    EXPECT_FALSE(states.interrupted);
    // The states script asks for neither manual installs nor updates, so both must read as unknown
    // or empty here. merge_states is what fills them in from an earlier inventory.
    EXPECT_FALSE(states.manual_known);
    EXPECT_TRUE(states.upgradable.isEmpty());

    // The regex holds blanks and a quote: only as one argument does it match tv-a.
    const auto rows = packages::search(*session, p, "^tv-(a|it's -x y)$");
    ASSERT_EQ(names(rows), QStringList{"tv-a"});
    EXPECT_EQ(rows[0].version, "1.1");
    EXPECT_EQ(rows[0].summary, "Tervana test package tv-a");

    const auto all = packages::search(*session, p, "tv-");
    // The query is not anchored and may match other packages as well, so the test looks for single
    // names and not for an exact list.
    EXPECT_TRUE(names(all).contains("tv-b"));
    EXPECT_TRUE(names(all).contains("tv-slow"));

    // Nothing found: the policy part stays empty (apt-cache policy not run).
    const ExecResult none = admin::run_script(
        *session, packages::build_search_script(p, "-no-such-package-tervana-"), 60);
    const auto parts = admin::sections(none.out);
    // Tells an empty section from an absent one: the POLICY marker has to be printed even when
    // nothing was found, and value() would give an empty list in both cases.
    ASSERT_TRUE(parts.contains("POLICY")) << none.out.toStdString();
    EXPECT_TRUE(parts.value("POLICY").isEmpty()) << parts.value("POLICY").join('\n').toStdString();
    EXPECT_TRUE(packages::parse_search(p, none.out).empty());
}

}  // namespace
}  // namespace tv::test
