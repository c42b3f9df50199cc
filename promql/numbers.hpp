#pragma once

#include <string>
#include <string_view>

namespace vantrel::promql {

// Reads a number token: decimal with optional fraction and exponent,
// hexadecimal after "0x", octal after a leading "0", or the words "inf" and
// "nan" in any case. Gives false when the text is not a number of the dialect
// or is too large for a 64-bit float.
bool parseNumber(std::string_view text, double& value);

// Appends the shortest text that reads back as the same value: plain notation
// for decimal exponents -4 to 5, exponent notation otherwise; "+Inf", "-Inf",
// "NaN".
void appendNumber(std::string& out, double value);

}  // namespace vantrel::promql
