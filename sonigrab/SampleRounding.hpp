#pragma once

#include <cstdint>

namespace sonigrab {

// The nearest whole number, halves away from zero, held to -32768...32767:
// how the filter and the limiter turn their float results into samples.
inline std::int16_t roundToInt16(float value) {
    if (value >= 32767.0f) {
        return 32767;
    }
    if (value <= -32768.0f) {
        return -32768;
    }
    if (value != value) {  // only an unstable filter gets here
        return 0;
    }
    const auto whole = static_cast<std::int32_t>(value);
    // Exact: the fraction of a float below 2^15 fits its mantissa. Comparisons
    // instead of branches keep the filter loop free of mispredictions.
    const float fraction = value - static_cast<float>(whole);
    return static_cast<std::int16_t>(whole + (fraction >= 0.5f) - (fraction <= -0.5f));
}

}  // namespace sonigrab
