#include "promql/durations.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vantrel::promql {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMillisPerSecond = 1000;

struct Unit {
  char letter;
  std::int64_t seconds;
};

// Largest first, as the printer tries them.
constexpr Unit kUnits[] = {
    {'y', 365 * 24 * 3600},
    {'w', 7 * 24 * 3600},
    {'d', 24 * 3600},
    {'h', 3600},
    {'m', 60},
    {'s', 1},
};

}  // namespace

bool parseDuration(std::string_view text, Duration& value) {
  if (text.size() < 2) return false;
  const char letter = text.back();
  std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t seconds = 0;
  for (const Unit& unit : kUnits) {
    if (unit.letter == letter) seconds = unit.seconds;
  }
  if (seconds == 0) return false;
  std::int64_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (count <= 0) return false;
  const std::int64_t unitNs = seconds * kSecond;
  if (count > std::numeric_limits<std::int64_t>::max() / unitNs) return false;
  value = count * unitNs;
  return true;
}

void appendDuration(std::string& out, Duration value) {
  const std::int64_t ms = value / (kSecond / kMillisPerSecond);
  if (ms == 0) {
    out += "0s";
    return;
  }
  std::int64_t count = ms;
  std::string_view unit = "ms";
  for (const Unit& u : kUnits) {
    const std::int64_t unitMs = u.seconds * kMillisPerSecond;
    if (ms % unitMs == 0) {
      count = ms / unitMs;
      unit = std::string_view(&u.letter, 1);
      break;
    }
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, count);
  (void)ec;
  out.append(buf, end);
  out += unit;
}

}  // namespace vantrel::promql
