/*
 * Tests a converter that turns PCM buffers of several rates, sample formats and channel counts
 * into a target format, mostly 16 kHz mono 16-bit. The helpers build buffers from double samples,
 * read them back as doubles, cut slices, and wrap a buffer in an input block that hands it over
 * once and then reports a fixed status. A test builds its input, calls convert with such a block,
 * appends each output buffer to a vector, and at the end flushes with end-of-stream blocks until
 * the converter reports endOfStream. The cases cover chunked versus one-call equality, rounding
 * and clipping, held-back input, zero sizes, status reporting, format errors, reset after end of
 * stream, bad sample values, and when a quality change applies.
 */
#include "platform/AudioConverter.hpp"

#include "support/SignalAnalysis.hpp"
#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace platform;
using test_support::alignedSnr;
using test_support::sine;

namespace {

// The output rate every test targets; from 48 kHz the ratio is 3, so 4800 input frames should give
// 1600 output frames.
constexpr double kWhisperRate = 16000.0;

// Dereferences the result of AudioFormat::make unchecked.
// MakeRefusesUnusableRatesAndChannelLayouts passes rates of 0, negative, NaN and infinity through
// this helper and expects AudioConverter::make, not this call, to refuse them.
AudioFormat formatOf(CommonFormat common, double rate, std::uint32_t channels) {
    return *AudioFormat::make(common, rate, channels, false);
}

// The target format: 16-bit integer samples, 16 kHz, one channel.
AudioFormat whisperFormat() { return formatOf(CommonFormat::pcmFormatInt16, kWhisperRate, 1); }

// A buffer holding `channels` (full scale 1.0); 16-bit samples are rounded.
PcmBufferPtr bufferOf(const AudioFormat& format, const std::vector<std::vector<double>>& channels) {
    // The frame count comes from the first channel. Every other channel is indexed up to that
    // count without a check, so all channels must be at least as long; too few channel vectors for
    // the format throws from at().
    const auto frames = static_cast<std::uint32_t>(channels.at(0).size());
    auto buffer = std::make_shared<PcmBuffer>(format, frames);
    for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double sample = channels.at(c)[i];
            // A null float pointer means the buffer holds 16-bit samples, so the layout is chosen
            // per buffer from its own format.
            if (auto* floats = buffer->floatChannelData()) {
                floats[c][i] = static_cast<float>(sample);
            } else {
                // Full scale 1.0 maps to 32768 before rounding, e.g. 0.25 gives 8192 and -0.5
                // gives -16384.
                buffer->int16ChannelData()[c][i] = static_cast<std::int16_t>(std::lround(sample * 32768.0));
            }
        }
    }
    // The buffer is sized for `frames`, but its length is set only here; a freshly constructed
    // buffer counts as empty, which ZeroFramesYieldNothing relies on.
    buffer->setFrameLength(frames);
    return buffer;
}

// Only frameLength frames of one channel are read. 16-bit values are divided by 32768, so -32768
// reads as -1.0 and 32767 as 32767/32768; the clipping test compares against exactly these values.
std::vector<double> samplesOf(const PcmBuffer& buffer, std::uint32_t channel = 0) {
    std::vector<double> samples(buffer.frameLength());
    for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
        samples[i] = buffer.floatChannelData() ? buffer.floatChannelData()[channel][i]
                                               : buffer.int16ChannelData()[channel][i] / 32768.0;
    }
    return samples;
}

// Copies frames [start, start + frames) of every channel into a new buffer of the same format.
// There is no bounds check, so callers keep the range inside the source's length.
PcmBufferPtr slice(const PcmBuffer& source, std::uint32_t start, std::uint32_t frames) {
    auto part = std::make_shared<PcmBuffer>(source.format(), frames);
    for (std::uint32_t c = 0; c < source.format().channelCount(); ++c) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (source.floatChannelData()) {
                part->floatChannelData()[c][i] = source.floatChannelData()[c][start + i];
            } else {
                part->int16ChannelData()[c][i] = source.int16ChannelData()[c][start + i];
            }
        }
    }
    part->setFrameLength(frames);
    return part;
}

// Hands over each buffer once, then answers `after` (no data now or end of stream).
AudioConverter::InputBlock feedOnce(const PcmBufferPtr& buffer, ConverterInputStatus after, int* calls = nullptr) {
    // The framesWanted argument is ignored. `given` lives inside the lambda, so a block object
    // hands its buffer over at most once; `calls`, when non-null, counts every invocation,
    // including those after the buffer is gone.
    return [buffer, after, calls, given = false](std::uint32_t, ConverterInputStatus& status) mutable -> PcmBufferPtr {
        if (calls) {
            ++*calls;
        }
        // With a null buffer the first answer is already `after`; flushing and the error cases use
        // this.
        if (!given && buffer) {
            given = true;
            status = ConverterInputStatus::haveData;
            return buffer;
        }
        status = after;
        return nullptr;
    };
}

// Appends channel 0 only; the stereo output test reads its channels with samplesOf directly.
void append(std::vector<double>& to, const PcmBuffer& buffer) {
    const auto samples = samplesOf(buffer);
    to.insert(to.end(), samples.begin(), samples.end());
}

// Converts the rest of the signal after its input has ended.
void flushInto(AudioConverter& converter, std::vector<double>& out, std::uint32_t capacity) {
    // One output buffer is reused for every call; each convert sets its frame length again, and
    // append copies what it holds before the next call.
    auto output = PcmBuffer::make(converter.outputFormat(), capacity);
    // Each call gets a fresh block that reports end of stream at once. The converter keeps
    // emitting held-back frames into `capacity` frames of room until it reports endOfStream; the
    // limit of 1000 calls turns a converter that never finishes into a failure instead of a hang.
    for (int guard = 0; guard < 1000; ++guard) {
        std::optional<PlatformError> error;
        const auto status = converter.convert(*output, error, feedOnce(nullptr, ConverterInputStatus::endOfStream));
        // The streamed message, and with it the dereference of `error`, is evaluated only when the
        // assertion fails, that is, when the status is error and an error is expected to be set. A
        // failed ASSERT returns only from this helper.
        ASSERT_NE(status, ConverterOutputStatus::error) << error->localizedDescription;
        append(out, *output);
        if (status == ConverterOutputStatus::endOfStream) {
            return;
        }
    }
    FAIL() << "the converter never reported end of stream";
}

// The way the capture paths call it: one input buffer per call, the output
// capacity scaled from the input frames and truncated.
std::vector<double> convertInCalls(AudioConverter& converter, const PcmBuffer& input, std::uint32_t framesPerCall,
                                   bool flush) {
    std::vector<double> out;
    // Only whole chunks are fed, so a tail shorter than framesPerCall never reaches the converter.
    // For example, 1.5 s at 44.1 kHz is 66150 frames; at 1024 per call that is 64 calls and 65536
    // frames, and 614 frames are left out.
    for (std::uint32_t start = 0; start + framesPerCall <= input.frameLength(); start += framesPerCall) {
        // Truncating the ratio leaves slightly less room than the input needs: 16000/48000 × 1024
        // = 341.33 gives 341, and 16000/44100 × 1024 = 371.5 gives 371. The converter must hold
        // the surplus for later calls; upsampling from 8 kHz gives exactly 2048.
        const auto capacity = static_cast<std::uint32_t>(converter.outputFormat().sampleRate() /
                                                         input.format().sampleRate() * framesPerCall);
        auto output = PcmBuffer::make(converter.outputFormat(), capacity);
        std::optional<PlatformError> error;
        const auto status = converter.convert(
            *output, error, feedOnce(slice(input, start, framesPerCall), ConverterInputStatus::noDataNow));
        EXPECT_TRUE(status == ConverterOutputStatus::haveData || status == ConverterOutputStatus::inputRanDry);
        append(out, *output);
    }
    if (flush) {
        // The flush buffers hold 4096 frames each; flushInto loops until the converter reports
        // endOfStream.
        flushInto(converter, out, 4096);
    }
    return out;
}

// The whole input in one call, then its end, with room for all of it.
std::vector<double> convertAtOnce(AudioConverter& converter, const PcmBufferPtr& input) {
    // The 4096 frames added to the scaled input length leave room for the flushed tail, so a
    // single call must both take all input and reach endOfStream.
    const double ratio = converter.outputFormat().sampleRate() / input->format().sampleRate();
    auto output =
        PcmBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(ratio * input->frameLength()) + 4096);
    std::optional<PlatformError> error;
    const auto status = converter.convert(*output, error, feedOnce(input, ConverterInputStatus::endOfStream));
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    return samplesOf(*output);
}

// Returns null when the converter refuses the formats; the quality is set only on a converter that
// exists.
std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to, bool maxQuality) {
    auto converter = AudioConverter::make(from, to);
    if (converter && maxQuality) {
        converter->setSampleRateConverterQuality(AudioConverter::kQualityMax);
    }
    return converter;
}

// ---------------------------------------------------------------------------

struct RateCase {
    const char* name;
    double inputRate;
    CommonFormat common;
    std::uint32_t channels;
    // Input frames per convert call in convertInCalls: 1024 for the float cases and 4096 for the
    // 16-bit ones.
    std::uint32_t framesPerCall;
};

class ConverterRates : public testing::TestWithParam<RateCase> {};

// A 1 kHz tone, louder on the left than on the right, converted the way the
// capture paths do it; the mono result is the average of the two sides.
TEST_P(ConverterRates, ConvertsAToneAsOneContinuousSignal) {
    const auto& param = GetParam();
    const double seconds = 1.5;
    // For example, 48 kHz × 1.5 s = 72000 frames.
    const auto frames = static_cast<std::size_t>(param.inputRate * seconds);
    std::vector<std::vector<double>> channels{sine(1000.0, param.inputRate, frames, 0.6)};
    double expectedAmplitude = 0.6;
    if (param.channels == 2) {
        channels.push_back(sine(1000.0, param.inputRate, frames, 0.2));
        // The two sines share their phase, so averaging them gives a sine of (0.6 + 0.2) / 2 =
        // 0.4; summing them would give 0.8.
        expectedAmplitude = 0.4;
    }
    const auto from = formatOf(param.common, param.inputRate, param.channels);
    const auto input = bufferOf(from, channels);

    // Two converters with the same settings, so the chunked run and the one-call run start from
    // the same state.
    auto inCalls = makeConverter(from, whisperFormat(), true);
    auto atOnce = makeConverter(from, whisperFormat(), true);
    ASSERT_TRUE(inCalls && atOnce);

    auto whole = convertAtOnce(*atOnce, input);
    auto withoutEnd = convertInCalls(*inCalls, *input, param.framesPerCall, false);
    const std::size_t fullCalls = frames / param.framesPerCall;
    // The output length that the fed frames should give. At 48 kHz with 1024 per call: 72000 /
    // 1024 = 70 calls, 71680 frames, and 71680 × 16000 / 48000 = 23893.3 output frames.
    const double expectedFrames = static_cast<double>(fullCalls * param.framesPerCall) * kWhisperRate / param.inputRate;

    // While the stream goes on, what has come out so far is the start of the
    // one-call result, sample for sample: no restart at buffer boundaries.
    ASSERT_LE(withoutEnd.size(), whole.size());
    // Before the flush, at least 90% of the expected output must already be out, so the input the
    // converter holds back stays small.
    ASSERT_GT(withoutEnd.size(), expectedFrames * 0.9);
    for (std::size_t n = 0; n < withoutEnd.size(); ++n) {
        // Exact equality, not closeness: chunked conversion must give the same floating-point
        // results as one call over the whole signal.
        ASSERT_EQ(withoutEnd[n], whole[n]) << "at output frame " << n;
    }
    // And nothing is lost: after the end every input frame has come out.
    flushInto(*inCalls, withoutEnd, 4096);
    // After the flush the total may differ from the exact rate ratio by no more than 2 frames.
    EXPECT_NEAR(static_cast<double>(withoutEnd.size()), expectedFrames, 2.0);

    const auto ideal = sine(1000.0, kWhisperRate, whole.size(), expectedAmplitude);
    // Compares against an ideal 16 kHz sine of the expected amplitude; the lag found by the
    // alignment is printed when the check fails.
    const auto snr = alignedSnr(ideal, whole, 32, 200);
    EXPECT_GE(snr.snrDb, 60.0) << "lag " << snr.lag;
    // Drops 200 frames at each end, where the filter starts and stops, and converts to float for
    // the spectral helpers.
    const std::vector<float> steady(whole.begin() + 200, whole.end() - 200);
    EXPECT_NEAR(test_support::dominantFrequency(steady, kWhisperRate), 1000.0, 2.0);
    // The RMS of a sine of amplitude A is A/√2; for the stereo cases that is 0.4/√2 ≈ 0.283,
    // within 0.002.
    EXPECT_NEAR(test_support::rms(steady), expectedAmplitude / std::sqrt(2.0), 0.002);
}

// Each instance is named after its `name` field; the cases cover downsampling from 48, 44.1 and
// 22.05 kHz and upsampling from 8 kHz.
INSTANTIATE_TEST_SUITE_P(InputRates, ConverterRates,
                         testing::Values(RateCase{"Stereo48kFloat", 48000.0, CommonFormat::pcmFormatFloat32, 2, 1024},
                                         RateCase{"Stereo44k1Float", 44100.0, CommonFormat::pcmFormatFloat32, 2, 1024},
                                         RateCase{"Mono44k1Int16", 44100.0, CommonFormat::pcmFormatInt16, 1, 4096},
                                         RateCase{"Stereo22050Int16", 22050.0, CommonFormat::pcmFormatInt16, 2, 4096},
                                         RateCase{"Mono8kFloatUpsampled", 8000.0, CommonFormat::pcmFormatFloat32, 1,
                                                  1024}),
                         [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(AudioConverter, SameRateSixteenBitPassesThroughUnchanged) {
    // Includes both 16-bit extremes and small values of either sign, which any scaling or rounding
    // on the way would change.
    const std::vector<std::int16_t> values{0, 1, -1, 2, -2, 1234, -1234, 32767, -32768, 32766, -32767, 7, 0, -9};
    auto converter = AudioConverter::make(whisperFormat(), whisperFormat());
    ASSERT_TRUE(converter);
    auto input = std::make_shared<PcmBuffer>(whisperFormat(), static_cast<std::uint32_t>(values.size()));
    std::copy(values.begin(), values.end(), input->int16ChannelData()[0]);
    input->setFrameLength(static_cast<std::uint32_t>(values.size()));

    auto output = PcmBuffer::make(whisperFormat(), static_cast<std::uint32_t>(values.size()));
    std::optional<PlatformError> error;
    // The output has room for exactly the input frames, so the call ends with a full output and
    // reports haveData.
    ASSERT_EQ(converter->convert(*output, error, feedOnce(input, ConverterInputStatus::noDataNow)),
              ConverterOutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), values.size());
    EXPECT_EQ(std::vector<std::int16_t>(output->int16ChannelData()[0], output->int16ChannelData()[0] + values.size()),
              values);
}

// Float to 16-bit: scaled by 32768, rounded to nearest, clipped; two channels
// averaged first.
TEST(AudioConverter, FloatToSixteenBitRoundsAndClips) {
    struct Case {
        float left;
        float right;
        std::int16_t expected;
    };
    // Expected values traced: 0.25 × 32768 = 8192; (0.5 + 0.25)/2 × 32768 = 12288; 1.0 × 32768 =
    // 32768 clips to 32767; 100.4 rounds to 100 and 100.6 to 101, with the same for negatives;
    // 32766.7 rounds to 32767.
    const std::vector<Case> cases{
        {0.0f, 0.0f, 0},
        {0.25f, 0.25f, 8192},
        {1.0f, 1.0f, 32767},  // full scale clips to the largest value
        {-1.0f, -1.0f, -32768},
        {1.5f, 3.0f, 32767},  // beyond full scale never wraps
        {-2.0f, -7.0f, -32768},
        {1.0f, -1.0f, 0},  // averaged, not summed
        {0.5f, 0.25f, 12288},
        {100.4f / 32768, 100.4f / 32768, 100},
        {100.6f / 32768, 100.6f / 32768, 101},
        {-100.6f / 32768, -100.6f / 32768, -101},
        {-100.4f / 32768, -100.4f / 32768, -100},
        {32766.7f / 32768, 32766.7f / 32768, 32767},
    };
    const auto stereo = formatOf(CommonFormat::pcmFormatFloat32, kWhisperRate, 2);
    std::vector<std::vector<double>> channels(2);
    for (const auto& c : cases) {
        channels[0].push_back(c.left);
        channels[1].push_back(c.right);
    }
    auto converter = AudioConverter::make(stereo, whisperFormat());
    ASSERT_TRUE(converter);
    auto output = PcmBuffer::make(whisperFormat(), static_cast<std::uint32_t>(cases.size()));
    std::optional<PlatformError> error;
    ASSERT_EQ(converter->convert(*output, error, feedOnce(bufferOf(stereo, channels), ConverterInputStatus::noDataNow)),
              ConverterOutputStatus::haveData);
    ASSERT_EQ(output->frameLength(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(output->int16ChannelData()[0][i], cases[i].expected)
            << "left " << cases[i].left << " right " << cases[i].right;
    }
}

TEST(AudioConverter, ResampledOverloadClipsAtFullScaleWithoutWrapping) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 1);
    // Half a second of a sine at 1.5 times full scale, which should give 8000 output frames.
    const auto input = bufferOf(from, {sine(1000.0, rate, 24000, 1.5)});
    auto converter = makeConverter(from, whisperFormat(), true);
    ASSERT_TRUE(converter);
    const auto out = convertAtOnce(*converter, input);
    const auto ideal = sine(1000.0, kWhisperRate, out.size(), 1.5);
    std::size_t checked = 0;
    for (std::size_t n = 100; n + 100 < out.size(); ++n) {
        // Where the ideal signal is beyond ±1.1, the output must sit exactly at the 16-bit limits.
        // The first and last 100 frames are skipped because of the filter edges.
        if (ideal[n] > 1.1) {
            EXPECT_EQ(out[n], 32767 / 32768.0) << "at " << n;
            ++checked;
        } else if (ideal[n] < -1.1) {
            EXPECT_EQ(out[n], -1.0) << "at " << n;
            ++checked;
        }
    }
    // |1.5 sin| exceeds 1.1 when |sin| > 0.733, which is about 48% of each period, so a quarter of
    // the frames is a loose lower bound.
    EXPECT_GT(checked, out.size() / 4);
}

// ---------------------------------------------------------------------------

// A small output capacity takes the input in several calls; what the first
// call could not use is used by the next ones, without asking for it again.
TEST(AudioConverter, InputHeldBackWhenTheOutputIsFullIsUsedByTheNextCall) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    // Two channels with different tones; 4096 frames at the ratio 3 give 4096/3 = 1365 output
    // frames.
    const auto input = bufferOf(from, {sine(1000.0, rate, 4096, 0.5), sine(440.0, rate, 4096, 0.3)});

    auto reference = AudioConverter::make(from, whisperFormat());
    const auto whole = convertAtOnce(*reference, input);

    auto converter = AudioConverter::make(from, whisperFormat());
    std::vector<double> out;
    int blockCalls = 0;
    // One block object serves every call in the loop, so the input is handed over on the first
    // call only; blockCalls counts how often the converter asked.
    auto block = feedOnce(input, ConverterInputStatus::noDataNow, &blockCalls);
    // 50 frames of room are far fewer than the 1365 the input produces, so the first call must
    // hold most of it back.
    auto output = PcmBuffer::make(whisperFormat(), 50);
    std::vector<ConverterOutputStatus> statuses;
    for (int call = 0; call < 100; ++call) {
        std::optional<PlatformError> error;
        const auto status = converter->convert(*output, error, block);
        statuses.push_back(status);
        append(out, *output);
        if (status == ConverterOutputStatus::haveData) {
            // Each call that reports haveData must have filled all 50 frames.
            EXPECT_EQ(output->frameLength(), 50u);
        }
        if (status != ConverterOutputStatus::haveData) {
            break;
        }
    }
    EXPECT_EQ(statuses.front(), ConverterOutputStatus::haveData);
    EXPECT_EQ(statuses.back(), ConverterOutputStatus::inputRanDry);
    flushInto(*converter, out, 50);
    // The piecewise result, including the flush, must equal the one-call result exactly: 1365
    // frames.
    EXPECT_EQ(out, whole);
    EXPECT_EQ(out.size(), 4096u / 3);
}

// With a frame of room beyond the exact ratio, what was held back drains:
// the delay of a long stream stays that of the filter instead of growing.
TEST(AudioConverter, HeldBackInputDrainsWhenTheOutputHasRoom) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    auto converter = AudioConverter::make(from, whisperFormat());
    // Every call feeds the same 1024 frames; the tone's phase jumps at chunk boundaries, which
    // does not matter here because only frame counts are measured.
    auto chunk = bufferOf(from, {sine(1000.0, rate, 1024, 0.5), sine(1000.0, rate, 1024, 0.5)});
    std::uint64_t framesIn = 0;
    std::uint64_t framesOut = 0;
    double earlyDelay = 0.0;                   // most output frames held back in the 2nd to 4th second
    double lateDelay = 0.0;                    // and in the last three seconds
    // 1000 calls × 1024 frames at 48 kHz is 21.3 s; each call covers 21.3 ms.
    for (int call = 0; call < 1000; ++call) {  // about 21 seconds
        // 342 is one frame more than the truncated 1024/3 = 341, enough for the held-back input to
        // drain over time.
        auto output = PcmBuffer::make(whisperFormat(), 342);
        std::optional<PlatformError> error;
        converter->convert(*output, error, feedOnce(chunk, ConverterInputStatus::noDataNow));
        framesIn += 1024;
        framesOut += output->frameLength();
        // The frames the input should have produced so far minus those that came out, in output
        // frames; after 100 calls that is 102400/3 = 34133.3 minus the output total.
        const double delay = static_cast<double>(framesIn) / 3.0 - static_cast<double>(framesOut);
        // Calls 50 to 199 cover about 1.1 s to 4.3 s; calls from 850 on cover the last 3.2 s.
        if (call >= 50 && call < 200) {
            earlyDelay = std::max(earlyDelay, delay);
        } else if (call >= 850) {
            lateDelay = std::max(lateDelay, delay);
        }
    }
    // 1600 output frames are 0.1 s at 16 kHz.
    EXPECT_LT(earlyDelay, 1600.0);
    // The late delay may exceed the early one by at most 20 frames; growth over the stream would
    // fail here.
    EXPECT_LE(lateDelay, earlyDelay + 20.0) << "the delay grew over the stream";
}

TEST(AudioConverter, ZeroFramesYieldNothingAndLeaveTheStreamIntact) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    const auto input = bufferOf(from, {sine(1000.0, rate, 4800, 0.5), sine(1000.0, rate, 4800, 0.5)});
    auto reference = AudioConverter::make(from, whisperFormat());
    const auto whole = convertAtOnce(*reference, input);

    auto converter = AudioConverter::make(from, whisperFormat());
    std::optional<PlatformError> error;

    // An empty input buffer.
    auto empty = std::make_shared<PcmBuffer>(from, 16);
    // The input buffer has room for 16 frames but a length of 0, so the call produces nothing and
    // reports inputRanDry without an error.
    auto output = PcmBuffer::make(whisperFormat(), 1600);
    EXPECT_EQ(converter->convert(*output, error, feedOnce(empty, ConverterInputStatus::noDataNow)),
              ConverterOutputStatus::inputRanDry);
    EXPECT_EQ(output->frameLength(), 0u);
    EXPECT_FALSE(error);

    // An output with no room: the input is still taken, and kept for later.
    PcmBuffer noRoom(whisperFormat(), 0);
    // The output has capacity 0: the converter still asks for input once and reports haveData,
    // because the output is full.
    int blockCalls = 0;
    EXPECT_EQ(converter->convert(noRoom, error, feedOnce(input, ConverterInputStatus::noDataNow, &blockCalls)),
              ConverterOutputStatus::haveData);
    EXPECT_EQ(noRoom.frameLength(), 0u);
    EXPECT_EQ(blockCalls, 1);

    std::vector<double> out;
    // The flushed output must equal the one-call result, so neither the empty input nor the
    // zero-capacity call changed the stream.
    flushInto(*converter, out, 4096);
    EXPECT_EQ(out, whole);
}

struct StatusCase {
    const char* name;
    std::uint32_t inputFrames;  // 0: the block gives no buffer
    ConverterInputStatus answer;
    ConverterInputStatus after;
    // Output capacity in frames; 341 is the truncated 1024/3.
    std::uint32_t capacity;
    ConverterOutputStatus expected;
    std::uint32_t expectedFrames;  // checked unless ~0
};

class ConverterStatuses : public testing::TestWithParam<StatusCase> {};

TEST_P(ConverterStatuses, ReportWhyTheCallEnded) {
    const auto& param = GetParam();
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    auto converter = AudioConverter::make(from, whisperFormat());
    ASSERT_TRUE(converter);
    // Stays null when inputFrames is 0, so the block may report haveData with no buffer.
    PcmBufferPtr input;
    if (param.inputFrames > 0) {
        input =
            bufferOf(from, {sine(1000.0, rate, param.inputFrames, 0.5), sine(1000.0, rate, param.inputFrames, 0.5)});
    }
    bool given = false;
    // Captures by reference, so the first answer is param.answer with `input`, and every later
    // answer is param.after with null.
    auto block = [&](std::uint32_t framesWanted, ConverterInputStatus& status) -> PcmBufferPtr {
        // The converter must never ask for zero frames.
        EXPECT_GT(framesWanted, 0u);
        if (!given) {
            given = true;
            status = param.answer;
            return input;
        }
        status = param.after;
        return nullptr;
    };
    auto output = PcmBuffer::make(whisperFormat(), param.capacity);
    std::optional<PlatformError> error;
    EXPECT_EQ(converter->convert(*output, error, block), param.expected);
    // ~0u cases only require that some output came out and that the output did not fill.
    if (param.expectedFrames != ~0u) {
        EXPECT_EQ(output->frameLength(), param.expectedFrames);
    } else {
        EXPECT_GT(output->frameLength(), 0u);
        EXPECT_LT(output->frameLength(), param.capacity);
    }
    // An error must come with a domain, a non-zero code and a description; every other status must
    // leave `error` empty.
    if (param.expected == ConverterOutputStatus::error) {
        ASSERT_TRUE(error);
        EXPECT_FALSE(error->domain.empty());
        EXPECT_NE(error->code, 0);
        EXPECT_FALSE(error->localizedDescription.empty());
    } else {
        EXPECT_FALSE(error);
    }
}

// Traced: 4800 input frames give 1600 output frames, so capacity 1000 fills (haveData, 1000
// frames); with capacity 3000 and noDataNow the input runs out with part of the 1600 held back;
// with endOfStream all 1600 come out. haveData without a buffer and the unknown status 9 are
// errors.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ConverterStatuses,
    testing::Values(StatusCase{"NoDataAtAll", 0, ConverterInputStatus::noDataNow, ConverterInputStatus::noDataNow, 341,
                               ConverterOutputStatus::inputRanDry, 0},
                    StatusCase{"OutputFilled", 4800, ConverterInputStatus::haveData, ConverterInputStatus::noDataNow,
                               1000, ConverterOutputStatus::haveData, 1000},
                    StatusCase{"InputRanDryBeforeFull", 4800, ConverterInputStatus::haveData,
                               ConverterInputStatus::noDataNow, 3000, ConverterOutputStatus::inputRanDry, ~0u},
                    StatusCase{"EndOfStreamFlushesEverything", 4800, ConverterInputStatus::haveData,
                               ConverterInputStatus::endOfStream, 3000, ConverterOutputStatus::endOfStream, 1600},
                    StatusCase{"EndOfStreamAtOnce", 0, ConverterInputStatus::endOfStream,
                               ConverterInputStatus::endOfStream, 341, ConverterOutputStatus::endOfStream, 0},
                    StatusCase{"HaveDataWithoutBuffer", 0, ConverterInputStatus::haveData,
                               ConverterInputStatus::noDataNow, 341, ConverterOutputStatus::error, 0},
                    StatusCase{"UnknownInputStatus", 0, static_cast<ConverterInputStatus>(9),
                               ConverterInputStatus::noDataNow, 341, ConverterOutputStatus::error, 0}),
    [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST(AudioConverter, RefusesAnOutputBufferOfAnotherFormat) {
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, 48000.0, 2);
    auto converter = AudioConverter::make(from, whisperFormat());
    int blockCalls = 0;
    // Each wrong format differs from the converter's output in one property only: sample format,
    // rate or channel count.
    for (const auto& wrong :
         {formatOf(CommonFormat::pcmFormatFloat32, kWhisperRate, 1), formatOf(CommonFormat::pcmFormatInt16, 48000.0, 1),
          formatOf(CommonFormat::pcmFormatInt16, kWhisperRate, 2)}) {
        auto output = PcmBuffer::make(wrong, 341);
        std::optional<PlatformError> error;
        EXPECT_EQ(converter->convert(*output, error, feedOnce(nullptr, ConverterInputStatus::noDataNow, &blockCalls)),
                  ConverterOutputStatus::error);
        EXPECT_TRUE(error);
        EXPECT_EQ(output->frameLength(), 0u);
    }
    // A mismatched output is refused before any input is asked for, across all three formats.
    EXPECT_EQ(blockCalls, 0);
}

// After the end of a stream the converter starts a new one from silence.
TEST(AudioConverter, StartsAFreshSignalAfterEndOfStream) {
    const double rate = 44100.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 1);
    const auto input = bufferOf(from, {sine(1000.0, rate, 10000, 0.5)});
    auto converter = AudioConverter::make(from, whisperFormat());
    // Two complete signals through the same converter must give identical output, so end of stream
    // leaves no filter state behind.
    const auto first = convertAtOnce(*converter, input);
    const auto second = convertAtOnce(*converter, input);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST(AudioConverter, NonFiniteInputDoesNotSpreadThroughTheOutput) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    auto left = sine(1000.0, rate, 48000, 0.5);
    auto right = left;
    // NaN in the left channel and infinity in the right, at different times, both feeding the
    // averaged mono output.
    left[20000] = std::numeric_limits<double>::quiet_NaN();
    right[30000] = std::numeric_limits<double>::infinity();
    auto converter = AudioConverter::make(from, formatOf(CommonFormat::pcmFormatFloat32, kWhisperRate, 1));
    const auto out = convertAtOnce(*converter, bufferOf(from, {left, right}));
    // One second at 48 kHz gives exactly 16000 output frames.
    ASSERT_EQ(out.size(), 16000u);
    std::size_t finite = 0;
    for (double s : out) {
        // Counts samples that are finite and strictly inside ±1.0; every output sample must pass.
        finite += std::isfinite(s) && std::abs(s) < 1.0 ? 1 : 0;
    }
    EXPECT_EQ(finite, out.size());
}

// A sample near the largest float is no real signal; it must not overflow the
// resampler's sums and silence the rest of the signal.
TEST(AudioConverter, HugeFiniteInputDoesNotPoisonTheRestOfTheSignal) {
    const double rate = 44100.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 1);
    const double largest = std::numeric_limits<float>::max();
    // Runs once with float output and once with 16-bit output.
    for (const auto& to : {formatOf(CommonFormat::pcmFormatFloat32, kWhisperRate, 1), whisperFormat()}) {
        auto tone = sine(1000.0, rate, 44100, 0.5);
        // The two extreme samples sit at 0.1 s (4410 / 44100).
        tone[4410] = largest;
        tone[4411] = -largest;
        auto converter = AudioConverter::make(from, to);
        const auto out = convertAtOnce(*converter, bufferOf(from, {tone}));
        ASSERT_EQ(out.size(), 16000u);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double s) { return std::isfinite(s); }));
        // From a tenth of a second after the bad samples on, the tone is intact.
        const std::vector<double> rest(out.begin() + 3200, out.end());
        const auto reference = sine(1000.0, kWhisperRate, out.size(), 0.5);
        EXPECT_GE(alignedSnr(std::vector<double>(reference.begin() + 3200, reference.end()), rest, 8, 100).snrDb, 60.0);
    }
}

// Channel-for-channel conversion keeps the channels apart.
TEST(AudioConverter, StereoToStereoKeepsChannelsApart) {
    const double rate = 48000.0;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
    const auto to = formatOf(CommonFormat::pcmFormatInt16, kWhisperRate, 2);
    auto converter = makeConverter(from, to, true);
    ASSERT_TRUE(converter);
    // The left channel carries a tone and the right channel silence; 24000 frames give 8000 output
    // frames, within the capacity of 12000.
    const auto input = bufferOf(from, {sine(1000.0, rate, 24000, 0.5), std::vector<double>(24000, 0.0)});
    auto output = PcmBuffer::make(to, 12000);
    std::optional<PlatformError> error;
    ASSERT_EQ(converter->convert(*output, error, feedOnce(input, ConverterInputStatus::endOfStream)),
              ConverterOutputStatus::endOfStream);
    const auto left = samplesOf(*output, 0);
    const auto right = samplesOf(*output, 1);
    EXPECT_GE(alignedSnr(sine(1000.0, kWhisperRate, left.size(), 0.5), left, 8, 100).snrDb, 60.0);
    // The silent channel must come out as exact zeros, with nothing leaking over from the left.
    EXPECT_EQ(test_support::rms(std::vector<float>(right.begin(), right.end())), 0.0);

    // A buffer with another channel count cannot be converted channel for channel.
    const auto mono = formatOf(CommonFormat::pcmFormatFloat32, rate, 1);
    // A mono buffer fed to a converter from two channels to two channels must be an error; the
    // output buffer from the first call is reused.
    EXPECT_EQ(
        converter->convert(*output, error,
                           feedOnce(bufferOf(mono, {sine(1000.0, rate, 1024, 0.5)}), ConverterInputStatus::noDataNow)),
        ConverterOutputStatus::error);
    EXPECT_TRUE(error);
}

// A mono-output converter reads a buffer of another layout by that buffer's
// own layout rather than by the converter's (no read past its channels).
TEST(AudioConverter, ReadsABufferOfAnotherLayoutSafely) {
    const double rate = 48000.0;
    // The converter expects stereo float input but receives a mono 16-bit buffer; the SNR check at
    // amplitude 0.5 shows the single channel is read as it is, not averaged with a channel that
    // does not exist.
    auto converter = AudioConverter::make(formatOf(CommonFormat::pcmFormatFloat32, rate, 2), whisperFormat());
    const auto monoInt = formatOf(CommonFormat::pcmFormatInt16, rate, 1);
    auto output = PcmBuffer::make(whisperFormat(), 2000);
    std::optional<PlatformError> error;
    const auto status = converter->convert(
        *output, error,
        feedOnce(bufferOf(monoInt, {sine(1000.0, rate, 4800, 0.5)}), ConverterInputStatus::endOfStream));
    EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
    const auto out = samplesOf(*output);
    EXPECT_GE(alignedSnr(sine(1000.0, kWhisperRate, out.size(), 0.5), out, 8, 100).snrDb, 60.0);
}

TEST(AudioConverter, MakeRefusesUnusableRatesAndChannelLayouts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each unusable rate is tried on both the input side and the output side.
    for (double rate : {0.0, -44100.0, nan, inf}) {
        const auto bad = formatOf(CommonFormat::pcmFormatFloat32, rate, 2);
        EXPECT_FALSE(AudioConverter::make(bad, whisperFormat())) << rate;
        EXPECT_FALSE(AudioConverter::make(formatOf(CommonFormat::pcmFormatFloat32, 48000.0, 1),
                                          formatOf(CommonFormat::pcmFormatInt16, rate, 1)))
            << rate;
    }
    // Three output channels, and a mono input with stereo output, are both refused.
    EXPECT_FALSE(AudioConverter::make(formatOf(CommonFormat::pcmFormatFloat32, 48000.0, 2),
                                      formatOf(CommonFormat::pcmFormatInt16, kWhisperRate, 3)));
    EXPECT_FALSE(AudioConverter::make(formatOf(CommonFormat::pcmFormatFloat32, 48000.0, 1),
                                      formatOf(CommonFormat::pcmFormatInt16, kWhisperRate, 2)));

    // Any positive, finite rate is accepted, including 1 Hz and a fractional rate, and the
    // converter reports back exactly the formats it was made with.
    for (double rate : {1.0, 7350.5, 44100.0, 192000.0}) {
        auto converter = AudioConverter::make(formatOf(CommonFormat::pcmFormatInt16, rate, 2), whisperFormat());
        ASSERT_TRUE(converter) << rate;
        EXPECT_EQ(converter->inputFormat(), formatOf(CommonFormat::pcmFormatInt16, rate, 2));
        EXPECT_EQ(converter->outputFormat(), whisperFormat());
    }
}

// The maximum quality changes the filter; set in the middle of a signal it
// applies from the next signal, so one signal is never resampled two ways.
TEST(AudioConverter, MaximumQualityTakesEffectAtTheStartOfASignal) {
    const double rate = 44100.0;
    // 43 calls × 1024 frames = 44032 frames, about one second at 44.1 kHz.
    const std::uint32_t calls = 43;
    const auto from = formatOf(CommonFormat::pcmFormatFloat32, rate, 1);
    const auto to = formatOf(CommonFormat::pcmFormatFloat32, kWhisperRate, 1);
    const auto input = bufferOf(from, {sine(1000.0, rate, std::size_t{calls} * 1024, 0.5)});

    const auto high = convertAtOnce(*makeConverter(from, to, false), input);
    const auto max = convertAtOnce(*makeConverter(from, to, true), input);
    // Both quality settings give the same length but different samples, and both must reach 90 dB
    // against the ideal sine.
    ASSERT_EQ(high.size(), max.size());
    EXPECT_NE(high, max);
    const auto ideal = sine(1000.0, kWhisperRate, max.size(), 0.5);
    EXPECT_GE(alignedSnr(ideal, high, 8, 200).snrDb, 90.0);
    EXPECT_GE(alignedSnr(ideal, max, 8, 200).snrDb, 90.0);

    auto converter = makeConverter(from, to, false);
    // The first 20 chunks go through at the default quality without an end of stream, so the
    // signal is still running.
    auto out = convertInCalls(*converter, *slice(*input, 0, 20 * 1024), 1024, false);
    // Changed in the middle of the signal; the remaining 23 chunks and the flush must still use
    // the default filter.
    converter->setSampleRateConverterQuality(AudioConverter::kQualityMax);
    const auto rest = convertInCalls(*converter, *slice(*input, 20 * 1024, (calls - 20) * 1024), 1024, true);
    out.insert(out.end(), rest.begin(), rest.end());
    // Split in two around the quality change, the result must equal the default-quality result
    // exactly.
    EXPECT_EQ(out, high);
    // The next signal starts after the end of stream, so it must use the maximum quality.
    EXPECT_EQ(convertAtOnce(*converter, input), max);
}

}  // namespace
