/*
 * Strict number parsing: true only when the whole string is one number.
 */
#include "commandline/ValueConversion.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace commandline {

bool parseInteger(const std::string& text, std::int64_t& value) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars rejects '+', so it is skipped here; the '-' check keeps "+-5" from reading as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return false;
        }
    }
    auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc{} && end == last && first != last;
}

bool parseDouble(const std::string& text, double& value) {
    // strtod would skip leading blanks itself; trailing ones fail the end check.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

}  // namespace commandline
