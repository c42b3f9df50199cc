/*
 * Turns string bytes into PromQL string literals and reads such literals back. appendQuoted copies
 * plain ASCII in runs and handles everything else one character at a time: ASCII escapes first,
 * then UTF-8 decoding, with isPrintable helping to choose between the character itself and a
 * numeric escape. unquote goes the other way, copying the text between backslashes and decoding
 * each escape, with readHex moving its position forward. Neither direction keeps state between
 * calls.
 */
#include "promql/quoting.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include "text/utf8.hpp"

namespace vantrel::promql {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Takes an unsigned byte so that the shift gives an index from 0 to 15; 0x7F becomes \x7f.
void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Writes the highest digit first and keeps leading zeros, because the escapes have a fixed width:
// 0xAD with four digits gives shifts 12, 8, 4, 0 and the text 00ad.
void appendHexDigits(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Bytes written unchanged without a closer look.
bool plainAscii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `digits` hex digits and leaves `i` behind the last one read. `i` must not be past
// the end, or the unsigned subtraction would wrap. On failure `i` and `value` may already have
// changed, so callers must give up. Eight digits just fill the 32 bits.
bool readHex(std::string_view s, std::size_t& i, int digits, char32_t& value) {
  if (s.size() - i < static_cast<std::size_t>(digits)) return false;
  value = 0;
  for (int k = 0; k < digits; ++k) {
    int v = hexValue(s[i++]);
    if (v < 0) return false;
    value = value << 4 | static_cast<char32_t>(v);
  }
  return true;
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0;
}

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && plainAscii(static_cast<unsigned char>(value[run]))) ++run;
    out.append(value, i, run - i);
    i = run;
    if (i >= n) break;

    // Plain char may be signed, in which case bytes from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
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
          appendHexByte(out, b);
          break;
      }
      continue;
    }
    // Bytes below 0x80 were handled above.
    const text::Utf8Char decoded = text::decodeUtf8(value, i);
    const char32_t cp = decoded.codePoint;
    const std::size_t width = decoded.valid ? decoded.length : 0;
    if (width == 0) {
      appendHexByte(out, b);
      ++i;
      continue;
    }
    // A literal replacement character is what Prometheus's lexer reports as
    // a decoding error, so it travels escaped although it is printable.
    if (isPrintable(cp) && cp != kReplacementCharacter) {
      out.append(value, i, width);
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHexDigits(out, cp, 4);
    } else {
      out += "\\U";
      appendHexDigits(out, cp, 8);
    }
    // The width counts bytes of the input, not characters.
    i += width;
  }
  out += '"';
}

// The token must carry both its quotes, since the last character is cut off without being
// compared. On false, `out` may hold the part decoded so far.
bool unquote(std::string_view token, std::string& out) {
  out.clear();
  if (token.size() < 2) return false;
  const char quote = token.front();
  const std::string_view body = token.substr(1, token.size() - 2);
  // Between backquotes a backslash is an ordinary character, so the body is taken as it stands.
  if (quote == '`') {
    out.assign(body);
    return true;
  }
  // Enough for the whole result, as no escape decodes to more bytes than it takes up in the text.
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t slash = body.find('\\', i);
    if (slash == std::string_view::npos) slash = body.size();
    out.append(body, i, slash - i);
    i = slash;
    if (i >= body.size()) break;
    // A backslash with nothing after it is refused.
    if (++i >= body.size()) return false;
    const char e = body[i++];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
      case '\'':
        // Only the quote that delimits the string may be escaped.
        if (e != quote) return false;
        out += e;
        break;
      case 'x': {
        char32_t v = 0;
        if (!readHex(body, i, 2, v)) return false;
        // One raw byte, not a code point, so the result need not be valid UTF-8.
        out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        char32_t v = 0;
        if (!readHex(body, i, e == 'u' ? 4 : 8, v)) return false;
        // Surrogates and values above the Unicode range have no UTF-8 form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        text::appendUtf8(out, v);
        break;
      }
      default: {
        // An octal escape has exactly three digits: `e` is the first and two more must remain.
        if (e < '0' || e > '7' || body.size() - i < 2) return false;
        unsigned v = static_cast<unsigned>(e - '0');
        for (int k = 0; k < 2; ++k) {
          char d = body[i++];
          if (d < '0' || d > '7') return false;
          // For \101 the value goes 1, 8, 65, which is A.
          v = v << 3 | static_cast<unsigned>(d - '0');
        }
        // Three octal digits reach 511, so \400 (256) and above do not fit a byte.
        if (v > 0xFF) return false;
        out += static_cast<char>(v);
        break;
      }
    }
  }
  return true;
}

}  // namespace vantrel::promql
