#pragma once

#include <cstdint>
#include <string>

namespace commandline {

// Plain decimal only, an optional '+' allowed: the library's own conversion
// would also take octal ("016000" as 7168) and hexadecimal.
bool parseInteger(const std::string& text, std::int64_t& value);

// Takes what a floating-point literal may spell, "nan" and "inf" included, so
// that validation rather than conversion decides about those; no surrounding
// blanks. Out-of-range magnitudes read as infinity or zero, as they would in code.
bool parseDouble(const std::string& text, double& value);

}  // namespace commandline
