/*
 * Builds validated stream formats: make accepts only non-interleaved 32-bit float or 16-bit
 * integer with 1 to 64 channels, and bytesPerSample gives the sample width.
 */
#include "platform/AudioFormat.hpp"

namespace platform {

namespace {
constexpr std::uint32_t kMaxChannels = 64;
}

std::optional<AudioFormat> AudioFormat::make(CommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
    const bool supported =
        commonFormat == CommonFormat::pcmFormatFloat32 || commonFormat == CommonFormat::pcmFormatInt16;
    if (!supported || interleaved || channels == 0 || channels > kMaxChannels) {
        return std::nullopt;
    }
    return AudioFormat(commonFormat, sampleRate, channels);
}

// Since make admits only these two types, every non-int16 format here is float32, four bytes wide.
std::uint32_t AudioFormat::bytesPerSample() const { return commonFormat_ == CommonFormat::pcmFormatInt16 ? 2 : 4; }

}  // namespace platform
