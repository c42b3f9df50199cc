#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vantrel::http {

// The body as sent before the "Content-Encoding" `coding` was applied:
// "gzip", "x-gzip" and "deflate" are decoded, "" and "identity" leave the
// body as it is, anything else is refused. Bytes after the end of the
// compressed stream are ignored.
std::expected<std::string, std::string> decodeContent(std::string_view coding, std::string body);

}  // namespace vantrel::http
