#pragma once

#include "platform/AudioFormat.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class PcmBuffer;
using PcmBufferPtr = std::shared_ptr<PcmBuffer>;

// Non-interleaved PCM samples: one contiguous array per channel. Shared by
// reference between the capture, the writer, the callback and the mixer.
class PcmBuffer {
public:
    // No buffer for a capacity of 0.
    static PcmBufferPtr make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames);

    // One pointer per channel; null unless the format is 16-bit integer.
    std::int16_t* const* int16ChannelData();
    const std::int16_t* const* int16ChannelData() const;
    // One pointer per channel; null unless the format is 32-bit float.
    float* const* floatChannelData();
    const float* const* floatChannelData() const;

    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

private:
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::int16_t> int16Samples_;
    std::vector<float> floatSamples_;
    std::vector<std::int16_t*> int16Channels_;
    std::vector<float*> floatChannels_;
};

}  // namespace platform
