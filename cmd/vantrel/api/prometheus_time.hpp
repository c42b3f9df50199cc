#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// A time parameter as Prometheus 2.42's HTTP API reads one: a decimal or
// hexadecimal floating-point number of seconds since the epoch (Go's
// ParseFloat), an RFC 3339 time, or one of the two texts of its own
// boundary times. Gives the seconds, or nothing when Prometheus refuses it.
std::optional<long double> parsePrometheusTime(std::string_view text);

// Prometheus's message for the time parameter `name` whose value `text` it
// cannot parse, or nothing when the value is empty (Prometheus then takes
// its default) or can be parsed.
std::optional<std::string> timeParameterError(std::string_view name, std::string_view text);

}  // namespace vantrel
