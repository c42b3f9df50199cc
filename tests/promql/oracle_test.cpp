// Prometheus as the oracle of the wire format: every text the printer gives
// in these tests must be accepted by Prometheus's own parser, and scalar
// arithmetic must mean to Prometheus what the parsed tree means.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "promql/numbers.hpp"
#include "promql/promql.hpp"
#include "tests/promql/corpus.hpp"
#include "tests/promql/promtool.hpp"

namespace vantrel::promql {
namespace {

// Parses the inputs of all the corpus tables and prints each resulting tree. Promtool therefore
// sees the printer's output, not the text as it was written in the corpus.
std::vector<std::string> printedCorpus() {
  std::vector<std::string_view> inputs;
  for (const auto& c : testing::kDocumentedTextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kTextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kPrometheus242TextForms) inputs.push_back(c.input);
  for (const auto& c : testing::kShapes) inputs.push_back(c.input);
  for (auto c : testing::kArithmetic) inputs.push_back(c);
  for (auto c : testing::kAccepted) inputs.push_back(c);
  std::vector<std::string> printed;
  for (auto input : inputs) {
    ParseResult r = parse(input);
    // Inputs that fail to parse are dropped silently; the caller's size check is what notices if
    // too many go missing.
    if (r.expr) printed.push_back(print(*r.expr));
  }
  return printed;
}

TEST(OracleTest, PromtoolAcceptsEveryPrintedExpression) {
  auto promtool = testing::findPromtool();
  // Without promtool the test is skipped, not failed, so the suite still runs on a machine that
  // lacks it.
  if (!promtool) GTEST_SKIP() << "promtool is not installed (scripts/install-deps.sh test)";
  const auto printed = printedCorpus();
  // A parser that refused everything would leave an empty list with nothing to reject. At least
  // 251 texts must be left before promtool is run.
  ASSERT_GT(printed.size(), 250u);
  testing::CommandResult result = testing::checkRules(*promtool, printed);
  EXPECT_EQ(result.status, 0) << result.output;
  // Exit status 0 alone is not enough: promtool must also report that it checked the rules.
  EXPECT_NE(result.output.find("SUCCESS"), std::string::npos) << result.output;
}

// The check above is only worth something if promtool does reject what
// Prometheus cannot parse.
TEST(OracleTest, PromtoolRejectsABrokenExpression) {
  auto promtool = testing::findPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed";
  // The first expression is valid, so the unclosed bracket in the second is what has to cause the
  // rejection.
  testing::CommandResult result = testing::checkRules(*promtool, {"x", "sum(x"});
  EXPECT_NE(result.status, 0) << result.output;
  // A nonzero status could also come from a command that never ran properly, so the output has to
  // contain this text as well.
  EXPECT_NE(result.output.find("g1"), std::string::npos) << result.output;
}

// Texts near the edges of the language that Prometheus 2.42's parser refuses:
// the parser refuses them too, rather than pass on text that Prometheus
// would answer with an error of its own.
TEST(OracleTest, RefusesWhatPrometheusRefuses) {
  auto promtool = testing::findPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed";
  for (std::string_view input :
       {"sum by(without) (x)", "a + on(without) b", "atan2", "sum by (inf) (x)", "x offset +5m",
        "x @ 5 [5m]", "x[1.5m]", "x[1h1h]", "label_join(x, \"a\")", "info(x)", "sum by (job,,) (x)",
        "rate(x[5m],)", "x @ inf", "x offset 1m offset 2m"}) {
    ParseResult r = parse(input);
    EXPECT_FALSE(r.expr) << input;
    // Each input gets its own promtool run. In a shared run, one refused text would hide another
    // that Prometheus accepts. The raw input is sent because a refused text has no tree to print.
    testing::CommandResult result = testing::checkRules(*promtool, {std::string(input)});
    EXPECT_NE(result.status, 0) << input << ": " << result.output;
  }
}

// The value of a scalar tree, with the arithmetic Prometheus uses.
double evaluate(const Expr& expr) {
  return std::visit(
      [](const auto& n) -> double {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, NumberLiteral>) {
          return n.value;
        } else if constexpr (std::is_same_v<T, ParenExpr>) {
          return evaluate(*n.expr);
        } else if constexpr (std::is_same_v<T, UnaryOperation>) {
          double v = evaluate(*n.expr);
          return n.op == UnaryOp::Minus ? -v : v;
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          double a = evaluate(*n.lhs);
          double b = evaluate(*n.rhs);
          switch (n.op) {
            case BinaryOp::Add:
              return a + b;
            case BinaryOp::Sub:
              return a - b;
            case BinaryOp::Mul:
              return a * b;
            case BinaryOp::Div:
              return a / b;
            case BinaryOp::Mod:
              // The result takes the sign of the dividend, as in Prometheus: -5 % 3 is -2, not 1.
              return std::fmod(a, b);
            case BinaryOp::Pow:
              return std::pow(a, b);
            case BinaryOp::Eql:
              // The comparisons convert true to 1 and false to 0, which is what PromQL gives for
              // two scalars compared with `bool`.
              return a == b;
            case BinaryOp::Neq:
              return a != b;
            case BinaryOp::Lte:
              return a <= b;
            case BinaryOp::Lss:
              return a < b;
            case BinaryOp::Gte:
              return a >= b;
            case BinaryOp::Gtr:
              return a > b;
            // An operator not listed leaves the switch and reaches the failure below.
            default:
              break;
          }
        }
        // This records a failure but does not stop the test, so a value must still be returned.
        // NAN usually carries up to the caller's finiteness check.
        ADD_FAILURE() << "not scalar arithmetic";
        return NAN;
      },
      expr.node);
}

// Builds one promtool unit test file in which the expression is the printed text and the expected
// value comes from the parsed tree. They disagree if the parser groups differently from Prometheus
// or the printer loses needed parentheses.
TEST(OracleTest, PrometheusReadsArithmeticAsParsed) {
  auto promtool = testing::findPromtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed";
  std::string yaml =
      "evaluation_interval: 1m\n"
      "tests:\n"
      "  - interval: 1m\n"
      "    input_series: []\n"
      "    promql_expr_test:\n";
  for (auto input : testing::kArithmetic) {
    ParseResult r = parse(input);
    ASSERT_TRUE(r.expr) << input;
    const double value = evaluate(*r.expr);
    // A case such as 1 / 0 stops the test here, before promtool runs, since infinity and NaN are
    // poor values to compare.
    ASSERT_TRUE(std::isfinite(value)) << input;
    std::string number;
    appendNumber(number, value);
    yaml += "      - expr: ";
    testing::appendBlock(yaml, print(*r.expr), 10);
    // The quotes matter: a bare {} would be an empty mapping in YAML, not the text of an empty
    // label set.
    yaml += "        eval_time: 0m\n        exp_samples:\n          - labels: '{}'\n";
    yaml += "            value: " + number + "\n";
  }
  testing::ScratchDir dir;
  const auto file = dir.path() / "arithmetic_test.yml";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it. A named stream would still be open during the command.
  std::ofstream(file) << yaml;
  testing::CommandResult result = testing::runCommand(*promtool + " test rules " + file.string());
  EXPECT_EQ(result.status, 0) << result.output;
}

}  // namespace
}  // namespace vantrel::promql
