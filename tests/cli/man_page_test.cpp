/*
 * Checks the manual page built from a program name, a description and rows of flags with their
 * help. Two tests compare the troff source with expected text, and two more run it through the
 * installed man or groff, which must give no warnings and show the text as it was before escaping.
 * The rendering tests are skipped where groff is absent.
 */
#include "cli/man_page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/temp_dir.hpp"

namespace vantrel::cli {
namespace {

// Each row holds the flag as shown to the user and its help text. Together they bring in hyphens,
// double quotes and a leading "--", which the page has to carry through.
const std::vector<UsageRow> kRows = {
    {"--help", "Show context-sensitive help (also try --help-long and --help-man)."},
    {"--listen-address=\"0.0.0.0:3101\"", "Address to listen on."},
    {"--log-level=info",
     "Only log messages with the given severity or above. One of: [debug, info, warn, error]"},
};

TEST(ManPage, HasTheTitleAndTheFourSections) {
  EXPECT_EQ(formatManPage("vantrel", "The Vantrel", kRows),
            ".TH \"vantrel\" 1 \"\" \"\" \"\"\n"
            ".nh\n"
            ".ad l\n"
            ".SH \"NAME\"\n"
            "vantrel\n"
            ".SH \"SYNOPSIS\"\n"
            "\\fBvantrel [<flags>]\\fR\n"
            ".SH \"DESCRIPTION\"\n"
            "The Vantrel\n"
            ".SH \"OPTIONS\"\n"
            ".TP\n"
            "\\fB\\-\\-help\\fR\n"
            "Show context\\-sensitive help (also try \\-\\-help\\-long and \\-\\-help\\-man).\n"
            ".TP\n"
            "\\fB\\-\\-listen\\-address=\"0.0.0.0:3101\"\\fR\n"
            "Address to listen on.\n"
            ".TP\n"
            "\\fB\\-\\-log\\-level=info\\fR\n"
            "Only log messages with the given severity or above. One of: [debug, info, warn, "
            "error]\n");
}

// A line that starts with a dot or a single quote is a troff request, so such text gets the
// zero-width \& in front. Elsewhere in a line both characters stay as they are.
TEST(ManPage, EscapesWhatTroffWouldInterpret) {
  const std::vector<UsageRow> rows = {{"--path=\"C:\\\\x\"", ".starts with a dot\nand 'quotes"},
                                      {"--empty", ""}};
  const std::string page = formatManPage("my \"prog\"", "'Quoted.", rows);
  // Double quotes delimit the arguments of .TH, so those inside the name become \(dq. In the flag
  // line below they are ordinary text and stay plain.
  EXPECT_NE(page.find(".TH \"my \\(dqprog\\(dq\" 1"), std::string::npos);
  EXPECT_NE(page.find("\n\\&'Quoted.\n"), std::string::npos);
  // The flag holds two backslashes, and each becomes \e, which prints one backslash and does not
  // start an escape.
  EXPECT_NE(page.find("\n\\fB\\-\\-path=\"C:\\e\\ex\"\\fR\n"), std::string::npos);
  // The newline in the help text turns into a space, so no later part of it can land at the start
  // of a line and be read as a request.
  EXPECT_NE(page.find("\n\\&.starts with a dot and 'quotes\n"), std::string::npos);
  // Empty help still yields a line holding only \&, so the .TP entry has a body and does not run
  // into what follows.
  EXPECT_NE(page.find("\n\\fB\\-\\-empty\\fR\n\\&\n"), std::string::npos);
}

// Renders a page as `man -l` does, with every warning on; gives what was
// written to standard error, or nothing when no renderer is installed.
std::optional<std::string> renderWarnings(const std::string& page, std::string* rendered) {
  if (std::system("command -v groff >/dev/null 2>&1") != 0) return std::nullopt;
  const testing::TempDir dir;
  const std::string source = dir.write("page.1", page);
  const std::string output = (dir.path() / "out").string();
  const std::string errors = (dir.path() / "err").string();
  const bool haveMan = std::system("command -v man >/dev/null 2>&1") == 0;
  // The width is fixed and cat replaces the pager, so the output does not depend on the terminal
  // and nothing waits for a key. Without man, groff renders the page itself, with -ww turning on
  // all its warnings.
  const std::string command =
      (haveMan ? "MANWIDTH=80 MANPAGER=cat man --warnings=all -E UTF-8 -l '" + source + "'"
               : "groff -ww -mandoc -Tutf8 '" + source + "'") +
      " >'" + output + "' 2>'" + errors + "' </dev/null";
  // A failed command is recorded but does not end the function, so the warnings it wrote are still
  // read and returned.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::stringstream out;
  out << std::ifstream(output).rdbuf();
  *rendered = out.str();
  std::stringstream err;
  // Inserting an empty file sets the stream's fail bit, which does no harm because only the
  // collected text is used. Both files are read before the temporary directory goes out of scope.
  err << std::ifstream(errors).rdbuf();
  return err.str();
}

TEST(ManPage, RendersWithoutWarnings) {
  std::string rendered;
  const auto warnings = renderWarnings(formatManPage("vantrel", "The Vantrel", kRows), &rendered);
  if (!warnings) GTEST_SKIP() << "groff is not installed";
  EXPECT_EQ(*warnings, "");
  for (const std::string section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"}) {
    EXPECT_NE(rendered.find(section), std::string::npos) << section << " in\n" << rendered;
  }
  // This matches only if the escaped hyphens come out as plain ASCII ones. An unescaped hyphen may
  // be rendered as a different character in UTF-8 output.
  EXPECT_NE(rendered.find("--listen-address=\"0.0.0.0:3101\""), std::string::npos) << rendered;
  EXPECT_NE(rendered.find("Address to listen on."), std::string::npos) << rendered;
}

TEST(ManPage, RendersAwkwardTextWithoutWarnings) {
  const std::vector<UsageRow> rows = {{"--path=\"C:\\\\x\"", ".starts with a dot\nand 'quotes"},
                                      {"--empty", ""}};
  std::string rendered;
  const auto warnings = renderWarnings(formatManPage("prog", "'Quoted.", rows), &rendered);
  if (!warnings) GTEST_SKIP() << "groff is not installed";
  EXPECT_EQ(*warnings, "");
  EXPECT_NE(rendered.find(".starts with a dot and 'quotes"), std::string::npos) << rendered;
  // Both backslashes must survive the trip: two in the row, \e\e in the source, two on the page.
  EXPECT_NE(rendered.find("--path=\"C:\\\\x\""), std::string::npos) << rendered;
}

}  // namespace
}  // namespace vantrel::cli
