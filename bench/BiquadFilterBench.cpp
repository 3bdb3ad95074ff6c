/*
 * Times an 80 Hz high-pass biquad at 16 kHz filtering int16 samples in place. One benchmark
 * restores a fixed speech-level sine before each timed pass. The other refills a buffer with a
 * full-scale square wave inside the timing. In both, the same filter object runs across
 * iterations, so its state carries on.
 */
#include "sonigrab/BiquadFilter.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// One microphone tap buffer of speech-level signal, filtered again and again:
// the filter's state carries on, as it does across real buffers.
void BM_HighPassInPlace(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<std::int16_t> source(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // A peak of 12000 plus an offset of 500 stays inside int16; the constant offset is the
        // part the high-pass takes out.
        source[i] = static_cast<std::int16_t>(12000 * std::sin(0.05 * static_cast<double>(i)) + 500);
    }
    auto filter = sonigrab::BiquadFilter::highpass(80.0f, 16000.0f);
    std::vector<std::int16_t> samples(frames);
    for (auto _ : state) {
        // Because the filter overwrites its input, the source is copied back before each pass, and
        // the copy is kept out of the timing.
        state.PauseTiming();
        samples = source;
        state.ResumeTiming();
        filter->processInPlace(samples.data(), static_cast<std::int64_t>(samples.size()));
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_HighPassInPlace)->Arg(4096)->Arg(65536);

// Saturating input: every output clips, the unclipped state keeps ringing.
void BM_HighPassSaturating(benchmark::State& state) {
    std::vector<std::int16_t> samples(65536);
    auto filter = sonigrab::BiquadFilter::highpass(80.0f, 16000.0f);
    for (auto _ : state) {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // This square wave flips between the int16 extremes every 512 samples. Here the refill
            // is timed together with the filter.
            samples[i] = (i / 512) % 2 ? 32767 : -32768;
        }
        filter->processInPlace(samples.data(), static_cast<std::int64_t>(samples.size()));
        benchmark::DoNotOptimize(samples.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples.size()));
}
BENCHMARK(BM_HighPassSaturating);

}  // namespace
