/*
 * Drives the settings store against a real settings.json and compares what get, get_float and load
 * return, and the exact bytes that set_value leaves on disk. The fixture gives each test its own
 * temporary app folder; a test either seeds raw text past the store with put, or lets set_value
 * create the file. Changing one key must keep the others and their order, so several tests seed a
 * file, set a key and read the whole text back. Failures are staged with real folders, modes and
 * invalid values, and then both the result and what is left in the folder are checked.
 */
#include "core/app_settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <cmath>
#include <limits>

#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using Json = app_settings::Json;

class Settings : public ::testing::Test {
  protected:
    TempAppDir tmp;
    QString path() const { return tmp.app_dir() + "/settings.json"; }
    // app_dir is called for its side effect: it creates the folder that write_file needs. The text
    // goes in unchecked, so a test can seed content that set_value would never produce.
    void put(const QByteArray& text) {
        config::app_dir();
        write_file(path(), text);
    }
};

TEST_F(Settings, MissingFileGivesDefaultsAndFirstWriteCreatesOneKey) {
    EXPECT_EQ(app_settings::get("palette_recent", Json::array()), Json::array());
    EXPECT_TRUE(app_settings::load().empty());
    EXPECT_TRUE(app_settings::set_value("language", "en"));
    EXPECT_EQ(read_file(path()), QByteArray("{\n  \"language\": \"en\"\n}"));
}

TEST_F(Settings, OutputIsByteExact) {
    // The seed has "b" before "a", so a store that sorted its keys would fail the byte comparison.
    // A new key such as "name" goes to the end.
    put("{\"b\": 1, \"a\": {\"x\": [1, 2.5, true, null], \"e\": {}, \"l\": []}}");
    ASSERT_TRUE(app_settings::set_value("name", "Сервер \"дім\" 🚀\n"));
    ASSERT_TRUE(app_settings::set_value("b", 20.0));  // replaced in its place
    // Two spaces per level, empty containers on one line, and 20.0 keeps its fraction. Text
    // outside ASCII is escaped as UTF-16 units, so the rocket, U+1F680, becomes the pair d83d
    // de80.
    const QByteArray expected =
        "{\n"
        "  \"b\": 20.0,\n"
        "  \"a\": {\n"
        "    \"x\": [\n"
        "      1,\n"
        "      2.5,\n"
        "      true,\n"
        "      null\n"
        "    ],\n"
        "    \"e\": {},\n"
        "    \"l\": []\n"
        "  },\n"
        "  \"name\": \"\\u0421\\u0435\\u0440\\u0432\\u0435\\u0440 \\\"\\u0434\\u0456\\u043c\\\" "
        "\\ud83d\\ude80\\n\"\n"
        "}";
    EXPECT_EQ(read_file(path()), expected);
    EXPECT_EQ(app_settings::get("name"), Json("Сервер \"дім\" 🚀\n"));
}

TEST_F(Settings, BrokenOrNonObjectFilesReadAsEmpty) {
    // The first four are valid JSON without an object at the top; the rest do not parse, the last
    // one because 0xFF and 0xFE cannot occur in UTF-8.
    const QByteArray cases[] = {"[1, 2]", "42", "\"text\"", "null", "{broken", "", "\xff\xfe{}"};
    for (const auto& text : cases) {
        SCOPED_TRACE(text.toStdString());
        put(text);
        EXPECT_TRUE(app_settings::load().empty());
        EXPECT_EQ(app_settings::get("language", "uk"), Json("uk"));
    }
    // Writing over such a file starts from an empty object: the old array is replaced, not merged
    // or kept.
    put("[1, 2]");
    ASSERT_TRUE(app_settings::set_value("language", "en"));
    EXPECT_EQ(read_file(path()), QByteArray("{\n  \"language\": \"en\"\n}"));
}

TEST_F(Settings, NullIsAValueNotAbsence) {
    put("{\"k\": null}");
    // The fallback stands in for a missing key only; a stored null comes back as null.
    EXPECT_TRUE(app_settings::get("k", 5).is_null());
    EXPECT_EQ(app_settings::get("other", 5), Json(5));
}

TEST_F(Settings, GetFloatConvertsAndClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* stored;  // JSON text of the value, nullptr for no key
        double fallback;
        double expected;
    };
    // Numbers, booleans and numeric text, even with spaces around it, are clamped to 5..300: 1000
    // gives 300 and true gives 5. Null, arrays, objects and other text give the fallback
    // unclamped, so null with 1000 stays 1000. A missing key gives the fallback clamped, so there
    // 1000 becomes 300. NaN ends at the upper limit, not at the fallback.
    const Case cases[] = {
        {"1000", 15, 300},     {"2", 15, 5},         {"\"20\"", 15, 20},   {"\" 42.5 \"", 15, 42.5},
        {"\"fast\"", 15, 15},  {"true", 15, 5},      {"false", 15, 5},     {"null", 1000, 1000},
        {"[1]", 2, 2},         {"{}", 3, 3},         {nullptr, 1000, 300}, {nullptr, 1, 5},
        {"\"nan\"", 15, 300},  {"\"-inf\"", 15, 5},  {"7.25", 15, 7.25},   {"NaN", 15, 300},
        {"Infinity", 15, 300}, {"-Infinity", 15, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(absent)");
        put(c.stored ? QByteArray("{\"v\": ") + c.stored + "}" : QByteArray("{}"));
        EXPECT_EQ(app_settings::get_float("v", c.fallback, 5, 300), c.expected);
    }
    // A non-number gives the default exactly as passed, even outside the range.
    put("{\"v\": \"x\"}");
    // NaN is unequal to itself, so this case cannot go through the EXPECT_EQ of the table.
    EXPECT_TRUE(std::isnan(app_settings::get_float("v", nan, 5, 300)));
}

TEST_F(Settings, FailedRenameReportsFalseAndLeavesNoTemporary) {
    // A folder with content where the file should be: the rename over it fails.
    config::app_dir();
    ASSERT_TRUE(QDir().mkpath(path() + "/inner"));
    EXPECT_FALSE(app_settings::set_value("language", "en"));
    EXPECT_TRUE(QFileInfo(path() + "/inner").isDir());
    // Hidden is needed to see dot files. The folder named settings.json is not listed, because the
    // filter takes files only.
    const QStringList left = QDir(tmp.app_dir()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(", ").toStdString();
}

TEST_F(Settings, WriteIntoAFolderThatIsAFileFailsQuietly) {
    // A regular file holds the app folder's name, so the folder cannot be made. Writing must
    // answer false and reading an empty object, with no exception from either.
    write_file(tmp.root() + "/tervana", "not a folder");
    EXPECT_FALSE(app_settings::set_value("language", "en"));
    EXPECT_TRUE(app_settings::load().empty());
    EXPECT_EQ(read_file(tmp.root() + "/tervana"), QByteArray("not a folder"));
}

TEST_F(Settings, RewriteKeepsTheFileMode) {
    put("{}");
    // A rewrite that renames a new file into place would bring that file's own mode along, so the
    // old mode has to be carried over.
    ASSERT_TRUE(QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    ASSERT_TRUE(app_settings::set_value("language", "en"));
    EXPECT_EQ(file_mode(path()), 0600u);
}

TEST_F(Settings, ReadOnlyFileKeepsItsContent) {
    put("{\"language\": \"uk\"}");
    // Renaming over a file needs write permission on the folder, not on the file, so a rename
    // alone would succeed here. The store has to refuse by itself.
    ASSERT_TRUE(QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::ReadOther));
    EXPECT_FALSE(app_settings::set_value("language", "en"));
    EXPECT_EQ(read_file(path()), QByteArray("{\"language\": \"uk\"}"));
    EXPECT_EQ(file_mode(path()), 0404u);
    EXPECT_EQ(app_settings::get("language"), Json("uk"));
    const QStringList left = QDir(tmp.app_dir()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(left, QStringList{"settings.json"});
}

TEST_F(Settings, UnwritableValueFailsBeforeTheFileIsTouched) {
    put("{\"language\": \"uk\"}");
    // A lone 0xFF and a cut-off 0xC3 are not valid UTF-8, the second one in a nested key, and
    // binary data has no JSON form. These are caller errors, so they throw instead of returning
    // false.
    const Json values[] = {std::string("\xff"), Json::binary({1, 2}),
                           Json::object({{std::string("\xc3"), 1}})};
    for (const auto& value : values) {
        EXPECT_THROW(app_settings::set_value("bad", value), std::invalid_argument);
        EXPECT_EQ(read_file(path()), QByteArray("{\"language\": \"uk\"}"));
    }
}

TEST_F(Settings, NotANumberKeepsEverySetting) {
    // Python's json.dumps writes NaN and Infinity by default.
    config::app_dir();
    ASSERT_EQ(QProcess::execute(TV_PYTHON3, {"-c",
                                             "import json, sys\n"
                                             "v = {'language': 'uk', 'monitor_interval_sec': "
                                             "float('nan'), 'l': [float('inf'), -float('inf')]}\n"
                                             "open(sys.argv[1], 'w').write(json.dumps(v))",
                                             path()}),
              0);
    EXPECT_EQ(app_settings::get("language"), Json("uk"));
    // The stored NaN counts as a number, so the result is the upper limit 300 and not the fallback
    // 15.
    EXPECT_EQ(app_settings::get_float("monitor_interval_sec", 15, 5, 300), 300);

    const double inf = std::numeric_limits<double>::infinity();
    for (const double v : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        ASSERT_TRUE(app_settings::set_value("v", v));
        ASSERT_TRUE(app_settings::set_value("after", 1));
        const Json all = app_settings::load();
        // Three keys came from Python, and "v" and "after" are added in the first round; later
        // rounds replace them in place.
        EXPECT_EQ(all.size(), 5u);
        EXPECT_EQ(all.value("language", ""), "uk");
        const double back = all.at("v").get<double>();
        EXPECT_TRUE(std::isnan(v) ? std::isnan(back) : back == v);
    }
    // The last round stored -inf, which is why "v" ends as -Infinity.
    EXPECT_EQ(read_file(path()),
              "{\n  \"language\": \"uk\",\n  \"monitor_interval_sec\": NaN,\n  \"l\": [\n    "
              "Infinity,\n    -Infinity\n  ],\n  \"v\": -Infinity,\n  \"after\": 1\n}");
}

}  // namespace
}  // namespace tv::test
