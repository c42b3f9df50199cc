#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vantrel {

// The instant an RFC 3339 date-time names ("2024-01-01T00:00:00.5+01:00";
// "T" and "Z" in either case), or nothing when the text is not one.
// Instants before 1970 read as 1970 and instants after 2200 as 2200, which
// keeps arithmetic with the clocks safe.
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

}  // namespace vantrel
