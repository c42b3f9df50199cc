#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::text {

// One character read from UTF-8 text. A byte that does not start a valid
// sequence reads as U+FFFD with length 1, so that every byte is consumed.
struct Utf8Char {
  char32_t codePoint = 0;
  std::size_t length = 0;
  bool valid = false;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character that begins at `pos` (which must be inside `text`).
// Overlong forms, surrogates and values above U+10FFFF are invalid.
Utf8Char decodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `codePoint`.
void appendUtf8(std::string& out, char32_t codePoint);

// The number of characters in `text`, an invalid byte counting as one. Layout
// widths are measured this way.
std::size_t countChars(std::string_view text);

}  // namespace vantrel::text
