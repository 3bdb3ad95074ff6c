// The sample converter with fuzzed formats (rates, channel counts, float or
// 16-bit), output sizes and input blocks of any length, including empty,
// missing, mismatched and non-finite ones. No sample may be lost, duplicated
// or corrupted: at equal rates the output is the input, and at any rate each
// signal's output length matches its input length times the rate ratio.
#include "platform/AudioConverter.hpp"
#include "FuzzCheck.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace platform;

// Standard rates make exact ratios such as 44100 to 48000 common; consumeRate draws from here or
// from a wide continuous range.
constexpr double kCommonRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};
constexpr std::uint32_t kMaxBlockFrames = 1024;
// Cap on input frames over the whole run, never reset at end of stream; once reached, answer ends
// every stream.
constexpr std::size_t kMaxFramesPerRun = 1 << 14;
constexpr int kMaxCalls = 48;
// Float samples beyond this magnitude may come out capped instead of unchanged.
constexpr float kFarAboveFullScale = 1000.0f;

double consumeRate(FuzzedDataProvider& data) {
    if (data.ConsumeBool()) {
        return kCommonRates[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kCommonRates) - 1)];
    }
    return data.ConsumeFloatingPointInRange<double>(1000.0, 384000.0);
}

CommonFormat consumeCommonFormat(FuzzedDataProvider& data) {
    return data.ConsumeBool() ? CommonFormat::pcmFormatFloat32 : CommonFormat::pcmFormatInt16;
}

// What a buffer's sample means once converted to float: non-finite floats
// are silence.
float unitValue(const PcmBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
    // Without float channel pointers the buffer holds 16-bit samples, scaled so that -32768 reads
    // -1.0 and 16384 reads 0.5.
    if (const auto* floats = buffer.floatChannelData()) {
        const float sample = floats[channel][frame];
        return std::isfinite(sample) ? sample : 0.0f;
    }
    return static_cast<float>(buffer.int16ChannelData()[channel][frame]) / 32768.0f;
}

// Drives one converter through repeated convert calls, answering its input requests from the
// fuzzer's bytes and recording each stream's input and output so that they can be compared at the
// stream's end.
class ConverterRun {
public:
    ConverterRun(FuzzedDataProvider& data, const AudioFormat& from, const AudioFormat& to, AudioConverter& converter)
        : data_(data), from_(from), to_(to), converter_(converter), expected_(to.channelCount()) {}

    void run() {
        const auto capacity = data_.ConsumeIntegralInRange<std::uint32_t>(1, kMaxBlockFrames);
        const auto output = PcmBuffer::make(to_, capacity);
        std::vector<std::vector<float>> received(to_.channelCount());
        for (int call = 0; call < kMaxCalls; ++call) {
            // A draw of 0 in 0..15 switches the resampling quality before the call, possibly
            // mid-stream; the stream checks still have to hold.
            if (data_.ConsumeIntegralInRange<int>(0, 15) == 0) {
                converter_.setSampleRateConverterQuality(data_.ConsumeBool() ? AudioConverter::kQualityMax : 0);
            }
            std::optional<PlatformError> error;
            const ConverterOutputStatus status =
                converter_.convert(*output, error, [this](std::uint32_t wanted, ConverterInputStatus& inputStatus) {
                    return answer(wanted, inputStatus);
                });
            FUZZ_CHECK(output->frameLength() <= output->frameCapacity());
            FUZZ_CHECK(error.has_value() == (status == ConverterOutputStatus::error));
            // A bad answer of the input block ends the call with an error, and only that does.
            FUZZ_CHECK(answeredBadly_ == (status == ConverterOutputStatus::error));
            if (status == ConverterOutputStatus::error) {
                return;
            }
            FUZZ_CHECK(status == ConverterOutputStatus::haveData || status == ConverterOutputStatus::inputRanDry ||
                       status == ConverterOutputStatus::endOfStream);
            // haveData means the output was filled to capacity; the other statuses may return
            // fewer frames, zero included.
            FUZZ_CHECK(status != ConverterOutputStatus::haveData || output->frameLength() == capacity);
            for (std::uint32_t c = 0; c < to_.channelCount(); ++c) {
                for (std::uint32_t i = 0; i < output->frameLength(); ++i) {
                    // Whatever the input held, the output is a usable signal.
                    if (const auto* floats = output->floatChannelData()) {
                        FUZZ_CHECK(std::isfinite(floats[c][i]));
                    }
                    received[c].push_back(unitValue(*output, c, i));
                }
            }
            // Each end of stream checks and resets the per-stream records; totalFrames_ carries
            // on, and the same converter then serves a further stream.
            if (status == ConverterOutputStatus::endOfStream) {
                checkSignal(received);
                for (auto& channel : received) {
                    channel.clear();
                }
                for (auto& channel : expected_) {
                    channel.clear();
                }
                inputFrames_ = 0;
                exactValues_ = true;
            }
        }
    }

private:
    // Answers one input request by a drawn action: 0 ends the stream, 1 has no data yet, 2 claims
    // data but gives none, 3 and 4 vary format or channel count, others send a block in the source
    // format.
    PcmBufferPtr answer(std::uint32_t wanted, ConverterInputStatus& status) {
        FUZZ_CHECK(wanted >= 1);
        const auto action = data_.ConsumeIntegralInRange<int>(0, 15);
        // Exhausted bytes or the run's frame cap also end the stream, so later requests keep
        // getting end of stream.
        if (data_.remaining_bytes() == 0 || totalFrames_ >= kMaxFramesPerRun || action == 0) {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        if (action == 1) {
            status = ConverterInputStatus::noDataNow;
            return nullptr;
        }
        status = ConverterInputStatus::haveData;
        if (action == 2) {
            answeredBadly_ = true;
            return nullptr;
        }
        // A buffer of another sample format is read by its own layout; one of
        // another channel count is refused unless the output is mono.
        CommonFormat common = action == 3 ? consumeCommonFormat(data_) : from_.commonFormat();
        const std::uint32_t channels =
            action == 4 ? data_.ConsumeIntegralInRange<std::uint32_t>(1, 4) : from_.channelCount();
        const auto format = *AudioFormat::make(common, from_.sampleRate(), channels, false);
        const auto capacity = data_.ConsumeIntegralInRange<std::uint32_t>(1, kMaxBlockFrames);
        auto buffer = PcmBuffer::make(format, capacity);
        fill(*buffer);
        // Drawn after filling, from 0 to capacity, so empty and partial blocks occur.
        buffer->setFrameLength(data_.ConsumeIntegralInRange<std::uint32_t>(0, capacity));
        totalFrames_ += buffer->frameLength();
        // An empty buffer is no data, whatever its channels.
        answeredBadly_ = buffer->frameLength() > 0 && to_.channelCount() != 1 && channels != to_.channelCount();
        if (!answeredBadly_) {
            remember(*buffer);
        }
        return buffer;
    }

    void fill(PcmBuffer& buffer) {
        const std::size_t samples = std::size_t{buffer.format().channelCount()} * buffer.frameCapacity();
        const std::size_t bytes = samples * buffer.format().bytesPerSample();
        // ConsumeBytes returns fewer bytes when data runs short, and float bytes may spell NaN,
        // infinity or huge values.
        const std::vector<std::uint8_t> raw = data_.ConsumeBytes<std::uint8_t>(bytes);
        for (std::uint32_t c = 0; c < buffer.format().channelCount(); ++c) {
            void* target = buffer.floatChannelData() != nullptr ? static_cast<void*>(buffer.floatChannelData()[c])
                                                                : static_cast<void*>(buffer.int16ChannelData()[c]);
            const std::size_t channelBytes = std::size_t{buffer.frameCapacity()} * buffer.format().bytesPerSample();
            // Channel c takes the c-th slice: with 16-bit stereo and capacity 4 each slice is 8
            // bytes, so 10 bytes fill channel 0 and 2 bytes of channel 1.
            const std::size_t offset = c * channelBytes;
            if (offset < raw.size()) {
                std::memcpy(target, raw.data() + offset, std::min(channelBytes, raw.size() - offset));
            }
        }
    }

    // The input as the output should carry it when nothing is resampled or mixed.
    void remember(const PcmBuffer& buffer) {
        inputFrames_ += buffer.frameLength();
        // A block of another channel count (mixed into a mono output, or empty) leaves values
        // unpredictable here, so value comparison is off for the rest of the stream.
        if (buffer.format().channelCount() != to_.channelCount()) {
            exactValues_ = false;
            return;
        }
        for (std::uint32_t c = 0; c < to_.channelCount(); ++c) {
            for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
                expected_[c].push_back(unitValue(buffer, c, i));
            }
        }
    }

    // Checks one finished stream: frame count always, values only at equal rates when every block
    // was kept.
    void checkSignal(const std::vector<std::vector<float>>& received) const {
        const double ratio = to_.sampleRate() / from_.sampleRate();
        // The slack grows with the ratio: 48000 to 44100 gives 0.91875, so 1000 input frames
        // expect 918.75 output frames within 2.91875.
        const double expectedFrames = static_cast<double>(inputFrames_) * ratio;
        // Each output channel got the same frames per call, so channel 0 stands for all; there is
        // always at least one channel.
        const auto frames = static_cast<double>(received[0].size());
        FUZZ_CHECK(std::fabs(frames - expectedFrames) <= 2.0 + ratio);
        if (from_.sampleRate() != to_.sampleRate() || !exactValues_) {
            return;
        }
        FUZZ_CHECK(received[0].size() == inputFrames_);
        for (std::uint32_t c = 0; c < to_.channelCount(); ++c) {
            for (std::size_t i = 0; i < inputFrames_; ++i) {
                const float want = expected_[c][i];
                const float got = received[c][i];
                // Non-finite input floats were remembered as 0, so a NaN in must give 0 out here.
                if (to_.commonFormat() == CommonFormat::pcmFormatFloat32) {
                    // A real signal passes unchanged; an absurd level may be capped.
                    if (std::fabs(want) <= kFarAboveFullScale) {
                        FUZZ_CHECK(got == want);
                    } else {
                        FUZZ_CHECK(std::fabs(got) >= kFarAboveFullScale && std::signbit(got) == std::signbit(want));
                    }
                } else {
                    // One step of 16 bits, clipped to full scale.
                    const float clipped = std::fmin(std::fmax(want, -1.0f), 32767.0f / 32768.0f);
                    // E.g. want 1.5 clips to 32767/32768, and got must lie within 1/32768 of that.
                    FUZZ_CHECK(std::fabs(got - clipped) <= 1.0f / 32768.0f);
                }
            }
        }
    }

    FuzzedDataProvider& data_;
    const AudioFormat from_;
    const AudioFormat to_;
    AudioConverter& converter_;
    // Expected output per output channel for the current stream, filled by remember.
    std::vector<std::vector<float>> expected_;
    std::size_t inputFrames_ = 0;
    // Frames of every block over the whole run, compared against kMaxFramesPerRun.
    std::size_t totalFrames_ = 0;
    // False once the current stream had a block of another channel count.
    bool exactValues_ = true;
    // Set by answer for the block it last gave and read right after convert returns.
    bool answeredBadly_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const auto fromChannels = data.ConsumeIntegralInRange<std::uint32_t>(1, 8);
    const auto from = AudioFormat::make(consumeCommonFormat(data), consumeRate(data), fromChannels, false);
    const auto toChannels = data.ConsumeBool() ? 1 : data.ConsumeIntegralInRange<std::uint32_t>(1, 8);
    const auto to = AudioFormat::make(consumeCommonFormat(data), consumeRate(data), toChannels, false);
    FUZZ_CHECK(from && to);
    const auto converter = AudioConverter::make(*from, *to);
    // A converter must exist exactly when the output is mono or the channel counts match.
    FUZZ_CHECK((converter != nullptr) == (toChannels == 1 || toChannels == fromChannels));
    if (converter) {
        ConverterRun(data, *from, *to, *converter).run();
    }
    return 0;
}
