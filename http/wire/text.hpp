#pragma once

#include <array>
#include <string>
#include <string_view>

#include "text/ascii.hpp"

namespace vantrel::http {

// The protocol-text helpers of the leaf library, under the names the HTTP
// code has always used.
using text::equalsIgnoreCaseAscii;
using text::isSpaceAscii;
using text::toLowerAscii;
using text::trimLeftSpace;
using text::trimSpace;

// A header field name: one or more token characters.
inline bool isHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!text::isTokenChar(c)) return false;
  }
  return true;
}

// A header field value that cannot end the header line or the head.
inline bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
  // A table: a query arrives with most of its punctuation escaped.
  static constexpr auto kValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<signed char>(d);
    for (int d = 0; d < 6; ++d) {
      values['a' + d] = static_cast<signed char>(10 + d);
      values['A' + d] = static_cast<signed char>(10 + d);
    }
    return values;
  }();
  return kValues[static_cast<unsigned char>(c)];
}

}  // namespace vantrel::http
