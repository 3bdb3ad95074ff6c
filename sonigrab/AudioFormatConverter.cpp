/*
 * Copies a sample buffer's planar float block into a new float PCM buffer after checking its
 * format, frame count and length.
 */
#include "sonigrab/AudioFormatConverter.hpp"

#include "platform/LineOutput.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace sonigrab {

platform::PcmBufferPtr AudioFormatConverter::convertToFloat32PCM(const platform::SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.formatDescription) {
        return nullptr;
    }
    const auto& description = *sampleBuffer.formatDescription;
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, description.mSampleRate,
                                                    description.mChannelsPerFrame, false);
    if (!format) {
        return nullptr;
    }
    // Refused rather than wrapped: a wrapped count would read the wrong samples.
    if (sampleBuffer.numSamples < 0 || sampleBuffer.numSamples > std::numeric_limits<std::uint32_t>::max()) {
        return nullptr;
    }
    const auto frames = static_cast<std::uint32_t>(sampleBuffer.numSamples);
    if (!sampleBuffer.dataBuffer) {
        return nullptr;
    }
    const auto& block = *sampleBuffer.dataBuffer;
    // Checked before the buffer is made, so a bogus frame count never costs memory.
    const std::uint64_t needed = std::uint64_t{format->channelCount()} * frames * sizeof(float);
    if (block.size() < needed) {
        platform::printLine("❌ Buffer size mismatch: got " + std::to_string(block.size()) + ", expected " +
                            std::to_string(needed));
        return nullptr;
    }
    auto buffer = platform::PcmBuffer::make(*format, frames);
    if (!buffer) {
        return nullptr;
    }
    buffer->setFrameLength(frames);
    float* const* channels = buffer->floatChannelData();
    for (std::uint32_t c = 0; c < format->channelCount(); ++c) {
        // Channel c starts c × frames × 4 bytes into the block, so with 480 frames channel 1
        // begins at byte 1920. Bytes past the needed length are ignored.
        std::memcpy(channels[c], block.data() + std::size_t{c} * frames * sizeof(float), frames * sizeof(float));
    }
    return buffer;
}

}  // namespace sonigrab
