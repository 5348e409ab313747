/*
 * Checks number formatting and parsing against tables of fixed texts, first under the locale in
 * force and then under two locales that write the decimal point as a comma. One function holds the
 * tables and both tests call it, so a new row is tried under each locale too. setlocale() changes
 * the whole process, which is why the second test goes back to "C" after its loop.
 */
#include "core/pyformat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace tv::test {
namespace {

// Expected texts are what CPython prints.
void check_all() {
    const double inf = std::numeric_limits<double>::infinity();
    struct Repr {
        double v;
        const char* text;
    };
    // repr gives the fewest digits that read back as the same double. The exponent form begins at
    // 1e16 and below 0.0001, so 1e15 is still written out.
    const Repr reprs[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {-2.5, "-2.5"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {inf, "inf"},
        {-inf, "-inf"},
        {12.0, "12.0"},
    };
    for (const auto& c : reprs)
        EXPECT_EQ(pyformat::repr(c.v), c.text) << c.text;

    struct Fixed {
        double v;
        int decimals;
        const char* text;
    };
    // The stored binary value is rounded, and a true tie goes to the even digit: 0.125 is exact
    // and gives 0.12, while 2.675 is stored slightly low and gives 2.67.
    const Fixed fixed[] = {
        {0.5, 0, "0"},      {1.5, 0, "2"},       {2.5, 0, "2"},
        {-0.5, 0, "-0"},    {0.125, 2, "0.12"},  {0.375, 2, "0.38"},
        {2.675, 2, "2.67"}, {1023.7, 0, "1024"}, {2048, 0, "2048"},
        {1.25, 1, "1.2"},   {1.35, 1, "1.4"},    {1e20, 1, "100000000000000000000.0"},
        {-1.05, 1, "-1.1"}, {0.0, 3, "0.000"},
    };
    for (const auto& c : fixed)
        EXPECT_EQ(pyformat::fixed(c.v, c.decimals), c.text) << c.text;

    struct Parse {
        const char* text;
        std::optional<double> value;
    };
    // An empty value means refused. Overflow is not refused but gives infinity.
    const Parse parses[] = {
        {"20", 20.0},   {"  20.5\n", 20.5}, {"+3", 3.0},    {"-3e2", -300.0}, {".5", 0.5},
        {"5.", 5.0},    {"1e999", inf},     {"-INF", -inf}, {"fast", {}},     {"", {}},
        {"  ", {}},     {"1,5", {}},        {"0x10", {}},   {"--1", {}},      {"+-1", {}},
        {"nan(1)", {}}, {"1 2", {}},
    };
    for (const auto& c : parses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pyformat::parse_float(c.text), c.value);
    }
    // NaN is not equal to itself, so it cannot be a row of the table.
    EXPECT_TRUE(std::isnan(*pyformat::parse_float("nan")));
    EXPECT_EQ(pyformat::parse_int(" 42 "), 42);
    EXPECT_EQ(pyformat::parse_int("4.2"), std::nullopt);
}

TEST(PyFormat, MatchesPython) {
    check_all();
}

TEST(PyFormat, IgnoresTheProcessLocale) {
    for (const char* name : {"uk_UA.UTF-8", "ru_RU.UTF-8"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr)
            << "locale missing: run scripts/setup.sh test";
        check_all();
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tv::test
