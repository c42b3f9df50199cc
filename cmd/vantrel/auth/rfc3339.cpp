#include "cmd/vantrel/auth/rfc3339.hpp"

#include <cstddef>
#include <cstdint>

namespace vantrel {

using std::chrono::system_clock;

std::optional<system_clock::time_point> parseRfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  };
  auto literal = [&](std::string_view accepted) {
    if (pos < text.size() && accepted.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };

  const auto year = digits(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !literal("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;

  std::chrono::nanoseconds fraction{0};
  if (literal(".")) {
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }

  std::chrono::minutes offset{0};
  if (!literal("Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const bool east = text[pos] == '+';
    ++pos;
    const auto offsetHours = digits(2);
    if (!offsetHours || !literal(":")) return std::nullopt;
    const auto offsetMinutes = digits(2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offset = std::chrono::hours(*offsetHours) + std::chrono::minutes(*offsetMinutes);
    if (!east) offset = -offset;
  }
  if (pos != text.size()) return std::nullopt;

  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  // Whole seconds first: every four-digit year fits in them.
  const std::chrono::sys_seconds seconds = std::chrono::sys_days(date) + std::chrono::hours(*hour) +
                                           std::chrono::minutes(*minute) +
                                           std::chrono::seconds(*second) - offset;
  constexpr std::chrono::sys_seconds kEarliest = std::chrono::sys_days(std::chrono::year_month_day{
      std::chrono::year(1970), std::chrono::January, std::chrono::day(1)});
  constexpr std::chrono::sys_seconds kLatest = std::chrono::sys_days(std::chrono::year_month_day{
      std::chrono::year(2200), std::chrono::January, std::chrono::day(1)});
  if (seconds < kEarliest) return system_clock::time_point(kEarliest.time_since_epoch());
  if (seconds >= kLatest) return system_clock::time_point(kLatest.time_since_epoch());
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(seconds.time_since_epoch() + fraction));
}

}  // namespace vantrel
