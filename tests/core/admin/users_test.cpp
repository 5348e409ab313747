// Accounts and groups: the probe's reply, lock states and change commands on
// canned text, then real changes through the loopback sshd on throw-away
// tvt_ accounts that the fixture removes again.

#include "core/admin/users.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <optional>
#include <vector>

#include "core/admin/admin_fixture.h"
#include "core/admin/admin_script.h"
#include "core/admin/users_fixture.h"
#include "core/ssh/remote_stream.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

using users::Inventory;
using users::NewUser;
using users::User;
using users::UsersError;

// Seven of the nine lines survive parsing, so docker sits at index 5 once "short" and "bad" are
// dropped. Its member list holds an empty entry between two commas, which must vanish without
// disturbing the order: "bob,,alice" becomes bob, alice. alice and staff2 share gid 1000 to show
// that the later line gives the gid its name.
const QString GROUPS_TEXT =
    "root:x:0:\n"
    "wheel:x:10:\n"
    "sudo:x:27:alice,carol\n"
    "users:x:100:alice,bob\n"
    "alice:x:1000:\n"
    "short:x:5\n"             // three fields: skipped
    "bad:x:notanumber:bob\n"  // gid not a number: skipped
    "docker:x:999:bob,,alice\n"
    "staff2:x:1000:\n";  // shares alice's gid, listed last: it counts

// Six of the eight lines become users, in this order: root, daemon, alice, bob, carol, frank. The
// expectations below go by index, so a line added or moved here shifts them. The last line has no
// newline on purpose, and frank's uid and gid show that blanks around a number and a minus sign
// are accepted.
const QString PASSWD_TEXT =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice A,,,:/home/alice:/bin/bash\n"
    "bob:x:2000:10:Bob:/home/bob:/bin/sh\n"            // primary wheel, listed nowhere
    "carol:x:60001:4242::/home/carol:\n"               // gid without a group, no shell
    "dave:x:abc:100::/home/dave:/bin/sh\n"             // uid not a number: skipped
    "erin:x: +3000 :100::/home/erin\n"                 // six fields: skipped
    "frank:x: 4000 :-5:Frank:/home/frank:/bin/false";  // blanks and a sign

TEST(UsersProbe, ReplyToInventory) {
    // Text ahead of the first marker, such as a login banner, belongs to no section and must not
    // end up in one. The section values carry stray blanks and empty lines, so the same reply also
    // checks the trimming.
    const QString reply = "motd before the first marker\n" +
                          sectioned_reply({{"PASSWD", PASSWD_TEXT},
                                           {"GROUP", GROUPS_TEXT},
                                           {"WHO", "\nalice pts/0 2026-12-16 09:00 (10.0.0.1)\n\n"},
                                           {"UIDMIN", "UID_MIN\t\t 500"},
                                           {"TOOLS", " useradd \nusermod\npasswd\ndeluser\n\n"},
                                           {"SHELLS", "/bin/sh\n  /bin/bash  \n\n"},
                                           {"SUDO", "\n0"}});
    const Inventory inv = users::parse_inventory(reply);
    EXPECT_EQ(inv.uid_min, 500);
    ASSERT_EQ(inv.users.size(), 6u);
    ASSERT_EQ(inv.groups.size(), 7u);
    EXPECT_EQ(inv.groups[5].name, "docker");
    EXPECT_EQ(inv.groups[5].members, QStringList({"bob", "alice"}));
    EXPECT_EQ(inv.logged_in, "alice pts/0 2026-12-16 09:00 (10.0.0.1)");
    EXPECT_TRUE(inv.has_useradd);
    EXPECT_TRUE(inv.has_usermod);
    EXPECT_FALSE(inv.has_adduser);
    EXPECT_FALSE(inv.has_userdel);  // deluser sets no flag
    EXPECT_FALSE(inv.has_chpasswd);
    EXPECT_FALSE(inv.has_gpasswd);
    // Managing accounts is possible here with useradd and usermod alone; the absence of userdel,
    // chpasswd and gpasswd does not rule it out.
    EXPECT_TRUE(inv.can_manage());
    EXPECT_EQ(inv.shells, QStringList({"/bin/sh", "/bin/bash"}));
    // The SUDO section holds an exit status, so 0 means that sudo ran without asking for a
    // password. The empty line before it is skipped.
    EXPECT_TRUE(inv.sudo_passwordless);
    // The names come back sorted, unlike inv.groups, which keeps the order of the reply.
    EXPECT_EQ(inv.group_names(),
              QStringList({"alice", "docker", "root", "staff2", "sudo", "users", "wheel"}));

    // One row for each parsed user, in reply order. `primary` is the name of the group with the
    // user's gid, or the gid itself as text when no group has it: daemon's gid 1 gives "1" and
    // adds nothing to the group list.
    struct Expect {
        const char* name;
        qint64 uid;
        const char* primary;
        QStringList groups;
        bool human, sudoer, login, is_protected;
    };
    // The primary group comes first, then the memberships in the order of the group list. For
    // alice gid 1000 resolves to staff2, followed by sudo, users and docker. bob counts as a
    // sudoer through his gid 10 (wheel) although no member list of wheel or sudo names him. root
    // is human despite uid 0, while daemon's uid 1 lies below the minimum of 500. carol's empty
    // shell and frank's /bin/false both mean no login.
    const std::vector<Expect> expected = {
        {"root", 0, "root", {"root"}, true, true, true, true},
        {"daemon", 1, "1", {}, false, false, false, true},
        {"alice", 1000, "staff2", {"staff2", "sudo", "users", "docker"}, true, true, true, false},
        {"bob", 2000, "wheel", {"wheel", "users", "docker"}, true, true, true, false},
        {"carol", 60001, "4242", {"sudo"}, true, true, false, false},
        {"frank", 4000, "-5", {}, true, false, false, false},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expect& e = expected[i];
        const User& u = inv.users[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(u.name, e.name);
        EXPECT_EQ(u.uid, e.uid);
        EXPECT_EQ(u.primary_group, e.primary);
        EXPECT_EQ(u.groups, e.groups);
        EXPECT_EQ(u.uid_min, 500);
        EXPECT_EQ(u.is_human(), e.human);
        EXPECT_EQ(u.is_system(), !e.human);
        EXPECT_EQ(u.is_sudoer(), e.sudoer);
        EXPECT_EQ(u.can_login(), e.login);
        EXPECT_EQ(users::is_protected(u), e.is_protected);
        // Parsing the inventory leaves the lock state unset, which is different from "not locked";
        // it takes read_lock_states to fill it in.
        EXPECT_FALSE(u.locked.has_value());
    }
    EXPECT_EQ(inv.users[2].gecos, "Alice A,,,");
    EXPECT_EQ(inv.users[2].home, "/home/alice");
}

TEST(UsersProbe, SmallRepliesAndFailures) {
    struct Case {
        const char* what;
        QString uidmin;
        QString sudo;
        qint64 uid_min;
        bool passwordless;
    };
    // A missing or unreadable UID_MIN falls back to 1000. In "  UID_MIN\t777  # note" the leading
    // blanks and the trailing remark are ignored and 777 is taken. For sudo, the statuses 1 and
    // 127 and the non-number "x" all count as not passwordless.
    const std::vector<Case> cases = {
        {"no UID_MIN line", "", "1", 1000, false},
        {"a value that is no number", "UID_MIN  abc", "x", 1000, false},
        {"tabs and blanks", "  UID_MIN\t777  # note", "0", 777, true},
        {"sudo missing: the shell's 127", "UID_MIN 1000", "127", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // PASSWD is left out and TOOLS is empty, so the same reply also shows that missing
        // sections give an empty user list and an inventory that cannot manage accounts.
        const Inventory inv = users::parse_inventory(
            sectioned_reply({{"UIDMIN", c.uidmin}, {"SUDO", c.sudo}, {"TOOLS", ""}}));
        EXPECT_EQ(inv.uid_min, c.uid_min);
        EXPECT_EQ(inv.sudo_passwordless, c.passwordless);
        EXPECT_TRUE(inv.users.empty());
        EXPECT_FALSE(inv.can_manage());
    }
    // Standard error stands in for an empty standard output; text without
    // markers is an empty inventory; a blank reply is an error.
    ExecResult only_err;
    only_err.err = sectioned_reply({{"PASSWD", "x:x:1001:1001::/h:/bin/sh"}});
    EXPECT_EQ(users::read_inventory_reply(only_err).users.size(), 1u);
    ExecResult unmarked;
    unmarked.err = "getent: not found";
    EXPECT_TRUE(users::read_inventory_reply(unmarked).users.empty());
    for (const auto& [err, message] :
         {std::pair<QString, QString>{"  \n", "getent returned nothing"},
          {" sh: boom \n", "sh: boom"}}) {
        // Standard output with nothing but blanks counts as empty. The error then carries the
        // trimmed standard error, so " sh: boom \n" becomes "sh: boom", or a fixed text when that
        // is blank too.
        ExecResult blank;
        blank.out = "  \n";
        blank.err = err;
        try {
            users::read_inventory_reply(blank);
            ADD_FAILURE() << "no error for a blank reply";
        } catch (const UsersError& e) {
            EXPECT_EQ(e.message(), message);
        }
    }
}

// The UIDMIN part is a grep over login.defs: run it on files of our own.
TEST(UsersProbe, UidMinLineOnlyWithBlanksBeforeTheKey) {
    // Splitting at the marker prefix leaves pieces that begin with the section name and a closing
    // quote. For the piece "UIDMIN'; cmd" the first "; " is at index 7, so mid(9) keeps the
    // command without its marker.
    const QStringList parts = users::build_inventory_script().split("'##TERVANA-");
    QString uidmin;
    for (const QString& p : parts) {
        if (p.startsWith("UIDMIN'")) uidmin = p.mid(p.indexOf("; ") + 2);
    }
    uidmin.chop(uidmin.endsWith(';') ? 1 : 0);
    // Guards the replacement further down: without this path in the command, replace() would
    // change nothing and the cases would not be reading the files written here.
    ASSERT_TRUE(uidmin.contains("/etc/login.defs")) << uidmin.toStdString();
    struct Case {
        const char* what;
        QByteArray defs;
        qint64 uid_min;
    };
    // A key behind "#" yields no line, so the parser's default of 1000 applies. With two
    // definitions the first one counts, giving 700 and not 800.
    const std::vector<Case> cases = {
        {"plain", "MAIL_DIR /var/mail\nUID_MIN 500\nUID_MAX 60000\n", 500},
        {"indented by a tab", "\tUID_MIN\t\t600\n", 600},
        {"behind a comment sign", "#UID_MIN 500\n", 1000},
        {"the first of two", "UID_MIN 700\nUID_MIN 800\n", 700},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath("login.defs");
        write_file(path, c.defs);
        // A fresh copy for each case, because replace() edits the string in place and the path
        // must still be there to find the next time.
        QString script = uidmin;
        script.replace("/etc/login.defs", path);
        QProcess sh;
        sh.start("sh", {"-c", script});
        ASSERT_TRUE(sh.waitForFinished(10000));
        // The output goes back through parse_inventory, so the shell command and the parser are
        // tested as a pair: a line the grep lets through must also be one the parser can read.
        const Inventory inv = users::parse_inventory(
            sectioned_reply({{"UIDMIN", QString::fromUtf8(sh.readAllStandardOutput()).trimmed()}}));
        EXPECT_EQ(inv.uid_min, c.uid_min);
    }
}

TEST(UsersProbe, ScriptPartsAndWrapper) {
    const QString script = users::build_inventory_script();
    EXPECT_TRUE(script.startsWith("echo '##TERVANA-PASSWD'; getent passwd;echo '##TERVANA-GROUP'"));
    EXPECT_TRUE(script.contains("; do   command -v $c >/dev/null 2>&1 && echo $c; done;"));
    // `echo $?` has to follow sudo directly, since a command in between would overwrite the
    // status. With -n sudo fails instead of prompting, so the probe cannot hang on a password
    // question.
    EXPECT_TRUE(script.endsWith("echo '##TERVANA-SUDO'; sudo -n true >/dev/null 2>&1; echo $?"));
    // The command sent to the server must decode to the wrapped form of this same script, so the
    // text checked above is what really runs.
    EXPECT_EQ(decoded_script(users::build_inventory_command()), admin::script_text(script));
}

TEST(UsersLockStates, PasswdStatusLines) {
    Inventory inv = users::parse_inventory(
        sectioned_reply({{"PASSWD",
                          "a:x:1001:1001::/h:/bin/sh\nb:x:1002:1002::/h:/bin/sh\n"
                          "c:x:1003:1003::/h:/bin/sh\nd:x:1004:1004::/h:/bin/sh\n"
                          "e:x:1005:1005::/h:/bin/sh"}}));
    // Blank output, or a name without a second field, yields no state. The call then returns false
    // and leaves shadow_read unset, so callers can tell "not readable" from "nobody is locked".
    EXPECT_FALSE(users::read_lock_states(inv, " \n\n"));
    EXPECT_FALSE(users::read_lock_states(inv, "lonely\n"));
    EXPECT_FALSE(inv.shadow_read);
    // L and LK both mean locked, while P and NP mean not locked. Fields may be separated by
    // several blanks or by tabs. e has two lines, P and then LK, and ends up locked.
    ASSERT_TRUE(users::read_lock_states(
        inv, "a L 2026-01-01 0 99999 7 -1\nb   LK\nc NP 2026\td\tP\nd P\ne P x\ne LK\n"));
    EXPECT_TRUE(inv.shadow_read);
    // The state is the second field; the last line of a name wins; c's line
    // holds "d" only as a later field.
    const std::vector<std::optional<bool>> expected = {true, true, false, false, true};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(inv.users[i].locked, expected[i]) << inv.users[i].name.toStdString();
    Inventory fresh = users::parse_inventory(
        sectioned_reply({{"PASSWD", "a:x:1001:1001::/h:/bin/sh\nz:x:1009:1009::/h:/bin/sh"}}));
    users::read_lock_states(fresh, "a NP\n");
    EXPECT_EQ(fresh.users[0].locked, false);
    EXPECT_FALSE(fresh.users[1].locked.has_value());  // missing from the output
}

// Builds an inventory with a chosen set of tools. The groups go through the real parser while the
// flags are set by hand, because the command builders pick their program from these flags.
// has_chpasswd is not a parameter and keeps its parsed value, false.
Inventory tools(bool useradd, bool adduser, bool userdel, bool usermod, bool gpasswd,
                const QString& groups = "sudo:x:27:\nwheel:x:10:\n") {
    Inventory inv = users::parse_inventory(sectioned_reply({{"GROUP", groups}}));
    inv.has_useradd = useradd;
    inv.has_adduser = adduser;
    inv.has_userdel = userdel;
    inv.has_usermod = usermod;
    inv.has_gpasswd = gpasswd;
    return inv;
}

TEST(UsersCommands, Lines) {
    const Inventory full = tools(true, true, true, true, true);
    // Stands for a system that has adduser and none of the other four tools, so the builders must
    // fall back to addgroup and deluser.
    const Inventory busybox = tools(false, true, false, false, false, "wheel:x:10:\n");
    NewUser all{"tvt_a", "", "/bin/sh", true, true, "It's Me"};
    // The password "pw" is set here so that the exact expected lines prove it does not show up in
    // the create command.
    NewUser bare{"tvt_b", "pw", "", false, false, ""};
    struct Case {
        const char* what;
        QString line;
        const char* expected;
    };
    // Beware of the argument order when editing: usermod and addgroup name group and user in
    // opposite order, and so does usermod compared with gpasswd. The -a in -aG matters, as usermod
    // -G alone would replace the supplementary groups. A single quote inside a value is written by
    // closing the quotes, adding an escaped quote and opening them again, so It's becomes
    // 'It'\''s'.
    const std::vector<Case> cases = {
        {"useradd with everything", users::create_user_command(full, all),
         R"(useradd -m -s '/bin/sh' -c 'It'\''s Me' 'tvt_a')"},
        {"useradd without a home", users::create_user_command(full, bare), "useradd -M 'tvt_b'"},
        {"adduser with everything", users::create_user_command(busybox, all),
         R"(adduser -D -s '/bin/sh' -g 'It'\''s Me' 'tvt_a')"},
        {"adduser without a home", users::create_user_command(busybox, bare),
         "adduser -D -H 'tvt_b'"},
        {"join with usermod", users::add_to_group_command(full, "tvt_a", "docker"),
         "usermod -aG 'docker' 'tvt_a'"},
        {"join with addgroup", users::add_to_group_command(busybox, "tvt_a", "docker"),
         "addgroup 'tvt_a' 'docker'"},
        {"leave with gpasswd", users::remove_from_group_command(full, "tvt_a", "sudo"),
         "gpasswd -d 'tvt_a' 'sudo'"},
        {"leave with deluser", users::remove_from_group_command(busybox, "tvt_a", "sudo"),
         "deluser 'tvt_a' 'sudo'"},
        {"userdel", users::delete_user_command(full, "tvt_a"), "userdel 'tvt_a'"},
        {"userdel with home", users::delete_user_command(full, "tvt_a", true),
         "userdel -r 'tvt_a'"},
        {"deluser", users::delete_user_command(busybox, "tvt_a"), "deluser 'tvt_a'"},
        {"deluser with home", users::delete_user_command(busybox, "tvt_a", true),
         "deluser --remove-home 'tvt_a'"},
        {"lock", users::lock_command("tvt_a", true), "usermod -L 'tvt_a'"},
        {"unlock", users::lock_command("tvt_a", false), "usermod -U 'tvt_a'"},
        {"machine account", users::lock_command("host1$", true), "usermod -L 'host1$'"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.line, c.expected) << c.what;

    // The follow-up joins the first ROOT_GROUPS group that exists.
    EXPECT_EQ(users::sudo_group_for(full), "sudo");
    EXPECT_EQ(users::create_user_followups(full, all), QStringList({"usermod -aG 'sudo' 'tvt_a'"}));
    EXPECT_EQ(users::sudo_group_for(busybox), "wheel");
    EXPECT_EQ(users::create_user_followups(busybox, all),
              QStringList({"addgroup 'tvt_a' 'wheel'"}));
    EXPECT_TRUE(users::create_user_followups(full, bare).isEmpty());
    // With neither sudo nor wheel on the server there is no group to join: the name comes back
    // empty and the request for sudo rights yields no follow-up line.
    const Inventory no_group = tools(true, false, true, true, true, "users:x:100:\n");
    EXPECT_EQ(users::sudo_group_for(no_group), "");
    EXPECT_TRUE(users::create_user_followups(no_group, all).isEmpty());
}

// Runs `build` and returns the code of the UsersError it throws, or nullopt when it throws
// nothing. Exceptions of other types pass through and fail the test, so they cannot be mistaken
// for a refusal or an acceptance.
template <typename Build>
std::optional<UsersError::Code> refusal(Build&& build) {
    try {
        build();
    } catch (const UsersError& e) {
        return e.code();
    }
    return std::nullopt;
}

TEST(UsersCommands, RefusedNames) {
    const Inventory full = tools(true, true, true, true, true);
    // Lacks both programs that can create an account. The name used with it is valid, so the error
    // can come from the missing tool alone.
    const Inventory none = tools(false, false, true, true, true);
    try {
        users::create_user_command(none, NewUser{"tvt_a"});
        ADD_FAILURE() << "no error without useradd and adduser";
    } catch (const UsersError& e) {
        EXPECT_EQ(e.code(), UsersError::Code::no_tool);
        EXPECT_EQ(e.message(), "no useradd/adduser on this server");
    }
    // Put together from pieces because a plain C string would end at the NUL, leaving just "a",
    // which is a valid name.
    const QString nul = QString("a") + QChar(0) + "b";
    // One character over the limit: 32 are accepted below and 33 are refused. The same string is
    // accepted further down as an existing name.
    const QString too_long(33, 'a');
    // New names keep the strict rule, anchored at the very end.
    for (const QString& bad :
         {QString("-rf"), QString("--help"), QString("Root"), QString("a b"), QString(""),
          QString("a:b"), QString("1abc"), QString("a$b"), QString("x'y"), too_long,
          QString("root\n"), QString("tvt_a\n"), QString("a\nb"), nul, QString("Debian-exim")}) {
        // The list covers the corners of the rule: "a$b" is refused while "host$" passes, as a
        // dollar sign may only come last. The trailing newlines matter because a pattern ending in
        // "$" can match just before a final newline.
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(users::valid_name(bad));
        EXPECT_EQ(refusal([&] { users::create_user_command(full, NewUser{bad}); }),
                  UsersError::Code::invalid_name);
    }
    for (const QString& good :
         {QString("_a"), QString("a.b-c_d"), QString("host$"), QString(32, 'z')})
        EXPECT_TRUE(users::valid_name(good)) << good.toStdString();

    // Names the server already has are refused only for what changes a command.
    const auto existing_refusals = [&](const QString& name) {
        // Puts the name into each position where a command takes it: group to join, user who
        // joins, user who leaves, group to leave, account to delete, account to lock. The other
        // argument is a harmless fixed name, so a refusal must be due to `name`. Results come back
        // in that order.
        std::vector<std::optional<UsersError::Code>> out;
        out.push_back(refusal([&] { users::add_to_group_command(full, "tvt_a", name); }));
        out.push_back(refusal([&] { users::add_to_group_command(full, name, "sudo"); }));
        out.push_back(refusal([&] { users::remove_from_group_command(full, name, "sudo"); }));
        out.push_back(refusal([&] { users::remove_from_group_command(full, "tvt_a", name); }));
        out.push_back(refusal([&] { users::delete_user_command(full, name); }));
        out.push_back(refusal([&] { users::lock_command(name, true); }));
        return out;
    };
    for (const QString& bad :
         {QString("-rf"), QString("--help"), QString(""), QString("root\n"), QString("a\nb"),
          QString("a\tb"), nul, QString("a:b"), QString("admins,sudo"), QString("a\x7f")}) {
        // Quoting does not help with these. A leading dash is still read as an option, a colon
        // separates fields in the account files, and "admins,sudo" would name two groups to
        // usermod -aG.
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(users::valid_existing_name(bad));
        for (const auto& code : existing_refusals(bad))
            EXPECT_EQ(code, UsersError::Code::unsafe_name);
    }
    for (const QString& good : {QString("Debian-exim"), QString("Root"), QString("1abc"),
                                QString("a b"), QString("x'y"), QString("host$"), too_long}) {
        // Blanks, quotes, capitals and overlong names are accepted, since quoting is enough to
        // pass them to a command as one argument. Refusing them would leave accounts that cannot
        // be managed.
        SCOPED_TRACE(good.toStdString());
        EXPECT_TRUE(users::valid_existing_name(good));
        for (const auto& code : existing_refusals(good))
            EXPECT_EQ(code, std::nullopt);
    }
    EXPECT_EQ(users::lock_command("Debian-exim", true), "usermod -L 'Debian-exim'");

    // Full name and shell: no control character (NUL included) and no ":".
    for (const QString& bad : {QString("G") + QChar(0) + "x", QString("a\nb"), QString("a:b")}) {
        SCOPED_TRACE(bad.toStdString());
        // The same bad value is tried twice, first as the full name (sixth field of NewUser) and
        // then as the shell (third field). A colon or a newline in either would break up the
        // account's line in /etc/passwd.
        EXPECT_EQ(refusal([&] {
                      users::create_user_command(full, NewUser{"tvt_a", "", "", true, false, bad});
                  }),
                  UsersError::Code::invalid_value);
        EXPECT_EQ(refusal([&] {
                      users::create_user_command(full, NewUser{"tvt_a", "", bad});
                  }),
                  UsersError::Code::invalid_value);
    }
    // A comma is allowed in the full name, where it conventionally separates the parts of the
    // field.
    EXPECT_EQ(
        users::create_user_command(full, NewUser{"tvt_a", "", "", true, false, "Ann, Room 1"}),
        "useradd -m -c 'Ann, Room 1' 'tvt_a'");
}

// One account in 40,000 groups: reading it stays linear.
TEST(UsersCommands, ManyGroupsOfOneAccount) {
    // Group gN has gid 2000+N, so alice's gid 2003 makes g3 her primary group. It moves to the
    // front and is left out of its usual place: g3, g0, g1, g2, g4 and so on, 40000 names in all.
    // The second g7 has another gid but adds no entry.
    QString groups;
    for (int g = 0; g < 40000; ++g)
        groups += QString("g%1:x:%2:alice,bob\n").arg(g).arg(2000 + g);
    groups += "g7:x:99999:alice\n";  // the same name again: listed once
    const QString reply =
        sectioned_reply({{"PASSWD", "alice:x:1000:2003::/h:/bin/sh\nbob:x:1001:1:Bob:/h:/bin/sh"},
                         {"GROUP", groups}});
    // Started after the reply is built and read before the checks, so the measured time covers the
    // parsing alone.
    ThreadCpuTimer t;
    t.start();
    const Inventory inv = users::parse_inventory(reply);
    const qint64 ms = t.elapsed();
    ASSERT_EQ(inv.users.size(), 2u);
    const QStringList& alice = inv.users[0].groups;
    ASSERT_EQ(alice.size(), 40000);
    EXPECT_EQ(alice[0], "g3");  // primary first, not again among the others
    EXPECT_EQ(alice[1], "g0");
    EXPECT_EQ(alice.count("g3"), 1);
    EXPECT_EQ(alice.count("g7"), 1);
    EXPECT_EQ(inv.users[1].groups.size(), 40000);  // gid 1 has no group
    EXPECT_EQ(inv.users[1].primary_group, "1");
    // Measured about 8.8 s before the reading was made linear, tens of ms after.
    EXPECT_LT(ms, 2000 * SANITIZER_SLOWDOWN) << ms << " ms";
    // Puts the measured time into the test report, where a slow drift shows up long before the
    // bound is reached.
    RecordProperty("parse_ms", int(ms));
}

TEST(UsersCommands, ParseTenThousandAccountsQuickly) {
    QString passwd;
    QString groups;
    // The first arg() fills all four places marked %1, so one number serves the name, the full
    // name and the home. The 10000 users share 2000 gids, five users to a gid.
    for (int i = 0; i < 10000; ++i)
        passwd += QString("user%1:x:%2:%3:User %1:/home/user%1:/bin/bash\n")
                      .arg(i)
                      .arg(1000 + i)
                      .arg(1000 + i % 2000);
    for (int g = 0; g < 2000; ++g) {
        // Each group lists two users, 2000 apart. user10 has gid 1010 (group10) and is listed by
        // group3, since 3+7=10. user2010 gets the same pair, as 2010 % 2000 = 10 and 3+2007=2010.
        // user5 is listed nowhere because g+7 starts at 7, so it has just group5.
        groups +=
            QString("group%1:x:%2:user%3,user%4\n").arg(g).arg(1000 + g).arg(g + 7).arg(g + 2007);
    }
    const QString reply = sectioned_reply({{"PASSWD", passwd}, {"GROUP", groups}});
    ThreadCpuTimer t;
    t.start();
    const Inventory inv = users::parse_inventory(reply);
    const qint64 ms = t.elapsed();
    ASSERT_EQ(inv.users.size(), 10000u);
    ASSERT_EQ(inv.groups.size(), 2000u);
    EXPECT_EQ(inv.users[10].groups, QStringList({"group10", "group3"}));
    EXPECT_EQ(inv.users[2010].groups, QStringList({"group10", "group3"}));
    EXPECT_EQ(inv.users[5].groups, QStringList({"group5"}));
    // The target is 100 ms; the bound leaves room for a busy machine.
    EXPECT_LT(ms, 1000 * SANITIZER_SLOWDOWN) << ms << " ms";
    RecordProperty("parse_ms", int(ms));
}

// ---- real changes through the loopback sshd ----

class UsersServer : public ::testing::Test {
  protected:
    void SetUp() override { root_ = session_for("TV_USER_ROOT"); }
    // Also runs after a failed ASSERT, so a broken test still cleans up. Accounts go before
    // groups, because groupdel refuses a group that is still some account's primary one. Names
    // that were recorded but never created do no harm: both removals tolerate a missing entry.
    void TearDown() override {
        for (const QString& name : made_users_)
            remove_account(*root_, name);
        for (const QString& name : made_groups_)
            root_->exec_command("groupdel " + quote(name) + " 2>/dev/null; true", 30);
    }
    // Reserves a name and records it for removal, but creates nothing on the server. Recording
    // comes first so that an account made by a test that then fails is removed too. The name is
    // returned as a copy, since a later emplace_back may move the stored strings.
    QString new_user() { return made_users_.emplace_back(random_account()); }
    // Unlike new_user, this creates the group at once. The "g" suffix is no hex digit, so the name
    // cannot clash with an account from new_user or with the group that useradd makes for it.
    QString new_group() {
        const QString g = made_groups_.emplace_back(random_account("g"));
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(root_->exec_command("/usr/sbin/groupadd " + quote(g), 30).status, 0);
        return g;
    }
    // Returns the trimmed output and drops the exit status. Callers therefore append something
    // like `&& echo ok` to make success visible in the text.
    QString as_root(const QString& command) {
        return root_->exec_command(admin::script_command(command), 30).out.trimmed();
    }
    std::shared_ptr<SSHSession> sudo_login() {
        return session_for("TV_USER_SUDO", "TV_SSH_PORT", "TV_PASSWORD_SUDO");
    }

    // Used for setup, cleanup and independent checks, so these do not depend on the rights of the
    // login under test.
    std::shared_ptr<SSHSession> root_;
    std::vector<QString> made_users_;
    std::vector<QString> made_groups_;
};

TEST_F(UsersServer, ProbeOfEachLogin) {
    struct Case {
        const char* user;
        const char* password;
        bool passwordless;
        bool shadow_read;
    };
    // The two flags are independent. The sudo login needs a password, so it is not passwordless,
    // yet it can still read the lock states by supplying one. The csh login can do neither.
    for (const Case& c : {Case{"TV_USER_SUDO", "TV_PASSWORD_SUDO", false, true},
                          Case{"TV_USER_NOPASSWD", nullptr, true, true},
                          Case{"TV_USER_CSH", nullptr, false, false},  // no sudo, no password
                          Case{"TV_USER_ROOT", nullptr, true, true}}) {
        SCOPED_TRACE(c.user);
        auto session = session_for(c.user, "TV_SSH_PORT", c.password);
        Inventory inv = users::load_inventory(*session);
        // The sbin tools are found by non-root logins too.
        EXPECT_TRUE(inv.has_useradd && inv.has_usermod && inv.has_userdel && inv.has_chpasswd &&
                    inv.has_gpasswd);
        EXPECT_EQ(inv.sudo_passwordless, c.passwordless);
        EXPECT_EQ(users::sudo_group_for(inv), "sudo");
        EXPECT_FALSE(inv.shells.isEmpty());
        const User* root = inv.find_user("root");
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(root->is_sudoer());
        const User* me = inv.find_user(QString::fromStdString(server_env(c.user)));
        ASSERT_NE(me, nullptr);
        EXPECT_TRUE(me->is_human());
        // This replaces the inventory in which `root` and `me` were found, so root is looked up
        // again below instead of using the old pointer.
        inv = users::load_lock_states(*session, inv);
        EXPECT_EQ(inv.shadow_read, c.shadow_read);
        EXPECT_EQ(inv.find_user("root")->locked.has_value(), c.shadow_read);
    }
    // A refused "passwd -S -a" (here: sudo refuses a wrong password) leaves
    // every state unread.
    auto wrong = session_for("TV_USER_SUDO");
    wrong->set_sudo_password("not-the-password");
    const Inventory refused = users::load_lock_states(*wrong, users::load_inventory(*wrong));
    EXPECT_FALSE(refused.shadow_read);
    EXPECT_TRUE(std::none_of(refused.users.begin(), refused.users.end(),
                             [](const User& u) { return u.locked.has_value(); }));
}

TEST_F(UsersServer, CreateLockRegroupDelete) {
    auto session = sudo_login();
    const QString name = new_user();
    const QString extra = new_group();
    Inventory inv = users::load_inventory(*session);
    const NewUser account{name, "", "/bin/sh", true, true, "Throw Away"};
    // The create line must come first, as the follow-up joins an account that has to exist by
    // then. The inventory supplies both the tool to use and the name of the sudo group.
    QStringList lines{users::create_user_command(inv, account)};
    lines += users::create_user_followups(inv, account);
    ASSERT_EQ(lines.size(), 2);
    users::ApplyResult r = users::apply(*session, lines);
    ASSERT_EQ(r.status, 0) << r.error.toStdString();
    EXPECT_EQ(r.error, "");

    // An inventory is a snapshot and does not follow later changes, so it is loaded again after
    // each batch whose effect is checked.
    inv = users::load_lock_states(*session, users::load_inventory(*session));
    const User* made = inv.find_user(name);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->shell, "/bin/sh");
    EXPECT_EQ(made->gecos, "Throw Away");
    EXPECT_EQ(made->groups, QStringList({name, "sudo"}));
    EXPECT_TRUE(made->is_sudoer());
    EXPECT_EQ(as_root("test -d " + quote(made->home) + " && echo yes"), "yes");
    EXPECT_EQ(made->locked, true);  // useradd leaves the password locked ("!")

    // The password has to be set before the lock and unlock steps: usermod -U refuses to unlock an
    // account that would be left without a password.
    ASSERT_EQ(users::set_password(*session, name, "first-Pw1").status, 0);
    ASSERT_EQ(users::apply(*session, {users::lock_command(name, true)}).status, 0);
    inv = users::load_lock_states(*session, users::load_inventory(*session));
    EXPECT_EQ(inv.find_user(name)->locked, true);
    EXPECT_FALSE(can_log_in(name, "first-Pw1"));
    ASSERT_EQ(users::apply(*session, {users::lock_command(name, false)}).status, 0);
    inv = users::load_lock_states(*session, users::load_inventory(*session));
    EXPECT_EQ(inv.find_user(name)->locked, false);
    // The same password that failed while the account was locked works again, so locking disables
    // the stored password without losing it.
    EXPECT_TRUE(can_log_in(name, "first-Pw1"));

    r = users::apply(*session, {users::add_to_group_command(inv, name, extra),
                                users::remove_from_group_command(inv, name, "sudo")});
    ASSERT_EQ(r.status, 0) << r.error.toStdString();
    EXPECT_FALSE(r.output.isEmpty());  // gpasswd says what it removed
    inv = users::load_inventory(*session);
    EXPECT_EQ(inv.find_user(name)->groups, QStringList({name, extra}));
    EXPECT_FALSE(inv.find_user(name)->is_sudoer());

    // Read before the deletion, because afterwards find_user returns nullptr and the path could no
    // longer be looked up.
    const QString home = inv.find_user(name)->home;
    // can_log_in has already waited for the processes of its logins to end; otherwise userdel
    // could refuse the account as still in use.
    r = users::apply(*session, {users::delete_user_command(inv, name, true)});
    ASSERT_EQ(r.status, 0) << r.error.toStdString();
    EXPECT_EQ(users::load_inventory(*session).find_user(name), nullptr);
    // The explicit "gone" keeps a command that failed to run, and so printed nothing, from passing
    // as a removed home.
    EXPECT_EQ(as_root("test -e " + quote(home) + " && echo yes || echo gone"), "gone");
}

TEST_F(UsersServer, BatchStopsAtTheFirstFailure) {
    auto session = session_for("TV_USER_NOPASSWD");
    const QString name = new_user();
    const Inventory inv = users::load_inventory(*session);
    // Used twice: the first run creates the account, and the second, inside the batch, is the line
    // that must fail because the account exists.
    const QString create = users::create_user_command(inv, NewUser{name});
    ASSERT_EQ(users::apply(*session, {create}).status, 0);
    // With a password set, the final unlock of the batch would succeed if it were sent. The
    // account still being locked afterwards is thus proof that the batch stopped.
    ASSERT_EQ(users::set_password(*session, name, "Some-pw1").status, 0);
    // The second useradd fails; the unlock after it is never sent.
    const users::ApplyResult r = users::apply(
        *session, {users::lock_command(name, true), create, users::lock_command(name, false)});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(r.error.contains("already exists")) << r.error.toStdString();
    // The error is the tail of the collected output, so a caller that shows both repeats that
    // text.
    EXPECT_TRUE(r.output.endsWith(r.error));
    const Inventory after = users::load_lock_states(*session, users::load_inventory(*session));
    EXPECT_EQ(after.find_user(name)->locked, true);
    // A line that prints nothing reports itself.
    const users::ApplyResult quiet = users::apply(*session, {"false"});
    // The exit status of the failing line is passed on, and the message is built from the line
    // itself: "false" gives "false failed". An empty batch counts as success.
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.error, "false failed");
    EXPECT_EQ(users::apply(*session, {}).status, 0);
}

TEST_F(UsersServer, PasswordsThroughEachKindOfLogin) {
    struct Case {
        const char* what;
        std::shared_ptr<SSHSession> session;
    };
    const std::vector<Case> cases = {
        {"sudo asks for the login password", sudo_login()},
        {"NOPASSWD", session_for("TV_USER_NOPASSWD")},
        {"root by key", root_},
    };
    const QString name = new_user();
    // Created directly by root and not through the code under test, so a failure below points to
    // set_password. The shell is set because can_log_in runs a command in the session.
    ASSERT_EQ(as_root("/usr/sbin/useradd -M -s /bin/sh " + quote(name) + " && echo ok"), "ok");
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The quote, blank, colon and dollar sign would each be damaged by careless quoting or
        // splitting. The counter makes the password differ per round, the first being n3w'pw 1:$x,
        // so a login proves that this round's change took effect and not an earlier one.
        const QString password = QString("n3w'pw %1:$x").arg(++round);
        const ExecResult r = users::set_password(*c.session, name, password);
        EXPECT_EQ(r.status, 0) << r.err.toStdString();
        EXPECT_EQ(r.err.trimmed(), "");
        EXPECT_TRUE(can_log_in(name, password));
    }
    // Refused before anything is sent.
    for (const auto& [account, password] :
         {std::pair<QString, QString>{"a:b", "pw"}, {name, "two\nlines"}, {"-x", "pw"}}) {
        // chpasswd reads one name:password entry per line, so a colon in the name would shift
        // where the password starts and a newline in the password would begin another entry. Both
        // kinds of bad input share one message.
        try {
            users::set_password(*root_, account, password);
            ADD_FAILURE() << "no error";
        } catch (const UsersError& e) {
            EXPECT_EQ(e.message(), "invalid password or user name");
        }
    }
    // A login that cannot give sudo a password gets sudo's refusal back.
    auto csh = session_for("TV_USER_CSH");
    // A refusal by sudo arrives as a non-zero status and not as an exception, so callers of
    // set_password have to check both.
    const ExecResult refused = users::set_password(*csh, name, "never-set");
    EXPECT_NE(refused.status, 0);
    EXPECT_FALSE(can_log_in(name, "never-set"));
    // A closed session is a UsersError.
    auto closed = session_for("TV_USER_NOPASSWD");
    closed->close();
    EXPECT_THROW(users::set_password(*closed, name, "x"), UsersError);
}

// Accounts that useradd's default rule would not make (as "Debian-exim") are
// still managed; values that could change a command never reach the server.
TEST_F(UsersServer, ExistingNamesOutsideTheNewRule) {
    auto session = sudo_login();
    // Keeps the six random digits and swaps the prefix: "tvt_a1b2c3" becomes "Tvt_a1b2c3-Exim".
    // The capitals make it invalid as a new name but acceptable as an existing one. It goes
    // straight into made_users_ so that TearDown removes it.
    const QString odd = made_users_.emplace_back("Tvt_" + random_account().mid(4) + "-Exim");
    const QString odd_group = made_groups_.emplace_back("Tvt_" + random_account("G").mid(4));
    // Made with the system tools because create_user_command would refuse such a name. The initial
    // password is needed for the unlock further down to be accepted.
    ASSERT_EQ(as_root("/usr/sbin/useradd -M -s /bin/sh " + quote(odd) + " && /usr/sbin/groupadd " +
                      quote(odd_group) + " && echo " + quote(odd + ":Odd-pw 1") +
                      " | /usr/sbin/chpasswd && echo ok"),
              "ok");
    Inventory inv = users::load_inventory(*session);
    ASSERT_NE(inv.find_user(odd), nullptr);
    users::ApplyResult r = users::apply(
        *session,
        {users::lock_command(odd, true), users::add_to_group_command(inv, odd, odd_group)});
    ASSERT_EQ(r.status, 0) << r.error.toStdString();
    inv = users::load_lock_states(*session, users::load_inventory(*session));
    EXPECT_EQ(inv.find_user(odd)->locked, true);
    EXPECT_TRUE(inv.find_user(odd)->groups.contains(odd_group));
    r = users::apply(*session, {users::lock_command(odd, false),
                                users::remove_from_group_command(inv, odd, odd_group)});
    ASSERT_EQ(r.status, 0) << r.error.toStdString();
    ASSERT_EQ(users::set_password(*session, odd, "Odd-pw 2").status, 0);
    inv = users::load_lock_states(*session, users::load_inventory(*session));
    EXPECT_EQ(inv.find_user(odd)->locked, false);
    EXPECT_FALSE(inv.find_user(odd)->groups.contains(odd_group));
    // Looks at the first character of the stored password field: a crypt hash starts with "$",
    // while a locked one has "!" in front. This confirms both the unlock and the new password
    // without a login.
    EXPECT_EQ(as_root("getent shadow " + quote(odd) + " | cut -d: -f2 | cut -c1"), "$");

    // A trailing newline or a NUL is refused before anything is sent.
    const QString name = new_user();
    ASSERT_EQ(as_root("/usr/sbin/useradd -M -s /bin/sh " + quote(name) + " && echo " +
                      quote(name + ":Kept-pw 1") + " | /usr/sbin/chpasswd && echo ok"),
              "ok");
    inv = users::load_inventory(*session);
    EXPECT_THROW(users::delete_user_command(inv, name + "\n"), UsersError);
    EXPECT_THROW(users::lock_command(name + "\n", true), UsersError);
    EXPECT_THROW(users::set_password(*session, name, QString("New") + QChar(0) + "pw"), UsersError);
    EXPECT_THROW(users::set_password(*session, name + "\n", "New-pw 2"), UsersError);
    // Recorded for removal although it should never come into being; the last check of this test
    // confirms that no such account exists.
    const QString fresh = new_user();
    EXPECT_THROW(users::create_user_command(
                     inv, NewUser{fresh, "", "", false, false, QString("G") + QChar(0) + "x"}),
                 UsersError);
    EXPECT_THROW(users::create_user_command(inv, NewUser{fresh + "\n"}), UsersError);
    // The original password still works, so none of the refused calls above deleted or locked the
    // account or changed its password.
    EXPECT_TRUE(can_log_in(name, "Kept-pw 1"));
    EXPECT_EQ(users::load_inventory(*session).find_user(fresh), nullptr);
}

TEST_F(UsersServer, CurrentUserAndProtection) {
    auto session = session_for("TV_USER_NOPASSWD");
    EXPECT_TRUE(
        users::is_current_user(*session, QString::fromStdString(server_env("TV_USER_NOPASSWD"))));
    EXPECT_FALSE(users::is_current_user(*session, "root"));
    // An empty name matches no login, so it must not be taken for the current user.
    EXPECT_FALSE(users::is_current_user(*session, ""));
}

}  // namespace
}  // namespace tv::test
