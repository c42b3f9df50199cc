#include "cmd/vantrel/api/adjust.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "promql/promql.hpp"
#include "tests/promql/promtool.hpp"

namespace vantrel {
namespace {

// One row: a text, the project id to adjust it for, and the whole text expected back. That text is
// in the printer's form, so a row also shows changes which have nothing to do with the project,
// such as 120m becoming 2h.
struct Example {
  std::string_view expression;
  std::string_view projectId;
  std::string_view adjusted;
};

// The worked examples of the adjuster; the empty project id is all projects.
const std::vector<Example> kWorkedExamples = {
    {"up", "p1", R"(up{project_id="p1"})"},
    {"up", "", "up"},
    {"sum by(job)(rate(x[5m]))", "p1", R"(sum by(job) (rate(x{project_id="p1"}[5m])))"},
    {"sum(x) by (job)", "p1", R"(sum by(job) (x{project_id="p1"}))"},
    {"SUM WITHOUT(instance) (x)", "p1", R"(sum without(instance) (x{project_id="p1"}))"},
    {"sum by() (x)", "p1", R"(sum(x{project_id="p1"}))"},
    {"sum without() (x)", "p1", R"(sum without() (x{project_id="p1"}))"},
    {"(up)", "p1", R"((up{project_id="p1"}))"},
    {R"(a{project_id!="x"})", "p1", R"(a{project_id="p1"})"},
    {R"(a{project_id=~".+"})", "p1", R"(a{project_id="p1"})"},
    {R"(a{project_id!="p1"})", "p1", R"(a{project_id="p1"})"},
    {R"(a{job="j",project_id="p2"})", "p1", R"(a{job="j",project_id="p1"})"},
    {R"(a{project_id="p1"})", "p1", R"(a{project_id="p1"})"},
    {R"(a{project_id="p2",project_id="p1"})", "p1", R"(a{project_id="p1",project_id="p1"})"},
    {R"(a{project_id="x",job="j"})", "", R"(a{job="j"})"},
    {R"(a{project_id="x",project_id="y"})", "", R"(a{project_id="y"})"},
    {R"(a{zone="z",app="x"})", "p1", R"(a{zone="z",app="x",project_id="p1"})"},
    {R"(a{zone="z",project_id=~"p.*",app="x"})", "p1", R"(a{zone="z",project_id="p1",app="x"})"},
    {R"(x{job=~"a.*"})", "p1", R"(x{job=~"a.*",project_id="p1"})"},
    {R"({__name__="up"})", "p1", R"({__name__="up",project_id="p1"})"},
    {"topk(3, x)", "p1", R"(topk(3, x{project_id="p1"}))"},
    {"quantile(scalar(q), x)", "p1", R"(quantile(scalar(q{project_id="p1"}), x{project_id="p1"}))"},
    {"count_values('version', build_info)", "p1",
     R"(count_values("version", build_info{project_id="p1"}))"},
    {"x[5m:]", "p1", R"(x{project_id="p1"}[5m:])"},
    {"max_over_time(rate(x[1m])[10m:1m] offset 5m)", "p1",
     R"(max_over_time(rate(x{project_id="p1"}[1m])[10m:1m] offset 5m))"},
    {"a > bool on(job) group_left(inst) b", "p1",
     R"(a{project_id="p1"} > bool on(job) group_left(inst) b{project_id="p1"})"},
    {"a * on(job) group_left b", "p1",
     R"(a{project_id="p1"} * on(job) group_left() b{project_id="p1"})"},
    {"a * ignoring() group_right b", "p1",
     R"(a{project_id="p1"} * ignoring() group_right() b{project_id="p1"})"},
    {"a + ignoring() b", "p1", R"(a{project_id="p1"} + b{project_id="p1"})"},
    {"a + on() b", "p1", R"(a{project_id="p1"} + on() b{project_id="p1"})"},
    {"x offset 120m", "p1", R"(x{project_id="p1"} offset 2h)"},
    {"x[7d] offset 1h", "p1", R"(x{project_id="p1"}[1w] offset 1h)"},
    {"-x", "p1", R"(-x{project_id="p1"})"},
    {"x * -2 + 0x10", "p1", R"(x{project_id="p1"} * -2 + 16)"},
    {"x > 1000000", "p1", R"(x{project_id="p1"} > 1e+06)"},
    {R"x(label_replace(up, 'dst', "$1", "src", "(.*)"))x", "p1",
     R"x(label_replace(up{project_id="p1"}, "dst", "$1", "src", "(.*)"))x"},
    {"vector(1) + time()", "p1", "vector(1) + time()"},
    {"up # a comment", "p1", R"(up{project_id="p1"})"},
    {"up", R"(a"b)", R"(up{project_id="a\"b"})"},
};

// Further cases at the edges of the rule.
const std::vector<Example> kEdges = {
    // Expressions without selectors come back normalised, for any project.
    {"1", "p1", "1"},
    {"0x10 + 1e6", "", "16 + 1e+06"},
    {"'s'", "p1", R"("s")"},
    {"time()", "p1", "time()"},
    {"vector(1)", "", "vector(1)"},
    // The name is compared exactly.
    {R"(a{Project_ID="x",project="y"})", "p1", R"(a{Project_ID="x",project="y",project_id="p1"})"},
    {R"(a{Project_ID="x"})", "", R"(a{Project_ID="x"})"},
    {R"(a{project_id="x",project_id="y"})", "p1", R"(a{project_id="p1",project_id="y"})"},
    // Only selectors' matchers change.
    {R"x(sum by(project_id) (label_replace(x, "project_id", "$1", "project_id", "(.*)")))x", "p1",
     R"x(sum by(project_id) (label_replace(x{project_id="p1"}, "project_id", "$1", "project_id", "(.*)")))x"},
    {"a + ignoring(project_id) group_left(project_id) b", "",
     "a + ignoring(project_id) group_left(project_id) b"},
    // A pattern that only happens to match the project id is replaced too.
    {R"(a{project_id=~"p1"})", "p1", R"(a{project_id="p1"})"},
    {R"(a{project_id!~"p1"})", "p1", R"(a{project_id="p1"})"},
    // The project id only ever stands quoted.
    {"up", R"(p"} or {x=")", R"(up{project_id="p\"} or {x=\""})"},
    {"up", "a\\b", R"(up{project_id="a\\b"})"},
    {"up", "line\nbreak", R"(up{project_id="line\nbreak"})"},
    {"up", "\xc3\xa9t\xc3\xa9", "up{project_id=\"\xc3\xa9t\xc3\xa9\"}"},
    {"up", "\xff", R"(up{project_id="\xff"})"},
    // All projects: the remaining matchers may all match the empty text.
    {R"({project_id="x",job=~".*"})", "", R"({job=~".*"})"},
    {R"(x{project_id="x"})", "", "x"},
    {R"(x{project_id="x"}[5m])", "", "x[5m]"},
    // A selector whose only matcher goes selects every series.
    {R"({project_id="x"})", "", R"({__name__=~".+"})"},
    {R"({project_id="x"}[5m])", "", R"({__name__=~".+"}[5m])"},
    {R"({project_id="x"} offset 5m)", "", R"({__name__=~".+"} offset 5m)"},
    {R"(rate({project_id="x"}[5m] offset 1h))", "", R"(rate({__name__=~".+"}[5m] offset 1h))"},
    {R"({project_id="x"})", "p1", R"({project_id="p1"})"},
    {R"({project_id="x", project_id="y"})", "", R"({project_id="y"})"},
    // Constructs of Prometheus 2.42's language: every selector is confined
    // whatever modifiers it carries.
    {"x @ end()", "p1", R"(x{project_id="p1"} @ end())"},
    {"x[5m] @ start()", "p1", R"(x{project_id="p1"}[5m] @ start())"},
    {"x @ end()[5m]", "p1", R"(x{project_id="p1"}[5m] @ end())"},
    {"x @ 1704070800 offset -5m", "p1", R"(x{project_id="p1"} @ 1704070800.000 offset -5m)"},
    {"rate(x[5m])[30m:1m] @ end() offset -1m", "p1",
     R"(rate(x{project_id="p1"}[5m])[30m:1m] @ end() offset -1m)"},
    {"rate(x[1m0s])", "p1", R"(rate(x{project_id="p1"}[1m]))"},
    {"last_over_time(x[5m])", "p1", R"(last_over_time(x{project_id="p1"}[5m]))"},
    {"sum by (job,) (x)", "p1", R"(sum by(job) (x{project_id="p1"}))"},
    {"max_over_time(x offset 5m[10m:1m])", "p1",
     R"(max_over_time(x{project_id="p1"} offset 5m[10m:1m]))"},
    {"group(x) atan2 y", "p1", R"(group(x{project_id="p1"}) atan2 y{project_id="p1"})"},
    {"sum + by", "p1", R"(sum{project_id="p1"} + by{project_id="p1"})"},
    {R"(x{project_id="a"} @ end())", "", "x @ end()"},
    {R"({project_id="x"} @ 5)", "", R"({__name__=~".+"} @ 5.000)"},
};

// Builds an adjuster for a single call. An error comes back with a prefix, so a row whose text is
// refused fails with the reason in view.
std::string adjusted(std::string_view projectId, std::string_view expression) {
  auto result = ExpressionAdjuster(std::string(projectId)).Adjust(expression);
  return result ? *result : "error: " + result.error();
}

TEST(AdjustTest, WorkedExamples) {
  for (const auto& c : kWorkedExamples) {
    // The printer sorts matchers by label name, so a project_id that was added last can still
    // stand between app and zone. The order within the list itself is checked in
    // AdjustPayloadRule.
    EXPECT_EQ(adjusted(c.projectId, c.expression), c.adjusted)
        << c.expression << " for \"" << c.projectId << "\"";
  }
}

TEST(AdjustTest, Edges) {
  for (const auto& c : kEdges) {
    // Taking away a selector's only matcher would leave {}, which the parser refuses. Such a
    // selector becomes {__name__=~".+"} instead, which matches every series and can still be
    // parsed.
    EXPECT_EQ(adjusted(c.projectId, c.expression), c.adjusted)
        << c.expression << " for \"" << c.projectId << "\"";
  }
}

TEST(AdjustTest, RejectedTextGivesTheParsersError) {
  for (std::string_view expression :
       {"", "# nothing", "sum(", "x{a=~\"(\"}", "x[0s]", "x @ inf", "x offset +5m", "info(x)"}) {
    auto result = ExpressionAdjuster("p1").Adjust(expression);
    ASSERT_FALSE(result) << expression;
    // The parser's message comes through unchanged, with no prefix, so users see the same text
    // whichever way their expression was read.
    EXPECT_EQ(result.error(), promql::parse(expression).error) << expression;
    EXPECT_FALSE(result.error().empty());
  }
}

// Walks a tree independently of the adjuster and counts selectors, and the
// selectors whose matchers include the equality on "project_id" with `id`.
struct SelectorCount {
  int selectors = 0;
  // Grows by one at most for each selector, so it equals the other count exactly when no selector
  // was missed.
  int confined = 0;
};

// Adds to the given count and leaves the tree alone. A null pointer counts as nothing, since
// optional children, such as the parameter of sum(x), are absent.
void countSelectors(const promql::Expr* e, std::string_view id, SelectorCount& count) {
  if (!e) return;
  // Picks the branch by node type at compile time. Types not named here, such as numbers and
  // strings, have no children and add nothing. A new node type with children needs a branch of its
  // own, or the selectors below it go uncounted.
  std::visit(
      [&]<class T>(const T& n) {
        if constexpr (std::is_same_v<T, promql::VectorSelector> ||
                      std::is_same_v<T, promql::RangeSelector>) {
          ++count.selectors;
          for (const auto& m : n.matchers) {
            // Only an equality counts. A pattern such as project_id=~"p1" may select the same
            // series but is not the form the adjuster promises.
            if (m.name == "project_id" && m.kind == promql::MatchKind::Equal && m.value == id) {
              ++count.confined;
              // Stops at the first hit, because a selector may carry the equality twice, as in
              // a{project_id="p1",project_id="p1"}, and must still count once.
              break;
            }
          }
        } else if constexpr (std::is_same_v<T, promql::Subquery> ||
                             std::is_same_v<T, promql::ParenExpr> ||
                             std::is_same_v<T, promql::UnaryOperation>) {
          countSelectors(n.expr.get(), id, count);
        } else if constexpr (std::is_same_v<T, promql::Aggregation>) {
          countSelectors(n.param.get(), id, count);
          countSelectors(n.expr.get(), id, count);
        } else if constexpr (std::is_same_v<T, promql::BinaryOperation>) {
          countSelectors(n.lhs.get(), id, count);
          countSelectors(n.rhs.get(), id, count);
        } else if constexpr (std::is_same_v<T, promql::FunctionCall>) {
          for (const auto& a : n.args) countSelectors(a.get(), id, count);
        }
      },
      e->node);
}

// Every child of every node kind holds a selector somewhere in these: the
// parameter and the argument of aggregations, both operands, the operand of
// a sign, every argument of calls, the inside of parentheses and subqueries.
TEST(AdjustTest, VisitsEveryChildOfEveryNodeKind) {
  struct Case {
    std::string_view expression;
    // Counted by hand from the expression, so the test does not lean on the walk it is checking.
    // For example, sum @ start() + by offset -5m - offset has three, because sum, by and offset
    // are metric names there.
    int selectors;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"topk(scalar(x), y)", 2},
           {"bottomk(scalar(sum(x)), y)", 2},
           {"quantile(scalar(x) / 2, y)", 2},
           {"count_values(\"v\", x)", 1},
           {"sum by (a) (x) + sum(y)", 2},
           {"(((x)))", 1},
           {"-(x) * +y", 2},
           {"-x ^ -y", 2},
           {"x[5m:]", 1},
           {"(x + y)[5m:1m] offset 1m", 2},
           {"max_over_time((rate(x[1m]) / y)[10m:])", 2},
           {"holt_winters(x[1h], scalar(y), scalar(z))", 3},
           {"clamp_max(x, scalar(y))", 2},
           {"histogram_quantile(scalar(q), rate(b[5m]))", 2},
           {"quantile_over_time(scalar(q), x[5m])", 2},
           {"round(x, scalar(y))", 2},
           {"label_join(x, \"d\", \",\", \"a\", \"b\")", 1},
           {"vector(scalar(x)) and on() y unless z or w", 4},
           {"a > bool on(j) group_left(i) b", 2},
           {"scalar(x) > bool scalar(y)", 2},
           {"days_in_month(x) + days_in_month()", 1},
           {"sum(max_over_time(rate(x[5m])[1h:] offset 1d))", 1},
           {"topk(scalar(topk(scalar(a), b)), max_over_time((c)[5m:]))", 3},
           {"x @ end()", 1},
           {"x[5m] @ 1 offset -1m", 1},
           {"(x @ 5)[5m:] @ start() offset -1m", 1},
           {"sum @ start() + by offset -5m - offset", 3},
           {"absent_over_time(x[5m]) atan2 group(y)", 2},
           {"clamp(x, scalar(y), scalar(z))", 3},
           {"histogram_fraction(scalar(a), scalar(b), c)", 3},
           {"label_join(x, \"a\", \"b\") + day_of_year(y)", 2},
           {"last_over_time(x[1m0s]) + present_over_time(y[5m:] @ end())", 2},
           {"quantile(pi() * scalar(x), sgn(y))", 2},
       }) {
    auto result = ExpressionAdjuster("p1").Adjust(c.expression);
    ASSERT_TRUE(result) << c.expression << ": " << result.error();
    // Reads the adjusted text again, since the text is what gets passed on; a correct tree that
    // printed wrongly would be caught here.
    promql::ParseResult reparsed = promql::parse(*result);
    ASSERT_TRUE(reparsed.expr) << *result;
    SelectorCount count;
    countSelectors(reparsed.expr.get(), "p1", count);
    // Shows that no selector was lost or added, while the next line shows that each one is
    // confined. Checking only the second would let a failure of both counts look like a missed
    // branch.
    EXPECT_EQ(count.selectors, c.selectors) << c.expression;
    EXPECT_EQ(count.confined, c.selectors) << c.expression << " gave " << *result;
  }
}

TEST(AdjustTest, AdjustPayloadRule) {
  using promql::LabelMatcher;
  using promql::MatchKind;
  // Making a matcher can fail when its pattern does not compile. The patterns used here are valid,
  // so the result is dereferenced at once.
  auto m = [](MatchKind kind, std::string name, std::string value) {
    return *promql::makeMatcher(kind, std::move(name), std::move(value));
  };
  // Writes the list in its stored order, for example a=1;project_id=p1; where print() would sort
  // it. This is what lets the cases below check positions.
  auto text = [](const std::vector<LabelMatcher>& list) {
    std::string out;
    for (const auto& x : list) {
      out += x.name;
      out += x.kind == MatchKind::Equal        ? "="
             : x.kind == MatchKind::NotEqual   ? "!="
             : x.kind == MatchKind::RegexMatch ? "=~"
                                               : "!~";
      out += x.value + ";";
    }
    return out;
  };
  const auto eq = MatchKind::Equal;
  const auto re = MatchKind::RegexMatch;
  struct Case {
    std::string projectId;
    std::vector<LabelMatcher> matchers;
    std::string expected;
  };
  // With a project id, the first project_id matcher is replaced where it stands, whatever its
  // operator, and later ones stay; if there is none, the equality is added at the end. So the
  // values x and y become p1 and y. With an empty id, the first one is removed and later ones
  // stay, which leaves project_id=~y in the case that mixes both operators.
  std::vector<Case> cases;
  cases.push_back({"p1", {}, "project_id=p1;"});
  cases.push_back({"", {}, ""});
  cases.push_back({"p1", {m(eq, "a", "1")}, "a=1;project_id=p1;"});
  cases.push_back({"p1", {m(re, "project_id", "p1"), m(eq, "a", "1")}, "project_id=p1;a=1;"});
  cases.push_back({"p1", {m(eq, "a", "1"), m(eq, "project_id", "p1")}, "a=1;project_id=p1;"});
  cases.push_back(
      {"p1", {m(eq, "project_id", "x"), m(eq, "project_id", "y")}, "project_id=p1;project_id=y;"});
  cases.push_back({"", {m(eq, "a", "1"), m(re, "project_id", ".*"), m(eq, "b", "2")}, "a=1;b=2;"});
  cases.push_back({"", {m(eq, "project_id", "x"), m(re, "project_id", "y")}, "project_id=~y;"});
  cases.push_back({"", {m(eq, "Project_id", "x")}, "Project_id=x;"});
  // The name ends in a space, so it is another label: it is kept, and the real project_id is added
  // after it.
  cases.push_back({"p1", {m(eq, "project_id ", "x")}, "project_id =x;project_id=p1;"});
  for (auto& c : cases) {
    // Taken before the call, because the list is moved into it and can no longer be described
    // afterwards.
    const std::string before = text(c.matchers);
    ExpressionAdjuster adjuster(c.projectId);
    auto result = adjuster.adjustPayload(std::move(c.matchers));
    EXPECT_EQ(text(result), c.expected) << before << " for \"" << c.projectId << "\"";
    for (const auto& x : result) {
      if (x.kind == MatchKind::RegexMatch) {
        // Matchers that stay must keep their compiled pattern as they move through the list;
        // without it they could not be evaluated.
        EXPECT_NE(x.pattern, nullptr);
      }
    }
  }
}

TEST(AdjustTest, RadjustLeavesAnAbsentNodeAlone) {
  // A null node is allowed, so the recursion can pass on optional children without testing them
  // first.
  ExpressionAdjuster("p1").radjust(nullptr);
  promql::ParseResult r = promql::parse("sum(x)");
  ASSERT_TRUE(r.expr);
  // Changes the tree in place through a plain pointer; the parse result still owns it and is
  // printed next.
  ExpressionAdjuster("p1").radjust(r.expr.get());
  EXPECT_EQ(promql::print(*r.expr), R"(sum(x{project_id="p1"}))");
}

// However a project id is spelt, the adjusted text parses back to the same
// project id on every selector and to nothing else.
TEST(AdjustTest, ProjectIdCannotChangeTheExpression) {
  // The ids hold what could end a string or upset the reader: quotes, a backslash, braces, line
  // breaks, a comment sign, bytes that are not UTF-8, and U+FFFD, which the parser refuses unless
  // it is escaped. The id with a null byte gives its length, 2, because a view made from the bare
  // literal would end at that byte and be empty.
  for (std::string_view id : std::initializer_list<std::string_view>{
           "p1", R"(")", R"(\)", R"("} or up{project_id!=")", "}", ")", "\n", "\t\r", "'", "`",
           "\xe2\x80\xa8", "\xef\xbf\xbd", "\xc3\x28", std::string_view("\0x", 2), "#", " "}) {
    auto result = ExpressionAdjuster(std::string(id)).Adjust("a + on(j) rate(b[5m])");
    ASSERT_TRUE(result) << result.error();
    promql::ParseResult reparsed = promql::parse(*result);
    ASSERT_TRUE(reparsed.expr) << *result;
    SelectorCount count;
    countSelectors(reparsed.expr.get(), id, count);
    // An id that closed its own quotes would show up here: the one containing "or up" would add a
    // third selector.
    EXPECT_EQ(count.selectors, 2) << *result;
    // Compares the value after the parser has undone the escapes, so each id must come back byte
    // for byte.
    EXPECT_EQ(count.confined, 2) << *result;
  }
}

TEST(AdjustTest, OneAdjusterOnManyThreads) {
  // Const and shared by all threads: Adjust() can be called at the same time on one object, with
  // no copy for each thread.
  const ExpressionAdjuster adjuster("p1");
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        for (const auto& c : kWorkedExamples) {
          // The adjuster is fixed to p1, so rows for other ids would have the wrong expected text.
          if (c.projectId != "p1") continue;
          auto result = adjuster.Adjust(c.expression);
          // Failures are only counted here, in the thread's own element, and are reported once the
          // threads have been joined.
          if (!result || *result != c.adjusted) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Prometheus must read every text the adjuster gives in these tests.
TEST(AdjustTest, PromtoolAcceptsEveryAdjustedText) {
  auto promtool = promql::testing::findPromtool();
  // A machine without promtool skips the test instead of failing it.
  if (!promtool) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh test)";
  std::vector<std::string> texts;
  std::vector<std::string> selectingEverything;
  for (const auto* table : {&kWorkedExamples, &kEdges}) {
    for (const auto& c : *table) {
      // The all-projects rule may leave a selector whose matchers all match
      // the empty text; it is sent on as it is, and neither parser takes it.
      auto& into = promql::parse(c.adjusted).expr ? texts : selectingEverything;
      into.emplace_back(c.adjusted);
    }
  }
  // Names the single text expected to be refused. Without this line, a change that made more
  // results impossible to parse would only move them to the other list, where a refusal is what
  // the test wants.
  EXPECT_EQ(selectingEverything, std::vector<std::string>{R"({job=~".*"})"});
  promql::testing::CommandResult result = promql::testing::checkRules(*promtool, texts);
  // All the texts go into one rules file, so a single bad one makes the whole run fail; the output
  // says which.
  EXPECT_EQ(result.status, 0) << result.output;
  result = promql::testing::checkRules(*promtool, selectingEverything);
  // The other direction: promtool must refuse what this parser refuses, so the two agree on
  // selectors that could match everything.
  EXPECT_NE(result.status, 0) << result.output;
}

}  // namespace
}  // namespace vantrel
