#pragma once

#include <string>
#include <string_view>

#include "http/server/form.hpp"

namespace vantrel {

// Joins `prefix` and `path` with one "/" and cleans the result as a
// "/"-separated path: repeated "/" collapse, "." and ".." are resolved, and a
// trailing "/" is dropped.
std::string joinPath(std::string_view prefix, std::string_view path);

// Escapes a path for a URL, keeping "/" and the characters allowed in a path.
std::string escapePath(std::string_view path);

// Escapes a query-string component: ASCII letters, digits, "-", "_", "." and
// "~" stay, a blank becomes "+", every other byte "%XX" in upper case.
void appendQueryEscaped(std::string& out, std::string_view text);

// Encodes parameters as a query string, names in ascending byte order and the
// values of one name in their order.
std::string encodeParameters(http::Values parameters);

}  // namespace vantrel
