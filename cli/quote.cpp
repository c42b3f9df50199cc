/*
 * Renders arbitrary bytes as a double-quoted string for messages. The text is decoded one UTF-8
 * character at a time, and each character is either copied or replaced by an escape, with
 * undecodable bytes escaped singly so that bad input still yields a result.
 */
#include "cli/quote.hpp"

#include <cstdio>

#include "text/utf8.hpp"

namespace vantrel::cli {
namespace {

// Characters that print nothing visible or move the cursor: left escaped so
// that a quoted text shows exactly what it holds.
bool isInvisible(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xA0 || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || (c >= 0xE000 && c <= 0xF8FF) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  // Room for a two-character prefix, the eight digits of a 32-bit value and the terminating zero.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decodeUtf8(text, pos);
    if (!c.valid) {
      // The cast keeps a negative char from widening with its sign: byte 0xFF gives \xff, not
      // \xffffffff.
      appendHex(out, "\\x", static_cast<unsigned char>(text[pos]), 2);
    } else if (c.codePoint == '"' || c.codePoint == '\\') {
      out += '\\';
      out += static_cast<char>(c.codePoint);
    } else if (c.codePoint >= 0x20 && c.codePoint < 0x7F) {
      out += static_cast<char>(c.codePoint);
    } else if (c.codePoint < 0x80) {
      switch (c.codePoint) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Takes the remaining ASCII controls, including DEL, which the printable range above
          // leaves out: 0x1B gives \x1b.
          appendHex(out, "\\x", c.codePoint, 2);
      }
    } else if (isInvisible(c.codePoint)) {
      appendHex(out, "\\u", c.codePoint, 4);
    } else {
      out.append(text.substr(pos, c.length));
    }
    // The length has to be at least 1 for invalid input as well, or the loop would not advance.
    pos += c.length;
  }
  out += '"';
  return out;
}

}  // namespace vantrel::cli
