#include "support/ToneCheck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
namespace {

std::vector<float> sine(double hz, double amplitude, double rate, std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return samples;
}

// The end-to-end tests trust these measurements to tell a tone from its absence.
TEST(ToneCheckTest, MeasuresFrequencyAndLevelOfASine) {
    const struct {
        double hz;
        double amplitude;
        double rate;
    } cases[] = {{1000, 0.25, 48000}, {440, 0.5, 44100}, {3150, 0.1, 16000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        const auto samples = sine(c.hz, c.amplitude, c.rate, 20000);
        EXPECT_NEAR(dominantFrequency(samples, c.rate), c.hz, 2);
        EXPECT_NEAR(rms(samples), c.amplitude / std::sqrt(2.0), 1e-3);
        EXPECT_NEAR(amplitudeAt(samples, c.rate, c.hz), c.amplitude, c.amplitude * 0.02);
        EXPECT_LT(amplitudeAt(samples, c.rate, c.hz * 1.5), c.amplitude * 0.01);
    }
}

// Full scale is 32768 either way; samples before `from`, or all of them when
// `from` lies past the end, are left out.
TEST(ToneCheckTest, UnitSamplesScaleFromTheFirstSampleAsked) {
    const std::vector<std::int16_t> samples{-32768, -16384, 0, 16384, 32767};
    const struct {
        std::size_t from;
        std::vector<float> expected;
    } cases[] = {
        {0, {-1.0F, -0.5F, 0.0F, 0.5F, 32767.0F / 32768}},
        {3, {0.5F, 32767.0F / 32768}},
        {5, {}},
        {9, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(unitSamples(samples, c.from), c.expected);
    }
}

TEST(ToneCheckTest, ToneSpanKeepsTheLoudStretchLessItsEdges) {
    std::vector<float> samples(1000, 0.0F);
    const auto tone = sine(1000, 0.5, 48000, 4800);
    samples.insert(samples.end(), tone.begin(), tone.end());
    samples.insert(samples.end(), 1000, 0.0F);

    const auto span = toneSpan(samples, 0.2F, 100);
    // The first and last loud samples lie within a period of the tone's ends.
    EXPECT_NEAR(static_cast<double>(span.size()), 4800.0 - 200, 60);
    EXPECT_TRUE(toneSpan(std::vector<float>(500, 0.01F), 0.2F, 10).empty());
    EXPECT_TRUE(toneSpan(samples, 0.2F, 3000).empty()) << "edges longer than the tone leave nothing";
}

TEST(ToneCheckTest, SineDeviationTellsAWholeToneFromOneWithSamplesMissingOrRepeated) {
    const auto tone = sine(1000, 0.25, 16000, 4000);
    std::vector<float> quantized;
    for (const float sample : tone) {
        quantized.push_back(std::round(sample * 32768.0F) / 32768.0F);
    }
    EXPECT_LT(largestSineDeviation(quantized, 16000, 1000), 1e-4);
    auto missing = quantized;
    missing.erase(missing.begin() + 2001);
    auto repeated = quantized;
    repeated.insert(repeated.begin() + 2001, repeated[2000]);
    for (const auto& broken : {missing, repeated}) {
        EXPECT_GT(largestSineDeviation(broken, 16000, 1000), 0.02);
    }
}

// Pieces of signal one after the other: each a sum of sines (no tone is silence).
std::vector<float> pieces(const std::vector<std::pair<std::vector<double>, std::size_t>>& parts, double rate) {
    std::vector<float> samples;
    for (const auto& [tones, count] : parts) {
        std::vector<float> piece(count, 0.0F);
        for (const double hz : tones) {
            const auto tone = sine(hz, 0.25, rate, count);
            std::transform(piece.begin(), piece.end(), tone.begin(), piece.begin(), std::plus<>());
        }
        samples.insert(samples.end(), piece.begin(), piece.end());
    }
    return samples;
}

// The device-switch tests read from this when the new tone came and whether
// the old one stopped for good.
TEST(ToneCheckTest, ToneTakeoverFindsWhereTheNewToneBeginsAndAnyRelapse) {
    constexpr double kRate = 16000;
    constexpr std::size_t kWindow = 320;
    const std::vector<double> oldTone{1000};
    const std::vector<double> newTone{600};
    const std::vector<double> both{1000, 600};
    const std::vector<double> none{};
    const struct {
        const char* name;
        std::vector<std::pair<std::vector<double>, std::size_t>> parts;
        std::optional<std::size_t> heardNear;
        std::optional<std::size_t> relapseNear;
        // Which tones the relapse's window hears.
        bool oldToneAtRelapse = false;
        bool newToneAtRelapse = false;
    } cases[] = {
        {"clean switch", {{oldTone, 8000}, {newTone, 16000}}, 8000, std::nullopt},
        {"the old tone goes on", {{oldTone, 8000}, {both, 16000}}, 8000, 8000 + 2 * kWindow, true, true},
        {"switched back", {{oldTone, 8000}, {newTone, 8000}, {oldTone, 8000}}, 8000, 16000, true},
        {"a gap in the new tone", {{oldTone, 8000}, {newTone, 4000}, {none, 1600}, {newTone, 8000}}, 8000, 12000},
        {"never switched", {{oldTone, 24000}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto takeover = toneTakeover(pieces(c.parts, kRate), kRate, 1000, 600, 0.25, 3200);
        ASSERT_EQ(takeover.heardAt.has_value(), c.heardNear.has_value());
        if (c.heardNear) {
            EXPECT_NEAR(static_cast<double>(*takeover.heardAt), static_cast<double>(*c.heardNear), kWindow);
        }
        ASSERT_EQ(takeover.relapseAt.has_value(), c.relapseNear.has_value());
        if (c.relapseNear) {
            EXPECT_NEAR(static_cast<double>(*takeover.relapseAt), static_cast<double>(*c.relapseNear), kWindow);
            // What the failure message reports: which of the two went wrong.
            EXPECT_EQ(takeover.fromLevelAtRelapse > 0.5, c.oldToneAtRelapse);
            EXPECT_EQ(takeover.toLevelAtRelapse > 0.5, c.newToneAtRelapse);
        }
    }
}

// One time per break, where it begins: a gap of silence is one break (its two
// edges lie within the run of broken samples only when it is short), a
// dropped sample is one.
TEST(ToneCheckTest, DiscontinuitiesAreTimedWhereEachBreakBegins) {
    const auto tone = sine(1000, 0.25, 48000, 48000);
    auto broken = tone;
    broken.erase(broken.begin() + 12000);
    std::fill(broken.begin() + 24000, broken.begin() + 24256, 0.0F);
    const double limit = 0.04 * 0.25;

    EXPECT_TRUE(discontinuities(tone, 48000, 1000, limit).empty());
    const auto times = discontinuities(broken, 48000, 1000, limit);
    ASSERT_EQ(times.size(), 3U) << "the dropped sample, the gap's start and its end";
    EXPECT_NEAR(times[0], 12000.0 / 48000, 0.0001);
    EXPECT_NEAR(times[1], 24000.0 / 48000, 0.0001);
    EXPECT_NEAR(times[2], 24256.0 / 48000, 0.0001);
}

TEST(ToneCheckTest, ComparisonWithAReferenceSaysWhoseTheBreaksAre) {
    const struct {
        std::vector<double> ours;
        std::vector<double> reference;
        const char* verdict;
    } cases[] = {
        {{0.5, 1.25}, {0.51, 1.24, 2.0}, "a glitch of the server"},
        {{0.5, 1.25}, {0.51}, "a fault of ours"},
        {{0.5}, {0.55}, "a fault of ours"},
        {{0.5}, {}, "a fault of ours"},
    };
    for (const auto& c : cases) {
        const auto text = compareWithReference(c.ours, c.reference);
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(c.verdict), std::string::npos);
    }
}

// A gap in the new tone right after a switch is the server's when a reference
// recorder of the new sink heard one about then; the silence before that
// recorder first hears the tone is no gap.
TEST(ToneCheckTest, ARelapseIsComparedWithTheGapsAReferenceOfTheNewSinkHeard) {
    constexpr double kRate = 16000;
    constexpr double kReferenceRate = 48000;
    const std::vector<double> oldTone{1000};
    const std::vector<double> newTone{600};
    const std::vector<double> none{};
    const auto ours = pieces({{oldTone, 8000}, {newTone, 4000}, {none, 320}, {newTone, 8000}}, kRate);
    const auto takeover = toneTakeover(ours, kRate, 1000, 600, 0.25, 3200);
    ASSERT_TRUE(takeover.relapseAt);  // 550 ms after the switch began
    const struct {
        const char* name;
        std::vector<std::pair<std::vector<double>, std::size_t>> reference;
        const char* verdict;
    } cases[] = {
        {"a gap about then", {{newTone, 24000}, {none, 960}, {newTone, 48000}}, "a glitch of the server"},
        {"no gap", {{newTone, 72000}}, "a fault of ours"},
        {"a gap long after", {{newTone, 60000}, {none, 960}, {newTone, 12000}}, "a fault of ours"},
        {"heard late, then whole", {{none, 26400}, {newTone, 48000}}, "a fault of ours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = compareRelapseWithReference(
            takeover, {ours, kRate, 3200}, {pieces(c.reference, kReferenceRate), kReferenceRate, 0}, 600, 0.25);
        SCOPED_TRACE(text);
        EXPECT_NE(text.find(c.verdict), std::string::npos);
    }
}

}  // namespace
}  // namespace test_support
