#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::http {

// The path of a request target with its percent-escapes resolved, without
// the query string or a fragment. Takes the origin form ("/p?q"), the
// absolute form ("http://host/p?q"), "*", and the authority form for CONNECT
// (which has no path). Gives nothing for any other target and for a "%" not
// followed by two hexadecimal digits.
std::optional<std::string> decodeTargetPath(std::string_view method, std::string_view target);

}  // namespace vantrel::http
