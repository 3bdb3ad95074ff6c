#include "sonigrab/DecimalText.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace sonigrab {

namespace {

// Beyond these magnitudes plain notation grows long digit runs that say nothing.
constexpr double kLargestPlain = 0x1p54;
constexpr double kSmallestPlain = 1e-4;

std::string format(double value, std::chars_format style) {
    // Long enough for the shortest round-trip form of any double, also in fixed
    // notation (at most 17 significant digits, a sign, a point and up to 4 + 17 places).
    std::array<char, 64> buffer{};
    auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, style);
    if (error != std::errc{}) {
        return {};
    }
    return std::string(buffer.data(), end);
}

}  // namespace

std::string decimalText(double value) {
    if (!std::isfinite(value)) {
        return format(value, std::chars_format::general);
    }
    const double magnitude = std::fabs(value);
    if (magnitude != 0.0 && (magnitude < kSmallestPlain || magnitude > kLargestPlain)) {
        return format(value, std::chars_format::scientific);
    }
    std::string text = format(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string fixedText(double value, int decimals) {
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (length < 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    text.pop_back();
    return text;
}

}  // namespace sonigrab
