#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The level test tones are played at, in dBFS, and what a sine at a level
// measures: its peak amplitude and its RMS.
inline constexpr double kToneGainDb = -12;
double sineAmplitude(double gainDb);
double sineRms(double gainDb);
// A tone at kToneGainDb peaks near 0.25; half of that finds its edges.
inline constexpr float kToneThreshold = 0.12F;
// Skipped at each end of a 16 kHz tone: its fade and the resampler's settling.
inline constexpr std::size_t kToneEdge = 1600;

// 16-bit samples from index `from` on as floats at full scale 1.0, as the
// measurements below take them.
std::vector<float> unitSamples(const std::vector<std::int16_t>& samples, std::size_t from = 0);

// Measurements of one channel of float samples, for tests that play a tone
// through the sound server and check what came back.
double rms(const std::vector<float>& samples);
// Amplitude of the component at `hz` (Hann-windowed Goertzel): a full-scale
// sine at that frequency measures about 1.
double amplitudeAt(const std::vector<float>& samples, double sampleRate, double hz);
// The strongest frequency between `lowHz` and `highHz`, to within `stepHz`.
double dominantFrequency(const std::vector<float>& samples, double sampleRate, double lowHz = 50, double highHz = 8000,
                         double stepHz = 2);
double decibels(double ratio);
// The largest amount by which a sample differs from what the two before it
// predict for a pure sine at `hz`: a few quantization steps for a whole tone,
// about the tone's amplitude times 2π hz / sampleRate where samples are
// missing or repeated.
double largestSineDeviation(const std::vector<float>& samples, double sampleRate, double hz);
// Where a sine at `hz` breaks: for each run of samples that differ from what
// the two before them predict by more than `limit`, its time in seconds from
// the start of `samples`.
std::vector<double> discontinuities(const std::vector<float>& samples, double sampleRate, double hz, double limit);
// For a failure message: which of `ours` (times as above) a reference recorder
// of the same device heard too, in `reference`, within 20 ms.
std::string compareWithReference(const std::vector<double>& ours, const std::vector<double>& reference);
// The samples from the first to the last one louder than `threshold`, less
// `edge` samples at each end (where the tone fades in and out).
std::vector<float> toneSpan(const std::vector<float>& samples, float threshold, std::size_t edge);

// How a tone at `toHz` took over from one at `fromHz`, judged in windows of
// 20 ms from sample `from` on: a window hears a tone of peak `amplitude` at
// half of that, and no longer hears it below a twentieth.
struct ToneTakeover {
    // The start of the first window that hears `toHz`; nothing when none does.
    std::optional<std::size_t> heardAt;
    // The first window, from the second after that one on, that no longer
    // hears `toHz` or still hears `fromHz`; nothing when there is none.
    std::optional<std::size_t> relapseAt;
    // In that window, each tone's level as a share of `amplitude`: a gap
    // lowers the new one, a stream that did not let go keeps the old one.
    double toLevelAtRelapse = 0;
    double fromLevelAtRelapse = 0;
};
ToneTakeover toneTakeover(const std::vector<float>& samples, double sampleRate, double fromHz, double toHz,
                          double amplitude, std::size_t from = 0);
// "the tones are mixed up N ms after the switch: ..." for a failed takeover.
std::string describeRelapse(const ToneTakeover& takeover, double sampleRate, std::size_t from);
// The starts of the 20 ms windows, from sample `from` on, that hear a steady
// tone at `hz` of peak `amplitude` below half of that once one has heard it:
// its gaps.
std::vector<std::size_t> toneGaps(const std::vector<float>& samples, double sampleRate, double hz, double amplitude,
                                  std::size_t from = 0);
// For a failed takeover: the gaps that a reference recorder of the new sink
// heard in its tone, in `reference` (at `referenceRate`) from the sample that
// matches the switch's start on, and whether one came near the relapse.
struct SwitchRecording {
    const std::vector<float>& samples;
    double sampleRate;
    std::size_t from;  // where the switch began
};
std::string compareRelapseWithReference(const ToneTakeover& takeover, const SwitchRecording& ours,
                                        const SwitchRecording& reference, double hz, double amplitude);

// The time between each arrival and the next.
std::vector<std::chrono::nanoseconds> intervals(const std::vector<std::chrono::steady_clock::time_point>& arrivals);

}  // namespace test_support
