/*
 * Benchmarks one converter turning stereo float 48 kHz input into mono int16 16 kHz at the highest
 * resampling quality. The input is built once as a set of 1024-frame buffers. Each timed call gets
 * a fresh output buffer and hands over the next input buffer exactly once, cycling through the
 * set. The report gives input frames per second, a times-real-time rate and the ratio of output to
 * input frames.
 */
#include "platform/AudioConverter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace platform;

namespace {

constexpr double kInputRate = 48000.0;
constexpr std::uint32_t kFramesPerCall = 1024;

// One second of a two-tone stereo signal, cut into the buffers the system
// stream delivers.
std::vector<PcmBufferPtr> oneSecondOfBuffers(const AudioFormat& format) {
    std::vector<PcmBufferPtr> buffers;
    std::uint64_t frame = 0;
    // Integer division gives 48000 / 1024 = 46 buffers, so the set holds 47104 frames, a little
    // short of the full second.
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kInputRate) / kFramesPerCall; ++i) {
        auto buffer = PcmBuffer::make(format, kFramesPerCall);
        for (std::uint32_t n = 0; n < kFramesPerCall; ++n, ++frame) {
            // Time comes from the running frame count, not from n, so each tone continues without
            // a phase jump from one buffer to the next.
            const double t = static_cast<double>(frame) / kInputRate;
            buffer->floatChannelData()[0][n] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t));
            buffer->floatChannelData()[1][n] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 3100.0 * t));
        }
        // The frame length is set only once every sample is written, so the converter reads all
        // 1024 frames.
        buffer->setFrameLength(kFramesPerCall);
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

// The system-audio path: one converter for the stream, each buffer handed over
// once per call, the output capacity scaled from the input and truncated, a
// new output buffer per call.
void BM_StereoFloat48kToWhisperAtMaxQuality(benchmark::State& state) {
    const auto from = *AudioFormat::make(CommonFormat::pcmFormatFloat32, kInputRate, 2, false);
    const auto to = *AudioFormat::make(CommonFormat::pcmFormatInt16, 16000.0, 1, false);
    auto converter = AudioConverter::make(from, to);
    converter->setSampleRateConverterQuality(AudioConverter::kQualityMax);
    const auto buffers = oneSecondOfBuffers(from);
    // 16000 / 48000 * 1024 = 341.33, truncated to 341 frames per output buffer.
    const auto capacity = static_cast<std::uint32_t>(16000.0 / kInputRate * kFramesPerCall);

    std::size_t next = 0;
    std::uint64_t framesIn = 0;
    std::uint64_t framesOut = 0;
    for (auto _ : state) {
        auto output = PcmBuffer::make(to, capacity);
        bool given = false;
        const auto& input = buffers[next];
        std::optional<PlatformError> error;
        const auto status =
            converter->convert(*output, error, [&](std::uint32_t, ConverterInputStatus& inputStatus) -> PcmBufferPtr {
                if (given) {
                    inputStatus = ConverterInputStatus::noDataNow;
                    return nullptr;
                }
                given = true;
                inputStatus = ConverterInputStatus::haveData;
                return input;
            });
        if (status == ConverterOutputStatus::error) {
            state.SkipWithError("conversion failed");
            break;
        }
        // Reading the first output sample keeps the conversion from being optimised away.
        benchmark::DoNotOptimize(output->int16ChannelData()[0][0]);
        framesIn += kFramesPerCall;
        framesOut += output->frameLength();
        // The index wraps after the 46th buffer while the same converter carries on, so its
        // internal state runs across every call.
        next = (next + 1) % buffers.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(framesIn));
    // Seconds of input audio per second of work: how many times real time.
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(framesIn) / kInputRate, benchmark::Counter::kIsRate);
    // The zero guard covers a run that stops at the first call with an error, which leaves
    // framesIn at 0.
    state.counters["out_per_in"] =
        benchmark::Counter(framesIn == 0 ? 0.0 : static_cast<double>(framesOut) / static_cast<double>(framesIn));
}
BENCHMARK(BM_StereoFloat48kToWhisperAtMaxQuality);

}  // namespace
