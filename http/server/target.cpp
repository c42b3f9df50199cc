/*
 * Turns a request target into a decoded path by trying its forms in turn: asterisk, origin,
 * absolute, then CONNECT. Query and fragment are cut off before unescaping, so an escaped "%3F" or
 * "%23" ends up in the path as a plain character and does not end it.
 */
#include "http/server/target.hpp"

#include "http/wire/text.hpp"

namespace vantrel::http {
namespace {

std::optional<std::string> unescapePath(std::string_view text) {
  // Most paths hold no escape: they are taken whole.
  const std::size_t firstEscape = text.find('%');
  if (firstEscape == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, firstEscape));
  for (std::size_t i = firstEscape; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A digit position past the end counts as a bad digit, so a trailing "%4" fails like "%zz".
    // For "%2F" the two values are 2 and 15, giving 47, a slash.
    const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a leading "scheme:" including the colon, or 0.
std::size_t schemeLength(std::string_view target) {
  if (target.empty() || !isAlpha(target.front())) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i + 1;
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> decodeTargetPath(std::string_view method, std::string_view target) {
  target = target.substr(0, target.find('#'));
  if (target == "*") return std::string("*");
  if (target.starts_with('/')) return unescapePath(target.substr(0, target.find('?')));

  // "example.com:443" also passes as a scheme, dots being allowed there, so the "//" is what keeps
  // CONNECT's authority form out of this branch.
  if (const std::size_t scheme = schemeLength(target);
      scheme > 0 && target.substr(scheme).starts_with("//")) {
    std::string_view rest = target.substr(scheme + 2);
    rest = rest.substr(0, rest.find('?'));
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string();
    return unescapePath(rest.substr(slash));
  }
  if (method == "CONNECT") return std::string();
  return std::nullopt;
}

}  // namespace vantrel::http
