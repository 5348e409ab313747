/*
 * Tests the snippet store on a JSON file in a temporary folder, along with the two text helpers
 * that expand placeholders and derive a title. Stores are reopened on the same path to tell what
 * was saved from what is only held in memory. Two orders matter throughout: stored() keeps the
 * order of the file, while all() sorts for display by use and age. The later tests cover the limit
 * on the number of snippets and saves that fail.
 */
#include "core/snippets.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "core/config.h"
#include "support/fsize_limit.h"
#include "support/test_env.h"

namespace tv::snippets {
namespace {

using test::file_mode;
using test::read_file;
using test::write_file;

class SnippetsTest : public ::testing::Test {
  protected:
    test::TempAppDir tmp;
    // Built from tmp, so tmp has to stay declared above it: members are initialised in order of
    // declaration.
    QString path = tmp.root() + "/snippets.json";

    // The creation time is passed in because all() sorts unused snippets by it; a fixed value
    // keeps the order predictable. The id is left to the Snippet default.
    static Snippet make(const QString& title, const QString& command, double created) {
        Snippet s;
        s.title = title;
        s.command = command;
        s.created = created;
        return s;
    }
    QStringList set_aside() const {
        return QDir(tmp.root()).entryList({"snippets.json.broken-*"}, QDir::Files);
    }
};

TEST_F(SnippetsTest, FileBytesAreRawUtf8WithTwoSpaceIndentAndKeysInOrder) {
    SnippetStore store(path);
    // The fractions .125 and .5 used for the times are exact in binary, so the expected text does
    // not depend on rounding.
    Snippet a = make("Перезапуск nginx", "sudo systemctl restart nginx\nsystemctl status nginx",
                     1718000000.125);
    a.id = "0123456789abcdef0123456789abcdef";
    a.tags = "nginx, web";
    a.run_immediately = true;
    Snippet b = make("uptime", "uptime", 1718000001.0);
    b.id = "b";
    b.use_count = 3;
    b.last_used = 1718000100.5;
    ASSERT_EQ(store.upsert(a), SnippetStore::Upsert::saved);
    ASSERT_EQ(store.upsert(b), SnippetStore::Upsert::saved);

    const QByteArray expected =
        "[\n"
        "  {\n"
        "    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
        "    \"title\": \"Перезапуск nginx\",\n"
        "    \"command\": \"sudo systemctl restart nginx\\nsystemctl status nginx\",\n"
        "    \"tags\": \"nginx, web\",\n"
        "    \"run_immediately\": true,\n"
        "    \"created\": 1718000000.125,\n"
        "    \"last_used\": 0.0,\n"
        "    \"use_count\": 0\n"
        "  },\n"
        "  {\n"
        "    \"id\": \"b\",\n"
        "    \"title\": \"uptime\",\n"
        "    \"command\": \"uptime\",\n"
        "    \"tags\": \"\",\n"
        "    \"run_immediately\": false,\n"
        "    \"created\": 1718000001.0,\n"
        "    \"last_used\": 1718000100.5,\n"
        "    \"use_count\": 3\n"
        "  }\n"
        "]";
    EXPECT_EQ(read_file(path), expected);
    EXPECT_EQ(file_mode(path), 0600u);
    // Stored order stays; the display order puts the used one first.
    SnippetStore again(path);
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(again.stored()[0].id, a.id);
    EXPECT_EQ(again.all()[0].id, "b");
    EXPECT_EQ(again.get(a.id)->command, a.command);
    EXPECT_TRUE(again.get(a.id)->run_immediately);
}

TEST_F(SnippetsTest, LoadKeepsKnownFieldsAndSetsAsideWhatItCannotRead) {
    // Empty bytes mean that no file is written at all. count is the number of snippets loaded, and
    // kept_aside tells whether the first save must preserve the old content.
    struct Case {
        const char* name;
        QByteArray bytes;
        int count;
        bool kept_aside;
    };
    // In the mixed list the number 5 is skipped and the two objects load, so the count is 2, but
    // the skipped entry is reason enough to keep the old file. An unknown key alone is not, as the
    // clean case shows.
    const std::vector<Case> cases = {
        {"missing", {}, 0, false},
        {"object at top level", R"({"id": "x", "command": "ls"})", 0, true},
        {"mixed entries", R"([{"title": "a"}, 5, {"id": "x", "extra": 1, "use_count": 2}])", 2,
         true},
        {"not UTF-8", "[{\"title\": \"\xff\xfe\"}]", 0, true},
        {"not JSON", "[{\"title\": ", 0, true},
        {"clean", R"([{"id": "x", "command": "ls", "extra": true}])", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        for (const QString& f : set_aside())
            QFile::remove(tmp.root() + "/" + f);
        if (!c.bytes.isEmpty()) write_file(path, c.bytes);

        SnippetStore store(path);
        EXPECT_EQ(store.size(), c.count);
        ASSERT_TRUE(store.save());
        const QStringList aside = set_aside();
        EXPECT_EQ(aside.size(), c.kept_aside ? 1 : 0);
        if (c.kept_aside) {
            // value(0) yields an empty string when the list is empty, so a missing file shows up
            // as a failed check and not as an access out of range.
            EXPECT_EQ(read_file(tmp.root() + "/" + aside.value(0)), c.bytes);
            EXPECT_EQ(tmp.root() + "/" + aside.value(0), store.set_aside_path());
            EXPECT_TRUE(QRegularExpression(R"(^snippets\.json\.broken-\d{8}-\d{6}-\d{3}$)")
                            .match(aside.value(0))
                            .hasMatch());
        }
        EXPECT_FALSE(read_file(path).contains("extra"));
        // A second save has nothing more to set aside.
        ASSERT_TRUE(store.save());
        EXPECT_EQ(set_aside().size(), c.kept_aside ? 1 : 0);
    }
    // The same mixed list again, this time to look at the fields: a missing id is generated, and
    // missing numbers get their defaults.
    write_file(path, R"([{"title": "a"}, 5, {"id": "x", "extra": 1, "use_count": 2}])");
    const SnippetStore store(path);
    const auto stored = store.stored();
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(stored[0].id).hasMatch());
    EXPECT_EQ(stored[0].title, "a");
    EXPECT_EQ(stored[1].id, "x");
    EXPECT_EQ(stored[1].use_count, 2);
    EXPECT_EQ(stored[1].last_used, 0.0);
}

TEST(SnippetExpand, FillsPlaceholdersInOrderAndNothingElse) {
    struct Case {
        QString command, host, user;
        int port;
        QString name, expected;
    };
    // An empty name falls back to the host, hence "# db1" in the first case. Names are
    // case-sensitive, so {Host} stays, and braces around other text, as in awk, are left alone.
    const std::vector<Case> cases = {
        {"ssh {user}@{host} -p {port} # {name}", "db1", "ops", 2222, "",
         "ssh ops@db1 -p 2222 # db1"},
        {"echo {name} {Host}", "db1", "ops", 22, "Main", "echo Main {Host}"},
        {"awk '{print $1}' /etc/hosts", "db1", "ops", 22, "", "awk '{print $1}' /etc/hosts"},
        // A value put in early is itself expanded by the later steps.
        {"{host}", "h{port}", "u", 2201, "", "h2201"},
        {"{user} {user}", "h", "a b; rm", 22, "", "a b; rm a b; rm"},
    };
    for (const Case& c : cases) {
        Snippet s;
        s.command = c.command;
        EXPECT_EQ(s.expand(c.host, c.user, c.port, c.name), c.expected) << qPrintable(c.command);
    }
    Snippet s;
    s.command = "{port}";
    // Called without arguments, expand() uses port 22.
    EXPECT_EQ(s.expand(), "22");
}

TEST_F(SnippetsTest, UseOrdersTheListAndUnknownIdsChangeNothing) {
    SnippetStore store(path);
    const Snippet older = make("older", "a", 100.0);
    const Snippet newer = make("newer", "b", 200.0);
    store.upsert(older);
    store.upsert(newer);
    // Neither has been used, so the later creation time, 200 against 100, comes first. One use
    // then lifts the older above it.
    EXPECT_EQ(store.all()[0].id, newer.id);
    ASSERT_TRUE(store.mark_used(older.id));
    EXPECT_EQ(store.all()[0].id, older.id);
    EXPECT_EQ(store.get(older.id)->use_count, 1);
    // 1.7e9 seconds after the epoch falls in late 2023, so this holds only if the real clock was
    // stamped, in seconds.
    EXPECT_GT(store.get(older.id)->last_used, 1.7e9);
    const QByteArray before = read_file(path);
    EXPECT_FALSE(store.mark_used("nope"));
    EXPECT_EQ(read_file(path), before);

    Snippet edited = *store.get(newer.id);
    edited.title = "renamed";
    store.upsert(edited);
    EXPECT_EQ(store.stored()[1].title, "renamed");  // keeps its place
    ASSERT_TRUE(store.remove(older.id));
    EXPECT_EQ(SnippetStore(path).size(), 1);
}

TEST_F(SnippetsTest, TheFiveHundredAndFirstIsRefused) {
    SnippetStore store(path);
    // Fills the store to one below the limit, so the next upsert takes the last free place and the
    // one after it is refused.
    for (int i = 0; i < MAX_SNIPPETS - 1; ++i)
        store.upsert(make(QString::number(i), "echo", i));
    EXPECT_EQ(store.upsert(make("last", "echo", 1e9)), SnippetStore::Upsert::saved);
    Snippet extra = make("extra", "echo", 1e9);
    EXPECT_EQ(store.upsert(extra), SnippetStore::Upsert::full);
    EXPECT_EQ(store.size(), MAX_SNIPPETS);
    // A refused snippet is not kept in memory either, unlike one whose save failed.
    EXPECT_EQ(store.get(extra.id), nullptr);
    // An edit of a held one still goes through.
    Snippet first = store.stored()[0];
    first.command = "echo edited";
    // The limit applies to new ids only; replacing a held snippet does not raise the count.
    EXPECT_EQ(store.upsert(first), SnippetStore::Upsert::saved);
    EXPECT_EQ(SnippetStore(path).size(), MAX_SNIPPETS);
}

TEST_F(SnippetsTest, AFailedSaveLeavesTheOldFileByteForByte) {
    SnippetStore store(path);
    store.upsert(make("one", "uptime", 1.0));
    const QByteArray before = read_file(path);
    Snippet big = make("big", QString(4096, QLatin1Char('x')), 2.0);
    {
        // Leaves room for 16 bytes more than the present file. The snippet of 4096 characters
        // cannot fit, so the write fails midway. The block ends the limit before the later save.
        test::FileSizeLimit limit(static_cast<rlim_t>(before.size()) + 16);
        EXPECT_EQ(store.upsert(big), SnippetStore::Upsert::not_written);
        EXPECT_FALSE(store.save());
    }
    EXPECT_EQ(read_file(path), before);
    // The failed attempts must not leave a partial or temporary file beside the real one.
    EXPECT_EQ(QDir(tmp.root()).entryList(QDir::Files), QStringList{"snippets.json"});
    // The change holds in memory and reaches the file at the next save.
    EXPECT_NE(store.get(big.id), nullptr);
    EXPECT_TRUE(store.save());
    EXPECT_EQ(SnippetStore(path).size(), 2);
}

TEST_F(SnippetsTest, AFolderThatIsAFileFailsTheSave) {
    write_file(tmp.root() + "/plain", "x");
    // The parent of this path is a plain file, so the folder can neither be found nor created.
    SnippetStore store(tmp.root() + "/plain/snippets.json");
    EXPECT_EQ(store.upsert(make("a", "b", 1.0)), SnippetStore::Upsert::not_written);
}

TEST_F(SnippetsTest, TheProcessStoreReadsTheApplicationFolder) {
    // The process-wide store outlives a single test. Resetting it first makes get_store() load
    // from this test's folder, and resetting it at the end keeps later tests from getting a store
    // whose folder is gone.
    _reset_store();
    config::app_dir();
    write_file(tmp.app_dir() + "/snippets.json", R"([{"id": "x", "command": "ls"}])");
    EXPECT_EQ(get_store().path(), tmp.app_dir() + "/snippets.json");
    EXPECT_EQ(get_store().size(), 1);
    _reset_store();
}

TEST(SnippetTitle, FirstLineOfTheTrimmedCommandCutAtWholeCodePoints) {
    // Trimming applies to the whole command and not to the line taken from it, so the two spaces
    // after "ls -la" remain.
    EXPECT_EQ(title_from_command("  \n  ls -la  \nx"), "ls -la  ");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // 59 letters and the emoji make 60 code points but 61 UTF-16 units. A cut at 60 units would
    // split the surrogate pair; a cut by code points keeps the emoji whole and drops "tail".
    const QString long_line = QString(59, QLatin1Char('a')) + emoji + "tail";
    const QString title = title_from_command(long_line);
    EXPECT_EQ(title, QString(59, QLatin1Char('a')) + emoji);
    EXPECT_EQ(title.toUcs4().size(), 60);
}

}  // namespace
}  // namespace tv::snippets
