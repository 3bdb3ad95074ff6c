/*
 * Tests WhisperAudioConverter through a scripted factory: ConverterScript hands it a factory whose
 * ScriptedConverter wraps the platform's real converter, records each input format requested, each
 * quality set and each output buffer's frame capacity, and can refuse creation or fail chosen
 * conversions. The fixture owns one script and a CapturedLines whose lines the tests read back.
 * Tests then compare the recorded calls and printed lines with the expected behaviour: one
 * converter made on the first buffer and reused, output capacity sized from the rate ratio,
 * retries after a refusal, rejection of bad rates and oversized capacities, and error printing
 * that depends on verbosity.
 */
#include "sonigrab/WhisperAudioConverter.hpp"

#include "fake/FakeScreenCapture.hpp"
#include "platform/LineOutput.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sonigrab {
namespace {

using platform::fake::makeAudioSampleBuffer;

// Stands in for the platform's converter factory: wraps the real converter,
// records what is asked of it, refuses to make the first `refusals`
// converters and fails the conversions whose numbers (from 1) are listed.
struct ConverterScript {
    // Counted down on each refusal, so the first `refusals` factory calls return nullptr and later
    // ones build real converters.
    int refusals = 0;
    // Numbers are 1-based and counted over every conversion on every converter this script made,
    // through calls.
    std::set<int> failingCalls;

    // Every factory request is recorded, refused ones included, so its size counts creation
    // attempts.
    std::vector<platform::AudioFormat> madeFrom;
    std::vector<int> qualities;
    std::vector<std::uint32_t> capacities;
    // Incremented before the failingCalls check, so the first conversion is call 1.
    int calls = 0;

    // The returned factory captures this, so the script has to outlive the WhisperAudioConverter
    // using it; the fixture member does, since each converter is local to a test body.
    WhisperAudioConverter::ConverterFactory factory();
};

class ScriptedConverter final : public platform::AudioConverter {
public:
    ScriptedConverter(std::unique_ptr<platform::AudioConverter> inner, ConverterScript& script)
        : inner_(std::move(inner)), script_(script) {}

    const platform::AudioFormat& inputFormat() const override { return inner_->inputFormat(); }
    const platform::AudioFormat& outputFormat() const override { return inner_->outputFormat(); }
    void setSampleRateConverterQuality(int quality) override {
        script_.qualities.push_back(quality);
        inner_->setSampleRateConverterQuality(quality);
    }
    platform::ConverterOutputStatus convert(platform::PcmBuffer& output, std::optional<platform::PlatformError>& error,
                                            const InputBlock& input) override {
        // Recorded before the failure decision, so failed conversions also appear in capacities.
        script_.capacities.push_back(output.frameCapacity());
        if (script_.failingCalls.contains(++script_.calls)) {
            error = platform::PlatformError{"test", 1, "bad input"};
            return platform::ConverterOutputStatus::error;
        }
        return inner_->convert(output, error, input);
    }

private:
    std::unique_ptr<platform::AudioConverter> inner_;
    ConverterScript& script_;
};

WhisperAudioConverter::ConverterFactory ConverterScript::factory() {
    // A refused or failed creation yields nullptr, the same as the platform's make() failing,
    // which is what the converter under test sees.
    return [this](const platform::AudioFormat& from, const platform::AudioFormat& to) -> platform::AudioConverterPtr {
        madeFrom.push_back(from);
        if (refusals > 0) {
            --refusals;
            return nullptr;
        }
        auto inner = platform::AudioConverter::make(from, to);
        return inner ? std::make_shared<ScriptedConverter>(std::move(inner), *this) : nullptr;
    };
}

// Frame length is set to the full capacity and every channel is filled with value, so the
// converter always has frames to convert.
platform::PcmBufferPtr floatBuffer(double rate, std::uint32_t channels, std::uint32_t frames, float value = 0.25f) {
    auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFormatFloat32, rate, channels, false);
    auto buffer = platform::PcmBuffer::make(*format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::fill_n(buffer->floatChannelData()[c], frames, value);
    }
    return buffer;
}

std::vector<std::string> linesStartingWith(const platform::CapturedLines& output, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : output.lines()) {
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
    }
    return found;
}

class WhisperAudioConverterTest : public ::testing::Test {
protected:
    std::unique_ptr<WhisperAudioConverter> make(bool verbose) {
        return WhisperAudioConverter::make(verbose, script.factory());
    }

    ConverterScript script;
    platform::CapturedLines output;
};

TEST_F(WhisperAudioConverterTest, FirstBufferMakesOneMaxQualityConverterThatLaterBuffersReuse) {
    auto converter = make(true);
    // 16000 Hz × 1 channel × 2 bytes per Int16 sample = 32000 bytes per second.
    EXPECT_EQ(converter->whisperBandwidth(), 32000);
    EXPECT_EQ(converter->whisperFormat.sampleRate(), 16000.0);
    EXPECT_EQ(converter->whisperFormat.channelCount(), 1u);
    EXPECT_EQ(converter->whisperFormat.commonFormat(), platform::CommonFormat::pcmFormatInt16);

    const auto first = converter->convertFromSampleBuffer(
        makeAudioSampleBuffer({std::vector<float>(1024, 0.5f), std::vector<float>(1024, 0.0f)}));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->format(), converter->whisperFormat);
    // 1024 frames at 48000 Hz become 1024 / 3 = 341.33 at 16000 Hz; truncated to 341, plus one
    // frame, gives the 342 capacity checked below.
    EXPECT_LE(first->frameLength(), 342u);
    const auto second = converter->convert(floatBuffer(48000, 2, 1024));
    ASSERT_TRUE(second);

    // The second buffer has the same format, so the converter made for the first is reused and the
    // factory is called once.
    ASSERT_EQ(script.madeFrom.size(), 1u);
    EXPECT_EQ(script.madeFrom[0].sampleRate(), 48000.0);
    EXPECT_EQ(script.madeFrom[0].channelCount(), 2u);
    EXPECT_EQ(script.qualities, std::vector<int>{platform::AudioConverter::kQualityMax});
    // The truncated ratio (341) and one frame for what the resampler accumulates.
    EXPECT_EQ(script.capacities, (std::vector<std::uint32_t>{342, 342}));
    EXPECT_EQ(output.lines(),
              (std::vector<std::string>{
                  "[WhisperAudioConverter] Initialized",
                  "[WhisperAudioConverter] Target format: 16kHz, Mono, Int16, Non-interleaved",
                  "[WhisperAudioConverter] Bandwidth: 32000 bytes/s (32 KB/s)",
                  "[WhisperAudioConverter] Creating converter",
                  "[WhisperAudioConverter] Input: 48000.0 Hz, 2 ch, 1",
                  "[WhisperAudioConverter] Output: 16000 Hz, 1 ch, Int16",
                  "[WhisperAudioConverter] Converter created with quality: max",
                  "[WhisperAudioConverter] First conversion successful",
                  "[WhisperAudioConverter] Input frames: 1024, Output frames: " + std::to_string(first->frameLength()),
              }));
}

TEST_F(WhisperAudioConverterTest, LongStreamsOfSmallBuffersDoNotFallBehind) {
    auto converter = make(false);
    const auto block = floatBuffer(48000, 2, 1024);
    // 12000 × 1024 frames at 48000 Hz is 256 seconds.
    constexpr int kBlocks = 12000;  // about 4 minutes
    std::size_t produced = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const auto output = converter->convert(block);
        ASSERT_TRUE(output);
        produced += output->frameLength();
    }
    // Held back: the resampler's own delay, not a third of a frame per buffer.
    const double heldBack = kBlocks * 1024 / 3.0 - static_cast<double>(produced);
    EXPECT_LT(heldBack, 2000.0);
}

TEST_F(WhisperAudioConverterTest, RateNotAboveZeroMakesNoConverter) {
    auto converter = make(true);
    // Zero and NaN both fail the rate check (NaN is not above zero), and the factory is never
    // asked.
    EXPECT_FALSE(converter->convert(floatBuffer(0, 2, 1024)));
    EXPECT_FALSE(converter->convert(floatBuffer(std::nan(""), 2, 1024)));
    EXPECT_TRUE(script.madeFrom.empty());
    EXPECT_EQ(linesStartingWith(output, "[WhisperAudioConverter] Invalid"),
              (std::vector<std::string>{"[WhisperAudioConverter] Invalid sample rate: 0.0",
                                        "[WhisperAudioConverter] Invalid sample rate: nan"}));
    // A rejected buffer leaves nothing behind, so a valid one afterwards still converts.
    EXPECT_TRUE(converter->convert(floatBuffer(48000, 2, 1024)));
}

TEST_F(WhisperAudioConverterTest, RefusedConverterIsTriedAgainAtEveryBuffer) {
    // The first two creation attempts are refused and the third succeeds, so a refusal is not
    // remembered between buffers.
    script.refusals = 2;
    auto converter = make(true);
    EXPECT_FALSE(converter->convert(floatBuffer(48000, 2, 1024)));
    EXPECT_FALSE(converter->convert(floatBuffer(48000, 2, 1024)));
    EXPECT_TRUE(converter->convert(floatBuffer(48000, 2, 1024)));
    EXPECT_EQ(script.madeFrom.size(), 3u);
    EXPECT_EQ(linesStartingWith(output, "[WhisperAudioConverter] Creating converter").size(), 3u);
    EXPECT_EQ(linesStartingWith(output, "[WhisperAudioConverter] Failed to create converter").size(), 2u);
}

TEST_F(WhisperAudioConverterTest, LaterBufferOfAnotherRateGetsItsOwnCapacityButTheFirstConverter) {
    auto converter = make(false);
    ASSERT_TRUE(converter->convert(floatBuffer(48000, 2, 1024)));
    // 1024 × 16000 / 16000 = 1024, plus one gives 1025; the 48000 Hz converter is still the one
    // used, with one creation recorded.
    EXPECT_TRUE(converter->convert(floatBuffer(16000, 2, 1024)));
    EXPECT_EQ(script.madeFrom.size(), 1u);
    EXPECT_EQ(script.capacities, (std::vector<std::uint32_t>{342, 1025}));
}

TEST_F(WhisperAudioConverterTest, CapacityBeyond32BitsIsRefusedNotWrapped) {
    auto converter = make(false);
    // 16000 × 300000 frames at 1 Hz does not fit 32 bits.
    EXPECT_FALSE(converter->convert(floatBuffer(1, 1, 300000)));
    // 16000 × 300000 = 4.8 billion, above 4294967295, so the buffer is refused before any
    // conversion records a capacity.
    EXPECT_TRUE(script.capacities.empty());
}

struct ConversionErrorCase {
    std::string name;
    bool verbose;
    std::set<int> failingCalls;
    std::vector<std::string> errorLines;
};

class WhisperConversionErrorTest : public WhisperAudioConverterTest,
                                   public ::testing::WithParamInterface<ConversionErrorCase> {};

TEST_P(WhisperConversionErrorTest, PrintsTheUnprefixedLineAlwaysAndTheVerboseOneBeforeTheFirstSuccess) {
    script.failingCalls = GetParam().failingCalls;
    auto converter = make(GetParam().verbose);
    for (int call = 1; call <= 2; ++call) {
        const auto result = converter->convert(floatBuffer(48000, 2, 1024));
        // A call must fail exactly when its number is listed in failingCalls.
        EXPECT_EQ(result == nullptr, GetParam().failingCalls.contains(call)) << "call " << call;
    }
    std::vector<std::string> errors;
    for (const auto& line : output.lines()) {
        // Keeps only lines mentioning "error", the failure lines the case expects.
        if (line.find("error") != std::string::npos) {
            errors.push_back(line);
        }
    }
    EXPECT_EQ(errors, GetParam().errorLines);
    // A failed conversion does not make the converter be recreated.
    EXPECT_EQ(script.madeFrom.size(), 1u);
}

// The prefixed verbose line appears only for a failure before the first success; the unprefixed
// line appears for every failure, verbose or not.
INSTANTIATE_TEST_SUITE_P(
    Cases, WhisperConversionErrorTest,
    ::testing::Values(
        ConversionErrorCase{
            "BeforeTheFirstSuccessVerbose",
            true,
            {1},
            {"[WhisperAudioConverter] ❌ Conversion error: bad input", "❌ Whisper conversion error: bad input"}},
        ConversionErrorCase{"AfterTheFirstSuccessVerbose", true, {2}, {"❌ Whisper conversion error: bad input"}},
        ConversionErrorCase{"Quiet",
                            false,
                            {1, 2},
                            {"❌ Whisper conversion error: bad input", "❌ Whisper conversion error: bad input"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(WhisperAudioConverterTest, QuietConverterPrintsNothingOfItsOwn) {
    auto converter = make(false);
    // Covers an invalid rate, a success and an unreadable sample buffer, none of which may print
    // anything when quiet.
    EXPECT_FALSE(converter->convert(floatBuffer(0, 2, 16)));
    EXPECT_TRUE(converter->convertFromSampleBuffer(makeAudioSampleBuffer({std::vector<float>(480)})));
    platform::SampleBuffer empty;
    EXPECT_FALSE(converter->convertFromSampleBuffer(empty));
    EXPECT_TRUE(output.lines().empty());
}

TEST_F(WhisperAudioConverterTest, SampleBufferThatCannotBeReadIsReportedUntilTheFirstSuccess) {
    auto converter = make(true);
    platform::SampleBuffer empty;
    EXPECT_FALSE(converter->convertFromSampleBuffer(empty));
    // After this first success the unreadable buffer is rejected again but no longer reported,
    // hence one line.
    ASSERT_TRUE(converter->convert(floatBuffer(48000, 2, 480)));
    EXPECT_FALSE(converter->convertFromSampleBuffer(empty));
    EXPECT_EQ(linesStartingWith(output, "[WhisperAudioConverter] Failed to convert").size(), 1u);
}

}  // namespace
}  // namespace sonigrab
