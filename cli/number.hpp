#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::cli {

// Reads `text` as a floating-point number, whole: decimal ("120", "1e3",
// "2.5", ".5", "1.") or hexadecimal with a mandatory binary exponent
// ("0x1p10", "0x1.8p1"), with an optional sign, underscores only between
// digits (or right after "0x"), and "inf", "infinity" (signed or not) and
// "nan" in any letter case. Refusals quote the text and end in "invalid
// syntax", or in "value out of range" beyond the range of a double; results
// too small for a double become zero or a subnormal, without a refusal.
std::expected<double, std::string> parseFloat(std::string_view text);

// Reads `text` as parseFloat does and truncates toward zero. Infinities, NaN
// and results outside the signed 64-bit range are refused. The largest
// integers are not all exact doubles: "9223372036854775807" reads as 2^63 and
// is refused.
std::expected<std::int64_t, std::string> parseTruncatedInt64(std::string_view text);

}  // namespace vantrel::cli
