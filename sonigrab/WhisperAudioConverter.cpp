/*
 * Turns one stream's audio into 16 kHz mono 16-bit PCM. convertFromSampleBuffer first turns a
 * platform sample buffer into Float32 PCM through AudioFormatConverter and then passes it to
 * convert. convert makes the platform converter from the format of the first buffer it gets and
 * keeps it, sizes an output buffer from the rate ratio, and feeds exactly one input buffer per
 * call. It never signals end of stream, so frames the resampler holds back carry over into the
 * next call. A failure at any step returns null, which drops that buffer, and the first successful
 * conversion is logged once in verbose mode.
 */
#include "sonigrab/WhisperAudioConverter.hpp"

#include "platform/LineOutput.hpp"
#include "sonigrab/AudioFormatConverter.hpp"
#include "sonigrab/DecimalText.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace sonigrab {

namespace {

// The target rate, and also the numerator of the resampling ratio in outputCapacity.
constexpr double kWhisperSampleRate = 16000.0;
constexpr std::string_view kPrefix = "[WhisperAudioConverter] ";

// Prints only in verbose mode, and puts kPrefix in front of each line.
void printVerbose(bool verbose, const std::string& text) {
    if (verbose) {
        platform::printLine(std::string(kPrefix) + text);
    }
}

// The truncated ratio plus one frame: without room for the fraction the
// resampler accumulates, the audio held back (and the delay) would grow for
// as long as the stream runs. Nothing when it does not fit 32 bits.
std::optional<std::uint32_t> outputCapacity(double inputRate, std::uint32_t inputFrames) {
    // Example: 48000 Hz input with 1024 frames gives 16000 / 48000 × 1024 = 341.33, so the
    // capacity is 341 + 1 = 342.
    const double frames = kWhisperSampleRate / inputRate * static_cast<double>(inputFrames);
    // Written as a negated comparison so that a NaN result also returns nothing instead of
    // reaching the cast.
    if (!(frames < static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(frames) + 1;
}

}  // namespace

// Wraps platform::AudioConverter::make; callers of make can pass another factory in its place.
WhisperAudioConverter::ConverterFactory WhisperAudioConverter::defaultFactory() {
    return [](const platform::AudioFormat& from, const platform::AudioFormat& to) -> platform::AudioConverterPtr {
        return platform::AudioConverter::make(from, to);
    };
}

std::unique_ptr<WhisperAudioConverter> WhisperAudioConverter::make(bool verbose, ConverterFactory makeConverter) {
    // The target is Int16 at 16 kHz with 1 channel, and the false argument makes it
    // non-interleaved, as the verbose line below states.
    const auto target =
        platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, kWhisperSampleRate, 1, false);
    if (!target) {
        printVerbose(verbose, "Failed to create Whisper format");
        return nullptr;
    }
    auto converter = std::make_unique<WhisperAudioConverter>(*target, verbose, std::move(makeConverter));
    printVerbose(verbose, "Initialized");
    printVerbose(verbose, "Target format: 16kHz, Mono, Int16, Non-interleaved");
    // With the target format this prints 16000 × 1 × 2 = 32000.
    printVerbose(verbose, "Bandwidth: " + std::to_string(converter->whisperBandwidth()) + " bytes/s (32 KB/s)");
    return converter;
}

WhisperAudioConverter::WhisperAudioConverter(platform::AudioFormat target, bool verbose, ConverterFactory makeConverter)
    : whisperFormat(target), verbose(verbose), makeConverter_(std::move(makeConverter)) {}

int WhisperAudioConverter::whisperBandwidth() const {
    // Two bytes per Int16 sample: sample rate × channels × 2.
    return static_cast<int>(whisperFormat.sampleRate()) * static_cast<int>(whisperFormat.channelCount()) * 2;
}

// Called from convert only while no converter is held. On failure audioConverter stays null, so
// the next buffer tries again.
bool WhisperAudioConverter::makeConverterFor(const platform::AudioFormat& input) {
    printVerbose(verbose, "Creating converter");
    printVerbose(verbose, "Input: " + decimalText(input.sampleRate()) + " Hz, " + std::to_string(input.channelCount()) +
                              " ch, " + std::to_string(static_cast<std::uint32_t>(input.commonFormat())));
    printVerbose(verbose, "Output: 16000 Hz, 1 ch, Int16");
    platform::AudioConverterPtr made = makeConverter_(input, whisperFormat);
    if (!made) {
        printVerbose(verbose, "Failed to create converter");
        return false;
    }
    // The maximum resampling quality is set before the converter is stored, so it applies to every
    // conversion.
    made->setSampleRateConverterQuality(platform::AudioConverter::kQualityMax);
    audioConverter = std::move(made);
    printVerbose(verbose, "Converter created with quality: max");
    return true;
}

platform::PcmBufferPtr WhisperAudioConverter::convert(const platform::PcmBufferPtr& buffer) {
    const double rate = buffer->format().sampleRate();
    // Rejects zero, negative and NaN rates before outputCapacity divides by the rate.
    if (!(rate > 0)) {
        printVerbose(verbose, "Invalid sample rate: " + decimalText(rate));
        return nullptr;
    }
    // After the first success, the stored converter is reused for every later buffer, and its
    // input format stays the one taken from that first buffer.
    if (!audioConverter && !makeConverterFor(buffer->format())) {
        return nullptr;
    }
    // An output too large for 32 bits drops the buffer.
    const auto capacity = outputCapacity(rate, buffer->frameLength());
    if (!capacity) {
        return nullptr;
    }
    auto output = platform::PcmBuffer::make(whisperFormat, *capacity);
    if (!output) {
        return nullptr;
    }

    // Never end of stream: the converter keeps what it holds back for the next buffer.
    bool handedOver = false;
    // The converter fills this only when it reports an error.
    std::optional<platform::PlatformError> error;
    // The input block hands over `buffer` on its first call and answers noDataNow after that.
    // Answering noDataNow instead of end of stream makes the converter return what it has and keep
    // the remainder for the next call.
    const auto status =
        audioConverter->convert(*output, error, [&](std::uint32_t, platform::ConverterInputStatus& inputStatus) {
            if (handedOver) {
                inputStatus = platform::ConverterInputStatus::noDataNow;
                return platform::PcmBufferPtr();
            }
            handedOver = true;
            inputStatus = platform::ConverterInputStatus::haveData;
            return buffer;
        });
    // An error drops the buffer. The message is always printed, and a second, verbose line appears
    // only while no conversion has succeeded yet.
    if (status == platform::ConverterOutputStatus::error) {
        if (error) {
            if (!firstConversionLogged) {
                printVerbose(verbose, "❌ Conversion error: " + error->localizedDescription);
            }
            platform::printLine("❌ Whisper conversion error: " + error->localizedDescription);
        }
        return nullptr;
    }
    // firstConversionLogged is set only in verbose mode, and it also mutes the verbose failure
    // lines from then on.
    if (verbose && !firstConversionLogged) {
        printVerbose(verbose, "First conversion successful");
        // The output frame count can be below capacity: 1024 frames at 48 kHz give about 341
        // frames against a capacity of 342.
        printVerbose(verbose, "Input frames: " + std::to_string(buffer->frameLength()) +
                                  ", Output frames: " + std::to_string(output->frameLength()));
        firstConversionLogged = true;
    }
    return output;
}

platform::PcmBufferPtr WhisperAudioConverter::convertFromSampleBuffer(const platform::SampleBuffer& sampleBuffer) {
    // Step one, from the platform sample buffer to Float32 PCM. A failure here is logged verbosely
    // only before the first successful conversion.
    auto floats = AudioFormatConverter::convertToFloat32PCM(sampleBuffer);
    if (!floats) {
        if (!firstConversionLogged) {
            printVerbose(verbose, "Failed to convert CMSampleBuffer to Float32 PCM");
        }
        return nullptr;
    }
    return convert(floats);
}

}  // namespace sonigrab
