/*
 * Checks AudioFormatConverter::convertToFloat32PCM, which turns a captured audio sample buffer
 * into a Float32 PCM buffer with the same sample rate, channel count and frame count, or gives
 * nothing. The buffers come from the fake capture's makeAudioSampleBuffer, which lays the channels
 * out one after the other. Small helpers then strip, resize or rewrite one part of a buffer to
 * reach each refusal. Each test holds a CapturedLines while converting, so it can check what the
 * converter printed: one line for a block shorter than the frames need, nothing for the other
 * refusals.
 */
#include "sonigrab/AudioFormatConverter.hpp"

#include "fake/FakeScreenCapture.hpp"
#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace sonigrab {
namespace {

using platform::fake::makeAudioSampleBuffer;

// Bit patterns, so that -0.0 and the smallest denormal count as themselves.
std::vector<std::uint32_t> bitsOf(const float* samples, std::size_t count) {
    std::vector<std::uint32_t> bits;
    for (std::size_t i = 0; i < count; ++i) {
        bits.push_back(std::bit_cast<std::uint32_t>(samples[i]));
    }
    return bits;
}

// Swaps the data block for one of the given size filled with zero bytes, keeping the format and
// frame count, so the block no longer matches what the frames need.
platform::SampleBuffer withBlockOf(platform::SampleBuffer buffer, std::size_t bytes) {
    buffer.dataBuffer = std::make_shared<std::vector<std::uint8_t>>(bytes);
    return buffer;
}

TEST(AudioFormatConverterTest, CopiesTheChannelsOneAfterTheOtherBitForBit) {
    // The smallest denormal and the -0.0 below are values that a conversion flushing or
    // normalising floats could change; comparing bit patterns catches that.
    const float odd = std::numeric_limits<float>::denorm_min();
    const auto sampleBuffer = makeAudioSampleBuffer({{0.5f, -1.0f, odd}, {2.0f, -0.0f, 3.25f}}, 44100);
    const platform::CapturedLines output;
    const auto buffer = AudioFormatConverter::convertToFloat32PCM(sampleBuffer);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->format().commonFormat(), platform::CommonFormat::pcmFormatFloat32);
    EXPECT_EQ(buffer->format().sampleRate(), 44100.0);
    EXPECT_EQ(buffer->format().channelCount(), 2u);
    EXPECT_EQ(buffer->frameLength(), 3u);
    const auto* const* channels = buffer->floatChannelData();
    const std::vector<std::vector<float>> expected{{0.5f, -1.0f, odd}, {2.0f, -0.0f, 3.25f}};
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(bitsOf(channels[c], 3), bitsOf(expected[c].data(), 3)) << "channel " << c;
    }
    EXPECT_TRUE(output.lines().empty());
}

TEST(AudioFormatConverterTest, ReadsPlanarFloatsWhateverTheFormatFlagsSayAndIgnoresSpareBytes) {
    // The flags and bit depth are rewritten after the buffer is built, so the bytes are still two
    // channels of two floats each; the converter must go by the data, not by the description.
    auto sampleBuffer = makeAudioSampleBuffer({{1.0f, 2.0f}, {3.0f, 4.0f}});
    sampleBuffer.formatDescription->mFormatFlags = 0x4;  // integer, interleaved
    sampleBuffer.formatDescription->mBitsPerChannel = 16;
    // The block grows from 16 to 23 bytes of which the last 7 are 0xff; channel 1 must still start
    // at byte 8, two floats in, which floatChannelData()[1][0] == 3.0f checks.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(*sampleBuffer.dataBuffer);
    bytes->resize(bytes->size() + 7, 0xff);
    sampleBuffer.dataBuffer = bytes;
    const auto buffer = AudioFormatConverter::convertToFloat32PCM(sampleBuffer);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->floatChannelData()[0][1], 2.0f);
    EXPECT_EQ(buffer->floatChannelData()[1][0], 3.0f);
}

TEST(AudioFormatConverterTest, ShortBlockPrintsTheMismatchLineAlways) {
    const platform::CapturedLines output;
    // Two channels of 1024 frames need 2 × 1024 × 4 = 8192 bytes, but the block holds 4096, so
    // conversion fails and prints both sizes.
    const auto sampleBuffer =
        withBlockOf(makeAudioSampleBuffer({std::vector<float>(1024), std::vector<float>(1024)}), 4096);
    EXPECT_FALSE(AudioFormatConverter::convertToFloat32PCM(sampleBuffer));
    EXPECT_EQ(output.lines(), std::vector<std::string>{"❌ Buffer size mismatch: got 4096, expected 8192"});
}

// One buffer the converter must refuse; name becomes the suffix of the test's name through the
// lambda given to INSTANTIATE_TEST_SUITE_P.
struct RefusedCase {
    std::string name;
    platform::SampleBuffer sampleBuffer;
};

class AudioFormatConverterRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

// A refusal for a missing or impossible field is silent, unlike the short block above.
TEST_P(AudioFormatConverterRefusalTest, GivesNothingAndPrintsNothing) {
    const platform::CapturedLines output;
    EXPECT_FALSE(AudioFormatConverter::convertToFloat32PCM(GetParam().sampleBuffer));
    EXPECT_TRUE(output.lines().empty());
}

// Two channels of two frames, a 16-byte block: the base that each refused case spoils in one way.
platform::SampleBuffer stereo() { return makeAudioSampleBuffer({{1.0f, 2.0f}, {3.0f, 4.0f}}); }

// A false format drops the format description and a false data drops the data block; true keeps
// that part.
platform::SampleBuffer without(platform::SampleBuffer buffer, bool format, bool data) {
    if (!format) {
        buffer.formatDescription.reset();
    }
    if (!data) {
        buffer.dataBuffer.reset();
    }
    return buffer;
}

// Changes only the frame count and leaves the block at 16 bytes, so 0, a negative count or one
// past 32 bits stands against a block that fits two frames.
platform::SampleBuffer withFrames(platform::SampleBuffer buffer, std::int64_t frames) {
    buffer.numSamples = frames;
    return buffer;
}

// With 0 the format describes no channels although the block still holds two.
platform::SampleBuffer withChannels(platform::SampleBuffer buffer, std::uint32_t channels) {
    buffer.formatDescription->mChannelsPerFrame = channels;
    return buffer;
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioFormatConverterRefusalTest,
                         ::testing::Values(RefusedCase{"NoFormat", without(stereo(), false, true)},
                                           RefusedCase{"NoData", without(stereo(), true, false)},
                                           RefusedCase{"NoChannels", withChannels(stereo(), 0)},
                                           RefusedCase{"NoFrames", withFrames(stereo(), 0)},
                                           RefusedCase{"NegativeFrames", withFrames(stereo(), -1)},
                                           // 2^32 + 2 would wrap to 2 frames, which the block holds.
                                           RefusedCase{"FramesBeyond32Bits",
                                                       withFrames(stereo(), (std::int64_t{1} << 32) + 2)}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonigrab
