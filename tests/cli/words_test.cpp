/*
 * Checks how command-line words are split into flag uses, before any value is interpreted. The
 * tests run readWords over the fixed table kFlags through readAll, and describe turns the outcome
 * into plain strings that can be compared in one go. Reading stops at the first problem but keeps
 * the uses found before it, so an expected list may hold both. The tests for "@" words write their
 * argument files to a TempDir, whose scope must last until the reading is done.
 */
#include "cli/words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/temp_dir.hpp"

namespace vantrel::cli {
namespace {

// The second member says whether the flag takes a value. Only "help" takes none, which is why
// "--help=yes" reads as the flag followed by the unexpected word "yes".
constexpr FlagShape kFlags[] = {
    {"help", false},
    {"listen-address", true},
    {"cache-item-ttl", true},
    {"log-level", true},
};

// A reading outcome written out: each use as "name" or "name=value", then
// "!problem" when reading stopped.
std::vector<std::string> describe(const WordsRead& read) {
  std::vector<std::string> out;
  for (const FlagUse& use : read.uses) {
    // use.flag is an index into the table given to readWords, so describe fits only readings made
    // with kFlags.
    std::string item(kFlags[use.flag].name);
    // The test is for a value being present, not for its text: an empty one gives "name=",
    // distinct from the plain "name" of a flag without a value.
    if (use.value) item += "=" + *use.value;
    out.push_back(item);
  }
  if (read.problem) out.push_back("!" + *read.problem);
  return out;
}

std::vector<std::string> readAll(const std::vector<std::string>& words) {
  return describe(readWords(words, kFlags));
}

struct WordsCase {
  std::vector<std::string> words;
  std::vector<std::string> outcome;
};

class ReadWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(ReadWords, GivesUsesAndTheFirstProblem) {
  EXPECT_EQ(readAll(GetParam().words), GetParam().outcome);
}

// After "=" a value may be anything, even "-5" or another "=", but as a word of its own it must
// not begin with "-". A bare "--" ends the flags: later words are unexpected, and "@" words are no
// longer expanded. Short flags are reported by their first character, so "-help" gives '-h' and a
// two-byte character is kept whole; a byte that is no valid UTF-8 appears as the replacement
// character U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Words, ReadWords,
    ::testing::Values(
        WordsCase{{}, {}}, WordsCase{{"--help"}, {"help"}},
        WordsCase{{"--listen-address=:8080"}, {"listen-address=:8080"}},
        WordsCase{{"--listen-address", ":8080"}, {"listen-address=:8080"}},
        WordsCase{{"--listen-address="}, {"listen-address="}},
        WordsCase{{"--listen-address", ""}, {"listen-address="}},
        WordsCase{{"--listen-address=a=b"}, {"listen-address=a=b"}},
        WordsCase{{"--listen-address=-x"}, {"listen-address=-x"}},
        WordsCase{{"--cache-item-ttl=-5"}, {"cache-item-ttl=-5"}},
        WordsCase{{"--cache-item-ttl", "-5"}, {"!expected argument for flag '--cache-item-ttl'"}},
        WordsCase{{"--cache-item-ttl"}, {"!expected argument for flag '--cache-item-ttl'"}},
        WordsCase{{"--cache-item-ttl", "--help"},
                  {"!expected argument for flag '--cache-item-ttl'"}},
        WordsCase{{"--cache-item-ttl", "--"}, {"!expected argument for flag '--cache-item-ttl'"}},
        WordsCase{{"--listen-address", "@"}, {"!expected @ file to expand arguments from"}},
        WordsCase{{"--foo"}, {"!unknown long flag '--foo'"}},
        WordsCase{{"--foo=1"}, {"!unknown long flag '--foo'"}},
        WordsCase{{"--no-help"}, {"!unknown long flag '--no-help'"}},
        WordsCase{{"--no-log-level=x"}, {"!unknown long flag '--no-log-level'"}},
        WordsCase{{"--Help"}, {"!unknown long flag '--Help'"}},
        WordsCase{{"--=x"}, {"!unknown long flag '--'"}},
        WordsCase{{"---help"}, {"!unknown long flag '---help'"}},
        WordsCase{{"--version"}, {"!unknown long flag '--version'"}},
        WordsCase{{"-h"}, {"!unknown short flag '-h'"}},
        WordsCase{{"-help"}, {"!unknown short flag '-h'"}},
        WordsCase{{"-"}, {"!unknown short flag '-'"}},
        WordsCase{{"-\xc3\xa9x"}, {"!unknown short flag '-\xc3\xa9'"}},
        WordsCase{{"-\xff"}, {"!unknown short flag '-\xef\xbf\xbd'"}},
        WordsCase{{"serve"}, {"!unexpected serve"}}, WordsCase{{""}, {"!unexpected "}},
        WordsCase{{"--help", "serve", "--foo"}, {"help", "!unexpected serve"}},
        WordsCase{{"--help", "--foo", "serve"}, {"help", "!unknown long flag '--foo'"}},
        WordsCase{{"--"}, {}}, WordsCase{{"--help", "--"}, {"help"}},
        WordsCase{{"--", "--help"}, {"!unexpected --help"}},
        WordsCase{{"--", "@missing"}, {"!unexpected @missing"}},
        WordsCase{{"--help=yes"}, {"help", "!unexpected yes"}},
        WordsCase{{"@"}, {"!expected @ file to expand arguments from"}},
        WordsCase{{"--help", "--help"}, {"help", "help"}},
        WordsCase{{"--log-level=debug", "--listen-address", "x", "--log-level", "info"},
                  {"log-level=debug", "listen-address=x", "log-level=info"}}));

TEST(ReadWords, ReplacesAnArgumentFileByItsLines) {
  const testing::TempDir dir;
  // The file ends with a flag that still lacks its value. The lines take the place of the "@"
  // word, so the value comes from the next command-line word, ":9000".
  const std::string file = dir.write("args", "--log-level=debug\n# comment\n--listen-address\n");
  EXPECT_EQ(readAll({"--help", "@" + file, ":9000"}),
            (std::vector<std::string>{"help", "log-level=debug", "listen-address=:9000"}));
}

TEST(ReadWords, TakesAValueFromAnArgumentFile) {
  const testing::TempDir dir;
  const std::string file = dir.write("args", ":9000\n--help\n");
  // Only the first line becomes the value; the lines after it are read on as ordinary words.
  EXPECT_EQ(readAll({"--listen-address", "@" + file}),
            (std::vector<std::string>{"listen-address=:9000", "help"}));
  // An empty file yields no words at all, not an empty one, so the search for a value goes on to
  // "x", or fails when nothing follows.
  const std::string empty = dir.write("empty", "");
  EXPECT_EQ(readAll({"--listen-address", "@" + empty, "x"}),
            (std::vector<std::string>{"listen-address=x"}));
  EXPECT_EQ(readAll({"--listen-address", "@" + empty}),
            (std::vector<std::string>{"!expected argument for flag '--listen-address'"}));
}

TEST(ReadWords, TakesEmptyLinesAsEmptyWords) {
  const testing::TempDir dir;
  // Three lines: the flag, an empty one and another empty one. The last line break ends the third
  // line and starts no fourth. The first empty line is the flag's value, the second an unexpected
  // word.
  const std::string file = dir.write("args", "--listen-address\n\n\n");
  EXPECT_EQ(readAll({"@" + file}), (std::vector<std::string>{"listen-address=", "!unexpected "}));
}

TEST(ReadWords, DoesNotExpandWordsReadFromAFile) {
  const testing::TempDir dir;
  // The file is to name itself, so its path is worked out before it is written. Expanding "@"
  // words found in files would never end here.
  const std::string self = (dir.path() / "self").string();
  dir.write("self", "--help\n@" + self + "\n");
  EXPECT_EQ(readAll({"@" + self}), (std::vector<std::string>{"help", "!unexpected @" + self}));
  // A word beginning with "@" is still a value.
  const std::string value = dir.write("value", "--listen-address\n@host\n");
  EXPECT_EQ(readAll({"@" + value}), (std::vector<std::string>{"listen-address=@host"}));
}

TEST(ReadWords, EndsFlagsAtADoubleDashInAFile) {
  const testing::TempDir dir;
  const std::string file = dir.write("args", "--help\n--\n");
  EXPECT_EQ(readAll({"@" + file}), (std::vector<std::string>{"help"}));
  // The "--" read from the file stays in force after the file ends, so the second "@" word is not
  // expanded but reported as it stands.
  EXPECT_EQ(readAll({"@" + file, "@" + file}),
            (std::vector<std::string>{"help", "!unexpected @" + file}));
}

TEST(ReadWords, ReportsAnArgumentFileThatCannotBeRead) {
  const testing::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  // The unknown flag "--foo" goes unreported because reading has already stopped at the file. The
  // path appears twice in the message, quoted the first time and bare the second.
  EXPECT_EQ(readAll({"--help", "@" + missing, "--foo"}),
            (std::vector<std::string>{"help", "!failed to open arguments file \"" + missing +
                                                  "\": open " + missing +
                                                  ": no such file or directory"}));
  // A directory can be opened but not read, which leads to the other message, the one for a failed
  // read.
  const std::string directory = dir.path().string();
  EXPECT_EQ(readAll({"@" + directory}),
            (std::vector<std::string>{"!failed to read arguments from \"" + directory +
                                      "\": read " + directory + ": is a directory"}));
}

TEST(ReadWords, StopsAtTheFirstProblemInWordOrder) {
  EXPECT_EQ(readAll({"--foo", "-h", "serve"}),
            (std::vector<std::string>{"!unknown long flag '--foo'"}));
  EXPECT_EQ(readAll({"-h", "--foo"}), (std::vector<std::string>{"!unknown short flag '-h'"}));
  EXPECT_EQ(readAll({"@", "--foo"}),
            (std::vector<std::string>{"!expected @ file to expand arguments from"}));
}

}  // namespace
}  // namespace vantrel::cli
