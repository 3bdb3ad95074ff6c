#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace platform {

struct AudioStreamBasicDescription {
    double mSampleRate = 0;
    std::uint32_t mChannelsPerFrame = 0;
    std::uint32_t mBitsPerChannel = 0;
    std::uint32_t mFormatFlags = 0;
};

// One delivery of a capture stream: its format, its frame count and its bytes.
// Audio bytes are 32-bit float samples, one channel after the other.
struct SampleBuffer {
    std::optional<AudioStreamBasicDescription> formatDescription;
    std::int64_t numSamples = 0;
    // Absent when the buffer carries no data block.
    std::shared_ptr<const std::vector<std::uint8_t>> dataBuffer;
};

}  // namespace platform
