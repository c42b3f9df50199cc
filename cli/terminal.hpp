#pragma once

#include <string_view>

namespace vantrel::cli {

// The width at which text written to `fd` is laid out: the integer held by the
// environment variable COLUMNS (an optional sign and decimal digits, nothing
// else), else the column count of the terminal open on `fd`, else 80.
int outputWidth(int fd);

// Writes all of `text` to `fd`. Failures are ignored: there is nowhere left to
// report them.
void writeAll(int fd, std::string_view text);

}  // namespace vantrel::cli
