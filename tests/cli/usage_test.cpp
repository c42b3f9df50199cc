/*
 * Checks how rows of flags and help texts are laid out in two columns, and how formatUsage puts a
 * header and description before them. The expected texts are compared whole, so blanks at the ends
 * of lines count too. The width of the first column decides both where help starts and how much
 * room is left to wrap it in.
 */
#include "cli/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::cli {
namespace {

TEST(FormatRows, PadsTheFirstColumnToTheLongestBelow30) {
  const std::vector<UsageRow> rows = {
      {"--a", "first"},
      {"--abcdefghijklmnopqrstuvwxyz1", "second"},  // 29 characters
      {"--abcdefghijklmnopqrstuvwxyz12", "third"},  // 30 characters
  };
  // The column is as wide as the longest entry under 30 characters, here 29, so help starts at 2 +
  // 29 + 2 = 33. The entry of 30 characters does not widen it and has its help on the next line,
  // at the same 33.
  EXPECT_EQ(formatRows(rows, 80),
            "  --a                            first\n"
            "  --abcdefghijklmnopqrstuvwxyz1  second\n"
            "  --abcdefghijklmnopqrstuvwxyz12  \n"
            "                                 third\n");
}

TEST(FormatRows, WrapsHelpToWhatIsLeftOfTheWidth) {
  const std::vector<UsageRow> rows = {{"--abc", "one two three four"},
                                      {"--a-rather-long-first-column", "five six"}};
  // Column 28, help width 40 - 28 - 4 = 8.
  EXPECT_EQ(formatRows(rows, 40),
            "  --abc                         one two\n"
            "                                three\n"
            "                                four\n"
            "  --a-rather-long-first-column  five six\n");
}

TEST(FormatRows, WritesEmptyHelpAsAnEmptyCell) {
  const std::vector<UsageRow> rows = {{"--x", ""}, {"--an-own-line-first-column-of-40-chars", ""}};
  // The first column is 3 wide, so help starts at 7. The long entry still gets its second line,
  // which holds just those 7 blanks.
  EXPECT_EQ(formatRows(rows, 80),
            "  --x  \n"
            "  --an-own-line-first-column-of-40-chars  \n"
            "       \n");
}

TEST(FormatRows, WithoutShortColumnsTheHelpColumnIsAtFour) {
  const std::vector<UsageRow> rows = {
      {"--listen-address=\"0.0.0.0:3101\"", "Address to listen on."}};
  // The only entry has 31 characters, so none counts towards the column; its width is 0 and help
  // starts at 2 + 0 + 2 = 4.
  EXPECT_EQ(formatRows(rows, 80),
            "  --listen-address=\"0.0.0.0:3101\"  \n"
            "    Address to listen on.\n");
}

TEST(FormatRows, MeasuresCharactersNotBytes) {
  // Both entries have 6 characters, but the first takes 7 bytes. Counting bytes would pad "--abcd"
  // with one blank too many.
  const std::vector<UsageRow> rows = {{"--caf\xc3\xa9", "x"}, {"--abcd", "y"}};
  EXPECT_EQ(formatRows(rows, 80),
            "  --caf\xc3\xa9  x\n"
            "  --abcd  y\n");
}

class TinyWidth : public ::testing::TestWithParam<int> {};

// Below the width where the help column has room, every help word stands on
// its own line at the help column, and nothing is lost.
TEST_P(TinyWidth, StaysReadable) {
  // The first entry sets the column to 21, so help starts at 25, and the width 26 leaves 26 - 21 -
  // 4 = 1 column. Smaller widths must give the same text as that one.
  const std::vector<UsageRow> rows = {{"--cache-max-size=1000", "The maximum size"},
                                      {"--listen-address=\"0.0.0.0:3101\"", "Address."}};
  EXPECT_EQ(formatRows(rows, GetParam()),
            "  --cache-max-size=1000  The\n"
            "                         maximum\n"
            "                         size\n"
            "  --listen-address=\"0.0.0.0:3101\"  \n"
            "                         Address.\n");
}

// The last value is the smallest int, written as a difference because 2147483648 does not fit an
// int. Subtracting the column from it in int arithmetic would overflow.
INSTANTIATE_TEST_SUITE_P(Widths, TinyWidth,
                         ::testing::Values(26, 25, 10, 1, 0, -1, -2147483647 - 1));

TEST(FormatUsage, PutsTheHeaderDescriptionAndRowsTogether) {
  const std::vector<UsageRow> rows = {{"--help", "Show help."}};
  EXPECT_EQ(formatUsage("prog", "The description", rows, 80),
            "usage: prog [<flags>]\n"
            "\n"
            "The description\n"
            "\n"
            "Flags:\n"
            "  --help  Show help.\n"
            "\n");
}

TEST(FormatUsage, WrapsTheDescriptionAndLeavesOutAnEmptyOne) {
  const std::vector<UsageRow> rows = {{"--help", "Show help."}};
  EXPECT_EQ(
      formatUsage("prog", "one two three", rows, 8),
      "usage: prog [<flags>]\n\none two\nthree\n\nFlags:\n  --help  Show\n          help.\n\n");
  // An empty description takes the blank line after it along, so only one blank line stands before
  // "Flags:".
  EXPECT_EQ(formatUsage("prog", "", rows, 80),
            "usage: prog [<flags>]\n\nFlags:\n  --help  Show help.\n\n");
}

}  // namespace
}  // namespace vantrel::cli
