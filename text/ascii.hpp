#pragma once

#include <string>
#include <string_view>

namespace vantrel::text {

// Byte-text helpers for protocol text: only ASCII letters, ASCII white space
// and the RFC 9110 token characters are special to them, whatever the bytes
// around them are.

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

// A token character of RFC 9110 (header field names, cookie names): visible
// ASCII but the separators.
inline bool isTokenChar(char c) {
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7f && kSeparators.find(c) == std::string_view::npos;
}

}  // namespace vantrel::text
