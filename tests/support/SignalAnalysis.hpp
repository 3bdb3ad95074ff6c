#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Measurements on test signals. Samples are doubles at full scale 1.0; 16-bit
// samples are brought to that scale with toUnitScale.
namespace test_support {

// amplitude * sin(2π f n / rate + phase) for n in [0, frames).
std::vector<double> sine(double frequencyHz, double sampleRate, std::size_t frames, double amplitude,
                         double phase = 0.0);

std::vector<double> toUnitScale(const std::vector<std::int16_t>& samples);
std::vector<double> toUnitScale(const std::vector<float>& samples);

// The signal-to-noise ratio of `measured` against `reference` at the lag that
// suits them best: measured[n] is compared with reference[n + lag], for lags in
// [-maxLag, maxLag], over the frames both cover after skipping `skip` frames at
// each end (filter edges).
struct AlignedSnr {
    double snrDb;
    int lag;
};
AlignedSnr alignedSnr(const std::vector<double>& reference, const std::vector<double>& measured, int maxLag,
                      std::size_t skip = 0);

}  // namespace test_support
