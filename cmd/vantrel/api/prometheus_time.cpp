#include "cmd/vantrel/api/prometheus_time.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cmd/vantrel/api/prometheus_errors.hpp"

namespace vantrel {
namespace {

// The texts Prometheus writes for the earliest and latest times it knows,
// and what they stand for.
constexpr std::string_view kMinTimeText = "-292273086-05-16T16:47:06Z";
constexpr std::string_view kMaxTimeText = "292277025-08-18T07:12:54.999999999Z";
constexpr long double kMinTimeSeconds = -9223309901257974.0L;
constexpr long double kMaxTimeSeconds = 9223309901257974.999999999L;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Go's float syntax, which strtod does not check: digits (hexadecimal ones
// after "0x" with a mandatory "p" exponent), at most one ".", an exponent,
// and "_" only between digits or after the base prefix.
bool isGoFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (equalsFolded(body, "inf") || equalsFolded(body, "infinity") || equalsFolded(body, "nan")) {
    return true;
  }
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    hex = true;
    i += 2;
  }
  bool digits = false;
  bool dot = false;
  char previous = hex ? 'x' : '\0';
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (hex ? isHexDigit(c) : isDigit(c)) {
      digits = true;
    } else if (c == '_') {
      const bool afterDigitOrPrefix =
          previous == 'x' || (hex ? isHexDigit(previous) : isDigit(previous));
      const bool beforeDigit = i + 1 < s.size() && (hex ? isHexDigit(s[i + 1]) : isDigit(s[i + 1]));
      if (!afterDigitOrPrefix || !beforeDigit) return false;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
    previous = c;
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;
  const char exponent = s[i];
  if (hex ? (exponent != 'p' && exponent != 'P') : (exponent != 'e' && exponent != 'E')) {
    return false;
  }
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool exponentDigits = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      exponentDigits = true;
    } else if (s[i] != '_' || i + 1 == s.size() || !isDigit(s[i + 1]) || !isDigit(s[i - 1])) {
      return false;
    }
  }
  return exponentDigits;
}

std::optional<long double> parseGoFloat(std::string_view text) {
  if (!isGoFloatSyntax(text)) return std::nullopt;
  std::string plain;
  for (const char c : text) {
    if (c != '_') plain += c;
  }
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) return std::nullopt;
  // Go refuses a finite text too large for a double; underflow gives 0.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

// Reads exactly `count` digits at `pos`.
bool fixedDigits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!isDigit(s[pos + i])) return false;
    out = out * 10 + (s[pos + i] - '0');
  }
  pos += count;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Go's time.Parse with RFC3339Nano: a four-digit year, an hour of one or two
// digits, a fraction of any length after "." or ",", then "Z" or an offset.
std::optional<long double> parseRfc3339(std::string_view s) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!fixedDigits(s, pos, 4, year) || !literal(s, pos, '-') || !fixedDigits(s, pos, 2, month) ||
      !literal(s, pos, '-') || !fixedDigits(s, pos, 2, day) || !literal(s, pos, 'T')) {
    return std::nullopt;
  }
  if (pos + 1 < s.size() && isDigit(s[pos]) && isDigit(s[pos + 1])) {
    if (!fixedDigits(s, pos, 2, hour)) return std::nullopt;
  } else if (!fixedDigits(s, pos, 1, hour)) {
    return std::nullopt;
  }
  if (!literal(s, pos, ':') || !fixedDigits(s, pos, 2, minute) || !literal(s, pos, ':') ||
      !fixedDigits(s, pos, 2, second)) {
    return std::nullopt;
  }
  long double fraction = 0;
  if (pos + 1 < s.size() && (s[pos] == '.' || s[pos] == ',') && isDigit(s[pos + 1])) {
    ++pos;
    long double scale = 0.1L;
    while (pos < s.size() && isDigit(s[pos])) {
      fraction += scale * (s[pos] - '0');
      scale /= 10;
      ++pos;
    }
  }
  long long offset = 0;
  if (literal(s, pos, 'Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool negative = s[pos] == '-';
    ++pos;
    int offsetHours = 0, offsetMinutes = 0;
    if (!fixedDigits(s, pos, 2, offsetHours) || !literal(s, pos, ':') ||
        !fixedDigits(s, pos, 2, offsetMinutes) || offsetHours >= 24 || offsetMinutes >= 60) {
      return std::nullopt;
    }
    offset = (offsetHours * 60LL + offsetMinutes) * 60 * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const long long seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600LL + minute * 60LL + second - offset;
  return static_cast<long double>(seconds) + fraction;
}

}  // namespace

std::optional<long double> parsePrometheusTime(std::string_view text) {
  if (auto number = parseGoFloat(text)) return number;
  if (auto time = parseRfc3339(text)) return time;
  if (text == kMinTimeText) return kMinTimeSeconds;
  if (text == kMaxTimeText) return kMaxTimeSeconds;
  return std::nullopt;
}

std::optional<std::string> timeParameterError(std::string_view name, std::string_view text) {
  if (text.empty() || parsePrometheusTime(text)) return std::nullopt;
  std::string message = "invalid parameter \"";
  message += name;
  message += "\": Invalid time value for '";
  message += name;
  message += "': cannot parse ";
  appendGoQuoted(message, text);
  message += " to a valid timestamp";
  return message;
}

}  // namespace vantrel
