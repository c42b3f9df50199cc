#pragma once

#include <string>
#include <string_view>

#include "promql/ast.hpp"

namespace vantrel::promql {

// Reads a duration token: a whole decimal number and one unit letter of
// "smhdwy" (a year is 365 days). Gives false for anything else, for zero and
// for a duration too long to count in 64-bit nanoseconds.
bool parseDuration(std::string_view text, Duration& value);

// Appends the duration in whole milliseconds with the largest unit that
// divides it ("2h", "1w", "90s", "1500ms"); zero is "0s".
void appendDuration(std::string& out, Duration value);

}  // namespace vantrel::promql
