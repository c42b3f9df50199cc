#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Appends `text` as the inside of a JSON string the way Prometheus's encoder
// writes it: "<", ">" and "&" escaped for HTML, U+2028 and U+2029 escaped,
// and a byte outside valid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

// Appends `text` quoted as Go's %q writes it, as Prometheus's messages quote
// what the caller sent: printable UTF-8 kept, the usual escapes, every other
// byte as \xNN.
void appendGoQuoted(std::string& out, std::string_view text);

// Prometheus's error document for a request it refuses as bad data (status
// 400), with `message` as its error.
std::string badDataBody(std::string_view message);

}  // namespace vantrel
