#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "http/server/form.hpp"

namespace vantrel::http {

// A multipart/form-data body with more parts than this is not read at all.
inline constexpr std::size_t kMaxMultipartParts = 1000;

// The non-file fields of a multipart/form-data body delimited by `boundary`,
// in order. A part is a field when its Content-Disposition is "form-data"
// with a non-empty "name" and no file name; other parts are passed over.
// Gives nothing when the body does not follow the multipart framing (missing
// delimiter, truncated part, unreadable part head, bad quoted-printable).
std::optional<Values> parseMultipartFields(std::string_view body, std::string_view boundary);

}  // namespace vantrel::http
