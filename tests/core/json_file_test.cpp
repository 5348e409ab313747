#include "core/json_file.h"

#include <gtest/gtest.h>

#include <QDir>

#include "support/test_env.h"

namespace tv::test {
namespace {

using json_file::Json;

TEST(JsonFile, DumpMatchesPythonLayout) {
    const Json value = Json::parse(R"({"a": [], "b": {}, "c": [1, {"d": "é\u007f\u0001\t/"}],
                                       "f": 1e16, "g": -0.0, "h": 18446744073709551615})");
    EXPECT_EQ(json_file::dump(value, {.ensure_ascii = false}),
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": "
              "\"é\x7f\\u0001\\t/\"\n    }\n  ],\n  \"f\": 1e+16,\n  \"g\": -0.0,\n  \"h\": "
              "18446744073709551615\n}");
    EXPECT_EQ(json_file::dump(value, {.ensure_ascii = true, .indent = -1}),
              "{\"a\": [], \"b\": {}, \"c\": [1, {\"d\": \"\\u00e9\x7f\\u0001\\t/\"}], \"f\": "
              "1e+16, \"g\": -0.0, \"h\": 18446744073709551615}");
}

TEST(JsonFile, InvalidUtf8CannotBeWritten) {
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_THROW(json_file::dump(Json(std::string(bad))), std::invalid_argument);
    }
}

TEST(JsonFile, AtomicWriteModes) {
    QTemporaryDir dir;
    const QString secret = dir.path() + "/secret";
    ASSERT_TRUE(json_file::atomic_write(secret, "k1", {.mode = 0600}));
    EXPECT_EQ(file_mode(secret), 0600u);
    EXPECT_EQ(read_file(secret), QByteArray("k1"));

    const QString plain = dir.path() + "/plain";
    write_file(plain, "old");
    ASSERT_TRUE(QFile::setPermissions(
        plain, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    ASSERT_TRUE(json_file::atomic_write(plain, "new"));
    EXPECT_EQ(file_mode(plain), 0640u);
    EXPECT_EQ(read_file(plain), QByteArray("new"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST(JsonFile, WriteUnderARegularFileFails) {
    QTemporaryDir dir;
    write_file(dir.path() + "/file", "x");
    EXPECT_FALSE(json_file::atomic_write(dir.path() + "/file/child", "data", {.mode = 0600}));
    EXPECT_EQ(read_file(dir.path() + "/file"), QByteArray("x"));
}

TEST(JsonFile, ReadGivesNothingForMissingOrBrokenFiles) {
    QTemporaryDir dir;
    EXPECT_FALSE(json_file::read(dir.path() + "/none"));
    write_file(dir.path() + "/broken", "{");
    EXPECT_FALSE(json_file::read(dir.path() + "/broken"));
    write_file(dir.path() + "/ok", "[1]");
    EXPECT_EQ(json_file::read(dir.path() + "/ok"), Json::parse("[1]"));
}

}  // namespace
}  // namespace tv::test
