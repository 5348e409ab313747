/*
 * Pins how byte counts become text: a general form, a whole form, a per-second rate and a dash for
 * a missing value. The first test sends each number through a SizeWords object and through the
 * free functions, so both routes must agree; the second repeats a few values in each language.
 */
#include "ui/widgets/core_texts.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/i18n.h"
#include "support/test_env.h"

namespace tv::test {
namespace {

// Both forms in English, at the steps where a unit or the decimals change.
TEST(SizeText, GeneralAndWholeFormsInEnglish) {
    struct Case {
        double bytes;
        const char* general;
        const char* whole;
    };
    // The unit is chosen before rounding: 1048575 bytes is 1023.999 KB, which rounds to 1024 KB
    // and does not become 1 MB. The general form drops its decimal from 100 upwards. The whole
    // form stops at TB and keeps one decimal there, so 1024 PB reads 1048576.0 TB.
    const Case cases[] = {
        {0, "0 B", "0 B"},
        {1023, "1023 B", "1023 B"},
        {1024, "1.0 KB", "1 KB"},
        {1536, "1.5 KB", "2 KB"},  // a half goes to the even neighbour
        {2560, "2.5 KB", "2 KB"},
        {102400, "100 KB", "100 KB"},
        {1048575, "1024 KB", "1024 KB"},
        {5.0 * (1 << 30), "5.0 GB", "5 GB"},
        {1.5 * std::pow(1024.0, 4), "1.5 TB", "1.5 TB"},
        {std::pow(1024.0, 6), "1024 PB", "1048576.0 TB"},
        {-5, "-5 B", "-5 B"},
    };
    const texts::SizeWords words;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(words.general(c.bytes), c.general);
        EXPECT_EQ(texts::size_text(c.bytes), c.general);
        EXPECT_EQ(words.whole(c.bytes), c.whole);
        EXPECT_EQ(texts::whole_size_text(c.bytes), c.whole);
    }
    EXPECT_EQ(texts::size_text(2048, true), "2.0 KB/s");
    EXPECT_EQ(texts::size_text(std::nullopt), QString::fromUtf8("—"));
    EXPECT_EQ(texts::size_text(std::nullopt, true), QString::fromUtf8("—"));
}

TEST(SizeText, UnitWordsFollowTheLanguage) {
    TempAppDir dir;
    struct Case {
        const char* code;
        const char* general;
        const char* whole;
        const char* rate;
    };
    const Case cases[] = {
        {"uk", "1.5 КБ", "2 КБ", "3.0 МБ/с"},
        {"ru", "1.5 КБ", "2 КБ", "3.0 МБ/с"},
        {"en", "1.5 KB", "2 KB", "3.0 MB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        i18n::set_language(c.code);
        EXPECT_EQ(texts::size_text(1536), QString::fromUtf8(c.general));
        EXPECT_EQ(texts::whole_size_text(1536), QString::fromUtf8(c.whole));
        EXPECT_EQ(texts::size_text(3.0 * (1 << 20), true), QString::fromUtf8(c.rate));
    }
    // The language is shared by the whole process, so the loop's last choice must not carry over
    // into other tests.
    i18n::_forget_language();
}

}  // namespace
}  // namespace tv::test
