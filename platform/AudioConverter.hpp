#pragma once

#include "platform/AudioFormat.hpp"
#include "platform/PcmBuffer.hpp"
#include "platform/PlatformError.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

enum class ConverterInputStatus : int { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus : int { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Sample-rate and format converter: any rate, one or two channels (averaged
// into one when the output has one), float or 16-bit input, to the output
// format. Resampling state carries over from call to call, so consecutive
// inputs are converted as one continuous signal until the input block answers
// end of stream. Used by one thread at a time.
class AudioConverter {
public:
    static constexpr int kQualityMax = 127;

    // Asked for input whenever the converter needs some; sets the status and
    // returns a buffer for haveData, nothing otherwise.
    using InputBlock = std::function<PcmBufferPtr(std::uint32_t framesWanted, ConverterInputStatus& status)>;

    // No converter when the pair of formats is not supported.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
    virtual ~AudioConverter() = default;

    virtual const AudioFormat& inputFormat() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    // 127 selects the highest quality; the default is a high one.
    virtual void setSampleRateConverterQuality(int quality) = 0;

    // Fills `output` up to its capacity and sets its frame length to the frames
    // produced (possibly 0). Input held back when the output is full is used by
    // the next call. With status error, `error` holds the reason.
    virtual ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                          const InputBlock& input) = 0;
};

using AudioConverterPtr = std::shared_ptr<AudioConverter>;

}  // namespace platform
