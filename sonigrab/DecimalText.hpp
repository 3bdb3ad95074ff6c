#pragma once

#include <string>

namespace sonigrab {

// The shortest text that reads back as `value`, whole numbers keeping one
// decimal place ("30.0", "-2.0", "2.5"); very large or very small magnitudes in
// exponent form ("1e+20", "1e-05"); "nan", "inf" and "-inf" for the others.
std::string decimalText(double value);

// `value` with `decimals` places, as printf's "%.Nf" writes it ("2.50", "-0.0").
std::string fixedText(double value, int decimals);

}  // namespace sonigrab
