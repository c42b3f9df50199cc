/*
 * Checks the exact text that print() and its helpers give, because callers send that text on and
 * compare it. Corpus tables cover whole expressions by way of parse(), while numbers, durations
 * and printable characters are tested directly on the functions that write them. The last tests
 * edit a parsed tree by hand to reach states that no text parses into.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "promql/durations.hpp"
#include "promql/numbers.hpp"
#include "promql/promql.hpp"
#include "promql/quoting.hpp"
#include "tests/promql/corpus.hpp"

namespace vantrel::promql {
namespace {

// Turns a parse failure into a text that no table expects, so the comparison fails and shows the
// parser's error instead of dereferencing a null tree.
std::string printed(std::string_view input) {
  ParseResult r = parse(input);
  if (!r.expr) return "error: " + r.error;
  return print(*r.expr);
}

TEST(PrinterTest, DocumentedTextForms) {
  for (const auto& c : testing::kDocumentedTextForms) {
    EXPECT_EQ(printed(c.input), c.printed) << c.input;
  }
}

TEST(PrinterTest, TextForms) {
  for (const auto& c : testing::kTextForms) {
    EXPECT_EQ(printed(c.input), c.printed) << c.input;
  }
}

TEST(PrinterTest, Prometheus242TextForms) {
  for (const auto& c : testing::kPrometheus242TextForms) {
    EXPECT_EQ(printed(c.input), c.printed) << c.input;
  }
}

TEST(PrinterTest, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Plain digits are used from 0.0001 up to just below a million, and an exponent of at least two
  // digits outside that range: 999999 stays as it is, 1e6 becomes 1e+06. The digits are the fewest
  // that read back as the same double, hence the long form of 0.1 + 0.2.
  for (const auto& c : std::initializer_list<Case>{
           {0, "0"},
           {-0.0, "-0"},
           {1, "1"},
           {3, "3"},
           {0.5, "0.5"},
           {123456, "123456"},
           {999999, "999999"},
           {1e6, "1e+06"},
           {1234567, "1.234567e+06"},
           {0.0001, "0.0001"},
           {0.00012345, "0.00012345"},
           {1e-5, "1e-05"},
           {1.5e-5, "1.5e-05"},
           {1e100, "1e+100"},
           {1e-100, "1e-100"},
           {-2.5, "-2.5"},
           {-1e21, "-1e+21"},
           {0.1 + 0.2, "0.30000000000000004"},
           {100000.5, "100000.5"},
           {123456.789, "123456.789"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {inf, "+Inf"},
           {-inf, "-Inf"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
       }) {
    std::string out;
    // Appends to the string it is given, so each case starts with an empty one.
    appendNumber(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

TEST(PrinterTest, Durations) {
  struct Case {
    Duration value;
    const char* text;
  };
  // Durations count nanoseconds.
  constexpr Duration ms = 1'000'000;
  constexpr Duration s = 1000 * ms;
  // The text uses one unit, the largest that divides the value evenly, with years of 365 days. So
  // 371 days is 53w, but 366 days is neither whole weeks nor whole years and stays 366d. Anything
  // below a millisecond is dropped, which makes 999999 ns print as 0s.
  for (const auto& c : std::initializer_list<Case>{
           {0, "0s"},
           {999'999, "0s"},
           {ms, "1ms"},
           {1500 * ms, "1500ms"},
           {s, "1s"},
           {90 * s, "90s"},
           {120 * 60 * s, "2h"},
           {7 * 24 * 3600 * s, "1w"},
           {730LL * 24 * 3600 * s, "2y"},
           {371LL * 24 * 3600 * s, "53w"},
           {366LL * 24 * 3600 * s, "366d"},
           {25 * 3600 * s, "25h"},
       }) {
    std::string out;
    appendDuration(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
  }
}

// Takes a code point, not a byte. Of the spaces only the ASCII one counts as printable.
TEST(PrinterTest, PrintableCharacters) {
  EXPECT_TRUE(isPrintable(' '));
  EXPECT_TRUE(isPrintable('~'));
  EXPECT_FALSE(isPrintable(0x7F));
  EXPECT_FALSE(isPrintable('\t'));
  EXPECT_TRUE(isPrintable(0xE9));     // letter
  EXPECT_TRUE(isPrintable(0x301));    // combining mark
  EXPECT_TRUE(isPrintable(0x2167));   // letter number
  EXPECT_TRUE(isPrintable(0x2014));   // dash punctuation
  EXPECT_TRUE(isPrintable(0x20AC));   // currency symbol
  EXPECT_TRUE(isPrintable(0x1F600));  // other symbol
  EXPECT_FALSE(isPrintable(0xA0));    // no-break space
  EXPECT_FALSE(isPrintable(0x3000));  // ideographic space
  EXPECT_FALSE(isPrintable(0x200B));  // format character
  EXPECT_FALSE(isPrintable(0xE000));  // private use
  EXPECT_FALSE(isPrintable(0xFFFF));  // unassigned
}

// A tree that the adjuster changed can hold a selector without matchers; it
// still prints, though not as a valid expression.
TEST(PrinterTest, SelectorWithoutMatchers) {
  ParseResult r = parse("x offset 5m");
  ASSERT_TRUE(r.expr);
  auto& selector = std::get<VectorSelector>(r.expr->node);
  selector.metricName.clear();
  selector.matchers.clear();
  // The selector itself prints as nothing, and the offset keeps the space that would have set it
  // apart.
  EXPECT_EQ(print(*r.expr), " offset 5m");
}

TEST(PrinterTest, ShowsNameMatcherThatDiffersFromMetricName) {
  ParseResult r = parse("x");
  ASSERT_TRUE(r.expr);
  auto& selector = std::get<VectorSelector>(r.expr->node);
  // The tree now has three matchers on the name, and the parsed one, equal to the metric name, is
  // the one left out of the braces. The other equality has a different value and the last is a
  // regular expression, so hiding either would change what is selected.
  selector.matchers.push_back(makeEqualMatcher("__name__", "y"));
  selector.matchers.push_back(*makeMatcher(MatchKind::RegexMatch, "__name__", "x"));
  EXPECT_EQ(print(*r.expr), "x{__name__=\"y\",__name__=~\"x\"}");
}

}  // namespace
}  // namespace vantrel::promql
