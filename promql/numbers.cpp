/*
 * Turns number text of the query language into doubles and doubles back into text. parseNumber
 * tries the words first, then hexadecimal, then octal, and leaves the rest to std::from_chars, so
 * the order of its tests decides how a text such as "010" reads. Its helpers check digits, build
 * integers with an overflow guard and tell a too large decimal from a too small one. appendNumber
 * takes the shortest digits from std::to_chars and lays them out itself.
 */
#include "promql/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace vantrel::promql {
namespace {

// Only `text` is folded, and only in ASCII, so `lower` must be given in lower case.
bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// True for an empty text, which is why parseNumber tests for missing hexadecimal digits on its
// own.
bool allOf(std::string_view text, bool (*pred)(char)) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads digits of `base` into a value no larger than the largest int64.
bool parseInteger(std::string_view digits, int base, std::uint64_t& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  value = 0;
  for (char c : digits) {
    std::uint64_t d = isDigit(c) ? static_cast<std::uint64_t>(c - '0')
                                 : static_cast<std::uint64_t>((c | 0x20) - 'a' + 10);
    // Tested before multiplying, so the arithmetic cannot wrap. In base 16, after the fifteen
    // digits 7FFFFFFFFFFFFFF a final "F" just passes, as (kMax - 15) / 16 is that same value.
    if (value > (kMax - d) / static_cast<std::uint64_t>(base)) return false;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  return true;
}

// Whether a decimal text that does not fit a double is too large (rather
// than too small, which reads as zero).
bool overflows(std::string_view text) {
  std::size_t e = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view rest = text.substr(e + 1);
    bool negative = !rest.empty() && rest.front() == '-';
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) rest.remove_prefix(1);
    for (char c : rest) {
      // Stops growing once it has reached 1e9, which keeps a long row of exponent digits from
      // overflowing the 64-bit value.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  // The power of ten of the first significant digit, plus one.
  std::size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // For "1e400" this is 1, and 1 + 400 > 0 means too large. For "0.001e-400" it is -2, and the sum
  // -402 means too small.
  std::int64_t magnitude = first < point ? static_cast<std::int64_t>(point - first)
                                         : -static_cast<std::int64_t>(first - point - 1);
  return magnitude + exponent > 0;
}

}  // namespace

bool parseNumber(std::string_view text, double& value) {
  if (text.empty()) return false;
  if (equalsFolded(text, "inf")) {
    value = std::numeric_limits<double>::infinity();
    return true;
  }
  if (equalsFolded(text, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    std::uint64_t v = 0;
    if (digits.empty() || !allOf(digits, isHex) || !parseInteger(digits, 16, v)) return false;
    value = static_cast<double>(v);
    return true;
  }
  // "010" gives 8, while "08" fails the octal test and is read as decimal 8. A lone "0" goes the
  // decimal way too.
  if (text.size() > 1 && text[0] == '0' && allOf(text, isOctal)) {
    std::uint64_t v = 0;
    if (parseInteger(text, 8, v)) {
      value = static_cast<double>(v);
      return true;
    }
    // Too large for an integer: read as a decimal number instead.
  }
  double v = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) return false;
    v = 0;
  } else if (ec != std::errc()) {
    return false;
  }
  value = v;
  return true;
}

void appendNumber(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return;  // cannot happen with this buffer
  // buf holds [-]d[.ddd]e(+|-)dd[d]: gather the significant digits and the
  // exponent, then lay them out.
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::size_t pos = 0;
  if (text[pos] == '-') {
    out += '-';
    ++pos;
  }
  const std::size_t e = text.find('e');
  char digits[32];
  std::size_t count = 0;
  for (std::size_t i = pos; i < e; ++i) {
    if (text[i] != '.') digits[count++] = text[i];
  }
  int exponent = 0;
  // std::from_chars refuses a leading "+", so that sign is stepped over, while a "-" is kept and
  // read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);

  if (exponent < -4 || exponent > 5) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, count - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    char expBuf[8];
    auto [expEnd, expEc] = std::to_chars(expBuf, expBuf + sizeof expBuf, magnitude);
    (void)expEc;
    out.append(expBuf, expEnd);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // 0.00012 has the digits "12" and exponent -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
    return;
  }
  // 1200 has the digits "12" and exponent 3, so two zeros are added; 12.5 has "125" and exponent
  // 1, so the point goes after two digits.
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (count <= intDigits) {
    out.append(digits, count);
    out.append(intDigits - count, '0');
  } else {
    out.append(digits, intDigits);
    out += '.';
    out.append(digits + intDigits, count - intDigits);
  }
}

}  // namespace vantrel::promql
