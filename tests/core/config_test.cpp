/*
 * Checks where the app folder lies, which mode it gets and which paths are derived from it. Each
 * test points the environment at a temporary folder first, because the lookups read it and create
 * folders as they go. The folder lookups create what they name, while the file lookups create only
 * the app folder above the file.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "support/test_env.h"

namespace tv::test {
namespace {

TEST(Config, FolderFollowsXdgConfigHomeAndIsPrivate) {
    TempAppDir tmp;
    const QString dir = config::app_dir();
    EXPECT_EQ(dir, tmp.app_dir());
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(config::settings_path(), dir + "/settings.json");
    EXPECT_EQ(config::connections_path(), dir + "/connections.json");
    EXPECT_EQ(config::snippets_path(), dir + "/snippets.json");
    EXPECT_EQ(config::vault_key_path(), dir + "/vault.key");
    // File paths are only named, never created.
    EXPECT_FALSE(QFileInfo::exists(config::settings_path()));
}

TEST(Config, EmptyXdgConfigHomeMeansDotConfigInHome) {
    // Declared before the two overrides, so it is destroyed after them and HOME never names a
    // deleted folder during the test.
    QTemporaryDir home;
    ScopedEnv h("HOME", QFile::encodeName(home.path()));
    ScopedEnv x("XDG_CONFIG_HOME", QByteArray());
    EXPECT_EQ(config::app_dir(), home.path() + "/.config/tervana");
}

TEST(Config, SubFoldersAreCreatedWithTheirModes) {
    TempAppDir tmp;
    struct Case {
        QString (*lookup)();
        const char* name;
        unsigned mode;
    };
    // Mode 0 means that the mode is not checked, as for the cache folder.
    const Case cases[] = {{config::recordings_dir, "recordings", 0700},
                          {config::ai_backups_dir, "ai_backups", 0700},
                          {config::theme_cache_dir, "cache", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = c.lookup();
        EXPECT_EQ(path, tmp.app_dir() + "/" + c.name);
        EXPECT_TRUE(QFileInfo(path).isDir());
        if (c.mode) {
            EXPECT_EQ(file_mode(path), c.mode);
        }
    }
}

TEST(Config, DeletedFolderIsCreatedAgainWithItsMode) {
    TempAppDir tmp;
    const QString dir = config::app_dir();
    ASSERT_TRUE(QDir(dir).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(dir));
    // 0x7777 sets every read, write and execute flag of Qt, which gives 0777. Asking for a
    // subfolder must bring the app folder above it back to 0700.
    ASSERT_TRUE(QFile::setPermissions(dir, QFileDevice::Permissions(0x7777)));
    EXPECT_EQ(config::recordings_dir(), dir + "/recordings");
    EXPECT_EQ(file_mode(dir), 0700u);
    // The folder vanishes after it was already looked up in this process, so a remembered result
    // would not be enough.
    ASSERT_TRUE(QDir(dir).removeRecursively());
    config::app_dir();
    EXPECT_EQ(file_mode(dir), 0700u);
}

TEST(Config, FolderThatCannotBeCreatedFails) {
    TempAppDir tmp;
    write_file(tmp.root() + "/tervana", "a regular file where the folder should be");
    EXPECT_THROW(config::app_dir(), std::runtime_error);
    // Even a path that is only named needs the app folder, so the failure reaches this lookup too.
    EXPECT_THROW(config::settings_path(), std::runtime_error);
}

}  // namespace
}  // namespace tv::test
