/*
 * Tests decimalText and fixedText. decimalText prints the shortest text that reads back as the
 * same double, gives whole numbers a ".0", and switches to exponent form with a signed two-digit
 * exponent for very small and very large values. NaN and the infinities become "nan", "inf" and
 * "-inf". A parameter table fixes the exact texts, a read-back test runs them through strtod at
 * the edges of the double range, and fixedText is checked for rounding and for texts longer than a
 * small buffer.
 */
#include "sonigrab/DecimalText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace sonigrab {
namespace {

struct DecimalCase {
    double value;
    std::string text;
};

// Names a failing parameter by its expected text.
void PrintTo(const DecimalCase& decimalCase, std::ostream* out) { *out << decimalCase.text; }

class DecimalTextCases : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTextCases, PrintsTheShortestTextWithOneDecimalForWholeNumbers) {
    EXPECT_EQ(decimalText(GetParam().value), GetParam().text);
}

// 0.0001 stays fixed but 1e-5 turns to exponent form, and 1e20 does too. 0.1 + 0.2 shows that the
// text is that of the double, not of the decimal sum.
INSTANTIATE_TEST_SUITE_P(
    Values, DecimalTextCases,
    ::testing::Values(DecimalCase{0.0, "0.0"}, DecimalCase{-0.0, "-0.0"}, DecimalCase{-2.0, "-2.0"},
                      DecimalCase{-1.0, "-1.0"}, DecimalCase{2.5, "2.5"}, DecimalCase{30.0, "30.0"},
                      DecimalCase{48000.0, "48000.0"}, DecimalCase{100000.0, "100000.0"}, DecimalCase{0.1, "0.1"},
                      DecimalCase{0.3, "0.3"}, DecimalCase{0.1 + 0.2, "0.30000000000000004"},
                      DecimalCase{1.0 / 3.0, "0.3333333333333333"}, DecimalCase{0.0001, "0.0001"},
                      DecimalCase{1e-5, "1e-05"}, DecimalCase{9007199254740992.0, "9007199254740992.0"},
                      DecimalCase{1e20, "1e+20"}, DecimalCase{-1e300, "-1e+300"},
                      DecimalCase{std::numeric_limits<double>::quiet_NaN(), "nan"},
                      DecimalCase{std::numeric_limits<double>::infinity(), "inf"},
                      DecimalCase{-std::numeric_limits<double>::infinity(), "-inf"}));

// The text must read back as the very same number, also at the edges of the range.
TEST(DecimalTextTest, EveryFiniteTextReadsBackExactly) {
    // The largest and lowest finite values, the smallest normal and subnormal values, and the
    // neighbours of 1 and 0.0001. These need the most digits or the longest exponents to read
    // back.
    const double values[] = {std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::epsilon(),
                             std::nextafter(1.0, 2.0),
                             std::nextafter(0.0001, 0.0),
                             std::nextafter(0x1p54, 0x1p55),
                             123456.789e-3,
                             -22050.000000000004,
                             5e-324};
    for (double value : values) {
        const std::string text = decimalText(value);
        char* end = nullptr;
        const double readBack = std::strtod(text.c_str(), &end);
        // strtod must consume the whole text, with nothing left after the number.
        EXPECT_EQ(*end, '\0') << text;
        EXPECT_EQ(readBack, value) << text;
        // Checked on its own because -0.0 == 0.0 compares equal and would hide a lost minus sign.
        EXPECT_EQ(std::signbit(readBack), std::signbit(value)) << text;
    }
}

TEST(DecimalTextTest, FixedTextRoundsToTheGivenPlaces) {
    struct Case {
        double value;
        int decimals;
        std::string text;
    };
    // 1.25 to one place ties and goes to the even digit 2, giving "1.2". -0.004 rounds to zero but
    // keeps its sign. 1536/1024 is 1.5 and rounds to "2" with no decimal point.
    const Case cases[] = {
        {2.5, 2, "2.50"},
        {3.14159, 2, "3.14"},
        {0.05, 1, "0.1"},
        {1.25, 1, "1.2"},  // exactly half way: to the even digit
        {1536.0 / 1024, 0, "2"},
        {-0.004, 2, "-0.00"},
        {12.0, 1, "12.0"},
        // Longer than any small fixed buffer: nothing may be cut off.
        {0x1p300, 0, "2037035976334486086268445688409378161051468393665936250636140449354381299763336706183397376"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixedText(c.value, c.decimals), c.text) << c.value;
    }
}

}  // namespace
}  // namespace sonigrab
