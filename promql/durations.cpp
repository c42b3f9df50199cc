/*
 * Converts durations between query text and nanosecond counts, with one unit table serving both
 * directions. Milliseconds stand outside the table and come after its last unit. The reader adds
 * up number and unit pairs and writes its result only once the whole text is valid. The printer
 * picks a single unit, so "1h30m" is read and printed back as "90m".
 */
#include "promql/durations.hpp"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <system_error>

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
  // Number and unit pairs, each unit at most once and larger units first:
  // "1h30m", "1m0s", "500ms", "2y".
  constexpr std::int64_t kMaxNs = std::numeric_limits<std::int64_t>::max();
  std::size_t pos = 0;
  // One past the last unit read, so the order test below refuses repeats as well as larger units:
  // in "30m1h" the hour has index 3 where at least 5 is needed.
  std::size_t nextUnit = 0;  // index into kUnits; kMilliseconds after them
  constexpr std::size_t kMilliseconds = std::size(kUnits);
  std::int64_t total = 0;
  if (text.empty()) return false;
  while (pos < text.size()) {
    const std::size_t digitsStart = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == digitsStart || pos >= text.size()) return false;
    std::size_t unit = 0;
    std::int64_t unitMs = 1;
    // Tested before the table, or "5ms" would be taken as five minutes with a stray "s" behind.
    if (text.substr(pos, 2) == "ms") {
      unit = kMilliseconds;
      pos += 2;
    } else {
      while (unit < kMilliseconds && kUnits[unit].letter != text[pos]) ++unit;
      if (unit == kMilliseconds) return false;
      unitMs = kUnits[unit].seconds * kMillisPerSecond;
      ++pos;
    }
    if (unit < nextUnit) return false;
    nextUnit = unit + 1;
    std::int64_t count = 0;
    auto [end, ec] = std::from_chars(text.data() + digitsStart,
                                     text.data() + pos - (unit == kMilliseconds ? 2 : 1), count);
    (void)end;
    const std::int64_t unitNs = unitMs * (kSecond / kMillisPerSecond);
    // Dividing the limit tells whether the product fits without computing it; the sum below is
    // tested the same way.
    if (ec != std::errc() || count > kMaxNs / unitNs) return false;
    const std::int64_t ns = count * unitNs;
    if (total > kMaxNs - ns) return false;
    total += ns;
  }
  if (total <= 0) return false;
  value = total;
  return true;
}

void appendDuration(std::string& out, Duration value) {
  if (value < 0) {
    out += '-';
    // The most negative count has no positive counterpart; a millisecond
    // less changes nothing that is printed.
    value = value == std::numeric_limits<std::int64_t>::min() ? -(value + kSecond) : -value;
  }
  const std::int64_t ms = value / (kSecond / kMillisPerSecond);
  if (ms == 0) {
    out += "0s";
    return;
  }
  std::int64_t count = ms;
  std::string_view unit = "ms";
  // 5,400,000 ms is no whole number of hours but is 90 minutes, giving "90m"; 1500 ms fits no unit
  // here and keeps "ms". The loop variable must stay a reference, as the view of its letter is
  // used after the loop.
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
