/*
 * Allocates planar sample storage for a format. One vector holds all channels back to back, each
 * frameCapacity samples long, and a table of per-channel pointers into it is what the channel-data
 * accessors return. Only the table for the format's sample type is filled; the other stays empty,
 * so its accessor yields null.
 */
#include "platform/PcmBuffer.hpp"

#include <algorithm>

namespace platform {

PcmBufferPtr PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // A capacity of zero yields no buffer rather than one without storage.
    if (frameCapacity == 0) {
        return nullptr;
    }
    return std::make_shared<PcmBuffer>(format, frameCapacity);
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    const std::size_t channels = format.channelCount();
    // For example, 2 channels and 512 frames give 1024 samples, with channel 1 starting at offset
    // 512.
    const std::size_t total = channels * frameCapacity;
    if (format.commonFormat() == CommonFormat::pcmFormatInt16) {
        int16Samples_.assign(total, 0);
        for (std::size_t c = 0; c < channels; ++c) {
            int16Channels_.push_back(int16Samples_.data() + c * frameCapacity);
        }
    } else {
        floatSamples_.assign(total, 0.0f);
        for (std::size_t c = 0; c < channels; ++c) {
            floatChannels_.push_back(floatSamples_.data() + c * frameCapacity);
        }
    }
}

// Clamped to capacity: asking for 600 frames of a 512-frame buffer sets 512.
void PcmBuffer::setFrameLength(std::uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

std::int16_t* const* PcmBuffer::int16ChannelData() { return int16Channels_.empty() ? nullptr : int16Channels_.data(); }

const std::int16_t* const* PcmBuffer::int16ChannelData() const {
    return int16Channels_.empty() ? nullptr : int16Channels_.data();
}

float* const* PcmBuffer::floatChannelData() { return floatChannels_.empty() ? nullptr : floatChannels_.data(); }

const float* const* PcmBuffer::floatChannelData() const {
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

}  // namespace platform
