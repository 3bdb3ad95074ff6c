#pragma once

#include "platform/AudioConverter.hpp"
#include "platform/AudioFormat.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/SampleBuffer.hpp"

#include <functional>
#include <memory>

namespace sonigrab {

// Resamples one stream's buffers to 16 kHz mono 16-bit through one platform
// converter, made from the first buffer that reaches it and kept, so the
// stream is resampled as one continuous signal. One thread at a time.
class WhisperAudioConverter {
public:
    using ConverterFactory =
        std::function<platform::AudioConverterPtr(const platform::AudioFormat& from, const platform::AudioFormat& to)>;

    // Nothing when the target format cannot be made. `makeConverter` stands
    // in for the platform's converter in tests.
    static std::unique_ptr<WhisperAudioConverter> make(bool verbose, ConverterFactory makeConverter = defaultFactory());

    // The input in the target format, or nothing (the caller drops that buffer).
    platform::PcmBufferPtr convert(const platform::PcmBufferPtr& buffer);
    platform::PcmBufferPtr convertFromSampleBuffer(const platform::SampleBuffer& sampleBuffer);

    // Bytes per second of the target format.
    int whisperBandwidth() const;

    const platform::AudioFormat whisperFormat;

    WhisperAudioConverter(platform::AudioFormat target, bool verbose, ConverterFactory makeConverter);

private:
    static ConverterFactory defaultFactory();
    bool makeConverterFor(const platform::AudioFormat& input);

    platform::AudioConverterPtr audioConverter;
    const bool verbose;
    const ConverterFactory makeConverter_;
    bool firstConversionLogged = false;
};

}  // namespace sonigrab
