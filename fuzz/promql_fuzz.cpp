// Parses arbitrary bytes as PromQL. Nothing may crash, hang or leak; a parse
// gives exactly one of a tree and an error; printing is a fixed point; and a
// tree confined to a project (as the service does) prints to text that parses
// back to the same text. Read as a series selector, as match[] values are,
// the same holds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "promql/promql.hpp"

namespace {

using namespace vantrel::promql;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// Adds an equality matcher to every selector, whatever the node kind above it.
void confine(Expr* e) {
  if (!e) return;
  std::visit(
      [](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, VectorSelector> || std::is_same_v<T, RangeSelector>) {
          n.matchers.push_back(makeEqualMatcher("project_id", "p\"}\\1\xff"));
        } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, ParenExpr> ||
                             std::is_same_v<T, UnaryOperation>) {
          confine(n.expr.get());
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          confine(n.param.get());
          confine(n.expr.get());
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          confine(n.lhs.get());
          confine(n.rhs.get());
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (auto& arg : n.args) confine(arg.get());
        }
      },
      e->node);
}

// Whether an "@" time lies so far out (past about the year 35000) that
// milliseconds read back from three decimals of seconds may differ by one, as
// they do in Prometheus.
bool farTimestamp(const Expr& e) {
  constexpr std::int64_t kNear = std::int64_t{1} << 50;
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, VectorSelector> || std::is_same_v<T, RangeSelector>) {
          return n.at.kind == AtModifier::Kind::Timestamp &&
                 (n.at.milliseconds > kNear || n.at.milliseconds < -kNear);
        } else if constexpr (std::is_same_v<T, Subquery>) {
          return (n.at.kind == AtModifier::Kind::Timestamp &&
                  (n.at.milliseconds > kNear || n.at.milliseconds < -kNear)) ||
                 farTimestamp(*n.expr);
        } else if constexpr (std::is_same_v<T, ParenExpr> || std::is_same_v<T, UnaryOperation>) {
          return farTimestamp(*n.expr);
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          return (n.param && farTimestamp(*n.param)) || farTimestamp(*n.expr);
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          return farTimestamp(*n.lhs) || farTimestamp(*n.rhs);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          for (const auto& arg : n.args) {
            if (farTimestamp(*arg)) return true;
          }
          return false;
        } else {
          return false;
        }
      },
      e.node);
}

// print(parse(text)) parses, and printing that tree gives the same text.
std::string checkFixedPoint(const Expr& expr) {
  std::string once = print(expr);
  ParseResult again = parse(once, "fuzz");
  if (!again.expr) fail("printed text does not parse", once, again.error);
  std::string twice = print(*again.expr);
  if (twice != once && !farTimestamp(expr)) fail("printing is not a fixed point", once, twice);
  if (kindOf(*again.expr) != kindOf(expr)) fail("reparsed tree changed its kind", once);
  return once;
}

}  // namespace

// The same text read as a match[] series selector: one of a selector and an
// error, and once confined it prints to a selector that reads back the same.
void checkSeriesSelector(std::string_view text) {
  ParseResult r = parseSeriesSelector(text, "fuzz");
  if (!r.expr) {
    if (r.error.empty()) fail("selector rejected without an error", text);
    return;
  }
  if (!r.error.empty()) fail("selector accepted with an error", text, r.error);
  if (!std::holds_alternative<VectorSelector>(r.expr->node)) fail("selector is no selector", text);
  confine(r.expr.get());
  const std::string once = print(*r.expr);
  ParseResult again = parseSeriesSelector(once, "fuzz");
  if (!again.expr) fail("printed selector does not parse", once, again.error);
  if (print(*again.expr) != once) fail("selector printing is not a fixed point", once);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSeriesSelector(text);
  ParseResult r = parse(text, "fuzz");
  if (!r.expr) {
    if (r.error.empty()) fail("rejected without an error", text);
    return 0;
  }
  if (!r.error.empty()) fail("accepted with an error", text, r.error);
  checkFixedPoint(*r.expr);
  confine(r.expr.get());
  checkFixedPoint(*r.expr);
  return 0;
}
