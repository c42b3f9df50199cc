/*
 * Writes small files into a temporary directory and checks how they are read back as one argument
 * per line, or as an error message. A table fixes the rules for line ends, comments and blanks,
 * while the other tests cover the length limit and the exact wording when a file cannot be opened
 * or a line is too long.
 */
#include "cli/argument_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cli/temp_dir.hpp"

namespace vantrel::cli {
namespace {

struct FileCase {
  std::string content;
  std::vector<std::string> words;
};

class ArgumentFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ArgumentFile, GivesOneWordPerLine) {
  const testing::TempDir dir;
  const auto words = readArgumentFile(dir.write("args", GetParam().content));
  ASSERT_TRUE(words.has_value()) << words.error();
  EXPECT_EQ(*words, GetParam().words);
}

// A newline ends a line and does not start another, so an empty file gives no words and a lone
// newline gives one empty word. One carriage return is cut at the end of a line or of the file:
// "a\r\r\n" keeps the first. A line is a comment only if "#" is its very first byte. Blanks,
// quotes, NULs and a leading "@" pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Contents, ArgumentFile,
    ::testing::Values(FileCase{"", {}}, FileCase{"\n", {""}}, FileCase{"a", {"a"}},
                      FileCase{"a\nb\n", {"a", "b"}}, FileCase{"a\n\nb", {"a", "", "b"}},
                      FileCase{"a\r\nb\r\n", {"a", "b"}}, FileCase{"a\r\r\n", {"a\r"}},
                      FileCase{"a\rb\n", {"a\rb"}}, FileCase{"a\r", {"a"}},
                      FileCase{"# comment\n--help\n#\n", {"--help"}},
                      FileCase{" # not a comment\n", {" # not a comment"}},
                      FileCase{"  --log-level = debug \t\n", {"  --log-level = debug \t"}},
                      FileCase{"\"quoted\" 'words'\n", {"\"quoted\" 'words'"}},
                      FileCase{std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
                      FileCase{"@other\n", {"@other"}}));

TEST(ArgumentFile, AcceptsLongLines) {
  const testing::TempDir dir;
  const std::string line(kMaxArgumentLine, 'x');
  // The limit counts the text alone: a line of exactly that length passes with "\r\n" after it and
  // also with no line end at all.
  const auto words = readArgumentFile(dir.write("args", "a\n" + line + "\r\n" + line));
  ASSERT_TRUE(words.has_value()) << words.error();
  EXPECT_EQ(*words, (std::vector<std::string>{"a", line, line}));
  static_assert(kMaxArgumentLine >= 65535);
}

TEST(ArgumentFile, RefusesALineBeyondTheLimit) {
  const testing::TempDir dir;
  const std::string line(kMaxArgumentLine + 1, 'x');
  // The long line is second each time, to match the number in the message. The cases show that the
  // limit holds with or without a final newline, and for a comment too, although its text would be
  // discarded.
  for (const std::string& content : {"a\n" + line + "\n", "a\n" + line, "a\n# " + line + "\n"}) {
    const std::string path = dir.write("args", content);
    const auto words = readArgumentFile(path);
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error(), "failed to read arguments from \"" + path +
                                 "\": line 2 is longer than " + std::to_string(kMaxArgumentLine) +
                                 " bytes");
  }
}

TEST(ArgumentFile, ReportsFilesThatCannotBeOpened) {
  const testing::TempDir dir;
  // The quote in the name shows that the path is escaped where the message quotes it and left raw
  // after "open".
  const std::string missing = (dir.path() / "no\"such").string();
  EXPECT_EQ(readArgumentFile(missing).error(), "failed to open arguments file \"" +
                                                   dir.path().string() + "/no\\\"such\": open " +
                                                   missing + ": no such file or directory");
  // The path runs through a regular file as if it were a directory, so opening fails for a reason
  // other than a missing file.
  const std::string notDirectory = dir.write("file", "x") + "/below";
  EXPECT_EQ(readArgumentFile(notDirectory).error(), "failed to open arguments file \"" +
                                                        notDirectory + "\": open " + notDirectory +
                                                        ": not a directory");
}

TEST(ArgumentFile, ReportsUnreadableFiles) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const testing::TempDir dir;
  const std::string path = dir.write("secret", "--help\n");
  // If the mode change failed, the file would still be readable and there would be no error for
  // the next check to look at.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  EXPECT_EQ(readArgumentFile(path).error(),
            "failed to open arguments file \"" + path + "\": open " + path + ": permission denied");
}

TEST(ArgumentFile, StopsReadingAnEndlessLine) {
  // This device yields zero bytes without end and no newline, so the reader has to give up at the
  // limit while reading. Collecting the whole line first would never finish.
  const auto words = readArgumentFile("/dev/zero");
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error(), "failed to read arguments from \"/dev/zero\": line 1 is longer than " +
                               std::to_string(kMaxArgumentLine) + " bytes");
}

}  // namespace
}  // namespace vantrel::cli
