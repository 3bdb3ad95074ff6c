/*
 * Checks deinterleave. It takes frames whose channel samples lie next to each other and copies
 * each channel into its own plane, starting at the given offset in every plane. It works for
 * 16-bit and float samples alike.
 */
#include "platform/Deinterleave.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace platform {
namespace {

TEST(DeinterleaveTest, EachChannelGetsItsOwnSamplesFromTheOffsetOn) {
    struct Case {
        std::uint32_t channels;
        std::uint32_t offset;
        std::vector<std::int16_t> interleaved;
        std::vector<std::vector<std::int16_t>> planes;  // after the copy; 0 where nothing was written
    };
    const std::vector<Case> cases = {
        {1, 0, {1, 2, 3}, {{1, 2, 3, 0}}},
        {2, 0, {1, -1, 2, -2}, {{1, 2, 0, 0}, {-1, -2, 0, 0}}},
        {2, 1, {7, 8, 9, 10}, {{0, 7, 9, 0}, {0, 8, 10, 0}}},
        {3, 2, {1, 2, 3, 4, 5, 6}, {{0, 0, 1, 4}, {0, 0, 2, 5}, {0, 0, 3, 6}}},
    };
    for (const auto& c : cases) {
        // Each plane has four zeroed slots, so positions before the offset or past the last frame
        // must stay 0.
        std::vector<std::vector<std::int16_t>> planes(c.channels, std::vector<std::int16_t>(4, 0));
        std::vector<std::int16_t*> pointers;
        for (auto& plane : planes) {
            pointers.push_back(plane.data());
        }
        // For example, 6 samples of 3 channels make 2 frames. With offset 2 they land in slots 2
        // and 3 of each plane.
        const auto frames = static_cast<std::uint32_t>(c.interleaved.size() / c.channels);
        deinterleave(c.interleaved.data(), c.channels, frames, pointers.data(), c.offset);
        EXPECT_EQ(planes, c.planes) << c.channels << " channels from " << c.offset;
    }
}

TEST(DeinterleaveTest, FloatSamplesAreCopiedExactly) {
    const std::vector<float> interleaved{0.5f, -0.25f, 1e-7f, -1.0f};
    std::vector<float> left(2), right(2);
    float* const planes[] = {left.data(), right.data()};
    // Called without an offset; the expected planes show the frames written from index 0.
    deinterleave(interleaved.data(), 2, 2, planes);
    EXPECT_EQ(left, (std::vector<float>{0.5f, 1e-7f}));
    EXPECT_EQ(right, (std::vector<float>{-0.25f, -1.0f}));
}

}  // namespace
}  // namespace platform
