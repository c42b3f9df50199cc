#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// A parameter of an upstream query string. The texts belong to the caller.
struct QueryParameter {
  std::string_view name;
  std::string_view value;
  bool valueEscaped = false;  // `value` is already as appendQueryEscaped writes it
};

// Encodes parameters as a query string, names in ascending byte order and the
// values of one name in their order.
std::string encodeParameters(std::vector<QueryParameter> parameters);

}  // namespace vantrel
