#pragma once

#include <string>
#include <string_view>

#include "promql/ast.hpp"

namespace vantrel::promql {

// Reads a duration token: pairs of a whole decimal number and a unit, the
// units "y" (365 days), "w", "d", "h", "m", "s" and "ms" each at most once and
// in this order ("1h30m", "1m0s", "250ms"). Gives false for anything else, for
// zero and for a duration too long to count in 64-bit nanoseconds.
bool parseDuration(std::string_view text, Duration& value);

// Appends the duration in whole milliseconds with the largest unit that
// divides it ("2h", "1w", "90s", "1500ms"), a negative one with "-" in front;
// zero is "0s".
void appendDuration(std::string& out, Duration value);

}  // namespace vantrel::promql
