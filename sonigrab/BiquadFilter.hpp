#pragma once

#include <cstdint>
#include <memory>

namespace sonigrab {

// A second-order recursive filter (Direct Form I) over 16-bit samples in
// single precision. The state carries over from one call to the next, so
// consecutive buffers are filtered as one signal. Not thread-safe.
class BiquadFilter {
public:
    // The cookbook high-pass with Q = 1/sqrt(2), state cleared.
    static std::shared_ptr<BiquadFilter> highpass(float cutoffHz, float sampleRate);

    void processInPlace(std::int16_t* samples, std::int64_t count);
    // Forgets the past signal; the coefficients stay.
    void reset();

private:
    BiquadFilter(float b0, float b1, float b2, float a1, float a2) : b0_(b0), b1_(b1), b2_(b2), a1_(a1), a2_(a2) {}

    float b0_;
    float b1_;
    float b2_;
    float a1_;
    float a2_;
    float x1_ = 0.0f;
    float x2_ = 0.0f;
    // Outputs before rounding and saturation: a clipped sample must not bend
    // the recursion.
    float y1_ = 0.0f;
    float y2_ = 0.0f;
};

}  // namespace sonigrab
