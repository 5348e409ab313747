// Package operations: the sent and shown command of every manager and
// action, the dry-run replies, protected names, and real dry runs with apt.

#include "core/admin/packages_ops.h"

#include <gtest/gtest.h>

#include "core/admin/admin_fixture.h"
#include "core/admin/admin_script.h"
#include "core/ssh/remote_stream.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using packages::Options;
using packages::ServerProfile;

// Keeps apt runs from waiting for an answer nobody can give: debconf asks nothing, and the
// needrestart and apt-listchanges hooks stay quiet. The trailing blank matters, because the
// commands below are built by plain joining; the two constants that follow end in one for the same
// reason.
const QString APT_QUIET_ENV =
    "DEBIAN_FRONTEND=noninteractive NEEDRESTART_SUSPEND=1 APT_LISTCHANGES_FRONTEND=none ";
// Makes apt write machine-readable progress lines to descriptor 1, so they arrive in the same
// stream as its normal output.
const QString APT_STATUS_FD = "-o APT::Status-Fd=1 ";
// Settles changed configuration files without a question: confdef takes dpkg's default where there
// is one, and confold keeps the existing file otherwise. The table below expects it on installs
// and upgrades and not on removals.
const QString DPKG_KEEP_CONFIG =
    "-o Dpkg::Options::=\"--force-confdef\" -o Dpkg::Options::=\"--force-confold\" ";
const QString PACMAN = "pacman --noconfirm --noprogressbar";
const QString ZYPPER = "zypper --non-interactive";

TEST(PackagesOps, GoldenBodies) {
    // One operation and the exact command body expected for it, before sudo, the exit marker or
    // any wrapping is added.
    struct Case {
        const char* manager;
        const char* action;
        QStringList names;
        Options options;
        QString body;
    };
    // The second name holds a quote and a blank, so a body that left a name unquoted, or quoted
    // the whole list as one word, would not match n2.
    const QStringList two = {"nginx", "it's x"};
    const QString n2 = "'nginx' 'it'\\''s x'";
    // The first two fields of Options are purge and autoremove, in that order. Swapping them would
    // go unnoticed in this value but not in the two that follow.
    const Options both{true, true};
    const Options purge{true, false};
    const Options autoremove{false, true};
    // Some rows show that an option or a name has no effect. pacman upgrades everything with -Syu
    // even when one name is given, since Arch does not support partial upgrades. Purge changes
    // nothing for yum, and autoremove alone changes nothing for apk. For apt, a named upgrade is
    // an install with --only-upgrade, which does not add a package that is missing.
    const std::vector<Case> cases = {
        {"apt", "refresh", {}, {}, APT_QUIET_ENV + "apt-get update"},
        {"apt",
         "install",
         two,
         {},
         APT_QUIET_ENV + "apt-get install -y " + APT_STATUS_FD + DPKG_KEEP_CONFIG + "-- " + n2},
        {"apt",
         "upgrade",
         {"nginx"},
         {},
         APT_QUIET_ENV + "apt-get install -y --only-upgrade " + APT_STATUS_FD + DPKG_KEEP_CONFIG +
             "-- 'nginx'"},
        {"apt",
         "upgrade_all",
         {},
         {},
         APT_QUIET_ENV + "apt-get upgrade -y " + APT_STATUS_FD + DPKG_KEEP_CONFIG},
        {"apt",
         "remove",
         {"nginx"},
         {},
         APT_QUIET_ENV + "apt-get remove -y " + APT_STATUS_FD + "-- 'nginx'"},
        {"apt",
         "remove",
         {"nginx"},
         both,
         APT_QUIET_ENV + "apt-get purge -y --auto-remove " + APT_STATUS_FD + "-- 'nginx'"},
        {"dnf", "refresh", {}, {}, "dnf makecache -y"},
        {"dnf", "install", two, {}, "dnf install -y -- " + n2},
        {"dnf", "upgrade", {"nginx"}, {}, "dnf upgrade -y -- 'nginx'"},
        {"dnf", "upgrade_all", {}, {}, "dnf upgrade -y"},
        {"dnf",
         "remove",
         {"nginx"},
         both,
         "dnf remove -y --setopt=clean_requirements_on_remove=1 -- 'nginx'"},
        {"yum", "remove", {"nginx"}, purge, "yum remove -y -- 'nginx'"},
        {"yum", "upgrade_all", {}, {}, "yum upgrade -y"},
        {"pacman", "refresh", {}, {}, PACMAN + " -Sy"},
        {"pacman", "install", two, {}, PACMAN + " -S " + "-- " + n2},
        {"pacman", "upgrade", {"nginx"}, {}, PACMAN + " -Syu"},
        {"pacman", "upgrade_all", {}, {}, PACMAN + " -Syu"},
        {"pacman", "remove", {"nginx"}, {}, PACMAN + " -R -- 'nginx'"},
        {"pacman", "remove", {"nginx"}, purge, PACMAN + " -Rn -- 'nginx'"},
        {"pacman", "remove", {"nginx"}, autoremove, PACMAN + " -Rs -- 'nginx'"},
        {"pacman", "remove", {"nginx"}, both, PACMAN + " -Rns -- 'nginx'"},
        {"zypper", "refresh", {}, {}, ZYPPER + " refresh"},
        {"zypper", "install", {"nginx"}, {}, ZYPPER + " install -- 'nginx'"},
        {"zypper", "upgrade", {"nginx"}, {}, ZYPPER + " update -- 'nginx'"},
        {"zypper", "upgrade_all", {}, {}, ZYPPER + " update"},
        {"zypper", "remove", {"nginx"}, both, ZYPPER + " remove --clean-deps -- 'nginx'"},
        {"apk", "refresh", {}, {}, "apk update"},
        {"apk", "install", {"nginx"}, {}, "apk add -- 'nginx'"},
        {"apk", "upgrade", {"nginx"}, {}, "apk upgrade -- 'nginx'"},
        {"apk", "upgrade_all", {}, {}, "apk upgrade"},
        {"apk", "remove", {"nginx"}, autoremove, "apk del -- 'nginx'"},
        {"apk", "remove", {"nginx"}, both, "apk del --purge -- 'nginx'"},
    };
    for (const Case& c : cases) {
        // All cases share the same checks, so a failure needs the manager and action beside it to
        // say which row it came from.
        SCOPED_TRACE(std::string(c.manager) + " " + c.action);
        // The same manager as an ordinary login and as root. The two differ in the shown command,
        // where only the ordinary login gets "sudo" in front.
        const ServerProfile user = profile(c.manager);
        const ServerProfile root = profile(c.manager, true);
        EXPECT_EQ(packages::operation_body(user, c.action, c.names, c.options), c.body);
        // The marker line reports the exit status of the body inside the output itself. $? stands
        // outside the single quotes so that the shell expands it, and nothing may come between the
        // body and the echo, or the status of that would be reported.
        EXPECT_EQ(packages::build_operation_script(user, c.action, c.names, c.options),
                  c.body + "; echo '##TERVANA-EXIT:'$?");
        EXPECT_EQ(packages::describe_command(user, c.action, c.names, c.options), "sudo " + c.body);
        EXPECT_EQ(packages::describe_command(root, c.action, c.names, c.options), c.body);
        // Sent: the PATH prefix and the script, under sh in its Base64 form.
        const QString sent = packages::build_operation(user, c.action, c.names, c.options);
        // Starting with "sh -c" makes the script independent of the login shell of the account,
        // which may not understand sh syntax.
        EXPECT_TRUE(sent.startsWith("sh -c "));
        // The helper decodes what was sent. Its content has to be the PATH prefix followed by
        // exactly the script checked above, with nothing lost or changed by the encoding.
        EXPECT_EQ(decoded_script(sent),
                  admin::PATH_PREFIX +
                      packages::build_operation_script(user, c.action, c.names, c.options));
    }
}

TEST(PackagesOps, ApkInstallLineAndRefusedActions) {
    // The options are left out here, which must give a plain install.
    EXPECT_EQ(packages::build_operation_script(profile("apk"), "install", {"nginx"}),
              "apk add -- 'nginx'; echo '##TERVANA-EXIT:'$?");
    // Written with try and catch because the message is checked as well as the type. The
    // ADD_FAILURE is needed: without it, a call that throws nothing would pass silently.
    try {
        packages::build_operation(profile("apt"), "reinstall", {"x"});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown package action: reinstall");
    }
    try {  // the action is tested first
        packages::describe_command(ServerProfile{}, "install", {"x"});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "no package manager");
    }
    // With neither a known action nor a manager, the error is still of the same type, so a caller
    // needs only one handler.
    EXPECT_THROW(packages::describe_command(ServerProfile{}, "bogus", {}), std::invalid_argument);
}

// A name can never become an option: "--" comes before the names of every
// command, and a name that starts with "-" is refused outright.
TEST(PackagesOps, NamesAreNeverOptions) {
    for (const char* manager : {"apt", "dnf", "yum", "pacman", "zypper", "apk"}) {
        SCOPED_TRACE(manager);
        // These are the actions that take names. pacman's upgrade leaves the names out of its
        // command, yet bad ones are refused there too, so the check does not depend on where the
        // names end up.
        for (const char* action : {"install", "remove", "upgrade"}) {
            // Two forms of option, a lone dash, a name with a line break inside, and an empty one.
            // Each stands after the valid tv-a, so checking only the first name would not be
            // enough.
            for (const QString& bad : {QString("-oDpkg::Pre-Invoke::=id>/tmp/x"), QString("--help"),
                                       QString("-"), QString("tv\nx"), QString()}) {
                EXPECT_THROW(packages::operation_body(profile(manager), action, {"tv-a", bad}),
                             std::invalid_argument)
                    << action << " " << bad.toStdString();
            }
        }
        // The dry run applies the same rule, although it is meant to change nothing: an option
        // passed to it could still have effects of its own.
        EXPECT_THROW(packages::build_plan_script(profile(manager), "remove", {"-x"}),
                     std::invalid_argument);
        // Only a leading dash is refused. One inside a name is ordinary, and the ending checked
        // here also shows the "--" right before the quoted name.
        const QString body = packages::operation_body(profile(manager), "install", {"a-b"});
        EXPECT_TRUE(body.endsWith(" -- 'a-b'")) << body.toStdString();
    }
    // The message quotes the refused name, so that the user can see which one of several was
    // meant.
    try {
        packages::operation_body(profile("apt"), "install", {"-oX=1"});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid package name: -oX=1");
    }
}

TEST(PackagesOps, RepairIsDpkgsOwnOnApt) {
    // Without names, repair only configures what is already unpacked. The two options for
    // configuration files are given to dpkg directly here, as apt is not involved.
    EXPECT_EQ(packages::operation_body(profile("apt"), "repair", {}),
              APT_QUIET_ENV + "dpkg --force-confdef --force-confold --configure -a");
    EXPECT_EQ(packages::describe_command(profile("apt"), "repair", {}),
              "sudo " + APT_QUIET_ENV + "dpkg --force-confdef --force-confold --configure -a");
    EXPECT_TRUE(packages::supports_repair(profile("apt")));
    // A half-installed package is installed again after dpkg's own step,
    // and only then removed when that was the aim.
    const QString configure = APT_QUIET_ENV + "dpkg --force-confdef --force-confold --configure -a";
    // The steps are joined with "&&", so the second runs only if the first succeeded. With a
    // removal added behind it, nothing is removed after a failed repair.
    const QString reinstall = configure + " && " + APT_QUIET_ENV +
                              "apt-get install -y --reinstall " + APT_STATUS_FD + DPKG_KEEP_CONFIG +
                              "-- 'tv-slow'";
    EXPECT_EQ(packages::operation_body(profile("apt"), "repair", {"tv-slow"}), reinstall);
    // The third field of Options lists the packages to install again first. dpkg refuses to remove
    // a package marked as needing reinstallation, so the removal has to come last in the chain.
    EXPECT_EQ(
        packages::operation_body(profile("apt"), "remove", {"tv-slow"},
                                 Options{true, false, {"tv-slow"}}),
        reinstall + " && " + APT_QUIET_ENV + "apt-get purge -y " + APT_STATUS_FD + "-- 'tv-slow'");
    // Of two removed, only the half-installed one is installed again: the
    // other is neither downloaded nor can it hold the removal up.
    EXPECT_EQ(packages::operation_body(profile("apt"), "remove", {"tv-a", "tv-slow"},
                                       Options{false, false, {"tv-slow"}}),
              reinstall + " && " + APT_QUIET_ENV + "apt-get remove -y " + APT_STATUS_FD +
                  "-- 'tv-a' 'tv-slow'");
    // With an empty reinstall list the body is the bare removal, without even the configure step.
    EXPECT_EQ(packages::operation_body(profile("apt"), "remove", {"tv-a"}, Options{}),
              APT_QUIET_ENV + "apt-get remove -y " + APT_STATUS_FD + "-- 'tv-a'");
    // Names in the reinstall list reach a command line as well, so they go through the same check
    // as the names of the operation.
    EXPECT_THROW(packages::operation_body(profile("apt"), "remove", {"tv-a"},
                                          Options{false, false, {"-oX=1"}}),
                 std::invalid_argument);
    // Plain "sudo" in front of a chain would cover only its first command. The whole chain is
    // therefore quoted as one argument to sh, unlike the single dpkg command above, which needs no
    // shell.
    EXPECT_EQ(packages::describe_command(profile("apt"), "repair", {"tv-slow"}),
              "sudo sh -c " + quote(reinstall));
    EXPECT_THROW(packages::operation_body(profile("apt"), "repair", {"-oX=1"}),
                 std::invalid_argument);
    // supports_repair and operation_body have to agree: where the first says no, asking for the
    // body is an error and not an empty command.
    for (const char* manager : {"dnf", "yum", "pacman", "zypper", "apk"}) {
        EXPECT_FALSE(packages::supports_repair(profile(manager))) << manager;
        EXPECT_THROW(packages::operation_body(profile(manager), "repair", {}),
                     std::invalid_argument)
            << manager;
    }
}

TEST(PackagesOps, PlanCommands) {
    // The options given for a removal and the dry-run script they must lead to. The name used with
    // each of them holds a blank, so it also tests the quoting.
    struct Case {
        const char* manager;
        Options options;
        QString script;
    };
    // "2>&1" puts errors into the text that parse_plan reads, where it looks for them. Only apt
    // and pacman carry the options over into the dry run; dnf and apk get the same script whatever
    // is set. An empty manager gives "true", which succeeds and prints nothing.
    const std::vector<Case> cases = {
        {"apt", {}, APT_QUIET_ENV + "apt-get -s remove -- 'a b' 2>&1"},
        {"apt", {true, true}, APT_QUIET_ENV + "apt-get -s purge --auto-remove -- 'a b' 2>&1"},
        {"dnf", {true, true}, "dnf remove --assumeno -- 'a b' 2>&1"},
        {"yum", {}, "yum remove --assumeno -- 'a b' 2>&1"},
        {"pacman", {}, "pacman -R --print --print-format '%n' -- 'a b' 2>&1"},
        {"pacman", {false, true}, "pacman -Rs --print --print-format '%n' -- 'a b' 2>&1"},
        {"zypper", {}, "zypper --non-interactive --dry-run remove -- 'a b' 2>&1"},
        {"apk", {true, true}, "apk del --simulate -- 'a b' 2>&1"},
        {"", {}, "true"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(packages::build_plan_script(profile(c.manager), "remove", {"a b"}, c.options),
                  c.script)
            << c.manager;
    }
}

TEST(PackagesOps, ProtectedNames) {
    // Covers the ways a name can match: after trimming, without its architecture as in
    // libc6:amd64, and by its beginning as in linux-image-6.1.0-18-amd64 or kernelshark.
    for (const char* n : {"libc6:amd64", "linux-image-6.1.0-18-amd64", "grub-pc", "kernelshark",
                          " sudo ", "openssh-server", "linux-firmware", "systemd"})
        EXPECT_TRUE(packages::is_protected(n)) << n;
    // apt's other forms of a name: glob, regex, version, release, arch, +/-.
    for (const char* n :
         {"openssh-serv*", "openssh-server$", "^openssh-server$",
          "openssh-server=1:9.2p1-2+deb12u3", "openssh-server/bookworm", "linux-*", "linux-image-*",
          "openssh-server-", "sudo+", "*", "l?nux", "openssh-serv.*", "[o]penssh-server"})
        EXPECT_TRUE(packages::is_protected(n)) << n;
    // Near misses that must stay free. systemd is matched as a whole name, so systemd-resolved is
    // not caught, a beginning counts only at the start of the name, and case matters for Bash.
    // "nginx*" is a pattern, but no protected name fits it, and the plus signs of g++ belong to
    // the name.
    for (const char* n : {"systemd-resolved", "openssh-askpass", "Bash", "nginx", "xlinux-image",
                          "", "nginx*", "tv-a=1.0", "g++", "nginx/bookworm"})
        EXPECT_FALSE(packages::is_protected(n)) << n;
    packages::Plan plan;
    plan.removed = {"nginx", "libc6:amd64", "tv-a", "grub-efi"};
    // The result keeps the order and the spelling of the plan, so libc6:amd64 is returned with its
    // architecture although it was matched without it.
    EXPECT_EQ(plan.protected_names(), (QStringList{"libc6:amd64", "grub-efi"}));
}

TEST(PackagesPlan, RepliesPerManager) {
    {  // apt: the essential warning's list is not collected; lists spread over lines.
        // Only indented lines under the REMOVED heading are names. The WARNING line ends that
        // list, so dpkg sets no name but the essential flag is raised, and "stray" after the
        // "Remv" line belongs to no list. libfoo stands under another heading.
        const auto plan = packages::parse_plan(
            profile("apt"),
            "Reading package lists...\n"
            "The following packages were automatically installed:\n"
            "  libfoo\n"
            "The following packages will be REMOVED:\n"
            "  tv-a tv-b\n"
            "  tv-c\n"
            "WARNING: The following essential packages will be removed.\n"
            "This should NOT be done unless you know exactly what you are doing!\n"
            "  dpkg\n"
            "0 upgraded, 0 newly installed, 3 to remove.\n"
            "Remv tv-a [1.1]\n"
            "  stray\n"
            "E: first\n"
            "E: Unable to locate package tv a'b\n");
        EXPECT_TRUE(plan.supported);
        EXPECT_TRUE(plan.essential);
        EXPECT_EQ(plan.removed, (QStringList{"tv-a", "tv-b", "tv-c"}));
        // Of several "E:" lines the last one is kept, and its prefix is cut off.
        EXPECT_EQ(plan.error, "Unable to locate package tv a'b");
    }
    {  // dnf: header row and rules skipped; only Removing lists count.
        // Both headings that begin with "Removing" open a list, and the first column of each row
        // is the name. "Installing dependencies:" closes it again, and after the blank line and
        // the summary heading an indented row is no longer collected.
        const auto plan = packages::parse_plan(
            profile("dnf"),
            "Dependencies resolved.\n"
            "================================================================\n"
            " Package        Arch     Version        Repository   Size\n"
            "================================================================\n"
            "Removing:\n"
            " nginx          x86_64   1:1.24.0-1     @updates     1.2 M\n"
            "Removing dependent packages:\n"
            " nginx-mod      x86_64   1:1.24.0-1     @updates     10 k\n"
            "Installing dependencies:\n"
            " other          x86_64   1.0            fedora       1 k\n"
            "\n"
            "Transaction Summary\n"
            " ignored-after-close\n"
            "Error: Problem: the operation would result in removing protected packages\n");
        EXPECT_EQ(plan.removed, (QStringList{"nginx", "nginx-mod"}));
        EXPECT_EQ(plan.error,
                  "Error: Problem: the operation would result in removing protected packages");
    }
    {  // pacman: one name per line.
        // The output has no headings, so names have to be told from messages line by line. The
        // warning is neither a name nor an error, and only the "error:" line is reported, with its
        // prefix kept.
        const auto plan = packages::parse_plan(profile("pacman"),
                                               "nginx\nnginx-mod\nwarning: something: here\n"
                                               "error: target not found: nope\n");
        EXPECT_EQ(plan.removed, (QStringList{"nginx", "nginx-mod"}));
        EXPECT_EQ(plan.error, "error: target not found: nope");
    }
    {  // zypper.
        // The heading is recognised by REMOVED and not by its count. The list ends before the
        // heading about new packages, so "other" is not taken for a removal.
        const auto plan =
            packages::parse_plan(profile("zypper"),
                                 "Reading installed packages...\n"
                                 "The following 2 packages are going to be REMOVED:\n"
                                 "  nginx nginx-mod\n"
                                 "\n"
                                 "The following NEW package is going to be installed:\n"
                                 "  other\n"
                                 "Problem: nothing provides x\n");
        EXPECT_EQ(plan.removed, (QStringList{"nginx", "nginx-mod"}));
        EXPECT_EQ(plan.error, "Problem: nothing provides x");
    }
    {  // apk.
        // Purging and Deleting both mean a removal, while Installing does not. The version may
        // follow in brackets or be attached to the name, and pcre-8.45-r3 has to lose it.
        const auto plan = packages::parse_plan(profile("apk"),
                                               "(1/2) Purging nginx (1.24.0-r7)\n"
                                               "(2/2) Installing foo (1.0-r0)\n"
                                               "(3/3) Deleting pcre-8.45-r3\n"
                                               "ERROR: bar: not installed\n");
        EXPECT_EQ(plan.removed, (QStringList{"nginx", "pcre"}));
        EXPECT_EQ(plan.error, "ERROR: bar: not installed");
    }
    // Lets a caller tell a missing dry run from one that removes nothing: in both cases the list
    // of names is empty.
    EXPECT_FALSE(packages::parse_plan(ServerProfile{}, "whatever").supported);
}

TEST(PackagesPlan, RealAptDryRuns) {
    // A login that is not root. The simulated removals change nothing on the machine, so even bash
    // can be named here.
    auto session = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    const ServerProfile p = packages::probe(*session);
    // A name holding a quote and a blank reaches apt as one argument.
    const auto unknown = packages::plan_for(*session, p, "remove", {"tv a'b"});
    EXPECT_TRUE(unknown.supported);
    EXPECT_EQ(unknown.error, "Unable to locate package tv a'b");
    EXPECT_TRUE(unknown.removed.isEmpty());
    // An Essential package: apt's own warning, its list not collected twice,
    // and the list of automatically installed packages left out.
    const auto essential = packages::plan_for(*session, p, "remove", {"bash"});
    EXPECT_TRUE(essential.essential);
    EXPECT_EQ(essential.removed, QStringList{"bash"});
    EXPECT_EQ(essential.protected_names(), QStringList{"bash"});
    // A purge marks each name with "*": the name is what counts.
    const auto purged = packages::plan_for(*session, p, "remove", {"bash"}, Options{true, false});
    EXPECT_EQ(purged.removed, QStringList{"bash"});
    EXPECT_EQ(purged.protected_names(), QStringList{"bash"});
    // apt's other name forms, after "--": the dry run names the real package.
    for (const char* typed : {"openssh-serv*", "openssh-server$", "openssh-server/bookworm"}) {
        // The name goes in as the user typed it, and the answer is searched for the real one. It
        // is not compared as a whole list, because a pattern can match more packages and others
        // may depend on them.
        const auto plan = packages::plan_for(*session, p, "remove", {typed});
        EXPECT_TRUE(plan.removed.contains("openssh-server"))
            << typed << ": " << plan.removed.join(' ').toStdString() << plan.error.toStdString();
        // The second line of protection: even if a typed form slipped past is_protected, the names
        // that apt itself reports are checked again.
        EXPECT_TRUE(plan.protected_names().contains("openssh-server")) << typed;
    }
}

}  // namespace
}  // namespace tv::test
