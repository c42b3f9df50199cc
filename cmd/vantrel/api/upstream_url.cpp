#include "cmd/vantrel/api/upstream_url.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace vantrel {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr std::size_t kInsertionSortedParameters = 16;

// RFC 3986's unreserved characters, as a table: every byte of an upstream
// URL's query is looked up twice.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~';
  }
  return table;
}();

bool isUnreserved(unsigned char c) { return kUnreserved[c]; }

void appendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 0xF];
}

}  // namespace

std::string joinPath(std::string_view prefix, std::string_view path) {
  std::string joined;
  joined.reserve(prefix.size() + path.size() + 1);
  joined.append(prefix).append("/").append(path);

  std::vector<std::string_view> segments;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (const auto segment : segments) cleaned.append("/").append(segment);
  return cleaned.empty() ? "/" : cleaned;
}

// Not the router's escaper (http/server/router.cpp): that one writes the
// Location of redirects as Go's EscapedPath does; this one keeps every
// RFC 3986 path character so that Prometheus decodes exactly the route.
std::string escapePath(std::string_view path) {
  static constexpr std::string_view kAllowed = "/:@!$&'()*+,;=";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || kAllowed.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

void appendQueryEscaped(std::string& out, std::string_view text) {
  // Sized once, then written in place: the expression makes up most of an
  // upstream URL, and appending byte by byte showed in the request profile.
  // Names and numbers (time, start, step) need no escape and are copied whole.
  std::size_t size = text.size();
  std::size_t plain = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    plain += isUnreserved(c);
    if (!isUnreserved(c) && c != ' ') size += 2;
  }
  if (plain == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t start = out.size();
  // Every byte is written below: the string grows without being zeroed.
  out.resize_and_overwrite(start + size, [&](char* data, std::size_t) {
    char* to = data + start;
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (isUnreserved(c)) {
        *to++ = ch;
      } else if (c == ' ') {
        *to++ = '+';
      } else {
        *to++ = '%';
        *to++ = kUpperHex[c >> 4];
        *to++ = kUpperHex[c & 0xF];
      }
    }
    return start + size;
  });
}

std::string encodeParameters(std::vector<QueryParameter> parameters) {
  const auto byName = [](const QueryParameter& a, const QueryParameter& b) {
    return a.name < b.name;
  };
  // A query has a handful of parameters: those are sorted by insertion (which
  // keeps equal names in their order too), as std::stable_sort takes a buffer
  // from the heap even for two. Many are left to it.
  if (parameters.size() <= kInsertionSortedParameters) {
    for (auto next = parameters.begin(); next != parameters.end(); ++next) {
      const QueryParameter taken = *next;
      auto at = next;
      for (; at != parameters.begin() && byName(taken, *std::prev(at)); --at) *at = *std::prev(at);
      *at = taken;
    }
  } else {
    std::stable_sort(parameters.begin(), parameters.end(), byName);
  }
  std::string out;
  std::size_t plain = 0;
  for (const auto& parameter : parameters)
    plain += parameter.name.size() + parameter.value.size() + 2;
  out.reserve(plain + plain / 2);
  for (const auto& parameter : parameters) {
    if (!out.empty()) out += '&';
    appendQueryEscaped(out, parameter.name);
    out += '=';
    if (parameter.valueEscaped) {
      out += parameter.value;
    } else {
      appendQueryEscaped(out, parameter.value);
    }
  }
  return out;
}

}  // namespace vantrel
