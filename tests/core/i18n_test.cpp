/*
 * Covers the translation tables, the filling of placeholders, the choice of language and the
 * plural forms. A lookup takes the current language, finds the text for a key and fills its
 * placeholders; the language is read from the settings when none is held yet, and is then kept for
 * the whole process. Because that state outlives a test, the fixture forgets it before and after
 * each one and gives each test its own settings folder. The tables are also compared entry by
 * entry, since the three languages must stay in step.
 */
#include "core/i18n.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/app_settings.h"
#include "core/config.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

using i18n::tr;

class I18n : public ::testing::Test {
  protected:
    void SetUp() override { i18n::_forget_language(); }
    void TearDown() override { i18n::_forget_language(); }
    TempAppDir tmp;
};

// Collects each placeholder with its format part, so {used} and {used:.0f} count as different. A
// multiset ignores order, which a translation may change, but still notices a placeholder that is
// missing or repeated.
std::multiset<QString> placeholders(const QByteArray& text) {
    static const QRegularExpression re("\\{[^{}]*\\}");
    std::multiset<QString> out;
    auto it = re.globalMatch(QString::fromUtf8(text));
    while (it.hasNext())
        out.insert(it.next().captured());
    return out;
}

TEST_F(I18n, TablesHoldTheSameKeysInOrderWithTheSamePlaceholders) {
    const auto en = i18n::strings("en");
    ASSERT_FALSE(en.empty());
    static const QRegularExpression key_form("^[a-z0-9_]+\\.[a-z0-9_]+$");
    std::set<std::string> seen;
    for (const auto& e : en) {
        EXPECT_TRUE(key_form.match(e.key).hasMatch()) << e.key;
        // insert reports false in second when the key was already there.
        EXPECT_TRUE(seen.insert(e.key).second) << "duplicate " << e.key;
    }
    for (const char* code : {"uk", "ru"}) {
        SCOPED_TRACE(code);
        const auto other = i18n::strings(code);
        // Must stop the test on a mismatch, because the loop below uses one index for both tables.
        ASSERT_EQ(other.size(), en.size());
        for (size_t i = 0; i < en.size(); ++i) {
            // Also fatal: after one shifted key, each later comparison would pair unrelated
            // entries.
            ASSERT_STREQ(other[i].key, en[i].key);
            EXPECT_NE(other[i].text[0], '\0') << en[i].key;
            // Plural entries hold forms joined by "|": every form has the
            // placeholders of the first English one.
            const auto want = placeholders(QString::fromUtf8(en[i].text).split('|')[0].toUtf8());
            // As many forms as the language has: English one|other, the
            // others one|few|many.
            if (QString::fromUtf8(en[i].text).contains('|')) {
                EXPECT_EQ(QString::fromUtf8(en[i].text).count('|'), 1) << en[i].key;
                EXPECT_EQ(QString::fromUtf8(other[i].text).count('|'), 2) << en[i].key;
            }
            // Text without a bar splits into a single form, so plain and plural entries take the
            // same path.
            for (const auto& table : {en[i].text, other[i].text}) {
                for (const QString& form : QString::fromUtf8(table).split('|'))
                    EXPECT_EQ(placeholders(form.toUtf8()), want) << en[i].key;
            }
            // The product name stays in Latin letters everywhere.
            EXPECT_EQ(QString::fromUtf8(other[i].text).contains("Tervana"),
                      QString::fromUtf8(en[i].text).contains("Tervana"))
                << en[i].key;
        }
    }
    EXPECT_TRUE(i18n::strings("de").empty());
}

TEST_F(I18n, LookupAndFilling) {
    struct Case {
        QString got;
        const char* expected;
    };
    // A lookup always yields something to show. An unknown key comes back as the key itself. If
    // one placeholder cannot be filled, the whole text stays raw: "lots" does not fit .0f, so
    // {total:.0f} is left unfilled too although 2048 would fit. Surplus values are ignored.
    const Case cases[] = {
        {tr("no.such_key"), "no.such_key"},
        {tr("settings.about_version"), "Tervana version {version}"},
        {tr("settings.about_version", {{"version", "0.1.0"}}), "Tervana version 0.1.0"},
        {tr("home.mem_value", {{"used", 1023.7}, {"total", 2048}}), "1024 / 2048 MB"},
        {tr("home.mem_value", {{"used", "lots"}, {"total", 2048}}), "{used:.0f} / {total:.0f} MB"},
        {tr("settings.about_version", {{"other", 1}}), "Tervana version {version}"},
        {tr("common.error", {{"error", "x"}, {"unused", 5}}), "Error: x"},
        {tr("common.error", {{"error", 0.1}}), "Error: 0.1"},
        {tr("common.error", {{"error", 7LL}}), "Error: 7"},
        {tr("snippets.placeholders_note"),
         "Available placeholders: {host}, {user}, {port}, {name} — taken from the server the "
         "snippet runs on."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, QString::fromUtf8(c.expected));
}

TEST_F(I18n, FormatFollowsStrFormatRules) {
    using i18n::format;
    // Exact halves round to the even digit: 0.5 gives 0, 2.5 gives 2, and below 2.25 gives 2.2.
    EXPECT_EQ(format("{a:.0f}|{b:.0f}", {{"a", 0.5}, {"b", 2.5}}), "0|2");
    EXPECT_EQ(format("{size:.1f} TB", {{"size", 2.25}}), "2.2 TB");
    // An integer is accepted where the placeholder asks for decimals.
    EXPECT_EQ(format("{size:.1f} TB", {{"size", 3}}), "3.0 TB");
    EXPECT_EQ(format("{{literal}} {a}", {{"a", 1}}), "{literal} 1");
    // With a precision the number is written out in full; the plain placeholder on the next line
    // switches to exponent form for the same value.
    EXPECT_EQ(format("{a:.2f}", {{"a", 1e16}}), "10000000000000000.00");
    EXPECT_EQ(format("{a}", {{"a", 1e16}}), "1e+16");
    // From here on, malformed or unsupported patterns give no result at all, not partly filled
    // text. A stray or unclosed brace, an empty name, an alignment such as >5 and a precision
    // without digits are all refused.
    EXPECT_EQ(format("}", {{"a", 1}}), std::nullopt);
    EXPECT_EQ(format("{a", {{"a", 1}}), std::nullopt);
    EXPECT_EQ(format("{}", {{"a", 1}}), std::nullopt);
    EXPECT_EQ(format("{a:>5}", {{"a", 1}}), std::nullopt);
    EXPECT_EQ(format("{a:.f}", {{"a", 1}}), std::nullopt);
}

TEST_F(I18n, LanguageComesFromSettingsAndIsReadAgainUntilFound) {
    // No language stored yet: the getter reports that nothing was chosen, while lookups fall back
    // to English. This miss is not remembered, so the value stored next is found without
    // forgetting first.
    EXPECT_EQ(i18n::get_language(), std::nullopt);
    EXPECT_EQ(tr("common.loading"), "Loading…");
    ASSERT_TRUE(app_settings::set_value("language", "uk"));
    EXPECT_EQ(i18n::get_language(), "uk");
    EXPECT_EQ(tr("common.loading"), "Завантаження…");
    // Held once read: a later change of the file does not switch it.
    ASSERT_TRUE(app_settings::set_value("language", "ru"));
    EXPECT_EQ(i18n::get_language(), "uk");
}

TEST_F(I18n, UnknownOrOddLanguageValuesCountAsChosenAndReadAsEnglish) {
    // Raw JSON fragments: an unknown code, a number and an array.
    for (const char* stored : {"\"de\"", "7", "[\"uk\"]"}) {
        SCOPED_TRACE(stored);
        // A language once read is held, so without this the later rounds would not read their own
        // file.
        i18n::_forget_language();
        config::app_dir();
        write_file(config::settings_path(), QByteArray("{\"language\": ") + stored + "}");
        // Having a value here means a choice was made, however odd, which differs from the empty
        // result for a missing setting.
        EXPECT_TRUE(i18n::get_language().has_value());
        EXPECT_EQ(tr("common.loading"), "Loading…");
    }
}

TEST_F(I18n, SetLanguageKeepsOtherKeysAndAppliesEvenWhenNotStored) {
    // Stored first, so the check below fails if saving the language rewrites the settings without
    // the other keys.
    ASSERT_TRUE(app_settings::set_value("monitor_interval_sec", 30));
    i18n::set_language("ru");
    EXPECT_EQ(tr("common.refresh"), "Обновить");
    EXPECT_EQ(app_settings::get("monitor_interval_sec"), app_settings::Json(30));
    EXPECT_EQ(app_settings::get("language"), app_settings::Json("ru"));

    i18n::_forget_language();
    TempAppDir other;
    // A plain file in the folder's place makes storing the language fail, yet the new language
    // must still apply in memory.
    write_file(other.root() + "/tervana", "a file where the folder should be");
    i18n::set_language("uk");
    EXPECT_EQ(i18n::get_language(), "uk");
    EXPECT_EQ(tr("common.refresh"), "Оновити");
    i18n::_forget_language();
    // Forgetting drops the copy in memory, and nothing had reached the disk.
    EXPECT_EQ(i18n::get_language(), std::nullopt);  // the next start asks again
}

TEST_F(I18n, LanguageIsSafeToUseFromManyThreads) {
    i18n::set_language("en");
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                const QString t = tr("common.refresh");
                // A reader may see any of the three languages, depending on timing, but always one
                // complete text.
                EXPECT_TRUE(t == "Refresh" || t == "Оновити" || t == "Обновить");
                ++lookups;
            }
        });
    }
    const char* codes[] = {"uk", "ru", "en"};
    // Switches while the readers look up, 20 times to each language, ending on English.
    for (int i = 0; i < 60; ++i)
        i18n::set_language(codes[i % 3]);
    // The switches may finish before the readers get going, so stopping is held back until 1000
    // lookups have been made.
    while (lookups < 1000)
        std::this_thread::yield();
    stop = true;
    for (auto& t : readers)
        t.join();
}

}  // namespace
}  // namespace tv::test

namespace tv::test {
namespace {

// Counts pick the language's own form: English one/other, Ukrainian and
// Russian one/few/many (21 is "one", 12 to 14 are "many").
TEST_F(I18n, PluralFormsFollowEachLanguage) {
    struct Case {
        const char* lang;
        long long n;
        const char* text;
    };
    // The last digits decide in Ukrainian and Russian: 22 ends in 2 and takes the "few" form,
    // while 111 ends in 11 and takes "many" although its last digit is 1. In English 0 takes the
    // plural.
    const Case cases[] = {
        {"en", 1, "1 file already exists at the destination. Overwrite it?"},
        {"en", 3, "3 files already exist at the destination. Overwrite them?"},
        {"en", 0, "0 files already exist at the destination. Overwrite them?"},
        {"uk", 1, "1 файл уже існує в місці призначення. Перезаписати його?"},
        {"uk", 3, "3 файли вже існують у місці призначення. Перезаписати їх?"},
        {"uk", 5, "5 файлів уже існують у місці призначення. Перезаписати їх?"},
        {"uk", 12, "12 файлів уже існують у місці призначення. Перезаписати їх?"},
        {"uk", 21, "21 файл уже існує в місці призначення. Перезаписати його?"},
        {"ru", 1, "1 файл уже существует в месте назначения. Перезаписать его?"},
        {"ru", 22, "22 файла уже существуют в месте назначения. Перезаписать их?"},
        {"ru", 111, "111 файлов уже существуют в месте назначения. Перезаписать их?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + std::to_string(c.n));
        i18n::set_language(c.lang);
        // The count is passed twice: the argument picks the form, and the map fills {n} in the
        // text.
        EXPECT_EQ(i18n::tr_plural("files.confirm_overwrite", c.n, {{"n", c.n}}),
                  QString::fromUtf8(c.text));
    }
    // The result is an index into the forms separated by bars. An unknown language follows the
    // English rule: 0 for one, 1 for other counts.
    EXPECT_EQ(i18n::plural_form("de", 1), 0);
    EXPECT_EQ(i18n::plural_form("de", 2), 1);
}

}  // namespace
}  // namespace tv::test
