/*
 * Walks a parsed tree depth first and appends its text to one string. Operators, calls,
 * aggregations, subqueries and explicit parentheses become bracketed groups with their operands
 * inside, so nesting that precedence would otherwise hide can be compared as plain text. The entry
 * function starts from an empty string, the walk calls itself for child nodes, and the helpers for
 * labels, selectors and offsets append to that same string. The tree is only read.
 */
#pragma once

// Writes an expression tree as an s-expression, so that tests can state the
// shape the parser built (which the text form does not show).

#include <algorithm>
#include <string>
#include <tuple>
#include <variant>

#include "promql/durations.hpp"
#include "promql/functions.hpp"
#include "promql/numbers.hpp"
#include "promql/promql.hpp"
#include "promql/quoting.hpp"

namespace vantrel::promql::testing {

inline void dumpTo(std::string& out, const Expr& expr, bool sorted);

// The brackets are written even for an empty list, so a clause without labels still shows as "()".
// Labels stay in stored order whatever `sorted` says: {"job", "zone"} gives "(job,zone)".
inline void dumpLabels(std::string& out, const std::vector<std::string>& labels) {
  out += '(';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i];
  }
  out += ')';
}

// Selectors are leaves: their text form shows all there is of them, except
// the order of the matchers, which the dump keeps as parsed.
inline void dumpSelector(std::string& out, const std::string& name,
                         std::vector<LabelMatcher> matchers, bool sorted) {
  // `matchers` was taken by value, so sorting reorders this copy and leaves the tree as parsed.
  if (sorted) {
    std::sort(matchers.begin(), matchers.end(), [](const auto& a, const auto& b) {
      // Kind and value break ties between matchers on the same label. Two matchers that tie on all
      // three fields print the same text, so their relative order cannot matter.
      return std::tie(a.name, a.kind, a.value) < std::tie(b.name, b.kind, b.value);
    });
  }
  // Name and braces are written unconditionally: a bare `x` gives "x{}", and a selector without a
  // name starts at the brace.
  out += name;
  out += '{';
  for (std::size_t i = 0; i < matchers.size(); ++i) {
    if (i > 0) out += ',';
    const LabelMatcher& m = matchers[i];
    out += m.name;
    out += m.kind == MatchKind::Equal        ? "="
           : m.kind == MatchKind::NotEqual   ? "!="
           : m.kind == MatchKind::RegexMatch ? "=~"
                                             : "!~";
    appendQuoted(out, m.value);
  }
  out += '}';
}

// Each part brings its own leading space, so a node with neither modifier gets nothing appended.
// The `at` part comes first whatever order the query used; a timestamp of 5000 gives " at 5000ms".
inline void dumpOffset(std::string& out, Duration offset, const AtModifier& at = {}) {
  switch (at.kind) {
    case AtModifier::Kind::None:
      break;
    case AtModifier::Kind::Timestamp:
      out += " at " + std::to_string(at.milliseconds) + "ms";
      break;
    case AtModifier::Kind::Start:
      out += " at start";
      break;
    case AtModifier::Kind::End:
      out += " at end";
      break;
  }
  // A zero offset prints nothing, so the dump cannot tell it from an absent one.
  if (offset == 0) return;
  out += " offset ";
  appendDuration(out, offset);
}

// With `sorted`, matchers are dumped in a fixed order rather than as parsed,
// which the text form does not keep.
inline void dumpTo(std::string& out, const Expr& expr, bool sorted) {
  std::visit(
      [&]<class T>(const T& n) {
        if constexpr (std::is_same_v<T, VectorSelector>) {
          dumpSelector(out, n.metricName, n.matchers, sorted);
          dumpOffset(out, n.offset, n.at);
        } else if constexpr (std::is_same_v<T, RangeSelector>) {
          dumpSelector(out, n.metricName, n.matchers, sorted);
          out += '[';
          appendDuration(out, n.range);
          out += ']';
          dumpOffset(out, n.offset, n.at);
        } else if constexpr (std::is_same_v<T, Subquery>) {
          out += "(subquery ";
          dumpTo(out, *n.expr, sorted);
          out += ' ';
          appendDuration(out, n.range);
          out += ' ';
          appendDuration(out, n.step);
          // Written before the closing bracket but after range and step, so an offset on the
          // subquery stands apart from one on the inner expression, which follows that expression
          // directly.
          dumpOffset(out, n.offset, n.at);
          out += ')';
        } else if constexpr (std::is_same_v<T, ParenExpr>) {
          out += "(paren ";
          dumpTo(out, *n.expr, sorted);
          out += ')';
        } else if constexpr (std::is_same_v<T, Aggregation>) {
          out += '(';
          out += aggregateOpName(n.op);
          // `without` is shown even with no labels, because it then groups by all of them. An
          // empty `by` means the same as no clause and is left out.
          if (n.without) {
            out += " without";
            dumpLabels(out, n.grouping);
          } else if (!n.grouping.empty()) {
            out += " by";
            dumpLabels(out, n.grouping);
          }
          if (n.param) {
            out += ' ';
            dumpTo(out, *n.param, sorted);
          }
          out += ' ';
          dumpTo(out, *n.expr, sorted);
          out += ')';
        } else if constexpr (std::is_same_v<T, BinaryOperation>) {
          out += '(';
          out += binaryOpText(n.op);
          if (n.returnBool) out += " bool";
          // One-to-one matching on all labels is what "a + b" means: shown
          // only when the operation has something else.
          if (n.matching && (n.matching->card != Cardinality::OneToOne || n.matching->on ||
                             !n.matching->matchingLabels.empty() || !n.matching->include.empty())) {
            // Indexed by the numeric value of `card`, so the order here must follow the
            // enumerators of Cardinality. Reordering the enum would still compile but mislabel the
            // dumps.
            constexpr const char* kCards[] = {"1:1", "n:1", "1:n", "n:n"};
            out += " [";
            out += kCards[static_cast<int>(n.matching->card)];
            // With matching label `x` and `on` unset, an addition of `a` and `b` dumps as "(+ [1:1
            // ignoring(x)] a{} b{})".
            out += n.matching->on ? " on" : " ignoring";
            dumpLabels(out, n.matching->matchingLabels);
            if (!n.matching->include.empty()) {
              out += " include";
              dumpLabels(out, n.matching->include);
            }
            out += ']';
          }
          out += ' ';
          dumpTo(out, *n.lhs, sorted);
          out += ' ';
          dumpTo(out, *n.rhs, sorted);
          out += ')';
        } else if constexpr (std::is_same_v<T, UnaryOperation>) {
          // A word instead of a sign keeps negation distinct from subtraction and from a negative
          // number literal.
          out += n.op == UnaryOp::Minus ? "(neg " : "(pos ";
          dumpTo(out, *n.expr, sorted);
          out += ')';
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          out += '(';
          out += n.func->name;
          for (const auto& arg : n.args) {
            out += ' ';
            dumpTo(out, *arg, sorted);
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, NumberLiteral>) {
          appendNumber(out, n.value);
        } else {
          // A node type added to the variant without a branch above fails to compile here instead
          // of being dumped as a string.
          static_assert(std::is_same_v<T, StringLiteral>);
          appendQuoted(out, n.value);
        }
      },
      expr.node);
}

inline std::string dump(const Expr& expr, bool sorted = false) {
  std::string out;
  dumpTo(out, expr, sorted);
  return out;
}

}  // namespace vantrel::promql::testing
