#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace vantrel::promql {

struct Function;

// The four kinds of value an expression can have.
enum class ValueKind : std::uint8_t { Scalar, InstantVector, RangeVector, String };

enum class MatchKind : std::uint8_t { Equal, NotEqual, RegexMatch, RegexNoMatch };

// One label matcher of a selector. The two regular-expression kinds hold their
// value compiled as "^(?:" value ")$"; compiled patterns are shared between
// matchers with the same value, and are immutable.
struct LabelMatcher {
  MatchKind kind = MatchKind::Equal;
  std::string name;
  std::string value;
  std::shared_ptr<const re2::RE2> pattern;

  bool matches(std::string_view text) const;
};

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Durations (range, offset, step) count nanoseconds; zero means none. An
// offset may be negative.
using Duration = std::int64_t;

// The "@" modifier: evaluate at a fixed time (in milliseconds since the
// epoch), or at the start or end of the query's range.
struct AtModifier {
  enum class Kind : std::uint8_t { None, Timestamp, Start, End };
  Kind kind = Kind::None;
  std::int64_t milliseconds = 0;

  bool present() const { return kind != Kind::None; }
};

struct VectorSelector {
  std::string metricName;
  std::vector<LabelMatcher> matchers;
  Duration offset = 0;
  AtModifier at;
};

// Holds its own name and matchers rather than a vector selector node.
struct RangeSelector {
  std::string metricName;
  std::vector<LabelMatcher> matchers;
  Duration range = 0;
  Duration offset = 0;
  AtModifier at;
};

struct Subquery {
  ExprPtr expr;
  Duration range = 0;
  Duration step = 0;
  Duration offset = 0;
  AtModifier at;
};

struct ParenExpr {
  ExprPtr expr;
};

enum class AggregateOp : std::uint8_t {
  Sum,
  Avg,
  Count,
  Min,
  Max,
  Stddev,
  Stdvar,
  Topk,
  Bottomk,
  CountValues,
  Quantile,
  Group,
};

struct Aggregation {
  AggregateOp op = AggregateOp::Sum;
  ExprPtr expr;
  ExprPtr param;  // only for topk, bottomk, count_values and quantile
  std::vector<std::string> grouping;
  bool without = false;
};

enum class BinaryOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Eql,
  Neq,
  Lte,
  Lss,
  Gte,
  Gtr,
  And,
  Or,
  Unless,
  Atan2,
};

enum class Cardinality : std::uint8_t { OneToOne, ManyToOne, OneToMany, ManyToMany };

struct VectorMatching {
  Cardinality card = Cardinality::OneToOne;
  std::vector<std::string> matchingLabels;
  bool on = false;
  std::vector<std::string> include;
};

struct BinaryOperation {
  BinaryOp op = BinaryOp::Add;
  ExprPtr lhs;
  ExprPtr rhs;
  std::optional<VectorMatching> matching;  // absent when an operand is a scalar
  bool returnBool = false;
};

enum class UnaryOp : std::uint8_t { Plus, Minus };

struct UnaryOperation {
  UnaryOp op = UnaryOp::Minus;
  ExprPtr expr;
};

struct FunctionCall {
  const Function* func = nullptr;
  std::vector<ExprPtr> args;
};

struct NumberLiteral {
  double value = 0;
};

struct StringLiteral {
  std::string value;
};

// Alternatives are listed so that an exhaustive std::visit over them fails to
// compile when a kind is forgotten.
using Node =
    std::variant<VectorSelector, RangeSelector, Subquery, ParenExpr, Aggregation, BinaryOperation,
                 UnaryOperation, FunctionCall, NumberLiteral, StringLiteral>;

struct Expr {
  Node node;

  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Expr>) explicit Expr(T&& n)
      : node(std::forward<T>(n)) {}
};

template <class T>
ExprPtr makeExpr(T&& n) {
  return std::make_unique<Expr>(std::forward<T>(n));
}

// The kind of value the expression gives.
ValueKind kindOf(const Expr& expr);

std::string_view aggregateOpName(AggregateOp op);
std::string_view binaryOpText(BinaryOp op);
bool isComparison(BinaryOp op);
bool isSetOperator(BinaryOp op);
bool hasParameter(AggregateOp op);

}  // namespace vantrel::promql
