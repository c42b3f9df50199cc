/*
 * Lays out the usage text: a heading, the wrapped description and a two-column table of flags. The
 * table takes two passes over the rows, because the width of the first column must be known before
 * any help text can be wrapped and aligned.
 */
#include "cli/usage.hpp"

#include <vector>

#include "cli/wrap.hpp"
#include "text/utf8.hpp"

namespace vantrel::cli {
namespace {

constexpr std::size_t kIndent = 2;
constexpr std::size_t kPadding = 2;
// First columns at least this wide stand on a line of their own and do not
// widen the column.
constexpr std::size_t kOwnLine = 30;

}  // namespace

std::string formatRows(std::span<const UsageRow> rows, int width) {
  // Rows of 6, 20 and 34 characters give a column of 20, so help text starts after 2 + 20 + 2 = 24
  // blanks or characters.
  std::size_t column = 0;
  for (const UsageRow& row : rows) {
    const std::size_t length = text::countChars(row.first);
    if (length < kOwnLine && length > column) column = length;
  }
  const std::string helpIndent(kIndent + column + kPadding, ' ');
  // Computed in long long because width may be as low as INT_MIN. A width of 80 with a column of
  // 20 leaves 56; a result below 1 is raised to 1.
  const long long helpWidth = static_cast<long long>(width) - static_cast<long long>(column) -
                              static_cast<long long>(kIndent + kPadding);
  const int wrapWidth =
      helpWidth < 1 ? 1 : (helpWidth > 1 << 20 ? 1 << 20 : static_cast<int>(helpWidth));

  std::string out;
  for (const UsageRow& row : rows) {
    const std::size_t length = text::countChars(row.first);
    out.append(kIndent, ' ');
    out += row.first;
    if (length < column) out.append(column - length, ' ');
    out.append(kPadding, ' ');
    // The help text moves to the next line, indented like that of the other rows.
    if (length >= kOwnLine) {
      out += '\n';
      out += helpIndent;
    }
    std::vector<std::string> lines = wrap(row.help, wrapWidth);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += helpIndent;
      out += lines[i];
      out += '\n';
    }
    // A row without help still needs its line ended, or the next flag would join it.
    if (lines.empty()) out += '\n';
  }
  return out;
}

std::string formatUsage(std::string_view name, std::string_view description,
                        std::span<const UsageRow> rows, int width) {
  std::string out = "usage: ";
  out += name;
  out += " [<flags>]\n\n";
  const std::vector<std::string> lines = wrap(description, width);
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  if (!lines.empty()) out += '\n';
  out += "Flags:\n";
  out += formatRows(rows, width);
  out += '\n';
  return out;
}

}  // namespace vantrel::cli
