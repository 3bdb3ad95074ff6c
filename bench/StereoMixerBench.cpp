#include "sonigrab/StereoMixer.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Step is in radians per sample. The amplitude must stay within int16, and the registered
// arguments 8000 and 30000 do.
std::vector<std::int16_t> tone(std::size_t frames, double amplitude, double step) {
    std::vector<std::int16_t> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<std::int16_t>(amplitude * std::sin(step * static_cast<double>(i)));
    }
    return samples;
}

// The limiter alone over one chunk; loud input sends most samples through tanh.
void BM_SoftLimiter(benchmark::State& state) {
    const double amplitude = static_cast<double>(state.range(0));
    // Different steps give the two sides different waveforms. 1600 frames is the chunk size the
    // limiter benchmark uses.
    const auto mic = tone(1600, amplitude, 0.031);
    const auto sys = tone(1600, amplitude, 0.017);
    std::vector<std::int16_t> out(1600);
    for (auto _ : state) {
        sonigrab::mixWithSoftLimiter(mic, sys, out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1600);
}
BENCHMARK(BM_SoftLimiter)->Arg(8000)->Arg(30000);

// Takes the mixed chunks and drops them: the socket is not what is measured.
class DiscardingWriter : public sonigrab::SocketWriter {
public:
    // Instead of writing anywhere, write only adds each buffer's frame length to an atomic
    // counter.
    DiscardingWriter() : SocketWriter("/unused", 16000, 1, false) {}
    void write(const platform::PcmBuffer& buffer) override { frames += buffer.frameLength(); }
    std::atomic<std::int64_t> frames{0};
};

// The whole dual-source path without the socket: hand-over to the mixer's
// queue, both rings, chunking, the limiter and the output buffers.
void BM_MixerChunkPath(benchmark::State& state) {
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    const double amplitude = static_cast<double>(state.range(1));
    const auto format = platform::AudioFormat::make(platform::CommonFormat::pcmFormatInt16, 16000.0, 1, false);
    const auto makeBuffer = [&](const std::vector<std::int16_t>& samples) {
        auto buffer = platform::PcmBuffer::make(*format, frames);
        buffer->setFrameLength(frames);
        std::copy(samples.begin(), samples.end(), buffer->int16ChannelData()[0]);
        return buffer;
    };
    const auto micBuffer = makeBuffer(tone(frames, amplitude, 0.031));
    const auto sysBuffer = makeBuffer(tone(frames, amplitude, 0.017));

    // The counting writer is kept here so its total can be checked once the loop ends.
    auto writer = std::make_shared<DiscardingWriter>();
    auto mixer = sonigrab::StereoMixer::make(writer, nullptr, false);
    // In each iteration, both sides get 50 buffers before finalize is called.
    constexpr int kBuffersPerSide = 50;
    for (auto _ : state) {
        for (int i = 0; i < kBuffersPerSide; ++i) {
            mixer->addMicrophoneBuffer(micBuffer);
            mixer->addSystemBuffer(sysBuffer);
        }
        // Calling finalize at the end of each iteration makes that iteration's frames count toward
        // the total checked below.
        mixer->finalize();
    }
    // The check expects one output frame for each microphone frame. For example, 1600 frames × 50
    // buffers gives 80000 frames per iteration.
    const std::int64_t expected = state.iterations() * kBuffersPerSide * frames;
    if (writer->frames != expected) {
        state.SkipWithError("the mixer lost frames");
    }
    // Items are the frames the writer actually received, not the frames that were fed in.
    state.SetItemsProcessed(writer->frames);
}
// Timing uses wall-clock time, so work done off the benchmarking thread still counts.
BENCHMARK(BM_MixerChunkPath)->Args({1600, 8000})->Args({4096, 8000})->Args({4096, 30000})->UseRealTime();

}  // namespace
