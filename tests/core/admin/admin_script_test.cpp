// The one wrapper of every administration script: sh on any login shell, the
// sbin folders on PATH, and sudo with the session's password.

#include "core/admin/admin_script.h"

#include <gtest/gtest.h>

#include "core/ssh/ssh_session.h"
#include "support/test_env.h"
#include "support/test_session.h"

namespace tv::test {
namespace {

TEST(AdminScript, SbinToolsAreFoundByNonRootLogins) {
    for (const char* user : {"TV_USER_CSH", "TV_USER_FISH", "TV_USER_SUDO"}) {
        SCOPED_TRACE(user);
        auto session = session_for(user);
        // What a bare command sees: no sbin folder on a non-root exec channel.
        const ExecResult bare = session->exec_command("sh -c 'command -v useradd'", 20);
        EXPECT_NE(bare.status, 0) << bare.out.toStdString();
        const ExecResult wrapped = admin::run_script(*session, "command -v useradd", 20);
        EXPECT_EQ(wrapped.status, 0);
        EXPECT_EQ(wrapped.out.trimmed(), "/usr/sbin/useradd");
    }
}

TEST(AdminScript, QuotesAndLinesReachShUnchanged) {
    // csh reads "!" and newlines, fish backslashes: none may reach them.
    const QString script = "printf '%s\\n' \"it's\" 'a\\b' '!1'\necho \"$((1 + 2))\"";
    for (const char* user : {"TV_USER_CSH", "TV_USER_FISH"}) {
        SCOPED_TRACE(user);
        const ExecResult r = admin::run_script(*session_for(user), script, 20);
        EXPECT_EQ(r.out, "it's\na\\b\n!1\n3\n") << r.err.toStdString();
    }
}

TEST(AdminScript, ThroughSudo) {
    struct Case {
        const char* user;
        const char* password;  // nullptr: by key, no password held
        bool works;
    };
    for (const Case& c :
         {Case{"TV_USER_SUDO", "TV_PASSWORD_SUDO", true}, Case{"TV_USER_NOPASSWD", nullptr, true},
          Case{"TV_USER_SUDO", nullptr, false}}) {
        SCOPED_TRACE(c.user);
        auto session = session_for(c.user, "TV_SSH_PORT", c.password);
        const ExecResult r = admin::run_script(*session, "id -u; command -v useradd", 30, true);
        if (c.works) {
            EXPECT_EQ(r.status, 0) << r.err.toStdString();
            EXPECT_EQ(r.out, "0\n/usr/sbin/useradd\n");
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_TRUE(r.err.contains("password")) << r.err.toStdString();
        }
    }
}

TEST(AdminScript, ReplyAndSections) {
    ExecResult r;
    r.err = "only on stderr";
    EXPECT_EQ(admin::reply_text(r), "only on stderr");
    r.out = "##TERVANA-A\n1\n##TERVANA-B\n";
    EXPECT_EQ(admin::reply_text(r), r.out);
    const auto s = admin::sections(admin::reply_text(r));
    EXPECT_EQ(s.value("A"), QStringList{"1"});
    EXPECT_TRUE(s.contains("B"));
}

}  // namespace
}  // namespace tv::test
