/*
 * Checks that converting a float sample to a 16-bit integer rounds halves away from zero and
 * clamps everything outside the int16 range, infinities included, to 32767 or -32768.
 */
#include "sonigrab/SampleRounding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(SampleRoundingTest, HalvesGoAwayFromZeroAndResultsSaturate) {
    // The float just below 0.5 must give 0; adding 0.5 to it in float arithmetic rounds up to 1.
    const float below = std::nextafter(0.5f, 0.0f);
    const struct {
        float value;
        std::int16_t expected;
    } cases[] = {
        {2.5f, 3},
        {-2.5f, -3},
        {below, 0},
        {-below, 0},
        {2.4f, 2},
        {-2.6f, -3},
        {0.0f, 0},
        {-0.0f, 0},
        {16383.5f, 16384},
        {-16383.5f, -16384},
        {1.5f, 2},
        {-1.4999999f, -1},
        {32766.5f, 32767},
        {32767.4f, 32767},
        {32767.5f, 32767},
        {64000.0f, 32767},
        {-32767.5f, -32768},
        {-32768.4f, -32768},
        {-32768.5f, -32768},
        {-1e9f, -32768},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32768},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sonigrab::roundToInt16(c.value), c.expected) << c.value;
    }
}

}  // namespace
