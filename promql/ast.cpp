/*
 * Answers questions about parsed PromQL nodes without evaluating them: whether a label matcher
 * accepts a text, what kind of value an expression yields, and how operators are spelled and
 * grouped. The kind of an expression is worked out from the shape of its tree on each call;
 * nothing is cached in the nodes. The remaining functions depend on the enum value alone, and the
 * names they return are string literals, so the views stay valid for the whole run.
 */
#include "promql/ast.hpp"

#include <re2/re2.h>

#include "promql/functions.hpp"

namespace vantrel::promql {

bool LabelMatcher::matches(std::string_view text) const {
  switch (kind) {
    case MatchKind::Equal:
      return text == value;
    case MatchKind::NotEqual:
      return text != value;
    case MatchKind::RegexMatch:
      // FullMatch anchors the pattern at both ends: "ab" does not match "abc". Without a compiled
      // pattern both regex kinds reject every text, so the negated kind is not simply the opposite
      // of this one.
      return pattern && RE2::FullMatch(text, *pattern);
    case MatchKind::RegexNoMatch:
      return pattern && !RE2::FullMatch(text, *pattern);
  }
  return false;
}

ValueKind kindOf(const Expr& expr) {
  // Only parentheses and binary operations look below themselves, so the
  // loop goes down one path of the tree without recursion.
  const Expr* e = &expr;
  while (true) {
    if (const auto* paren = std::get_if<ParenExpr>(&e->node)) {
      e = paren->expr.get();
      continue;
    }
    if (const auto* binary = std::get_if<BinaryOperation>(&e->node)) {
      // A left side that is not a scalar settles the result. Otherwise the right side's kind is
      // the answer: in "1 + 2 * x" the walk passes 1, then 2, and ends at x.
      if (kindOf(*binary->lhs) != ValueKind::Scalar) return ValueKind::InstantVector;
      e = binary->rhs.get();
      continue;
    }
    return std::visit(
        []<class T>(const T& node) {
          if constexpr (std::is_same_v<T, VectorSelector>) {
            return ValueKind::InstantVector;
          } else if constexpr (std::is_same_v<T, RangeSelector> || std::is_same_v<T, Subquery>) {
            return ValueKind::RangeVector;
          } else if constexpr (std::is_same_v<T, Aggregation>) {
            return ValueKind::InstantVector;
          } else if constexpr (std::is_same_v<T, UnaryOperation>) {
            return kindOf(*node.expr);
          } else if constexpr (std::is_same_v<T, FunctionCall>) {
            // The kind comes from the function's own description, so func must be set before this
            // is called.
            return node.func->resultKind;
          } else if constexpr (std::is_same_v<T, NumberLiteral>) {
            return ValueKind::Scalar;
          } else if constexpr (std::is_same_v<T, StringLiteral>) {
            return ValueKind::String;
          } else {
            // Parentheses and binary operations are handled above.
            static_assert(std::is_same_v<T, ParenExpr> || std::is_same_v<T, BinaryOperation>);
            // Still needed though the loop never gets here with these types: std::visit requires
            // the same return type for each alternative. The assertion makes a newly added node
            // type fail to compile until it is given a kind.
            return ValueKind::Scalar;
          }
        },
        e->node);
  }
}

std::string_view aggregateOpName(AggregateOp op) {
  switch (op) {
    case AggregateOp::Sum:
      return "sum";
    case AggregateOp::Avg:
      return "avg";
    case AggregateOp::Count:
      return "count";
    case AggregateOp::Min:
      return "min";
    case AggregateOp::Max:
      return "max";
    case AggregateOp::Stddev:
      return "stddev";
    case AggregateOp::Stdvar:
      return "stdvar";
    case AggregateOp::Topk:
      return "topk";
    case AggregateOp::Bottomk:
      return "bottomk";
    case AggregateOp::CountValues:
      return "count_values";
    case AggregateOp::Quantile:
      return "quantile";
    case AggregateOp::Group:
      return "group";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new one is not handled above.
  return "";
}

std::string_view binaryOpText(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add:
      return "+";
    case BinaryOp::Sub:
      return "-";
    case BinaryOp::Mul:
      return "*";
    case BinaryOp::Div:
      return "/";
    case BinaryOp::Mod:
      return "%";
    case BinaryOp::Pow:
      return "^";
    case BinaryOp::Eql:
      return "==";
    case BinaryOp::Neq:
      return "!=";
    case BinaryOp::Lte:
      return "<=";
    case BinaryOp::Lss:
      return "<";
    case BinaryOp::Gte:
      return ">=";
    case BinaryOp::Gtr:
      return ">";
    case BinaryOp::And:
      return "and";
    case BinaryOp::Or:
      return "or";
    case BinaryOp::Unless:
      return "unless";
    case BinaryOp::Atan2:
      return "atan2";
  }
  return "";
}

bool isComparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eql:
    case BinaryOp::Neq:
    case BinaryOp::Lte:
    case BinaryOp::Lss:
    case BinaryOp::Gte:
    case BinaryOp::Gtr:
      return true;
    // A newly added operator lands here and counts as no comparison until it is listed above.
    default:
      return false;
  }
}

bool isSetOperator(BinaryOp op) {
  return op == BinaryOp::And || op == BinaryOp::Or || op == BinaryOp::Unless;
}

// True for the operators written with an extra argument before the expression, as in "topk(5, x)"
// or "quantile(0.9, x)".
bool hasParameter(AggregateOp op) {
  return op == AggregateOp::Topk || op == AggregateOp::Bottomk || op == AggregateOp::CountValues ||
         op == AggregateOp::Quantile;
}

}  // namespace vantrel::promql
