/*
 * Checks JSON reading and writing against Python's json module, and file replacement against the
 * disk. Layout is compared with fixed strings and with a live Python interpreter, which acts as
 * the reference for both accepted input and output text. The file tests work in temporary
 * directories and look at content, mode bits and the number of files left, so a failed or finished
 * write that leaves something behind is noticed. Failures are expected as an empty result or
 * false, except that dumping invalid UTF-8 throws.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <cmath>
#include <limits>

#include "support/test_env.h"

namespace tv::test {
namespace {

using json_file::Json;

TEST(JsonFile, DumpMatchesPythonLayout) {
    // The raw string leaves the backslash escapes to the JSON parser. In the output U+0001 and tab
    // are escaped again, while U+007F and the slash stay plain. The value of h is the largest
    // unsigned 64-bit integer, which would lose digits if it passed through a double.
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

// What Python's json module makes of each text: its json.dumps(indent=2) text,
// or nothing when json.loads rejects it.
std::vector<std::optional<std::string>> python_reads(const std::vector<std::string>& texts) {
    // Texts are separated by NUL because some of them hold newlines or are empty. Each one ends
    // with a NUL, so the script drops the empty piece after the last.
    QByteArray input;
    for (const auto& t : texts)
        input += QByteArray::fromStdString(t) + '\0';
    QProcess python;
    python.start(TV_PYTHON3, {"-c",
                              "import json, sys\n"
                              "for a in sys.stdin.buffer.read().split(b'\\0')[:-1]:\n"
                              "    try:\n"
                              "        out = json.dumps(json.loads(a.decode()), indent=2)\n"
                              "    except ValueError:\n"
                              "        out = '!'\n"
                              "    sys.stdout.write(out + '\\0')\n"});
    python.write(input);
    python.closeWriteChannel();
    EXPECT_TRUE(python.waitForFinished(10000));
    // The script also ends each answer with a NUL, so split leaves one empty piece too many.
    // Keeping it would make the result one longer than the input.
    QList<QByteArray> outs = python.readAllStandardOutput().split('\0');
    outs.removeLast();
    std::vector<std::optional<std::string>> result;
    // A lone exclamation mark is not JSON, so it cannot be mistaken for a dumped value.
    for (const auto& o : outs)
        result.push_back(o == "!" ? std::nullopt : std::optional(o.toStdString()));
    return result;
}

TEST(JsonFile, ParseReadsWhatPythonReads) {
    // Some cases turn on details of Python: 1e400 overflows to Infinity, 1e-400 becomes 0.0, and
    // -0 is the integer 0 while -0.0 keeps its sign. A repeated key keeps its first position but
    // takes the last value, so {"b": 1, "a": 2, "b": 3} is dumped with b as 3, then a as 2.
    const std::vector<std::string> texts = {"NaN",
                                            "Infinity",
                                            "-Infinity",
                                            " [NaN,-Infinity , Infinity]\n",
                                            "{\"a\": NaN}",
                                            "1e400",
                                            "-1e400",
                                            "1e-400",
                                            "nan",
                                            "-NaN",
                                            "+Infinity",
                                            "infinity",
                                            "Infinityx",
                                            "NaN1",
                                            "[-Infinity1]",
                                            "-",
                                            "-0",
                                            "-0.0",
                                            "1E5",
                                            "2.5e-3",
                                            "01",
                                            "1.",
                                            ".5",
                                            "[1,]",
                                            "{\"a\": 1,}",
                                            "\"\\ud83d\\ude80 \\u00e9 \\/\\b\\f\\n\\r\\t\"",
                                            "\"\xc3\xa9\"",
                                            "\"tab\there\"",
                                            "\"\\x\"",
                                            "\"\xff\"",
                                            " \t\n{} \r\n",
                                            "\f{}",
                                            "{\"a\": 1, \"a\": 2}",
                                            "{\"b\": 1, \"a\": 2, \"b\": 3}",
                                            "[]",
                                            "{}",
                                            "",
                                            "  ",
                                            "true",
                                            "True",
                                            "null",
                                            "nul",
                                            "[1] [2]",
                                            "{\"a\" 1}",
                                            "{1: 2}",
                                            "18446744073709551615",
                                            "-9223372036854775808",
                                            "[[[{\"k\": [false, null, \"v\"]}]]]"};
    const auto expected = python_reads(texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const auto parsed = json_file::parse(texts[i]);
        // Both must accept or both reject. The assertion also guards the dereference of the
        // expected text below.
        ASSERT_EQ(parsed.has_value(), expected[i].has_value());
        if (parsed) {
            // Python's json.dumps escapes non-ASCII by default, so the same option is needed here
            // for equal text.
            EXPECT_EQ(json_file::dump(*parsed, {.ensure_ascii = true}), *expected[i]);
        }
    }
}

TEST(JsonFile, ReadsAFileThatPythonWroteWithNonFiniteNumbers) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/py.json";
    ASSERT_EQ(QProcess::execute(TV_PYTHON3,
                                {"-c",
                                 "import json, sys\n"
                                 "v = {'nan': float('nan'), 'inf': [float('inf'), -float('inf')],"
                                 " 'text': 'NaN', 'n': 1, 'f': 0.1, 'u': '\\u0434\\U0001f680'}\n"
                                 "open(sys.argv[1], 'w').write(json.dumps(v, indent=2))",
                                 path}),
              0);
    const auto value = json_file::read(path);
    ASSERT_TRUE(value);
    // NaN is unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(value->at("nan").get<double>()));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(value->at("inf"), Json::array({inf, -inf}));
    // The quoted word must stay a string; only the bare token is a number.
    EXPECT_EQ(value->at("text"), Json("NaN"));
    // Written back in the same form, byte for byte.
    EXPECT_EQ(json_file::dump(*value), read_file(path).toStdString());
}

TEST(JsonFile, InvalidUtf8CannotBeWritten) {
    // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an encoded
    // surrogate (U+D800), and an overlong form of the slash.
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
    // These flags add up to 0640. The write below gives no mode, so the replaced file must keep
    // this one instead of getting a default.
    ASSERT_TRUE(QFile::setPermissions(
        plain, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    ASSERT_TRUE(json_file::atomic_write(plain, "new"));
    EXPECT_EQ(file_mode(plain), 0640u);
    EXPECT_EQ(read_file(plain), QByteArray("new"));
    // Only secret and plain may remain. Hidden files are counted too, so a leftover temporary file
    // with a dot name would show up.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

TEST(JsonFile, ReadOnlyTargetIsNotReplaced) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/ro";
    // Replacing a file by rename needs write permission on the directory only, so the target's own
    // read-only mode has to be respected separately. An explicitly requested mode must not
    // override that either.
    for (const auto options : {json_file::WriteOptions{}, json_file::WriteOptions{.mode = 0600}}) {
        write_file(path, "old");
        ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        EXPECT_FALSE(json_file::atomic_write(path, "new", options));
        EXPECT_EQ(read_file(path), QByteArray("old"));
        EXPECT_EQ(file_mode(path), 0440u);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 1);
        // The file is still 0440, so the next round starts from a new one instead of opening it
        // for writing.
        ASSERT_TRUE(QFile::remove(path));
    }
}

TEST(JsonFile, WriteUnderARegularFileFails) {
    QTemporaryDir dir;
    write_file(dir.path() + "/file", "x");
    // The parent of the target is a regular file, so no directory can be made there, and the file
    // in the way must keep its content.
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
