/*
 * Checks that wrap breaks a text into lines at the least total cost. Each line but the last costs
 * the square of its free columns, plus 64 if it does not end in a period, comma, colon or
 * semicolon. The table shows single consequences of that rule with their numbers. The last test
 * searches all breakings of random texts and prices them, and wrap's own result, with costOf.
 */
#include "cli/wrap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {
namespace {

struct WrapCase {
  // Printed when the case fails. Numbers in brackets are costs, the chosen breaking's first.
  std::string why;
  std::string text;
  int width;
  std::vector<std::string> lines;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, ChoosesTheLeastCostBreaking) {
  EXPECT_EQ(wrap(GetParam().text, GetParam().width), GetParam().lines) << GetParam().why;
}

// Two costs traced: at width 6, "aaa / bb cc / ddddd" costs 9 + 64 for 3 free columns and 1 + 64
// for one, 138 in all; filling greedily, "aaa bb / cc / ddddd" costs 64 and 16 + 64, 144. At width
// 30 the log level's lines have 26, 24 and 27 characters before the last: 16 + 64, 36 and 9 make
// 125, as the latter two end in punctuation.
INSTANTIATE_TEST_SUITE_P(
    Texts, Wrap,
    ::testing::Values(
        WrapCase{"empty text has no lines", "", 10, {}},
        WrapCase{"blanks alone have no lines", "   \n\t ", 10, {}},
        WrapCase{"text that fits stays whole", "Keystone address", 55, {"Keystone address"}},
        WrapCase{"an exact fit stays whole", "abcd efgh", 9, {"abcd efgh"}},
        WrapCase{"runs of white space count as one blank", "  a \t b\n\nc  ", 80, {"a b c"}},
        WrapCase{"a break after a comma beats a full line without punctuation (25 < 64)",
                 "aaaa bbbb, cccc dddd",
                 15,
                 {"aaaa bbbb,", "cccc dddd"}},
        WrapCase{"a line with 4 free columns beats a comma with 9 (80 < 81)",
                 "aaaa bbbb, cccc dddd",
                 19,
                 {"aaaa bbbb, cccc", "dddd"}},
        WrapCase{"a period with 7 free columns beats a full line (49 < 64)",
                 "xx. yyyyyy zz",
                 10,
                 {"xx.", "yyyyyy zz"}},
        WrapCase{"a line with 2 free columns beats a period with 9 (68 < 81)",
                 "xx. yyyyyy zz",
                 12,
                 {"xx. yyyyyy", "zz"}},
        WrapCase{"colon and semicolon count as punctuation",
                 "aaaa bb: cc; dddd",
                 11,
                 {"aaaa bb:", "cc; dddd"}},
        WrapCase{"squares prefer even lines over greedy filling (138 < 144)",
                 "aaa bb cc ddddd",
                 6,
                 {"aaa", "bb cc", "ddddd"}},
        WrapCase{"the last line costs nothing however short",
                 "aaaa bbbb cccc d",
                 14,
                 {"aaaa bbbb cccc", "d"}},
        WrapCase{"a word longer than the width stands alone",
                 "a bbbbbbbbbb c",
                 5,
                 {"a", "bbbbbbbbbb", "c"}},
        WrapCase{"a long last word stands alone", "a b cccccccc", 5, {"a b", "cccccccc"}},
        WrapCase{"width 1 puts every word on its own line", "ab c d", 1, {"ab", "c", "d"}},
        WrapCase{"a width below 1 counts as 1", "ab c", 0, {"ab", "c"}},
        WrapCase{"a negative width counts as 1", "ab c", -40, {"ab", "c"}},
        WrapCase{"characters, not bytes, are counted",
                 "\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9",
                 7,
                 {"\xc3\xa9\xc3\xa9\xc3\xa9 \xc3\xa9\xc3\xa9\xc3\xa9"}},
        WrapCase{"the help flag's text at width 55",
                 "Show context-sensitive help (also try --help-long and --help-man).",
                 55,
                 {"Show context-sensitive help (also try --help-long and", "--help-man)."}},
        WrapCase{"the log level's text at width 55",
                 "Only log messages with the given severity or above. One of: [debug, info, "
                 "warn, error]",
                 55,
                 {"Only log messages with the given severity or above.",
                  "One of: [debug, info, warn, error]"}},
        WrapCase{"the log level's text at width 30: two periods win over even lines (125)",
                 "Only log messages with the given severity or above. One of: [debug, info, "
                 "warn, error]",
                 30,
                 {"Only log messages with the", "given severity or above.",
                  "One of: [debug, info, warn,", "error]"}}));

TEST(Wrap, HandlesHugeWidthsAndManyWords) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "word" + std::to_string(i % 10) + (i % 7 == 0 ? ". " : " ");
  // The square of such a width is 4e18, and three of those together pass the largest 64-bit signed
  // value, about 9.2e18. The text fits on one line, so one line is expected; the blank at its end
  // adds nothing.
  const auto lines = wrap(text, 2'000'000'000);
  ASSERT_EQ(lines.size(), 1u);
  const auto narrow = wrap(text, 40);
  // No word is longer than 6 characters, so no line has an excuse for passing 40.
  for (const std::string& line : narrow) EXPECT_LE(line.size(), 40u) << line;
}

// The cost of a breaking by the rule, or nothing when a line of several words
// is too long.
std::optional<std::int64_t> costOf(const std::vector<std::string>& lines, int width) {
  std::int64_t cost = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto length = static_cast<std::int64_t>(lines[i].size());
    // A single word that is too long cannot be split and is allowed; only a line with a blank in
    // it could have been broken.
    if (length > width && lines[i].find(' ') != std::string::npos) return std::nullopt;
    // Stands after the length check on purpose: the last line costs nothing, but it must still
    // fit.
    if (i + 1 == lines.size()) break;
    // A single word longer than the width would give a negative number, whose square would count
    // as a cost; it has no free columns instead.
    const std::int64_t free = std::max<std::int64_t>(width - length, 0);
    // back() needs a line that is not empty, which holds for lines made of words. For example,
    // "xx." at width 10 costs 7 * 7 = 49, and "aaa" at width 6 costs 9 + 64 = 73.
    cost += free * free +
            (std::string_view(".,:;").find(lines[i].back()) == std::string_view::npos ? 64 : 0);
  }
  return cost;
}

// Every breaking of up to 12 words is tried; the chosen one must cost the least.
TEST(Wrap, MatchesAnExhaustiveSearch) {
  // The fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 random(20240305);
  // Half of the eight entries earn the lower cost. The ")" checks that not just any punctuation
  // does.
  const char* const kEndings[] = {"", "", "", ".", ",", ":", ";", ")"};
  for (int round = 0; round < 400; ++round) {
    const int wordCount = 1 + static_cast<int>(random() % 12);
    const int width = 1 + static_cast<int>(random() % 24);
    std::vector<std::string> words;
    std::string text;
    for (int i = 0; i < wordCount; ++i) {
      // Each word repeats a letter of its own, so a failure message shows which word went where.
      // Words reach 10 characters with their ending while widths start at 1, so words too long for
      // the line occur as well.
      std::string word(1 + random() % 9, static_cast<char>('a' + i));
      word += kEndings[random() % std::size(kEndings)];
      text += (i > 0 ? " " : "") + word;
      words.push_back(word);
    }
    std::int64_t least = std::numeric_limits<std::int64_t>::max();
    // Each number stands for one breaking: bit i - 1 set means that word i starts a new line. With
    // three words, breaks = 2 joins the first two and puts the third on its own line. Twelve words
    // give 2048 breakings.
    for (std::uint32_t breaks = 0; breaks < (1u << (wordCount - 1)); ++breaks) {
      std::vector<std::string> lines = {words[0]};
      for (int i = 1; i < wordCount; ++i) {
        if (breaks & (1u << (i - 1))) {
          lines.push_back(words[i]);
        } else {
          lines.back() += " " + words[i];
        }
      }
      // Breakings with an overlong line of several words are passed over. One word per line is
      // always allowed, so least ends up as a real cost.
      if (const auto cost = costOf(lines, width)) least = std::min(least, *cost);
    }
    const auto chosen = wrap(text, width);
    const auto chosenCost = costOf(chosen, width);
    // Must stop the test here, since the next line reads the value.
    ASSERT_TRUE(chosenCost.has_value()) << text << " at " << width;
    // Costs are compared rather than lines, because different breakings can share the least cost.
    EXPECT_EQ(*chosenCost, least) << text << " at " << width;
  }
}

}  // namespace
}  // namespace vantrel::cli
