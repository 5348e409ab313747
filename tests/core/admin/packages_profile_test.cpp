// Package-manager detection: the probe's reply, the way to root, the cache
// per login, and real probes through the loopback sshd.

#include "core/admin/packages_profile.h"

#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "core/admin/admin_fixture.h"
#include "core/admin/admin_script.h"
#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using packages::ServerProfile;

// Each row feeds a reply built from named sections through parse_probe and compares every field of
// the profile. SUDO is read like an exit status: 0 means sudo works without a password, while 1,
// 127 or a missing section means it does not.
TEST(PackagesProbe, ReplyToProfile) {
    struct Case {
        const char* what;
        QString reply;
        const char* manager;
        const char* binary;
        const char* distro_id;
        const char* distro_name;
        // Rows fill these three by position, so swapping two of them still compiles and only
        // changes what the row expects.
        bool root, passwordless, sudo_bin;
    };
    // Holds both PRETTY_NAME and NAME with different values, so the row using it also shows that
    // PRETTY_NAME wins.
    const QString debian_os =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian";
    // When several managers are found, the choice follows a fixed preference and not the order of
    // the reply: pacman is picked although zypper is listed before it. Paths are reduced to their
    // last part, which must match whole, so xapt is not apt. Values in os-release may be in double
    // quotes, single quotes or none.
    const std::vector<Case> cases = {
        {"dnf beats yum",
         sectioned_reply({{"BIN", "/usr/bin/dnf\n/usr/bin/yum"},
                          {"OS", "ID=\"fedora\"\nNAME='Fedora Linux'"},
                          {"UID", "1000"},
                          {"SUDO", "1"},
                          {"SUDOBIN", "/usr/bin/sudo"}}),
         "dnf", "dnf", "fedora", "Fedora Linux", false, false, true},
        {"apt alone is driven as apt-get",
         sectioned_reply({{"BIN", "/usr/bin/apt"}, {"OS", debian_os}, {"UID", "0"}, {"SUDO", "0"}}),
         "apt", "apt-get", "debian", "Debian GNU/Linux 12 (bookworm)", true, true, false},
        {"a name that only ends like apt is no manager",
         sectioned_reply({{"BIN", "/usr/local/bin/xapt"}, {"UID", " 1000 "}, {"SUDO", "1"}}), "",
         "", "", "", false, false, false},
        {"a bare name counts; os-release without PRETTY_NAME falls back to NAME",
         sectioned_reply({{"BIN", "  apk  "},
                          {"OS", "NAME=\"Alpine Linux\"\nID=alpine\njunk"},
                          {"UID", "0"},
                          {"SUDOBIN", "/usr/bin/sudo"}}),
         "apk", "apk", "alpine", "Alpine Linux", true, false, true},
        {"everything on standard error, noise before the first marker",
         "motd line\n" +
             sectioned_reply(
                 {{"BIN", "/usr/sbin/zypper\n/usr/bin/pacman"}, {"UID", "x"}, {"SUDO", "0"}}),
         "pacman", "pacman", "", "", false, true, false},
        {"a repeated section starts again",
         sectioned_reply({{"UID", "0"}, {"UID", "1000"}, {"SUDO", "127"}}), "", "", "", "", false,
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerProfile p = packages::parse_probe(c.reply);
        EXPECT_EQ(p.manager, c.manager);
        EXPECT_EQ(p.binary, c.binary);
        EXPECT_EQ(p.distro_id, c.distro_id);
        EXPECT_EQ(p.distro_name, c.distro_name);
        EXPECT_EQ(p.is_root, c.root);
        EXPECT_EQ(p.sudo_passwordless, c.passwordless);
        EXPECT_EQ(p.has_sudo_binary, c.sudo_bin);
        // A profile counts as usable exactly when a manager was recognised; the distribution and
        // the sudo fields play no part.
        EXPECT_EQ(p.usable(), !QString(c.manager).isEmpty());
        // Needing sudo depends on the user id alone, so it is true for a non-root login even where
        // no sudo command was found.
        EXPECT_EQ(p.needs_sudo(), !c.root);
    }
    // The reply read by the probe is standard output, else standard error.
    ExecResult r;
    // Only err is filled and out stays empty, which is the case where reply_text has to fall back.
    r.err = sectioned_reply({{"BIN", "/usr/bin/yum"}});
    EXPECT_EQ(packages::parse_probe(admin::reply_text(r)).manager, "yum");
}

// A known manager gets a descriptive label, an unknown one is shown by its raw name, and an empty
// profile gives an empty label.
TEST(PackagesProbe, Labels) {
    ServerProfile p;
    EXPECT_EQ(p.label(), "");
    p.manager = "zypper";
    EXPECT_EQ(p.label(), "Zypper (openSUSE, SLES)");
    p.manager = "portage";
    EXPECT_EQ(p.label(), "portage");
}

TEST(PackagesProbe, ScriptRunsUnderShWithSbinOnPath) {
    const QString script = decoded_script(packages::build_probe_command());
    EXPECT_TRUE(script.startsWith(admin::PATH_PREFIX)) << script.toStdString();
    // The markers are searched with their quotes. Without the closing quote, the check for SUDO
    // would also be met by SUDOBIN, and a lost SUDO section would go unnoticed.
    for (const char* marker : {"'##TERVANA-BIN'", "'##TERVANA-OS'", "'##TERVANA-UID'",
                               "'##TERVANA-SUDO'", "'##TERVANA-SUDOBIN'"})
        EXPECT_TRUE(script.contains(marker)) << marker;
}

// A session whose parameters hold what a test needs; can_modify reads only them.
std::shared_ptr<SSHSession> key_session(const char* user_var) {
    return session_for(user_var);
}

// Root may always modify. Others need a sudo command first, and then either passwordless sudo or a
// password held by the session.
TEST(PackagesProbe, CanModifyMatrix) {
    auto session = key_session("TV_USER_CSH");  // by key: no login password held
    ServerProfile root;
    root.is_root = true;
    EXPECT_TRUE(root.can_modify(*session)) << "root without sudo";

    ServerProfile no_sudo;
    no_sudo.sudo_passwordless = true;  // even a stray flag does not help without sudo
    EXPECT_FALSE(no_sudo.can_modify(*session)) << "non-root without a sudo command";

    ServerProfile passwordless;
    passwordless.has_sudo_binary = true;
    passwordless.sudo_passwordless = true;
    EXPECT_TRUE(passwordless.can_modify(*session));

    ServerProfile asks;
    asks.has_sudo_binary = true;
    EXPECT_FALSE(asks.can_modify(*session)) << "key login, no sudo password yet";
    // This changes the session for the rest of the test, so the refusal for the same profile has
    // to be checked before it.
    session->set_sudo_password("typed later");
    EXPECT_TRUE(asks.can_modify(*session)) << "the password typed into the session";

    // The third argument names the variable with the login password, so this session holds one
    // from the start and needs no set_sudo_password.
    auto by_password = session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    EXPECT_TRUE(asks.can_modify(*by_password)) << "the login password is held";
    EXPECT_FALSE(no_sudo.can_modify(*by_password)) << "no sudo command, whatever is held";
}

TEST(PackagesProbe, RealProbes) {
    struct Case {
        const char* user;
        bool root, passwordless;
    };
    // Root is expected to be passwordless as well, since sudo asks root for nothing. The other
    // rows differ only in whether sudo wants a password.
    for (const Case& c :
         {Case{"TV_USER_ROOT", true, true}, Case{"TV_USER_SUDO", false, false},
          Case{"TV_USER_NOPASSWD", false, true}, Case{"TV_USER_CSH", false, false}}) {
        SCOPED_TRACE(c.user);
        auto session = session_for(c.user);
        const ServerProfile p = packages::probe(*session);
        EXPECT_EQ(p.manager, "apt");
        EXPECT_EQ(p.binary, "apt-get");
        EXPECT_EQ(p.distro_id, "debian");
        EXPECT_TRUE(p.distro_name.startsWith("Debian")) << p.distro_name.toStdString();
        EXPECT_EQ(p.is_root, c.root);
        EXPECT_EQ(p.sudo_passwordless, c.passwordless);
        EXPECT_TRUE(p.has_sudo_binary);
    }
}

// The key is user@host:port, so two sessions of one login share an entry while another user on the
// same server has a separate one.
TEST(PackagesCache, SharedPerLoginAndReplacedOnRefresh) {
    auto first = session_for("TV_USER_NOPASSWD");
    auto second = session_for("TV_USER_NOPASSWD");
    auto other = session_for("TV_USER_SUDO");
    const QString key = packages::cache_key(*first);
    EXPECT_EQ(key, QString::fromStdString(server_env("TV_USER_NOPASSWD")) +
                       "@127.0.0.1:" + QString::fromStdString(server_env("TV_SSH_PORT")));
    EXPECT_EQ(packages::cache_key(*second), key);

    // A stored entry that no probe of this server could give: a lookup
    // without refresh must hand it back untouched, to every tab of the login.
    ServerProfile marked;
    marked.manager = "pacman";
    marked.distro_id = "marked";
    packages::_store_profile(key, marked);
    EXPECT_EQ(packages::profile_for(*second).distro_id, "marked");
    ASSERT_TRUE(packages::cached_profile(*first));
    EXPECT_EQ(packages::cached_profile(*first)->manager, "pacman");
    // The other login may have no entry at all, depending on which tests ran before; value_or
    // turns that into an empty profile, which passes too.
    EXPECT_NE(packages::cached_profile(*other).value_or(ServerProfile{}).distro_id, "marked");

    // The second argument forces a new probe, whose result must replace the marked entry for both
    // sessions of the login.
    const ServerProfile fresh = packages::profile_for(*first, true);
    EXPECT_EQ(fresh.manager, "apt");
    EXPECT_EQ(packages::cached_profile(*second)->manager, "apt");
    EXPECT_EQ(packages::profile_for(*second).distro_id, "debian");
}

TEST(PackagesCache, SafeUnderARace) {
    auto session = session_for("TV_USER_SUDO");
    const QString key = packages::cache_key(*session);
    std::atomic<bool> go{false};
    // Threads only count failures here; the expectation is made once on the main thread after all
    // of them are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            try {
                // Threads 0, 2 and 4 force a new probe while 1, 3 and 5 accept a cached entry, so
                // stores and lookups of one key overlap.
                const ServerProfile p = packages::profile_for(*session, i % 2 == 0);
                if (p.manager != "apt") ++wrong;
            } catch (const std::exception&) {
                // An exception leaving a thread function would end the whole test program, so it
                // is counted instead.
                ++wrong;
            }
        });
    }
    // Readers and stores under other keys meanwhile.
    threads.emplace_back([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            ServerProfile p;
            p.manager = "apk";
            // The 2000 rounds cycle through 50 keys, other-0 to other-49, so each is stored 40
            // times: new entries are added at first, then existing ones are overwritten.
            packages::_store_profile(QString("other-%1@h:22").arg(i % 50), p);
            const auto seen = packages::cached_profile(*session);
            // No entry yet is fine, since the probes may still be running. An entry with apk would
            // mean that profiles of different keys got mixed up.
            if (seen && seen->manager != "apt") ++wrong;
        }
    });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    ASSERT_TRUE(packages::cached_profile(*session));
    EXPECT_EQ(packages::cached_profile(*session)->manager, "apt");
}

// Relies on nothing having cached this login earlier in the process; RealProbes uses the same user
// but calls probe directly rather than profile_for.
TEST(PackagesProbe, ClosedSessionRaisesAndStoresNothing) {
    auto session = session_for("TV_USER_CSH");
    session->close();
    EXPECT_ANY_THROW(packages::profile_for(*session, true));
    EXPECT_FALSE(packages::cached_profile(*session));
}

}  // namespace
}  // namespace tv::test
