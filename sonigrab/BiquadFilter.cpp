#include "sonigrab/BiquadFilter.hpp"

#include "sonigrab/SampleRounding.hpp"

#include <bit>
#include <cmath>

// Compiled with -ffp-contract=off: every product and sum is rounded on its
// own, so the output matches the reference to the bit.

namespace sonigrab {

std::shared_ptr<BiquadFilter> BiquadFilter::highpass(float cutoffHz, float sampleRate) {
    // Twice the single-precision pi rounded toward zero, not the float nearest 2*pi.
    const float twoPi = std::bit_cast<float>(0x40C90FDAu);
    const float sqrtTwo = std::bit_cast<float>(0x3FB504F3u);

    const float w0 = (cutoffHz * twoPi) / sampleRate;
    const float sinW0 = std::sin(w0);
    const float cosW0 = std::cos(w0);
    const float alpha = sinW0 / sqrtTwo;
    const float a0 = alpha + 1.0f;
    const float onePlusCos = 1.0f + cosW0;
    const float b0 = (onePlusCos * 0.5f) / a0;
    const float b1 = -onePlusCos / a0;
    const float a1 = (cosW0 * -2.0f) / a0;
    const float a2 = (1.0f - alpha) / a0;
    return std::shared_ptr<BiquadFilter>(new BiquadFilter(b0, b1, b0, a1, a2));
}

void BiquadFilter::processInPlace(std::int16_t* samples, std::int64_t count) {
    const float b0 = b0_;
    const float b1 = b1_;
    const float b2 = b2_;
    const float a1 = a1_;
    const float a2 = a2_;
    float x1 = x1_;
    float x2 = x2_;
    float y1 = y1_;
    float y2 = y2_;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto x = static_cast<float>(samples[i]);
        float y = b0 * x;
        y = y + b1 * x1;
        y = y + b2 * x2;
        y = y - a1 * y1;
        y = y - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[i] = roundToInt16(y);
    }
    x1_ = x1;
    x2_ = x2;
    y1_ = y1;
    y2_ = y2;
}

void BiquadFilter::reset() {
    x1_ = 0.0f;
    x2_ = 0.0f;
    y1_ = 0.0f;
    y2_ = 0.0f;
}

}  // namespace sonigrab
