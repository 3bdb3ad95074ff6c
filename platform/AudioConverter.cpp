#include "platform/AudioConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr const char* kErrorDomain = "platform.AudioConverter";

enum ErrorCode : long {
    outputFormatMismatch = 1,
    missingInputBuffer = 2,
    inputChannelMismatch = 3,
    invalidInputStatus = 4,
    resamplerFailure = 5,
};

bool isUsableRate(double rate) { return rate > 0.0 && std::isfinite(rate); }

bool isSupportedSampleFormat(const AudioFormat& format) {
    return format.commonFormat() == CommonFormat::pcmFormatFloat32 ||
           format.commonFormat() == CommonFormat::pcmFormatInt16;
}

// Never below the default: values under the maximum keep the default quality.
unsigned long recipeForQuality(int quality) { return quality >= AudioConverter::kQualityMax ? SOXR_VHQ : SOXR_HQ; }

// Far above full scale, yet small enough that no sum in the resampler's
// filters can overflow to infinity.
constexpr float kLargestSample = 65536.0f;

// A float sample that cannot poison the resampler's filter state: not a
// number and infinities become silence, huge values are capped.
inline float toUnitFloat(float sample) {
    return std::fabs(sample) <= std::numeric_limits<float>::max()
               ? std::min(std::max(sample, -kLargestSample), kLargestSample)
               : 0.0f;
}

inline float toUnitFloat(std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); }

// Scaled by 32768, clipped to the 16-bit range, rounded to nearest (ties to
// even). Adding and taking away 1.5 * 2^23 rounds in the float unit itself,
// which is exact for the clipped range and cheaper than a library call.
inline std::int16_t toInt16(float sample) {
    const float scaled = sample == sample ? sample * 32768.0f : 0.0f;  // NaN: silence
    const float clipped = std::min(std::max(scaled, -32768.0f), 32767.0f);
    constexpr float kRounder = 12582912.0f;
    return static_cast<std::int16_t>(static_cast<int>((clipped + kRounder) - kRounder));
}

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrHandle = std::unique_ptr<soxr, SoxrDeleter>;

// One channel of input waiting for the resampler. Taken samples are skipped
// and only compacted away once they are the larger part, so a backlog costs
// no copy per call; appended space is not zero-filled.
class SampleFifo {
public:
    std::size_t size() const { return end_ - start_; }
    const float* data() const { return storage_.get() + start_; }

    float* appendSpace(std::size_t frames) {
        if (end_ + frames > capacity_) {
            const std::size_t kept = size();
            const std::size_t needed = kept + frames;
            // Room to spare after a compaction keeps compactions rare.
            if (needed * 4 > capacity_) {
                const std::size_t grown = std::max(needed * 4, capacity_ * 2);
                auto larger = std::make_unique_for_overwrite<float[]>(grown);
                std::copy_n(data(), kept, larger.get());
                storage_ = std::move(larger);
                capacity_ = grown;
            } else {
                std::copy_n(data(), kept, storage_.get());
            }
            start_ = 0;
            end_ = kept;
        }
        float* space = storage_.get() + end_;
        end_ += frames;
        return space;
    }

    void consume(std::size_t frames) {
        start_ += frames;
        if (start_ == end_) {
            start_ = end_ = 0;
        }
    }

    void clear() { start_ = end_ = 0; }

private:
    std::unique_ptr<float[]> storage_ = std::make_unique_for_overwrite<float[]>(4096);
    std::size_t capacity_ = 4096;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Works on float planar channels at the input rate (`workChannels` of them:
// one when the output is mono, else as many as the input has). Input that the
// resampler did not take yet stays in `pending_` for the next call, so no
// sample is lost when the output is full.
//
// The resampler is made with the quality in force when a signal starts; a
// quality set in the middle of a signal applies from the next one (after the
// input block has answered end of stream and the tail has been flushed).
class SoxrAudioConverter final : public AudioConverter {
public:
    SoxrAudioConverter(const AudioFormat& from, const AudioFormat& to, SoxrHandle resampler)
        : input_(from),
          output_(to),
          workChannels_(to.channelCount()),
          resampler_(std::move(resampler)),
          pending_(workChannels_),
          scratch_(workChannels_),
          pendingPointers_(workChannels_),
          scratchPointers_(workChannels_) {}

    static SoxrHandle makeResampler(const AudioFormat& from, const AudioFormat& to, unsigned long recipe) {
        if (from.sampleRate() == to.sampleRate()) {
            return nullptr;
        }
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        // One thread: the caller's; the result does not depend on scheduling.
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        // The default large transform holds back up to 50 ms at the highest
        // quality; 1024 points keep it to one 10 ms buffer for the same filter,
        // at a little more CPU. A live transcript feels every millisecond.
        runtime.log2_large_dft_size = 10;
        soxr_error_t error = nullptr;
        soxr_t resampler =
            soxr_create(from.sampleRate(), to.sampleRate(), to.channelCount(), &error, &io, &quality, &runtime);
        if (error != nullptr) {
            soxr_delete(resampler);
            return nullptr;
        }
        return SoxrHandle(resampler);
    }

    const AudioFormat& inputFormat() const override { return input_; }
    const AudioFormat& outputFormat() const override { return output_; }

    void setSampleRateConverterQuality(int quality) override {
        requestedRecipe_ = recipeForQuality(quality);
        if (!signalStarted_) {
            applyRequestedQuality();
        }
    }

    // Every call asks for input at least once, even when held-back samples
    // could fill the output: a caller that offers one buffer per call would
    // otherwise lose the buffers of the calls that did not ask.
    ConverterOutputStatus convert(PcmBuffer& output, std::optional<PlatformError>& error,
                                  const InputBlock& input) override {
        error.reset();
        output.setFrameLength(0);
        if (output.format() != output_) {
            return fail(error, outputFormatMismatch, "The output buffer does not have the converter's output format");
        }

        const std::uint32_t capacity = output.frameCapacity();
        std::uint32_t produced = 0;
        bool inputDry = false;
        auto finish = [&](ConverterOutputStatus status) {
            output.setFrameLength(produced);
            return status;
        };
        // False when the call has to end: the answer's outcome is in `result`.
        auto askForInput = [&](ConverterOutputStatus& result) {
            auto status = ConverterInputStatus::noDataNow;
            PcmBufferPtr buffer = input(framesWanted(capacity - produced), status);
            switch (status) {
                case ConverterInputStatus::haveData:
                    if (!buffer) {
                        result = fail(error, missingInputBuffer,
                                      "The input block answered that it has data but gave no buffer");
                        return false;
                    }
                    if (buffer->frameLength() == 0) {
                        // Asking again could go on for ever; an empty answer is no data now.
                        inputDry = true;
                        return true;
                    }
                    if (!appendInput(*buffer, error)) {
                        result = ConverterOutputStatus::error;
                        return false;
                    }
                    return true;
                case ConverterInputStatus::noDataNow:
                    inputDry = true;
                    return true;
                case ConverterInputStatus::endOfStream:
                    endOfInput_ = true;
                    return true;
            }
            result = fail(error, invalidInputStatus, "The input block answered an unknown status");
            return false;
        };

        ConverterOutputStatus result = ConverterOutputStatus::haveData;
        if (!endOfInput_ && !askForInput(result)) {
            return finish(result);
        }
        while (produced < capacity) {
            const std::size_t room = capacity - produced;
            if (!endOfInput_ || pendingFrames() > 0) {
                std::size_t made = 0;
                const bool progressed = resample(room, false, made, error);
                if (error) {
                    return finish(ConverterOutputStatus::error);
                }
                writeOutput(output, produced, made);
                produced += static_cast<std::uint32_t>(made);
                if (progressed) {
                    continue;
                }
            }
            if (endOfInput_) {
                std::size_t made = 0;
                resample(room, true, made, error);
                if (error) {
                    return finish(ConverterOutputStatus::error);
                }
                writeOutput(output, produced, made);
                produced += static_cast<std::uint32_t>(made);
                if (made > 0) {
                    continue;
                }
                startNewSignal();
                return finish(ConverterOutputStatus::endOfStream);
            }
            if (inputDry) {
                return finish(ConverterOutputStatus::inputRanDry);
            }
            if (!askForInput(result)) {
                return finish(result);
            }
        }
        return finish(ConverterOutputStatus::haveData);
    }

private:
    static ConverterOutputStatus fail(std::optional<PlatformError>& error, ErrorCode code, std::string text) {
        error = PlatformError{kErrorDomain, code, std::move(text)};
        return ConverterOutputStatus::error;
    }

    std::size_t pendingFrames() const { return pending_[0].size(); }

    std::uint32_t framesWanted(std::size_t room) const {
        const double needed = std::ceil(static_cast<double>(room) * input_.sampleRate() / output_.sampleRate());
        const double missing = needed - static_cast<double>(pendingFrames());
        if (!(missing >= 1.0)) {
            return 1;
        }
        return static_cast<std::uint32_t>(std::min(missing, double(std::numeric_limits<std::uint32_t>::max())));
    }

    // Reads the buffer by its own layout, so a buffer that differs from the
    // converter's input format is never read out of bounds; its samples are
    // taken to be at the converter's input rate.
    bool appendInput(const PcmBuffer& buffer, std::optional<PlatformError>& error) {
        const std::uint32_t channels = buffer.format().channelCount();
        if (workChannels_ != 1 && channels != workChannels_) {
            fail(error, inputChannelMismatch, "The input buffer's channel count does not match the converter's");
            return false;
        }
        const std::size_t frames = buffer.frameLength();
        const auto* floats = buffer.floatChannelData();
        const auto* ints = buffer.int16ChannelData();
        if (workChannels_ == 1) {
            float* target = pending_[0].appendSpace(frames);
            const float scale = 1.0f / static_cast<float>(channels);
            for (std::uint32_t c = 0; c < channels; ++c) {
                if (floats != nullptr) {
                    mixInto(target, floats[c], frames, c == 0, c + 1 == channels ? scale : 1.0f);
                } else {
                    mixInto(target, ints[c], frames, c == 0, c + 1 == channels ? scale : 1.0f);
                }
            }
        } else {
            for (std::uint32_t c = 0; c < channels; ++c) {
                float* target = pending_[c].appendSpace(frames);
                if (floats != nullptr) {
                    mixInto(target, floats[c], frames, true, 1.0f);
                } else {
                    mixInto(target, ints[c], frames, true, 1.0f);
                }
            }
        }
        signalStarted_ = true;
        return true;
    }

    // target = (first ? 0 : target) + source, then times scale. Blocks of a
    // fixed size over unaliased arrays let the compiler use vector instructions.
    template <class Sample>
    static void mixInto(float* __restrict target, const Sample* __restrict source, std::size_t frames, bool first,
                        float scale) {
        std::size_t i = 0;
        if (first) {
            for (; i + 8 <= frames; i += 8) {
#pragma GCC unroll 8
                for (std::size_t k = i; k < i + 8; ++k) {
                    target[k] = toUnitFloat(source[k]) * scale;
                }
            }
            for (; i < frames; ++i) {
                target[i] = toUnitFloat(source[i]) * scale;
            }
        } else {
            for (; i + 8 <= frames; i += 8) {
#pragma GCC unroll 8
                for (std::size_t k = i; k < i + 8; ++k) {
                    target[k] = (target[k] + toUnitFloat(source[k])) * scale;
                }
            }
            for (; i < frames; ++i) {
                target[i] = (target[i] + toUnitFloat(source[i])) * scale;
            }
        }
    }

    // Moves pending input through the resampler into scratch_, at most `room`
    // frames; with `flush` the resampler gives out what it still holds. True
    // when input was taken or output made.
    bool resample(std::size_t room, bool flush, std::size_t& made, std::optional<PlatformError>& error) {
        for (auto& channel : scratch_) {
            if (channel.size() < room) {
                channel.resize(room);
            }
        }
        for (std::uint32_t c = 0; c < workChannels_; ++c) {
            pendingPointers_[c] = pending_[c].data();
            scratchPointers_[c] = scratch_[c].data();
        }

        std::size_t taken = 0;
        if (!resampler_) {
            if (flush) {
                made = 0;
                return false;
            }
            taken = std::min(pendingFrames(), room);
            for (std::uint32_t c = 0; c < workChannels_; ++c) {
                std::copy_n(pendingPointers_[c], taken, scratch_[c].data());
            }
            made = taken;
        } else {
            const soxr_error_t failure =
                flush ? soxr_process(resampler_.get(), nullptr, 0, nullptr, scratchPointers_.data(), room, &made)
                      : soxr_process(resampler_.get(), pendingPointers_.data(), pendingFrames(), &taken,
                                     scratchPointers_.data(), room, &made);
            if (failure != nullptr) {
                made = 0;
                fail(error, resamplerFailure, std::string("Resampling failed: ") + failure);
                return false;
            }
        }
        for (auto& channel : pending_) {
            channel.consume(taken);
        }
        return taken > 0 || made > 0;
    }

    void writeOutput(PcmBuffer& output, std::uint32_t offset, std::size_t frames) {
        if (frames == 0) {
            return;
        }
        if (auto* ints = output.int16ChannelData()) {
            for (std::uint32_t c = 0; c < workChannels_; ++c) {
                writeInt16(ints[c] + offset, scratch_[c].data(), frames);
            }
        } else if (auto* floats = output.floatChannelData()) {
            for (std::uint32_t c = 0; c < workChannels_; ++c) {
                std::copy_n(scratch_[c].data(), frames, floats[c] + offset);
            }
        }
    }

    static void writeInt16(std::int16_t* __restrict target, const float* __restrict source, std::size_t frames) {
        std::size_t i = 0;
        for (; i + 8 <= frames; i += 8) {
#pragma GCC unroll 8
            for (std::size_t k = i; k < i + 8; ++k) {
                target[k] = toInt16(source[k]);
            }
        }
        for (; i < frames; ++i) {
            target[i] = toInt16(source[i]);
        }
    }

    void startNewSignal() {
        endOfInput_ = false;
        signalStarted_ = false;
        for (auto& channel : pending_) {
            channel.clear();
        }
        if (resampler_) {
            soxr_clear(resampler_.get());
        }
        applyRequestedQuality();
    }

    void applyRequestedQuality() {
        if (!resampler_ || requestedRecipe_ == activeRecipe_) {
            return;
        }
        if (auto replacement = makeResampler(input_, output_, requestedRecipe_)) {
            resampler_ = std::move(replacement);
            activeRecipe_ = requestedRecipe_;
        }
    }

    AudioFormat input_;
    AudioFormat output_;
    std::uint32_t workChannels_;
    SoxrHandle resampler_;
    unsigned long activeRecipe_ = SOXR_HQ;
    unsigned long requestedRecipe_ = SOXR_HQ;
    bool signalStarted_ = false;
    bool endOfInput_ = false;

    std::vector<SampleFifo> pending_;
    std::vector<std::vector<float>> scratch_;
    std::vector<const float*> pendingPointers_;
    std::vector<float*> scratchPointers_;
};

}  // namespace

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (!isUsableRate(from.sampleRate()) || !isUsableRate(to.sampleRate()) || !isSupportedSampleFormat(from) ||
        !isSupportedSampleFormat(to) || from.channelCount() == 0 ||
        (to.channelCount() != 1 && to.channelCount() != from.channelCount())) {
        return nullptr;
    }
    SoxrHandle resampler;
    if (from.sampleRate() != to.sampleRate()) {
        resampler = SoxrAudioConverter::makeResampler(from, to, SOXR_HQ);
        if (!resampler) {
            return nullptr;
        }
    }
    return std::make_unique<SoxrAudioConverter>(from, to, std::move(resampler));
}

}  // namespace platform
