/*
 * Tests BiquadFilter::highpass, a second-order high-pass filter run in place on 16-bit samples,
 * whose state carries from one processInPlace call to the next until reset. The tests check known
 * output after a step, the decay of constant input, that splitting a buffer or passing a zero
 * count changes nothing, and that reset clears the state. Two independent models check the
 * arithmetic: referenceOutput, in double precision, for where the output must clip, and
 * bitExactModel, which rounds every step to single precision, for bit-for-bit agreement.
 */
#include "sonigrab/BiquadFilter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using sonigrab::BiquadFilter;

// An 80 Hz cutoff at a 16 kHz sample rate.
std::shared_ptr<BiquadFilter> microphoneFilter() { return BiquadFilter::highpass(80.0f, 16000.0f); }

// Speech-like test signal: a few tones and a fixed pseudo-random part.
std::vector<std::int16_t> testSignal(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    // A fixed seed, so every call with the same count gives the same samples.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top 16 bits of the state, scaled to [-0.5, 0.5).
        const double noise = static_cast<double>(state >> 16) / 65536.0 - 0.5;
        const double t = static_cast<double>(i) / 16000.0;
        // Peaks stay within 9000 + 7000 + 3000 + 300 = 19300, so the cast to int16 never
        // overflows.
        const double value = 9000 * std::sin(2 * std::numbers::pi * 50 * t) +
                             7000 * std::sin(2 * std::numbers::pi * 440 * t) + 6000 * noise + 300;
        samples[i] = static_cast<std::int16_t>(value);
    }
    return samples;
}

std::vector<std::int16_t> filtered(BiquadFilter& filter, std::vector<std::int16_t> samples) {
    filter.processInPlace(samples.data(), static_cast<std::int64_t>(samples.size()));
    return samples;
}

TEST(BiquadFilterTest, StepFromAClearedStateGivesTheKnownSamples) {
    auto filter = microphoneFilter();
    // From a cleared state the first output is b0 × 1000; with w0 = 2π × 80 / 16000 ≈ 0.0314, b0 =
    // (1 + cos w0) / 2 / (1 + sin w0 / √2) ≈ 0.978, giving 978.
    EXPECT_EQ(filtered(*filter, std::vector<std::int16_t>(6, 1000)),
              (std::vector<std::int16_t>{978, 935, 892, 851, 810, 771}));
}

TEST(BiquadFilterTest, ConstantInputDecaysToZero) {
    // The int16 extremes check that a full-scale constant settles too; after half a second, 8000
    // samples, every output must round to 0.
    for (const std::int16_t level : {std::int16_t{1000}, std::int16_t{-32768}, std::int16_t{32767}}) {
        auto filter = microphoneFilter();
        const auto out = filtered(*filter, std::vector<std::int16_t>(16000, level));
        EXPECT_NE(out.front(), 0) << level;
        for (std::size_t i = 8000; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0) << "level " << level << " at sample " << i;
        }
    }
}

TEST(BiquadFilterTest, SplittingABufferChangesNothing) {
    const auto input = testSignal(4000);
    auto whole = microphoneFilter();
    const auto expected = filtered(*whole, input);

    // Splits after the first sample, the second, in the middle and before the last: the state kept
    // between calls must make the result identical to one call.
    for (const std::size_t split : {std::size_t{1}, std::size_t{2}, std::size_t{1337}, std::size_t{3999}}) {
        auto filter = microphoneFilter();
        auto samples = input;
        filter->processInPlace(samples.data(), static_cast<std::int64_t>(split));
        filter->processInPlace(samples.data() + split, static_cast<std::int64_t>(samples.size() - split));
        EXPECT_EQ(samples, expected) << "split at " << split;
    }
}

TEST(BiquadFilterTest, ResetStartsOver) {
    auto filter = microphoneFilter();
    // Leaves the state non-zero, which reset must clear for the step response to repeat exactly.
    filtered(*filter, testSignal(1000));
    filter->reset();
    EXPECT_EQ(filtered(*filter, std::vector<std::int16_t>(6, 1000)),
              (std::vector<std::int16_t>{978, 935, 892, 851, 810, 771}));
}

TEST(BiquadFilterTest, ZeroCountTouchesNeitherSamplesNorState) {
    const auto input = testSignal(2000);
    auto reference = microphoneFilter();
    auto filter = microphoneFilter();
    filtered(*reference, std::vector<std::int16_t>(input.begin(), input.begin() + 1000));
    filtered(*filter, std::vector<std::int16_t>(input.begin(), input.begin() + 1000));

    std::vector<std::int16_t> untouched = {1, 2, 3};
    // A zero count must neither write the samples nor advance the state; filtering the second half
    // against the reference checks the state.
    filter->processInPlace(untouched.data(), 0);
    EXPECT_EQ(untouched, (std::vector<std::int16_t>{1, 2, 3}));

    const std::vector<std::int16_t> rest(input.begin() + 1000, input.end());
    EXPECT_EQ(filtered(*filter, rest), filtered(*reference, rest));
}

// The same filter in double precision, with the state kept unrounded: an
// independent account of where the output must clip.
std::vector<double> referenceOutput(const std::vector<std::int16_t>& input) {
    const double w0 = 2 * std::numbers::pi * 80.0 / 16000.0;
    // Q is √2 / 2, so alpha = sin w0 / (2Q) = sin w0 / √2.
    const double alpha = std::sin(w0) / (2 * std::numbers::sqrt2 / 2);
    const double a0 = 1 + alpha;
    const double b0 = (1 + std::cos(w0)) / 2 / a0;
    const double b1 = -(1 + std::cos(w0)) / a0;
    const double a1 = -2 * std::cos(w0) / a0;
    const double a2 = (1 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<double> out;
    for (const std::int16_t sample : input) {
        const double x = sample;
        // For this high-pass b2 equals b0, hence b0 on x2.
        const double y = b0 * x + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        out.push_back(y);
    }
    return out;
}

TEST(BiquadFilterTest, SaturatedOutputKeepsTheUnsaturatedState) {
    // 4000 samples at -32768 let the output settle to 0, then the input jumps to 32767, a step of
    // 65535.
    std::vector<std::int16_t> input(4000, -32768);
    input.resize(4400, 32767);
    const auto reference = referenceOutput(input);
    auto filter = microphoneFilter();
    const auto out = filtered(*filter, input);

    const std::size_t jump = 4000;
    // The step passes at b0 × 65535 ≈ 64100, about 1.96 of full scale, so the first samples after
    // the jump lie far beyond the int16 range.
    EXPECT_NEAR(reference[jump] / 32767, 1.96, 0.01);
    EXPECT_NEAR(reference[jump + 1] / 32767, 1.87, 0.01);
    EXPECT_NEAR(reference[jump + 2] / 32767, 1.78, 0.01);

    std::size_t clipped = 0;
    // Counts the reference samples that would round above 32767; the filter must give 32767 for
    // each of them.
    while (reference[jump + clipped] >= 32767.5) {
        ++clipped;
    }
    ASSERT_GT(clipped, 3u);
    for (std::size_t i = jump; i < jump + clipped; ++i) {
        EXPECT_EQ(out[i], 32767) << "sample " << i - jump << " after the jump";
    }
    // Single and double precision drift apart by a few units; a clipped state
    // would swing the output tens of thousands away instead.
    for (std::size_t i = jump + clipped; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], reference[i], 16.0) << "sample " << i - jump << " after the jump";
    }
    // Once the reference falls back into range, the filter must leave the clip at that same
    // sample.
    EXPECT_LT(out[jump + clipped], 32767);
}

// The filter as its definition states it, with every operation done in double
// precision and rounded to single precision by hand. Products and sums of two
// floats round correctly this way, so any fused or reordered arithmetic, or
// another constant, shows up as a differing sample.
std::vector<std::int16_t> bitExactModel(float cutoffHz, float sampleRate, const std::vector<std::int16_t>& input) {
    const auto f = [](double value) { return static_cast<float>(value); };
    // The constants are given as bit patterns, so each float the model uses is fixed exactly.
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    const float sqrtTwo = std::bit_cast<float>(0x3FB504F3u);
    // w0 = cutoff × 2π / rate, with the product rounded to float before the division.
    const float w0 = f(double{f(double{cutoffHz} * twoPi)} / sampleRate);
    const float sinW0 = f(std::sin(double{w0}));
    const float cosW0 = f(std::cos(double{w0}));
    const float alpha = f(double{sinW0} / sqrtTwo);
    const float a0 = f(double{alpha} + 1.0);
    const float onePlusCos = f(1.0 + cosW0);
    const float b0 = f(double{f(double{onePlusCos} * 0.5)} / a0);
    const float b1 = f(-double{onePlusCos} / a0);
    const float a1 = f(double{f(double{cosW0} * -2.0)} / a0);
    const float a2 = f(double{f(1.0 - alpha)} / a0);

    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<std::int16_t> out;
    for (const std::int16_t sample : input) {
        const float x = sample;
        // The sum goes left to right, b0·x, then b1·x1, b0·x2, −a1·y1 and −a2·y2, each term and
        // partial sum rounded to float.
        float y = f(double{b0} * x);
        y = f(double{y} + double{f(double{b1} * x1)});
        y = f(double{y} + double{f(double{b0} * x2)});
        y = f(double{y} - double{f(double{a1} * y1)});
        y = f(double{y} - double{f(double{a2} * y2)});
        x2 = x1;
        x1 = x;
        y2 = y1;
        // y1 keeps the float before rounding and clamping; only the output is rounded half away
        // from zero and clamped to the int16 range.
        y1 = y;
        const double rounded = std::round(double{y});
        out.push_back(static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0)));
    }
    return out;
}

TEST(BiquadFilterTest, MatchesTheDefinitionToTheBit) {
    auto input = testSignal(200000);
    // Full-scale stretches drive the output into saturation.
    std::fill(input.begin() + 50000, input.begin() + 52000, std::int16_t{-32768});
    std::fill(input.begin() + 52000, input.begin() + 53000, std::int16_t{32767});
    // The microphone's filter, and others where the last bit of the 2*pi
    // constant changes the coefficients.
    const std::pair<float, float> designs[] = {{80.0f, 16000.0f}, {175.0f, 16000.0f}, {231.0f, 16000.0f}};
    for (const auto& [cutoff, rate] : designs) {
        auto filter = BiquadFilter::highpass(cutoff, rate);
        const auto out = filtered(*filter, input);
        const auto expected = bitExactModel(cutoff, rate, input);
        // Counts every differing sample instead of stopping at the first, so a failure shows how
        // far the mismatch spreads.
        std::size_t differing = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            differing += out[i] != expected[i];
        }
        EXPECT_EQ(differing, 0u) << cutoff << " Hz at " << rate << " Hz";
    }
}

}  // namespace
