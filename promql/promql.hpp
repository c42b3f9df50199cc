#pragma once

// The PromQL parser and printer: text to expression tree with the dialect's
// type rules, and tree back to text.

#include <memory>
#include <string>
#include <string_view>

#include "promql/ast.hpp"
#include "promql/matchers.hpp"

namespace vantrel::promql {

// How deep expressions may nest, and how tall a tree may grow, before the
// text is refused; far above any real query, far below the stack's limits.
inline constexpr int kMaxNesting = 256;
inline constexpr int kMaxHeight = 1024;

// How many tokens one text may hold. Each becomes at most one tree node,
// matcher or label of up to about 200 bytes, where the text may spend as
// little as one byte on it: without a bound, a request of a few MB such as
// label_join() with millions of arguments would cost the parser gigabytes.
// With it a tree takes at most about 4 MB. Expressions written by people,
// dashboards and rule files hold tens to a few thousand tokens.
inline constexpr long kMaxTokens = 20'000;

// How much compiled regular expression one text may ask for, by
// patternCost(): about 7 MB and a few hundred milliseconds of compiling at
// most, many thousands of ordinary patterns. Without it a few bytes such as
// ".{1000}" repeated would make the parser allocate gigabytes.
inline constexpr long kMaxPatternCost = 250'000;

// Exactly one of the two is set.
struct ParseResult {
  ExprPtr expr;
  std::string error;
};

// Parses one expression of Prometheus 2.42's language. Keeps no state between
// calls; safe on many threads. Compiled regular expressions are reused only
// between parses with the same `cacheScope` (the caller's project), so that
// how long a parse takes tells nothing about what other scopes asked for.
// The error reads "line:column: parse error: reason".
ParseResult parse(std::string_view text, std::string_view cacheScope = {});

// Parses a series selector as Prometheus 2.42 reads a "match[]" parameter:
// a metric name and/or matchers, nothing else, with its messages. Gives a
// vector selector node. Unlike in an expression, a metric name given twice
// and a selector whose matchers all match the empty text are not refused
// here: the endpoints that take selectors judge the latter themselves.
ParseResult parseSeriesSelector(std::string_view text, std::string_view cacheScope = {});

// The text form of the tree. A selector left without any matcher has no text
// form and prints as its name alone (or nothing).
std::string print(const Expr& expr);
void appendExpr(std::string& out, const Expr& expr);

}  // namespace vantrel::promql
