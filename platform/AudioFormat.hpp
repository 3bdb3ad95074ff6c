#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Raw values are the ones diagnostics print.
enum class CommonFormat : std::uint32_t {
    otherFormat = 0,
    pcmFormatFloat32 = 1,
    pcmFormatFloat64 = 2,
    pcmFormatInt16 = 3,
    pcmFormatInt32 = 4,
};

// A PCM stream format. Only 32-bit float and 16-bit integer, non-interleaved,
// can be made; anything else yields no format.
class AudioFormat {
public:
    static std::optional<AudioFormat> make(CommonFormat commonFormat, double sampleRate, std::uint32_t channels,
                                           bool interleaved);

    CommonFormat commonFormat() const { return commonFormat_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    bool isInterleaved() const { return false; }
    std::uint32_t bytesPerSample() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat commonFormat, double sampleRate, std::uint32_t channels)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channels) {}

    CommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
};

}  // namespace platform
