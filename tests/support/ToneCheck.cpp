/*
 * Signal measurements for end-to-end audio tests. Recorded 16-bit samples become floats at full
 * scale 1.0, and most checks rest on amplitudeAt, a Hann-windowed Goertzel filter that measures
 * one frequency. dominantFrequency scans that filter across a band, while toneTakeover and
 * toneGaps apply it to consecutive 20 ms windows to find when a tone appears or drops.
 * sineDeviations predicts each sample from the two before it to locate breaks in a sine. The
 * compare functions turn these results into failure messages by checking whether a reference
 * recorder heard the same events.
 */
#include "support/ToneCheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iomanip>
#include <numbers>
#include <sstream>

namespace test_support {

std::vector<float> unitSamples(const std::vector<std::int16_t>& samples, std::size_t from) {
    // `from` is clamped to the size, so an index past the end gives an empty result instead of an
    // invalid iterator.
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(std::min(from, samples.size()));
    std::vector<float> unit(static_cast<std::size_t>(samples.end() - begin));
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    std::transform(begin, samples.end(), unit.begin(),
                   [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0F; });
    return unit;
}

double rms(const std::vector<float>& samples) {
    // Empty input measures 0 rather than dividing by zero.
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (const float sample : samples) {
        // Squares are summed in double so long recordings keep their precision.
        sum += static_cast<double>(sample) * sample;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

double amplitudeAt(const std::vector<float>& samples, double sampleRate, double hz) {
    const std::size_t count = samples.size();
    // The Hann window divides by count - 1, so fewer than two samples would divide by zero.
    if (count < 2) {
        return 0;
    }
    // Radians per sample; e.g. 1000 Hz at 16000 Hz gives π/8.
    const double omega = 2 * std::numbers::pi * hz / sampleRate;
    const double coefficient = 2 * std::cos(omega);
    double previous = 0;
    double beforePrevious = 0;
    double windowSum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The Hann weight rises from 0 at both ends to 1 in the middle, damping the leakage that
        // the cut-off edges of a stretch would cause.
        const double window =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count - 1));
        windowSum += window;
        // The Goertzel recurrence s[n] = x[n] + 2cos(ω)s[n-1] - s[n-2], fed with windowed samples.
        const double current = samples[i] * window + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    // The squared magnitude of the DFT component at `hz`, taken from the last two filter states.
    const double power =
        previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    // A real sine of peak A gives a magnitude of about A/2 times the window sum, so doubling and
    // dividing by windowSum returns A; the max with 0 guards against rounding making the power
    // slightly negative.
    return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

double dominantFrequency(const std::vector<float>& samples, double sampleRate, double lowHz, double highHz,
                         double stepHz) {
    // A stretch from the middle resolves a few hertz and keeps the scan quick.
    constexpr std::size_t kMaxScanned = 16384;
    // Only the middle 16384 samples are scanned; e.g. for 48000 samples, start is (48000 - 16384)
    // / 2 = 15808.
    const std::size_t start = samples.size() > kMaxScanned ? (samples.size() - kMaxScanned) / 2 : 0;
    const std::vector<float> scanned(
        samples.begin() + static_cast<std::ptrdiff_t>(start),
        samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + kMaxScanned)));
    // Coarse steps first, then fine ones around the best coarse one: the
    // strongest tone still dominates its nearest coarse step.
    const double coarseStep = stepHz * 8;
    // Returns the first frequency with the highest amplitude and stops below half the sample rate;
    // an empty range returns `from`.
    const auto search = [&](double from, double to, double step) {
        double best = from;
        double bestAmplitude = -1;
        for (double hz = from; hz <= to && hz < sampleRate / 2; hz += step) {
            const double amplitude = amplitudeAt(scanned, sampleRate, hz);
            if (amplitude > bestAmplitude) {
                bestAmplitude = amplitude;
                best = hz;
            }
        }
        return best;
    };
    // With the defaults the coarse step is 16 Hz. For a 1000 Hz tone the grid from 50 Hz passes
    // 994 and 1010, 994 wins, and the fine pass covers 978 to 1010 in 2 Hz steps, which includes
    // 1000.
    const double coarse = search(lowHz, highHz, coarseStep);
    return search(std::max(lowHz, coarse - coarseStep), std::min(highHz, coarse + coarseStep), stepHz);
}

// dBFS to linear peak: -12 dB gives 10^-0.6, about 0.251.
double sineAmplitude(double gainDb) { return std::pow(10.0, gainDb / 20); }

// A sine's RMS is its peak over √2: about 0.178 at -12 dB.
double sineRms(double gainDb) { return sineAmplitude(gainDb) / std::sqrt(2.0); }

// The inverse of sineAmplitude: a ratio of 0.5 gives about -6.02 dB, and a ratio of 0 gives
// -infinity.
double decibels(double ratio) { return 20 * std::log10(ratio); }

std::vector<float> toneSpan(const std::vector<float>& samples, float threshold, std::size_t edge) {
    const auto loud = [threshold](float sample) { return std::fabs(sample) > threshold; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // With no loud sample, `last` is rend too; returning here keeps `end` from being computed from
    // it.
    if (first == samples.end()) {
        return {};
    }
    const auto begin = static_cast<std::size_t>(first - samples.begin());
    // `end` is one past the last loud sample; e.g. with 10 samples loud only at 2 and 7, `last`
    // lies 2 from rbegin, so end is 8.
    const auto end = samples.size() - static_cast<std::size_t>(last - samples.rbegin());
    // A span no longer than both edges together would leave nothing after trimming, so it counts
    // as no tone.
    if (end - begin <= 2 * edge) {
        return {};
    }
    return {samples.begin() + static_cast<std::ptrdiff_t>(begin + edge),
            samples.begin() + static_cast<std::ptrdiff_t>(end - edge)};
}

namespace {

// 50 windows per second makes each window 20 ms, e.g. 320 samples at 16000 Hz.
constexpr double kWindowsPerSecond = 50;

std::size_t windowOf(double sampleRate) { return static_cast<std::size_t>(sampleRate / kWindowsPerSecond); }

double windowLevel(const std::vector<float>& samples, double sampleRate, std::size_t start, double hz) {
    // The callers' loops guarantee that start plus one window stays within `samples`.
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(start);
    return amplitudeAt(std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(windowOf(sampleRate))), sampleRate,
                       hz);
}

double millisecondsBetween(std::size_t from, std::size_t to, double sampleRate) {
    // Computed in double so that `to` before `from` gives a negative time rather than wrapping.
    return (static_cast<double>(to) - static_cast<double>(from)) * 1000 / sampleRate;
}

}  // namespace

ToneTakeover toneTakeover(const std::vector<float>& samples, double sampleRate, double fromHz, double toHz,
                          double amplitude, std::size_t from) {
    const std::size_t window = windowOf(sampleRate);
    const auto level = [&](std::size_t start, double hz) { return windowLevel(samples, sampleRate, start, hz); };
    ToneTakeover takeover;
    // Steps by whole windows; a trailing partial window is never judged.
    for (std::size_t start = from; start + window <= samples.size(); start += window) {
        // Until the new tone is heard, only its rise above half the amplitude matters.
        if (!takeover.heardAt) {
            if (level(start, toHz) > amplitude / 2) {
                takeover.heardAt = start;
            }
        } else if (start >= *takeover.heardAt + 2 * window &&
                   (level(start, toHz) < amplitude / 2 || level(start, fromHz) > amplitude / 20)) {
            // Reached two or more windows after heardAt, which lets the switch settle first, when
            // the new tone has fallen below half or the old one is back above a twentieth; only
            // the first such window is reported.
            takeover.relapseAt = start;
            takeover.toLevelAtRelapse = level(start, toHz) / amplitude;
            takeover.fromLevelAtRelapse = level(start, fromHz) / amplitude;
            break;
        }
    }
    return takeover;
}

std::string describeRelapse(const ToneTakeover& takeover, double sampleRate, std::size_t from) {
    std::ostringstream text;
    // Without a relapse, value_or(from) makes the reported time 0 ms.
    text << std::fixed << std::setprecision(2) << "the tones are mixed up "
         << millisecondsBetween(from, takeover.relapseAt.value_or(from), sampleRate)
         << " ms after the switch: the new tone at " << takeover.toLevelAtRelapse << ", the old at "
         << takeover.fromLevelAtRelapse << " of their level";
    return text.str();
}

std::vector<std::size_t> toneGaps(const std::vector<float>& samples, double sampleRate, double hz, double amplitude,
                                  std::size_t from) {
    const std::size_t window = windowOf(sampleRate);
    std::vector<std::size_t> gaps;
    bool heard = false;
    for (std::size_t start = from; start + window <= samples.size(); start += window) {
        // Loud means at least half the peak, e.g. 0.125 for a 0.25 tone.
        const bool loud = windowLevel(samples, sampleRate, start, hz) >= amplitude / 2;
        // Windows before the tone first sounds are not gaps; every quiet window after that counts,
        // so one long gap yields several consecutive starts.
        if (heard && !loud) {
            gaps.push_back(start);
        }
        heard = heard || loud;
    }
    return gaps;
}

std::string compareRelapseWithReference(const ToneTakeover& takeover, const SwitchRecording& ours,
                                        const SwitchRecording& reference, double hz, double amplitude) {
    // The two recordings lag the server by different amounts, and the switch
    // moves ours from one record stream to another.
    constexpr double kSameMomentMs = 200;
    // Both recordings measure from their own `from`, so the switch is the common origin for
    // comparing times.
    const double relapseMs = millisecondsBetween(ours.from, takeover.relapseAt.value_or(ours.from), ours.sampleRate);
    std::ostringstream text;
    text << std::fixed << std::setprecision(0) << describeRelapse(takeover, ours.sampleRate, ours.from)
         << "; a reference recorder of the new sink heard its tone drop at (ms after the switch):";
    bool heardToo = false;
    for (const std::size_t gap : toneGaps(reference.samples, reference.sampleRate, hz, amplitude, reference.from)) {
        const double gapMs = millisecondsBetween(reference.from, gap, reference.sampleRate);
        // A reference gap within 200 ms of our relapse counts as the same event.
        heardToo = heardToo || std::fabs(gapMs - relapseMs) < kSameMomentMs;
        text << ' ' << gapMs;
    }
    text << (heardToo ? ": a glitch of the server" : ": a fault of ours");
    return text.str();
}

std::vector<std::chrono::nanoseconds> intervals(const std::vector<std::chrono::steady_clock::time_point>& arrivals) {
    std::vector<std::chrono::nanoseconds> gaps;
    // n arrivals give n - 1 intervals; fewer than two give none.
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        gaps.push_back(arrivals[i] - arrivals[i - 1]);
    }
    return gaps;
}

namespace {

// How far each sample from the third on lies from what the two before it
// predict for a pure sine at `hz`.
std::vector<double> sineDeviations(const std::vector<float>& samples, double sampleRate, double hz) {
    // For a pure sine, x[n] = 2cos(ω)x[n-1] - x[n-2] holds exactly, so only quantization and
    // breaks leave a deviation.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / sampleRate);
    std::vector<double> deviations;
    for (std::size_t n = 2; n < samples.size(); ++n) {
        deviations.push_back(std::fabs(samples[n] - (coefficient * samples[n - 1] - samples[n - 2])));
    }
    return deviations;
}

}  // namespace

double largestSineDeviation(const std::vector<float>& samples, double sampleRate, double hz) {
    const auto deviations = sineDeviations(samples, sampleRate, hz);
    // Fewer than three samples have no prediction and measure 0.
    return deviations.empty() ? 0 : *std::max_element(deviations.begin(), deviations.end());
}

std::vector<double> discontinuities(const std::vector<float>& samples, double sampleRate, double hz, double limit) {
    const auto deviations = sineDeviations(samples, sampleRate, hz);
    std::vector<double> times;
    bool inBreak = false;
    for (std::size_t i = 0; i < deviations.size(); ++i) {
        const bool broken = deviations[i] > limit;
        // Only the first sample of each run above the limit is recorded; deviation i belongs to
        // sample i + 2, hence the offset in its time.
        if (broken && !inBreak) {
            times.push_back(static_cast<double>(i + 2) / sampleRate);
        }
        inBreak = broken;
    }
    return times;
}

std::string compareWithReference(const std::vector<double>& ours, const std::vector<double>& reference) {
    // Seconds, i.e. 20 ms.
    constexpr double kSameMoment = 0.02;
    std::ostringstream text;
    text << std::fixed << std::setprecision(3) << "discontinuities at (s):";
    std::size_t heardToo = 0;
    for (const double time : ours) {
        const bool heard = std::any_of(reference.begin(), reference.end(),
                                       [time](double other) { return std::fabs(other - time) < kSameMoment; });
        heardToo += heard ? 1 : 0;
        text << ' ' << time << (heard ? " (reference too)" : " (ours only)");
    }
    text << "; the reference recorder heard " << heardToo << " of these " << ours.size() << " and " << reference.size()
         << " in all: " << (heardToo == ours.size() ? "a glitch of the server" : "a fault of ours");
    return text.str();
}

}  // namespace test_support
