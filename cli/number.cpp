#include "cli/number.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "cli/quote.hpp"

namespace vantrel::cli {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexLetter(char c) { return lower(c) >= 'a' && lower(c) <= 'f'; }

bool equalsIgnoringCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lower(text[i]) != word[i]) return false;
  }
  return true;
}

std::string failure(std::string_view text, std::string_view reason) {
  return "strconv.ParseFloat: parsing " + quote(text) + ": " + std::string(reason);
}

// "inf", "infinity" with or without a sign, and "nan" without one.
std::optional<double> readSpecial(std::string_view text) {
  std::string_view rest = text;
  double sign = 1;
  const bool hasSign = !rest.empty() && (rest[0] == '+' || rest[0] == '-');
  if (hasSign) {
    if (rest[0] == '-') sign = -1;
    rest.remove_prefix(1);
  }
  if (equalsIgnoringCase(rest, "inf") || equalsIgnoringCase(rest, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (!hasSign && equalsIgnoringCase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// An underscore must stand between two digits, where a base prefix counts as
// a digit.
bool underscoresBetweenDigits(std::string_view text, bool hex) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (hex) {
    i = 2;
    saw = '0';
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (isDigit(c) || (hex && isHexLetter(c))) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Whether the whole text is a decimal or hexadecimal number; sets `hex`.
bool isNumber(std::string_view text, bool& hex) {
  std::size_t i = 0;
  bool underscores = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  char exponentMark = 'e';
  hex = i + 2 < text.size() && text[i] == '0' && lower(text[i + 1]) == 'x';
  if (hex) {
    i += 2;
    exponentMark = 'p';
  }
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if (isDigit(c) || (hex && isHexLetter(c))) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  if (i < text.size() && lower(text[i]) == exponentMark) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= text.size() || !isDigit(text[i])) return false;
    for (; i < text.size() && (isDigit(text[i]) || text[i] == '_'); ++i) {
      if (text[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != text.size()) return false;
  return !underscores || underscoresBetweenDigits(text, hex);
}

}  // namespace

std::expected<double, std::string> parseFloat(std::string_view text) {
  if (const auto special = readSpecial(text)) return *special;
  bool hex = false;
  if (!isNumber(text, hex)) return std::unexpected(failure(text, "invalid syntax"));

  std::string digits;
  digits.reserve(text.size());
  for (const char c : text) {
    if (c != '_') digits += c;
  }
  // The syntax is checked above, so strtod reads the whole text; it rounds
  // correctly for both bases and reports overflow and underflow alike with
  // ERANGE, of which only overflow is a refusal. The "C" locale keeps the
  // decimal point a point whatever the process's locale is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  errno = 0;
  const double value = strtod_l(digits.c_str(), nullptr, cLocale);
  if (errno == ERANGE && std::isinf(value)) {
    return std::unexpected(failure(text, "value out of range"));
  }
  return value;
}

std::expected<std::int64_t, std::string> parseTruncatedInt64(std::string_view text) {
  const auto value = parseFloat(text);
  if (!value) return std::unexpected(value.error());
  if (!std::isfinite(*value)) {
    return std::unexpected("invalid integer " + quote(text) + ": not a finite number");
  }
  const double truncated = std::trunc(*value);
  if (truncated < -0x1p63 || truncated >= 0x1p63) {
    return std::unexpected("invalid integer " + quote(text) +
                           ": outside the signed 64-bit range after truncation");
  }
  return static_cast<std::int64_t>(truncated);
}

}  // namespace vantrel::cli
