#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantrel::cli {

// One row of the flag table: the flag's usage form and its help text.
struct UsageRow {
  std::string first;
  std::string help;
};

// Lays rows out in two columns at output width `width`. The first column is
// as wide as the longest first column shorter than 30 characters; each row is
// 2 blanks, the first column padded to that width, 2 blanks and the help text
// wrapped (see wrap) to what is left of the width. A first column of 30 or
// more characters is followed by its 2 blanks and a line break, and the help
// text starts on the next line. Continuation lines are indented to the help
// column. Every line ends with a line feed.
std::string formatRows(std::span<const UsageRow> rows, int width);

// The whole usage text: "usage: NAME [<flags>]", an empty line, the wrapped
// description and an empty line (both left out for an empty description),
// then "Flags:", the rows and an empty line.
std::string formatUsage(std::string_view name, std::string_view description,
                        std::span<const UsageRow> rows, int width);

}  // namespace vantrel::cli
