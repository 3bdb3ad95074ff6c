/*
 * Builds and compares test signals as doubles at full scale 1.0. sine and toUnitScale give signals
 * on the same scale, so alignedSnr can compare a reference with a measured capture at the lag
 * where they match best.
 */
#include "support/SignalAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace test_support {

std::vector<double> sine(double frequencyHz, double sampleRate, std::size_t frames, double amplitude, double phase) {
    std::vector<double> samples(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        samples[n] =
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / sampleRate + phase);
    }
    return samples;
}

std::vector<double> toUnitScale(const std::vector<std::int16_t>& samples) {
    std::vector<double> result(samples.size());
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    std::transform(samples.begin(), samples.end(), result.begin(), [](std::int16_t s) { return s / 32768.0; });
    return result;
}

// Floats are taken as already at unit scale and only widened to double.
std::vector<double> toUnitScale(const std::vector<float>& samples) { return {samples.begin(), samples.end()}; }

AlignedSnr alignedSnr(const std::vector<double>& reference, const std::vector<double>& measured, int maxLag,
                      std::size_t skip) {
    // The result stays at -infinity with lag 0 when no lag has reference energy, e.g. an all-zero
    // reference, or measured no longer than twice skip.
    AlignedSnr best{-std::numeric_limits<double>::infinity(), 0};
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double signal = 0.0;
        double noise = 0.0;
        // n + skip < size drops skip frames at the end too: size 100 with skip 10 covers n 10 to
        // 89.
        for (std::size_t n = skip; n + skip < measured.size(); ++n) {
            const auto r = static_cast<std::ptrdiff_t>(n) + lag;
            if (r < 0 || static_cast<std::size_t>(r) >= reference.size()) {
                continue;
            }
            const double ref = reference[static_cast<std::size_t>(r)];
            signal += ref * ref;
            noise += (measured[n] - ref) * (measured[n] - ref);
        }
        if (signal == 0.0) {
            continue;
        }
        // A perfect match gives +infinity; the strict > keeps the earliest, most negative lag on a
        // tie.
        const double snr = noise == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(signal / noise);
        if (snr > best.snrDb) {
            best = {snr, lag};
        }
    }
    return best;
}

}  // namespace test_support
