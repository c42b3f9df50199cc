#pragma once

#include <string>
#include <string_view>

namespace vantrel::http {

// Small byte-text helpers shared by the form, router and server code. Only
// ASCII letters and ASCII white space are special to them.

inline bool isSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trimLeftSpace(std::string_view text) {
  while (!text.empty() && isSpaceAscii(text.front())) text.remove_prefix(1);
  return text;
}

inline std::string_view trimSpace(std::string_view text) {
  text = trimLeftSpace(text);
  while (!text.empty() && isSpaceAscii(text.back())) text.remove_suffix(1);
  return text;
}

inline char toLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

inline std::string toLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = toLowerAscii(c);
  return lower;
}

inline bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// A header field name: one or more token characters.
inline bool isHeaderName(std::string_view name) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  if (name.empty()) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || kSeparators.find(c) != std::string_view::npos) return false;
  }
  return true;
}

// A header field value that cannot end the header line or the head.
inline bool isHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The value of a hexadecimal digit, or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vantrel::http
