#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::http {

// A header value of the "type/subtype; name=value" shape (Content-Type), or
// of the "disposition; name=value" shape (Content-Disposition).
struct MediaType {
  std::string type;  // lower-cased, without parameters
  // Parameter names lower-cased; values unquoted. Names are unique.
  std::vector<std::pair<std::string, std::string>> parameters;

  // The value of parameter `name` (lower-case), if present.
  std::optional<std::string_view> parameter(std::string_view name) const;
};

// The media type alone: the text before the first ";", trimmed and
// lower-cased. Never fails; a malformed value gives whatever stands there.
std::string mediaTypeOf(std::string_view headerValue);

// Reads the whole value, parameters included. Gives nothing when the type is
// not a token (optionally "/" and a second token), when a parameter is not
// `token "=" (token | quoted-string)`, or when a parameter name repeats.
std::optional<MediaType> parseMediaType(std::string_view headerValue);

}  // namespace vantrel::http
