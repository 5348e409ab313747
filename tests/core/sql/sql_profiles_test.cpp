// Profiles in a real settings file; passwords in the real credential store of
// the test session (TV_STORE_WORKS=1) or with no store at all (0).

#include <gtest/gtest.h>

#include "core/app_settings.h"
#include "core/keystore.h"
#include "core/sql/sql_history.h"
#include "core/sql/sql_profiles.h"
#include "support/test_env.h"

namespace tv::sql {
namespace {

// Fixed when the test is built, so the same test body checks both outcomes and each build expects
// one of them.
constexpr bool STORE_WORKS = TV_STORE_WORKS;

TEST(SqlProfiles, ShapesSaveAndForget) {
    test::TempAppDir dir;
    EXPECT_FALSE(profiles::load("s1").has_value());
    // A list where an object belongs must read as "no profile".
    app_settings::set_value("sql_profiles", {1, 2});
    EXPECT_FALSE(profiles::load("s1").has_value());

    SQLParams p;
    p.engine = POSTGRES;
    p.port = 5433;
    p.password = "never stored";
    profiles::save("s1", p);  // replaces the list with an object
    const auto stored = app_settings::get("sql_profiles");
    // The exact dump shows that the password is left out and that fields not set above are written
    // with their defaults.
    EXPECT_EQ(stored.dump(),
              R"({"s1":{"engine":"postgres","host":"127.0.0.1","port":5433,"user":"root",)"
              R"("database":"","use_tunnel":true}})");
    ASSERT_TRUE(profiles::load("s1").has_value());
    EXPECT_EQ(profiles::load("s1")->port, 5433);

    auto all = app_settings::get("sql_profiles");
    // An unknown key inside a profile is ignored, but an entry that is not an object, like the 7
    // for "s2", gives no profile.
    all["s1"]["extra"] = "ignored";
    all["s2"] = 7;
    app_settings::set_value("sql_profiles", all);
    EXPECT_EQ(profiles::load("s1")->engine, POSTGRES);
    EXPECT_FALSE(profiles::load("s2").has_value());

    profiles::forget("s1");
    EXPECT_FALSE(profiles::load("s1").has_value());
    // Forgetting removes one entry and leaves its neighbours, even a malformed one.
    EXPECT_TRUE(app_settings::get("sql_profiles").contains("s2"));
}

TEST(SqlProfiles, PasswordsAndForgettingAServer) {
    test::TempAppDir dir;
    // The process id keeps parallel test runs from sharing a password entry.
    const QString id = "srv-" + QString::number(::getpid());
    // Without a store the first failed write is what marks it unavailable.
    EXPECT_EQ(profiles::save_password(id, " pw with spaces "), STORE_WORKS);
    EXPECT_EQ(profiles::password_available(), STORE_WORKS);
    EXPECT_EQ(profiles::load_password(id), STORE_WORKS ? " pw with spaces " : "");
    // Deleting reports success even where there is no store.
    EXPECT_TRUE(profiles::save_password(id, ""));  // empty deletes
    EXPECT_EQ(profiles::load_password(id), "");

    // The next lines fill the three places forget_server() must empty: settings, password store
    // and history.
    profiles::save(id, SQLParams{});
    profiles::save_password(id, "again");
    get_history().append(id.toStdString(), "SELECT 1");
    get_history().append("other", "SELECT 2");
    forget_server(id);
    EXPECT_FALSE(profiles::load(id).has_value());
    EXPECT_EQ(profiles::load_password(id), "");
    // load_password() returns "" when nothing is found, so only the direct read tells a removed
    // entry from an empty one.
    EXPECT_EQ(keystore::get_secret(profiles::password_entry(id)), std::nullopt);
    EXPECT_TRUE(get_history().recent(id.toStdString()).empty());
    EXPECT_EQ(get_history().recent("other").size(), 1u);
}

}  // namespace
}  // namespace tv::sql
