#include "http/server/media_type.hpp"

#include <algorithm>

#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

// The "tspecials" of MIME (RFC 2045 §5.1), which media types are written
// in: unlike the token rule of HTTP fields (text::isTokenChar), "{", "}"
// and the blanks are not among them, so a parameter like "a{b}" stays one
// token, as Go's and Python's MIME readers take it.
bool isSpecial(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isSpecial(c); }

std::string_view consumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A quoted-string: a backslash escapes only a special character; before any
// other character it stands for itself, as some clients send unescaped
// Windows paths. Gives nothing at a line break or without the closing quote.
std::optional<std::string> consumeQuoted(std::string_view& text) {
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < text.size() && isSpecial(text[i + 1])) {
      value.push_back(text[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    value.push_back(c);
  }
  return std::nullopt;
}

bool validType(std::string_view type) {
  if (consumeToken(type).empty()) return false;
  if (type.empty()) return true;
  if (type.front() != '/') return false;
  type.remove_prefix(1);
  return !consumeToken(type).empty() && type.empty();
}

}  // namespace

std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
  for (const auto& [key, value] : parameters) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::string mediaTypeOf(std::string_view headerValue) {
  return toLowerAscii(trimSpace(headerValue.substr(0, headerValue.find(';'))));
}

std::optional<MediaType> parseMediaType(std::string_view headerValue) {
  MediaType result;
  result.type = mediaTypeOf(headerValue);
  if (!validType(result.type)) return std::nullopt;

  std::string_view rest = headerValue.substr(std::min(headerValue.find(';'), headerValue.size()));
  for (;;) {
    rest = trimLeftSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const std::string name = toLowerAscii(consumeToken(rest));
    if (name.empty()) return std::nullopt;
    rest = trimLeftSpace(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = trimLeftSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = consumeQuoted(rest);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      const std::string_view token = consumeToken(rest);
      if (token.empty()) return std::nullopt;
      value = token;
    }
    if (result.parameter(name)) return std::nullopt;
    result.parameters.emplace_back(name, std::move(value));
  }
  return result;
}

}  // namespace vantrel::http
