#include "cmd/vantrel/api/prometheus_errors.hpp"

#include "text/utf8.hpp"

namespace vantrel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

void appendByteEscape(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const text::Utf8Char decoded = text::decodeUtf8(text, i);
    if (!decoded.valid) {
      out += "\\ufffd";
    } else if (decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      appendUnicodeEscape(out, decoded.codePoint);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
}

void appendGoQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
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
          if (c < 0x20 || c == 0x7f) {
            appendByteEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const text::Utf8Char decoded = text::decodeUtf8(text, i);
    if (!decoded.valid) {
      appendByteEscape(out, c);
      i += 1;
      continue;
    }
    // The C1 controls and the two separators are the non-printable code
    // points a label name or time is likely to carry; Go escapes them.
    const unsigned cp = decoded.codePoint;
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff) {
      appendUnicodeEscape(out, cp);
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out += '"';
}

std::string badDataBody(std::string_view message) {
  std::string body = R"({"status":"error","errorType":"bad_data","error":")";
  appendJsonString(body, message);
  body += "\"}";
  return body;
}

}  // namespace vantrel
