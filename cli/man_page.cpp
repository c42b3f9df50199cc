#include "cli/man_page.hpp"

namespace vantrel::cli {
namespace {

// Escapes text for troff: a backslash prints as \e and a hyphen-minus as \-
// (so that flags copy out of the rendered page as typed), and a line that
// would begin with a control character gets \& in front. Runs of white space
// become one blank, so that no text starts a line of its own.
std::string escapeText(std::string_view text) {
  std::string out;
  bool pendingBlank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      pendingBlank = !out.empty();
      continue;
    }
    if (pendingBlank) out += ' ';
    pendingBlank = false;
    if (out.empty() && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A text line: an empty one would make an empty paragraph line, which groff
// warns about, so it holds a zero-width character instead.
std::string textLine(std::string_view text) {
  std::string line = escapeText(text);
  if (line.empty()) line = "\\&";
  line += '\n';
  return line;
}

// A macro argument between double quotes, where a double quote is \(dq.
std::string argument(std::string_view text) {
  std::string out = "\"";
  for (const char c : escapeText(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string formatManPage(std::string_view name, std::string_view description,
                          std::span<const UsageRow> rows) {
  std::string out = ".TH " + argument(name) + " 1 \"\" \"\" \"\"\n";
  // Flag names and defaults read best unbroken and without stretched blanks.
  out += ".nh\n.ad l\n";
  out += ".SH \"NAME\"\n";
  out += textLine(name);
  out += ".SH \"SYNOPSIS\"\n";
  out += "\\fB" + escapeText(name) + " [<flags>]\\fR\n";
  out += ".SH \"DESCRIPTION\"\n";
  out += textLine(description);
  out += ".SH \"OPTIONS\"\n";
  for (const UsageRow& row : rows) {
    out += ".TP\n";
    out += "\\fB" + escapeText(row.first) + "\\fR\n";
    out += textLine(row.help);
  }
  return out;
}

}  // namespace vantrel::cli
