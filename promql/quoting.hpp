#pragma once

#include <string>
#include <string_view>

namespace vantrel::promql {

// Appends `value` between double quotes, escaped so that the dialect reads the
// same bytes back: backslash and double quote escaped, the usual control
// escapes, "\x" for bytes outside valid UTF-8 and for other control bytes,
// "\u"/"\U" for characters that are not printable and for U+FFFD; everything
// else verbatim.
void appendQuoted(std::string& out, std::string_view value);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t c);

// Reads a string token as written (with its quotes) into `out`. Gives false
// for an escape the dialect does not have.
bool unquote(std::string_view token, std::string& out);

}  // namespace vantrel::promql
