#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <string>
#include <thread>

#include "promql/functions.hpp"
#include "promql/matchers.hpp"
#include "promql/promql.hpp"
#include "tests/promql/corpus.hpp"
#include "tests/promql/dump.hpp"

namespace vantrel::promql {
namespace {

// Joins six corpus tables into one list. The first four hold records with an expected text or tree
// beside the input, and only the input is taken; the last two hold bare inputs. The result is
// views into the tables, so nothing is copied. A table added to the corpus must be added here as
// well before the acceptance and round-trip tests see it.
std::vector<std::string_view> allAccepted() {
  std::vector<std::string_view> inputs;
  for (const auto& c : testing::kDocumentedTextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kTextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kPrometheus242TextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kShapes) inputs.push_back(c.input);
  for (auto c : testing::kArithmetic) inputs.push_back(c);
  for (auto c : testing::kAccepted) inputs.push_back(c);
  return inputs;
}

TEST(ParserTest, AcceptsEveryCorpusExpression) {
  for (auto input : allAccepted()) {
    ParseResult r = parse(input);
    EXPECT_TRUE(r.expr) << input << ": " << r.error;
    // Ties the two halves of the result together: the error is empty exactly when there is a tree,
    // so callers may test either one.
    EXPECT_EQ(r.expr == nullptr, !r.error.empty()) << input;
  }
}

// print(parse(print(parse(x)))) == print(parse(x)), and the reparsed tree has
// the same shape.
TEST(ParserTest, PrintingIsAFixedPoint) {
  for (auto input : allAccepted()) {
    ParseResult first = parse(input);
    // An assertion rather than an expectation, because the next line dereferences the tree.
    ASSERT_TRUE(first.expr) << input;
    const std::string once = print(*first.expr);
    // The first print may differ from the input, as when 0x10 becomes 16, so the comparison starts
    // from the printed text and not from what was written.
    ParseResult second = parse(once);
    ASSERT_TRUE(second.expr) << input << " printed as " << once << ": " << second.error;
    EXPECT_EQ(print(*second.expr), once) << input;
    // Equal texts alone would not be enough: a printer that dropped a pair of needed parentheses
    // would give a stable text with another meaning. Comparing the trees of the two parses catches
    // that.
    EXPECT_EQ(testing::dump(*second.expr, true), testing::dump(*first.expr, true)) << input;
  }
}

// Pins down how operators and modifiers group, by comparing a dump of the tree with one written by
// hand. The round trip cannot show this, since a parser that grouped wrongly the same way twice
// would still pass it.
TEST(ParserTest, Shapes) {
  for (const auto& c : testing::kShapes) {
    ParseResult r = parse(c.input);
    ASSERT_TRUE(r.expr) << c.input << ": " << r.error;
    EXPECT_EQ(testing::dump(*r.expr), c.tree) << c.input;
  }
}

TEST(ParserTest, Rejections) {
  // Most groups sit just beyond a rule that accepted texts keep. Durations are 64-bit counts of
  // nanoseconds, which end at about 9223372036854.8 ms, so 9223372036855ms is the first whole
  // millisecond too many. In the same way 106752d is one day over, and 292y30w is 106580 + 210 =
  // 106790 days, also too long although 292y alone would fit.
  for (std::string_view input : std::initializer_list<std::string_view>{
           // Empty texts, comments only, two expressions.
           "",
           "   \t\r\n",
           "# only a comment",
           "# one\n# two\n",
           "x y",
           "1 2",
           "x{a=\"b\"} {c=\"d\"}",
           "1.2.3",
           "sum(x) by (a) by (b)",
           "sum by (a) (x) by (b)",
           // Syntax.
           "x +",
           "(x",
           "x)",
           "sum(x",
           "rate(x[5m]",
           "x{a=\"b\"",
           "x{a=\"b\" c=\"d\"}",
           "x{a}",
           "x{a=}",
           "x{=\"b\"}",
           "x{a==\"b\"}",
           "x{a=b}",
           "x{,}",
           "x{a=\"b\",,}",
           "x{a:b=\"c\"}",
           "x{\"a\"=\"b\"}",
           "x =~ y",
           "x !~ y",
           "x = y",
           "!x",
           "@",
           "$x",
           "x;",
           "x\v",
           "\xc3\xa9",
           "{}",
           "x[5m",
           "x[5m:1m",
           "x[]",
           "x[:]",
           "x[5m:1m:1m]",
           "x[[5m]]",
           "x[5m][5m]",
           "x[5m:][5m:]",
           "x offset 5m offset 5m",
           "x offset 5m [5m]",
           "x @ 5 [5m]",
           "x @ end() [5m] @ start()",
           "x @ end() offset 1m [5m]",
           "x @ 1 @ 2",
           "x @ start() @ end()",
           "x[5m] @ 1 offset 1m @ 2",
           "x @",
           "x @ start",
           "x @ start(x)",
           "x @ end(",
           "x @ now()",
           "x @ inf",
           "x @ -Inf",
           "x @ nan",
           "x @ 1e19",
           "x @ -1e19",
           "x @ --1",
           "x @ (1)",
           "x @ 5m",
           "x @ \"1\"",
           "(x) @ 1",
           "sum(x) @ 1",
           "rate(x[5m]) @ 1",
           "1 @ 1",
           "x offset +5m",
           "x offset - -5m",
           "x offset -0s",
           "x[5m x y]",
           "x[5m:x 1m]",
           "x[#c\n5m]",
           "x offset",
           "x offset y",
           "x offset 5",
           // Durations of other forms.
           "x[0s]",
           "x[0m]",
           "x offset 0s",
           "x[5m:0s]",
           "x[-5m]",
           "x[1.5h]",
           "x[1h1h]",
           "x[1m1h]",
           "x[1y2y]",
           "x[1s1m]",
           "x[1ms1s]",
           "x[0s0ms]",
           "x[0m0s]",
           "x[5mm]",
           "x[5hs]",
           "x[5msm]",
           "x[1h30]",
           "x[293y]",
           "x[292y30w]",
           "x[9223372036855ms]",
           "x[5]",
           "x[5M]",
           "x[0x5m]",
           "x[1e3s]",
           "x[5m5]",
           "x[99999999999999999999s]",
           "x[300y]",
           "x[106752d]",
           "5m",
           "x + 5m",
           // Numbers.
           "1e",
           "1e+",
           "0x",
           "0x1.8p3",
           "0xg",
           "1e999",
           "-1e400",
           "0x8000000000000000",
           "5x",
           "5_000",
           "1..2",
           // Strings.
           "\"abc",
           "'abc",
           "`abc",
           "\"a\nb\"",
           "'a\nb'",
           R"("a\qb")",
           R"("a\'b")",
           R"('a\"b')",
           R"("\400")",
           R"("\08")",
           R"("\0")",
           R"("\x4")",
           R"("\xzz")",
           R"("\u12")",
           R"("\ud800")",
           R"("\udfff")",
           R"("\U00110000")",
           R"("\U0000d800")",
           R"("abc\)",
           R"("\)",
           // Characters that are not UTF-8, and U+FFFD itself, in the text
           // of a string (escapes may still make any byte).
           "\"\xff raw\"",
           "'\xff'",
           "`\xff`",
           "\"\xef\xbf\xbd\"",
           "`\xef\xbf\xbd`",
           "\"\xed\xa0\x80\"",
           "\"\xc0\x80\"",
           // Keywords and names.
           "bool",
           "on",
           "group_left",
           "inf{a=\"b\"}",
           "atan2",
           "ignoring",
           "group_right",
           "x atan2",
           "by by",
           "x by",
           "sum by",
           "sum without",
           "end()",
           "info(x)",
           "mad_over_time(x[5m])",
           "sort_by_label(x, \"a\")",
           "histogram_stddev(x)",
           "double_exponential_smoothing(x[5m], 0.5, 0.5)",
           "limitk(1, x)",
           "limit_ratio(0.5, x)",
           "first_over_time(x[5m])",
           "label_join(x, \"a\")",
           "clamp(x, 1)",
           "pi(1)",
           "sgn(1)",
           "last_over_time(x)",
           "histogram_fraction(1, x)",
           "group(1)",
           "group(x[5m])",
           "group()",
           "group(1, x)",
           "1 atan2 \"a\"",
           "x atan2 bool y",
           "nan[5m]",
           "RATE(x[5m])",
           "Rate(x[5m])",
           "foo(x)",
           "job:rate(x)",
           "x{__name__=\"y\"}",
           "x{__name__=~\"x\"}",
           "x{__name__=\"x\"}",
           // Matchers that select everything.
           "{a=\"\"}",
           "{a=~\".*\"}",
           "{a=~\"\"}",
           "{a!~\".+\"}",
           "{a=\"\",b=~\"x*\"}",
           // Regular expressions that do not compile.
           "x{a=~\"(\"}",
           "x{a!~\"[a-\"}",
           "x{a=~\"*\"}",
           "x{a=~\"a{1001}\"}",
           "x{a=~\"\\\\C\"}",
           "x{a=~\"[\\\\C]\"}",
           "x{a=~\"\\xff\"}",
           // Unicode scripts newer than Prometheus 2.42's tables.
           "x{a=~\"\\\\p{Kawi}\"}",
           "x{a=~\"[\\\\P{Vithkuqi}]\"}",
           "x{a!~\"\\\\p{^Toto}\"}",
           "x{a=~\"(?<n>x)\"}",
           // Label lists.
           "sum by (,) (x)",
           "sum by (a b) (x)",
           "sum by (a:b) (x)",
           "sum by (inf) (x)",
           "sum by (without) (x)",
           "sum by (job,,) (x)",
           "a + on(without) b",
           "a * on(x) group_left(without) b",
           "sum by (\"a\") (x)",
           "sum by a (x)",
           "sum by (a) x",
           "sum by (a)",
           "a + on x b",
           // Operators and their modifiers.
           "a + bool b",
           "a and bool b",
           "a > bool bool b",
           "a bool > b",
           "a * group_left b",
           "a * group_left() b",
           "a * on(x) group_left(x) b",
           "a * on(x) group_right(y, x) b",
           "a and on(x) group_left b",
           "a or ignoring() group_right() b",
           "a * on(x) group_left (b)",
           "a ^^ b",
           "a ** b",
           "a => b",
           // Types.
           "1 > 2",
           "1 == 1",
           "a and 1",
           "1 or b",
           "1 unless 2",
           "a + on(x) 1",
           "1 + ignoring(x) b",
           "\"a\" + 1",
           "x + \"a\"",
           "x[5m] + 1",
           "1 - x[5m:]",
           "-\"a\"",
           "-x[5m]",
           "-(x[5m])",
           "sum(x[5m])",
           "sum(1)",
           "sum(\"a\")",
           "sum(x, y)",
           "sum()",
           "topk(x)",
           "topk(x, y)",
           "topk(\"3\", x)",
           "quantile(x[5m], y)",
           "count_values(1, x)",
           "count_values(x, y)",
           "rate(x)",
           "rate(x[5m:] , 1)",
           "rate(1)",
           "rate(x[5m],)",
           "rate(,x[5m])",
           "rate()",
           "abs(x[5m])",
           "abs(1)",
           "abs(\"a\")",
           "abs()",
           "abs(x, x)",
           "vector(x)",
           "vector()",
           "scalar(1)",
           "time(1)",
           "time(x)",
           "round()",
           "round(x, 1, 2)",
           "round(x, x)",
           "hour(1)",
           "hour(x, x)",
           "clamp_max(x)",
           "clamp_max(1, x)",
           "histogram_quantile(x, 0.5)",
           "holt_winters(x[1h], 0.5)",
           "holt_winters(x, 0.5, 0.5)",
           "predict_linear(x, 1)",
           "quantile_over_time(x[5m], 0.5)",
           "label_join(x, \"a\", \"b\", 1)",
           "label_join(\"a\", \"a\", \"b\", \"c\")",
           "label_replace(x, \"a\", \"b\", \"c\")",
           "label_replace(x, \"a\", \"b\", \"c\", \"d\", \"e\")",
           "label_replace(x, \"a\", \"b\", \"c\", 1)",
           "1[5m:]",
           "\"a\"[5m:]",
           "(x[5m])[1h:]",
           "rate(x[5m])[1h]",
           "sum(x)[5m]",
           "(x)[5m]",
           "(x) offset 5m",
           "sum(x) offset 5m",
           "rate(x[5m]) offset 5m",
           "1 offset 5m",
           "-x offset 5m offset 1m",
       }) {
    ParseResult r = parse(input);
    // If a text is wrongly accepted, the message prints the tree, which shows how the parser
    // understood it and so which rule let it through.
    EXPECT_FALSE(r.expr) << "accepted: " << input << " as " << (r.expr ? print(*r.expr) : "");
    // A refusal without a reason would break the rule that an empty error means success.
    EXPECT_FALSE(r.error.empty()) << input;
  }
}

// A parse reuses only patterns compiled for the same scope (project), so its
// time tells nothing of what other projects asked for; and a text that fails
// to parse compiles none of its patterns.
TEST(ParserTest, CompiledPatternsAreKeptPerScope) {
  // No other test uses this pattern. The cache lives as long as the process, so a shared text
  // could already be there, put in by a test that ran earlier.
  const std::string pattern = "scoped-(a|b)+-cache-test";
  const std::string text = "x{a=~\"" + pattern + "\"}";
  ASSERT_TRUE(parse(text, "project-a").expr);
  EXPECT_TRUE(patternCached(pattern, "project-a"));
  EXPECT_FALSE(patternCached(pattern, "project-b"));
  // The empty scope is a scope like the others, not a view over all of them: a pattern compiled
  // for project-a does not show up in it.
  EXPECT_FALSE(patternCached(pattern, ""));

  // By now the pattern is cached for project-a and not for project-b, so these two parses cover a
  // scope that has it and one that must compile it anew.
  ParseResult a = parse(text, "project-a");
  ParseResult b = parse(text, "project-b");
  ASSERT_TRUE(a.expr && b.expr);
  // The written matcher is at index 0 because the matcher for the metric name comes after those in
  // braces.
  const auto& pa = std::get<VectorSelector>(a.expr->node).matchers[0].pattern;
  const auto& pb = std::get<VectorSelector>(b.expr->node).matchers[0].pattern;
  // Both objects hold the same pattern text, so only their addresses can tell whether one was
  // reused for the other.
  EXPECT_NE(pa.get(), pb.get()) << "a compiled pattern was shared across scopes";
  EXPECT_TRUE(pb->ok());
}

TEST(ParserTest, FailedParseCompilesNothing) {
  // The tails fail in different ways after a selector that is itself complete: broken syntax, a
  // zero offset, a timestamp that is not finite, a wrong operand type. A parser that compiled each
  // pattern as soon as it read it would have done so before reaching the tail.
  for (std::string_view tail : {" +", ")", " offset 0s", " @ inf", "[5m] + 1", " * on(a) \"s\""}) {
    // The length of the tail makes the pattern different each time, since the lengths are 2, 1,
    // 10, 6, 8 and 12. A pattern kept by one round therefore cannot be mistaken for the work of
    // another.
    const std::string pattern = "never-(compiled|kept)-" + std::to_string(tail.size());
    const std::string text = "rate(x{a=~\"" + pattern + "\"}[5m])" + std::string(tail);
    EXPECT_FALSE(parse(text, "p").expr) << text;
    EXPECT_FALSE(patternCached(pattern, "p")) << text;
  }
  // The same patterns compile once the text parses.
  ASSERT_TRUE(parse("x{a=~\"never-(compiled|kept)-2\"}", "p").expr);
  // The pattern ending in 2 is the one from the tail " +", two characters long. Finding it now
  // shows that the lookups above failed because nothing was compiled, and not because such a
  // pattern is never kept.
  EXPECT_TRUE(patternCached("never-(compiled|kept)-2", "p"));
}

TEST(ParserTest, FunctionTableHasTheDialectsFunctions) {
  // Adding or removing a function changes this number and the one below. The table's size and the
  // number of distinct names must agree, because a name listed twice would add to the first and
  // not to the second.
  EXPECT_EQ(functions().size(), 70u);
  std::set<std::string_view> names;
  for (const auto& f : functions()) names.insert(f.name);
  EXPECT_EQ(names.size(), 70u);
  ASSERT_NE(findFunction("label_join"), nullptr);
  EXPECT_EQ(findFunction("label_join")->minArguments, 3);
  // No upper limit, as label_join takes any number of source labels after its first three
  // arguments.
  EXPECT_EQ(findFunction("label_join")->maxArguments, Function::kUnbounded);
  EXPECT_EQ(findFunction("scalar")->resultKind, ValueKind::Scalar);
  EXPECT_EQ(findFunction("time")->resultKind, ValueKind::Scalar);
  // Argument positions count from zero, so this is the second argument of round, the one that may
  // be left out.
  EXPECT_EQ(findFunction("round")->argumentKind(1), ValueKind::Scalar);
  ASSERT_NE(findFunction("absent_over_time"), nullptr);
  EXPECT_EQ(findFunction("pi")->resultKind, ValueKind::Scalar);
  EXPECT_EQ(findFunction("pi")->maxArguments, 0);
  EXPECT_EQ(findFunction("clamp")->minArguments, 3);
  // Unknown names give a null pointer. Function names are compared with their case, so Rate is
  // unknown although aggregation operators such as SUM are read in either case.
  EXPECT_EQ(findFunction("info"), nullptr);
  EXPECT_EQ(findFunction("Rate"), nullptr);
}

TEST(ParserTest, ExpressionKinds) {
  struct Case {
    const char* input;
    ValueKind kind;
  };
  // Parentheses and signs keep the kind of what they hold. Arithmetic is scalar only when both
  // sides are: 1 + 2 stays a scalar, while 1 + x and x + 1 are instant vectors. A subquery is a
  // range vector, like a selector with a range.
  for (const auto& c : std::initializer_list<Case>{
           {"1", ValueKind::Scalar},
           {"\"a\"", ValueKind::String},
           {"x", ValueKind::InstantVector},
           {"x[5m]", ValueKind::RangeVector},
           {"x[5m:]", ValueKind::RangeVector},
           {"(x[5m])", ValueKind::RangeVector},
           {"1 + 2", ValueKind::Scalar},
           {"1 + x", ValueKind::InstantVector},
           {"x + 1", ValueKind::InstantVector},
           {"-(1)", ValueKind::Scalar},
           {"time()", ValueKind::Scalar},
           {"scalar(x) * 2", ValueKind::Scalar},
           {"vector(1)", ValueKind::InstantVector},
           {"sum(x)", ValueKind::InstantVector},
       }) {
    ParseResult r = parse(c.input);
    ASSERT_TRUE(r.expr) << c.input;
    EXPECT_EQ(kindOf(*r.expr), c.kind) << c.input;
  }
}

TEST(ParserTest, MatchersInWrittenOrderWithNameLast) {
  ParseResult r = parse("x{b=\"1\",a=~\"2|3\",c!~\"4\"}");
  ASSERT_TRUE(r.expr);
  const auto& s = std::get<VectorSelector>(r.expr->node);
  // Three matchers in braces and one made from the metric name x.
  ASSERT_EQ(s.matchers.size(), 4u);
  EXPECT_EQ(s.matchers[0].name, "b");
  EXPECT_EQ(s.matchers[1].kind, MatchKind::RegexMatch);
  EXPECT_EQ(s.matchers[3].name, "__name__");
  EXPECT_EQ(s.matchers[3].value, "x");
  // Equality compares texts and needs no compiled pattern, so code that reads the pointer must
  // look at the kind first.
  EXPECT_EQ(s.matchers[0].pattern, nullptr);
  ASSERT_NE(s.matchers[1].pattern, nullptr);
  // The group keeps the anchors around the whole alternation. Without it, ^2|3$ would mean "starts
  // with 2, or ends with 3" and would take 23.
  EXPECT_EQ(s.matchers[1].pattern->pattern(), "^(?:2|3)$");
  // Anchored at both ends.
  EXPECT_TRUE(s.matchers[1].matches("3"));
  EXPECT_FALSE(s.matchers[1].matches("23"));
  // For a negated matcher the answer is already turned round: it says whether the series is
  // selected, not whether the pattern matched. The value 4 matches the pattern and is left out,
  // whereas 44 does not match from end to end and is kept.
  EXPECT_FALSE(s.matchers[2].matches("4"));
  EXPECT_TRUE(s.matchers[2].matches("44"));
}

// Within one scope, equal pattern texts give the same object, even when the metric, the label and
// the operator differ. The negation of !~ belongs to the matcher, so both operators can use one
// compiled pattern.
TEST(ParserTest, CompiledPatternsAreShared) {
  ParseResult a = parse("x{a=~\"shared.*pattern\"}");
  ParseResult b = parse("y{b!~\"shared.*pattern\"}");
  ASSERT_TRUE(a.expr && b.expr);
  EXPECT_EQ(std::get<VectorSelector>(a.expr->node).matchers[0].pattern,
            std::get<VectorSelector>(b.expr->node).matchers[0].pattern);
}

TEST(ParserTest, NestingLimit) {
  // Repeats the opening text, puts the inner text in the middle and repeats the closing text: a
  // depth of 2 with parentheses around x gives ((x)). An empty closing text makes chains of
  // prefixes such as --x.
  auto nested = [](int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Stays a little under the limit, and the first rejected case below a little over it, so the
  // exact depth at which parsing stops is not fixed here.
  EXPECT_TRUE(parse(nested(kMaxNesting - 2, "(", "x", ")")).expr);
  EXPECT_TRUE(parse(nested(100, "abs(", "x", ")")).expr);
  EXPECT_TRUE(parse(nested(100, "sum(", "x", ")")).expr);

  // Each text must end in an error and not in a stack overflow, whichever construct brings the
  // recursion: parentheses, calls, aggregations, signs, the right-associative power operator, or
  // operands that open a parenthesis on their right. The third text never closes, so the limit has
  // to act while the parser is still going down.
  for (const std::string& text : {
           nested(kMaxNesting + 1, "(", "x", ")"),
           nested(100000, "(", "x", ")"),
           nested(100000, "(", "", ""),
           nested(100000, "abs(", "x", ")"),
           nested(100000, "sum(", "x", ")"),
           nested(100000, "topk(1, ", "x", ")"),
           nested(100000, "-", "x", ""),
           nested(100000, "-", "1", ""),
           nested(100000, "2 ^ ", "2", ""),
           nested(100000, "x[5m:] + (", "x", ")"),
           nested(100000, "{a=\"b\"} or (", "x", ")"),
       }) {
    ParseResult r = parse(text);
    // Cuts the text, which can be hundreds of thousands of characters long, so that a failure
    // stays readable.
    EXPECT_FALSE(r.expr) << text.substr(0, 40);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(ParserTest, HeightLimitOnLongChains) {
  // Joins the given number of x with the operator, so 3 terms give x + x + x, with two operations.
  auto chain = [](int terms, std::string_view op) {
    std::string text = "x";
    for (int i = 1; i < terms; ++i) {
      text += op;
      text += "x";
    }
    return text;
  };
  // A chain of n - 1 operations is n - 1 levels of operations over leaves.
  EXPECT_TRUE(parse(chain(kMaxHeight, " + ")).expr);
  // These operators group to the left, so each further term puts the tree so far under a new
  // operation. The tree grows deep although the text nests nothing, and code that walks it by
  // recursion, such as the printer, needs that depth bounded.
  EXPECT_TRUE(parse(chain(kMaxHeight, " or ")).expr);
  EXPECT_FALSE(parse(chain(kMaxHeight + 1, " + ")).expr);
  EXPECT_FALSE(parse(chain(200000, " * ")).expr);
  // Chains inside nested parentheses multiply; the height still bounds them.
  std::string text = chain(600, " + ");
  // The parenthesised chain becomes the leftmost operand of the second one, so their heights add
  // up: 599 operations inside, then the parentheses, then 600 operations above them.
  text = "(" + text + ") + " + chain(600, " - ");
  EXPECT_FALSE(parse(text).expr);
}

// A text may hold kMaxTokens tokens and no more, whatever they make: the
// memory a tree takes is bounded by its count of tokens, not its length.
TEST(ParserTest, TokenLimit) {
  auto repeated = [](std::string_view head, std::string_view item, long count,
                     std::string_view tail) {
    std::string text(head);
    for (long i = 0; i < count; ++i) {
      if (i > 0) text += ", ";
      text += item;
    }
    return text + std::string(tail);
  };
  // "sum by (" labels ") (x)": 2n - 1 tokens of the list and 7 more.
  const long labels = (kMaxTokens - 6) / 2;
  static_assert(kMaxTokens % 2 == 0);
  const std::string limitError =
      "parse error: expression too large: more than " + std::to_string(kMaxTokens) + " tokens";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {repeated("sum by (", "a", labels, ") (x)"), true},
      {repeated("sum by (", "a", labels, ",) (x)"), false},
      {repeated("label_join(x, \"d\", \",\", ", "\"s\"", kMaxTokens / 2 - 4, ")"), true},
      {repeated("label_join(x, \"d\", \",\", ", "\"s\"", kMaxTokens / 2 - 3, ")"), false},
      {repeated("label_join(x, \"d\", \",\", ", "\"s\"", 2'500'000, ")"), false},
      {repeated("x{", "a=\"b\"", kMaxTokens, "}"), false},
      {repeated("a + on(", "b", kMaxTokens, ") c"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + "... of " + std::to_string(c.text.size()) + " bytes");
    ParseResult r = parse(c.text);
    EXPECT_EQ(static_cast<bool>(r.expr), c.accepted) << r.error;
    if (!c.accepted) {
      EXPECT_NE(r.error.find(limitError), std::string::npos) << r.error;
    }
  }
}

TEST(ParserTest, ManyArgumentsAndMatchersAreFine) {
  std::string join = "label_join(x, \"dst\", \",\"";
  // Width is not depth: thousands of arguments side by side leave the tree flat, so neither the
  // nesting nor the height limit applies.
  for (int i = 0; i < 5000; ++i) join += ", \"l" + std::to_string(i) + "\"";
  join += ")";
  ParseResult r = parse(join);
  ASSERT_TRUE(r.expr) << r.error;
  // The 5000 labels come after the vector, the target label and the separator.
  EXPECT_EQ(std::get<FunctionCall>(r.expr->node).args.size(), 5003u);

  std::string selector = "x{";
  for (int i = 0; i < 3000; ++i) {
    // The remainder gives 50 different patterns, v0 to v49, used 60 times each. The comma after
    // the last matcher is allowed; two in a row are not.
    selector += "l" + std::to_string(i) + "=~\"v" + std::to_string(i % 50) + "\",";
  }
  selector += "}";
  EXPECT_TRUE(parse(selector).expr);
}

// A few bytes of pattern can compile to a large program; what one text may
// compile in total is bounded, whether the patterns differ or repeat.
TEST(ParserTest, RegularExpressionBudget) {
  // Each matcher repeats a dot 1000 times, the highest count RE2 takes, so a short text asks for a
  // big program. With distinct set, the index at the end makes each pattern new; otherwise they
  // all end in 0 and are the same text.
  auto selectors = [](int count, bool distinct) {
    std::string text = "x{";
    for (int i = 0; i < count; ++i) {
      text += "a=~\".{1000}" + std::to_string(distinct ? i : 0) + "\",";
    }
    return text + "}";
  };
  EXPECT_TRUE(parse(selectors(10, true)).expr);
  EXPECT_TRUE(parse(selectors(10, false)).expr);
  // Forty are too many in both forms. Repeats count towards the budget although a cached pattern
  // would serve them, so whether a text is accepted does not depend on what the cache happens to
  // hold.
  for (const std::string& text : {selectors(40, true), selectors(40, false)}) {
    ParseResult r = parse(text);
    EXPECT_FALSE(r.expr);
    // Looks at the message as well, since a rejection for some other reason would otherwise pass
    // for the budget at work.
    EXPECT_NE(r.error.find("regular expressions too large"), std::string::npos) << r.error;
  }
  // Ordinary patterns: thousands fit.
  std::string many = "x{";
  for (int i = 0; i < 2000; ++i) many += "a=~\"distinct" + std::to_string(i) + "\",";
  many += "}";
  ParseResult r = parse(many);
  EXPECT_TRUE(r.expr) << r.error;
}

TEST(ParserTest, ParsesOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One counter for each thread. A thread writes only its own element, so no lock is needed, and
  // the expectations are left to the main thread.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        for (const auto& c : testing::kDocumentedTextForms) {
          ParseResult r = parse(c.input);
          // A new pattern per round keeps the pattern cache busy too.
          ParseResult s = parse("x{a=~\"p" + std::to_string((i * 7 + t) % 1500) + "\"}");
          // The second text asks for pattern number i * 7 + t, for example p23 for thread 2 in
          // round 3. No two threads get the same number, while the inner loop asks for it again
          // with each table entry, so the cache sees both insertions and lookups under load.
          if (!r.expr || print(*r.expr) != c.printed || !s.expr) ++failures[t];
        }
      }
    });
  }
  // The counters may be read only after the threads have ended.
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace vantrel::promql
