#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "promql/durations.hpp"
#include "promql/functions.hpp"
#include "promql/numbers.hpp"
#include "promql/promql.hpp"
#include "promql/quoting.hpp"

namespace vantrel::promql {
namespace {

constexpr std::string_view kMetricNameLabel = "__name__";

std::string_view operatorText(MatchKind kind) {
  switch (kind) {
    case MatchKind::Equal:
      return "=";
    case MatchKind::NotEqual:
      return "!=";
    case MatchKind::RegexMatch:
      return "=~";
    case MatchKind::RegexNoMatch:
      return "!~";
  }
  return "";
}

void appendMatcher(std::string& out, const LabelMatcher& m) {
  out += m.name;
  out += operatorText(m.kind);
  appendQuoted(out, m.value);
}

void appendLabels(std::string& out, const std::vector<std::string>& labels) {
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ", ";
    out += labels[i];
  }
}

// " @ <seconds with three decimals>", " @ start()" or " @ end()", then
// " offset <duration>", as Prometheus writes them.
void appendModifiers(std::string& out, const AtModifier& at, Duration offset) {
  switch (at.kind) {
    case AtModifier::Kind::None:
      break;
    case AtModifier::Kind::Timestamp: {
      // What Prometheus gives for "%.3f" of the milliseconds divided by
      // 1000, exactly so for any time before the year 100000.
      char buf[40];
      std::snprintf(buf, sizeof buf, " @ %.3f", static_cast<double>(at.milliseconds) / 1000.0);
      out += buf;
      break;
    }
    case AtModifier::Kind::Start:
      out += " @ start()";
      break;
    case AtModifier::Kind::End:
      out += " @ end()";
      break;
  }
  if (offset == 0) return;
  out += " offset ";
  appendDuration(out, offset);
}

// The metric name, then the shown matchers in the order they stand in the
// tree, which is the order the caller wrote them in. Order is meaning here:
// Prometheus builds the labels of absent() and absent_over_time() by walking
// the matchers as written (an equality sets a label, any other matcher on the
// same name removes it). The matcher made from the name written in front is
// not shown.
void appendSelector(std::string& out, const std::string& metricName,
                    const std::vector<LabelMatcher>& matchers) {
  out += metricName;
  bool first = true;
  for (const auto& m : matchers) {
    const bool fromName = !metricName.empty() && m.kind == MatchKind::Equal &&
                          m.name == kMetricNameLabel && m.value == metricName;
    if (fromName) continue;
    out += first ? '{' : ',';
    first = false;
    appendMatcher(out, m);
  }
  if (!first) out += '}';
}

void appendMatching(std::string& out, const BinaryOperation& node) {
  if (!node.matching) return;
  const VectorMatching& vm = *node.matching;
  const bool grouped = vm.card == Cardinality::ManyToOne || vm.card == Cardinality::OneToMany;
  if (vm.on) {
    out += " on(";
  } else if (!vm.matchingLabels.empty() || grouped) {
    out += " ignoring(";
  } else {
    return;
  }
  appendLabels(out, vm.matchingLabels);
  out += ')';
  if (grouped) {
    out += vm.card == Cardinality::ManyToOne ? " group_left(" : " group_right(";
    appendLabels(out, vm.include);
    out += ')';
  }
}

struct Printer {
  std::string& out;

  void operator()(const VectorSelector& node) const {
    appendSelector(out, node.metricName, node.matchers);
    appendModifiers(out, node.at, node.offset);
  }

  void operator()(const RangeSelector& node) const {
    appendSelector(out, node.metricName, node.matchers);
    out += '[';
    appendDuration(out, node.range);
    out += ']';
    appendModifiers(out, node.at, node.offset);
  }

  void operator()(const Subquery& node) const {
    appendExpr(out, *node.expr);
    out += '[';
    appendDuration(out, node.range);
    out += ':';
    if (node.step != 0) appendDuration(out, node.step);
    out += ']';
    appendModifiers(out, node.at, node.offset);
  }

  void operator()(const ParenExpr& node) const {
    out += '(';
    appendExpr(out, *node.expr);
    out += ')';
  }

  void operator()(const Aggregation& node) const {
    out += aggregateOpName(node.op);
    if (node.without) {
      out += " without(";
      appendLabels(out, node.grouping);
      out += ") ";
    } else if (!node.grouping.empty()) {
      out += " by(";
      appendLabels(out, node.grouping);
      out += ") ";
    }
    out += '(';
    if (node.param) {
      appendExpr(out, *node.param);
      out += ", ";
    }
    appendExpr(out, *node.expr);
    out += ')';
  }

  void operator()(const BinaryOperation& node) const {
    // "+Inf ^ x" reads back as "+(Inf ^ x)", since a sign takes in the "^"
    // that follows it; written without its sign the literal stays where it
    // is, and the text prints the same however often it is read.
    const auto* number = std::get_if<NumberLiteral>(&node.lhs->node);
    if (node.op == BinaryOp::Pow && number && std::isinf(number->value) && number->value > 0) {
      out += "Inf";
    } else {
      appendExpr(out, *node.lhs);
    }
    out += ' ';
    out += binaryOpText(node.op);
    if (node.returnBool) out += " bool";
    appendMatching(out, node);
    out += ' ';
    appendExpr(out, *node.rhs);
  }

  void operator()(const UnaryOperation& node) const {
    out += node.op == UnaryOp::Minus ? '-' : '+';
    appendExpr(out, *node.expr);
  }

  void operator()(const FunctionCall& node) const {
    out += node.func->name;
    out += '(';
    for (std::size_t i = 0; i < node.args.size(); ++i) {
      if (i > 0) out += ", ";
      appendExpr(out, *node.args[i]);
    }
    out += ')';
  }

  void operator()(const NumberLiteral& node) const { appendNumber(out, node.value); }

  void operator()(const StringLiteral& node) const { appendQuoted(out, node.value); }
};

}  // namespace

void appendExpr(std::string& out, const Expr& expr) { std::visit(Printer{out}, expr.node); }

std::string print(const Expr& expr) {
  std::string out;
  out.reserve(128);
  appendExpr(out, expr);
  return out;
}

}  // namespace vantrel::promql
