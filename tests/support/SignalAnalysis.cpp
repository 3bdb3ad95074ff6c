#include "support/SignalAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace signal_analysis {

namespace {

void fftInPlace(std::vector<std::complex<double>>& data) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(data[i], data[j]);
        }
    }
    for (std::size_t length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(length);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k) {
                const auto even = data[start + k];
                const auto odd = data[start + k + length / 2] * w;
                data[start + k] = even + odd;
                data[start + k + length / 2] = even - odd;
                w *= step;
            }
        }
    }
}

}  // namespace

std::vector<double> sine(double frequencyHz, double sampleRate, std::size_t frames, double amplitude,
                         double phase) {
    std::vector<double> samples(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        samples[n] = amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(n) / sampleRate +
                                          phase);
    }
    return samples;
}

std::vector<double> toUnitScale(const std::vector<std::int16_t>& samples) {
    std::vector<double> result(samples.size());
    std::transform(samples.begin(), samples.end(), result.begin(), [](std::int16_t s) { return s / 32768.0; });
    return result;
}

std::vector<double> toUnitScale(const std::vector<float>& samples) { return {samples.begin(), samples.end()}; }

AlignedSnr alignedSnr(const std::vector<double>& reference, const std::vector<double>& measured, int maxLag,
                      std::size_t skip) {
    AlignedSnr best{-std::numeric_limits<double>::infinity(), 0};
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double signal = 0.0;
        double noise = 0.0;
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
        const double snr = noise == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(signal / noise);
        if (snr > best.snrDb) {
            best = {snr, lag};
        }
    }
    return best;
}

double dominantFrequencyHz(const std::vector<double>& samples, double sampleRate) {
    if (samples.size() < 4) {
        return 0.0;
    }
    std::size_t size = 1;
    while (size < samples.size()) {
        size <<= 1;
    }
    std::vector<std::complex<double>> spectrum(size);
    const double last = static_cast<double>(samples.size() - 1);
    for (std::size_t n = 0; n < samples.size(); ++n) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / last);
        spectrum[n] = samples[n] * window;
    }
    fftInPlace(spectrum);

    std::size_t peak = 1;
    for (std::size_t k = 1; k < size / 2; ++k) {
        if (std::abs(spectrum[k]) > std::abs(spectrum[peak])) {
            peak = k;
        }
    }
    double offset = 0.0;
    if (peak > 0 && peak + 1 < size / 2) {
        const double left = std::log(std::abs(spectrum[peak - 1]) + 1e-300);
        const double centre = std::log(std::abs(spectrum[peak]) + 1e-300);
        const double right = std::log(std::abs(spectrum[peak + 1]) + 1e-300);
        const double curvature = left - 2.0 * centre + right;
        if (curvature < 0.0) {
            offset = 0.5 * (left - right) / curvature;
        }
    }
    return (static_cast<double>(peak) + offset) * sampleRate / static_cast<double>(size);
}

double rmsDb(const std::vector<double>& samples) {
    if (samples.empty()) {
        return -std::numeric_limits<double>::infinity();
    }
    double sum = 0.0;
    for (double s : samples) {
        sum += s * s;
    }
    if (sum == 0.0) {
        return -std::numeric_limits<double>::infinity();
    }
    return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

}  // namespace signal_analysis
