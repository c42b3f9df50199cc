/*
 * Holds the signature of each function: argument kinds, permitted argument count and result kind.
 * Two helpers build the table at compile time and nothing changes it later, so lookups need no
 * lock, and the span and pointers handed out stay valid for the whole run. Lookup is a binary
 * search by name, which makes the order of the rows matter.
 */
#include "promql/functions.hpp"

#include <algorithm>

namespace vantrel::promql {
namespace {

// In a row, {M, S} stands for a range vector followed by a scalar.
constexpr ValueKind S = ValueKind::Scalar;
constexpr ValueKind V = ValueKind::InstantVector;
constexpr ValueKind M = ValueKind::RangeVector;
constexpr ValueKind T = ValueKind::String;

// A function taking exactly the listed kinds.
constexpr Function fixed(std::string_view name, std::initializer_list<ValueKind> kinds,
                         ValueKind result = V) {
  Function f{.name = name, .resultKind = result};
  // listedKinds is the write position and ends as the count. argumentKinds has five places, all
  // filled by label_replace; a sixth kind would stop the table from compiling.
  for (ValueKind k : kinds) f.argumentKinds[f.listedKinds++] = k;
  f.minArguments = f.maxArguments = f.listedKinds;
  return f;
}

// A function taking from `min` to `max` arguments of the listed kinds.
constexpr Function ranged(std::string_view name, std::initializer_list<ValueKind> kinds, int min,
                          int max) {
  // The result stays an instant vector. The maximum may exceed the kinds listed: label_join lists
  // four, so its seventh argument takes the kind at index 3, a string.
  Function f = fixed(name, kinds);
  f.minArguments = min;
  f.maxArguments = max;
  return f;
}

// Prometheus 2.42's functions, no more: a function that a later version adds
// may select series by itself, which the confinement walk would not see.
constexpr std::array kFunctions = {
    fixed("abs", {V}),
    fixed("absent", {V}),
    fixed("absent_over_time", {M}),
    fixed("acos", {V}),
    fixed("acosh", {V}),
    fixed("asin", {V}),
    fixed("asinh", {V}),
    fixed("atan", {V}),
    fixed("atanh", {V}),
    fixed("avg_over_time", {M}),
    fixed("ceil", {V}),
    fixed("changes", {M}),
    fixed("clamp", {V, S, S}),
    fixed("clamp_max", {V, S}),
    fixed("clamp_min", {V, S}),
    fixed("cos", {V}),
    fixed("cosh", {V}),
    fixed("count_over_time", {M}),
    ranged("day_of_month", {V}, 0, 1),
    ranged("day_of_week", {V}, 0, 1),
    ranged("day_of_year", {V}, 0, 1),
    ranged("days_in_month", {V}, 0, 1),
    fixed("deg", {V}),
    fixed("delta", {M}),
    fixed("deriv", {M}),
    fixed("exp", {V}),
    fixed("floor", {V}),
    fixed("histogram_count", {V}),
    fixed("histogram_fraction", {S, S, V}),
    fixed("histogram_quantile", {S, V}),
    fixed("histogram_sum", {V}),
    fixed("holt_winters", {M, S, S}),
    ranged("hour", {V}, 0, 1),
    fixed("idelta", {M}),
    fixed("increase", {M}),
    fixed("irate", {M}),
    ranged("label_join", {V, T, T, T}, 3, Function::kUnbounded),
    fixed("label_replace", {V, T, T, T, T}),
    fixed("last_over_time", {M}),
    fixed("ln", {V}),
    fixed("log10", {V}),
    fixed("log2", {V}),
    fixed("max_over_time", {M}),
    fixed("min_over_time", {M}),
    ranged("minute", {V}, 0, 1),
    ranged("month", {V}, 0, 1),
    fixed("pi", {}, S),
    fixed("predict_linear", {M, S}),
    fixed("present_over_time", {M}),
    fixed("quantile_over_time", {S, M}),
    fixed("rad", {V}),
    fixed("rate", {M}),
    fixed("resets", {M}),
    ranged("round", {V, S}, 1, 2),
    fixed("scalar", {V}, S),
    fixed("sgn", {V}),
    fixed("sin", {V}),
    fixed("sinh", {V}),
    fixed("sort", {V}),
    fixed("sort_desc", {V}),
    fixed("sqrt", {V}),
    fixed("stddev_over_time", {M}),
    fixed("stdvar_over_time", {M}),
    fixed("sum_over_time", {M}),
    fixed("tan", {V}),
    fixed("tanh", {V}),
    fixed("time", {}, S),
    fixed("timestamp", {V}),
    fixed("vector", {S}),
    ranged("year", {V}, 0, 1),
};

static_assert(kFunctions.size() == 70);
// The binary search needs this order, which compares bytes: "_" sorts before "s", so day_of_year
// precedes days_in_month.
static_assert(std::ranges::is_sorted(kFunctions, {}, &Function::name));

}  // namespace

std::span<const Function> functions() { return kFunctions; }

const Function* findFunction(std::string_view name) {
  // Finds the first name not less than the one sought, so "foo" lands on histogram_count and the
  // name comparison turns that into nullptr. The end must be ruled out before the entry is read.
  const auto* it = std::ranges::lower_bound(kFunctions, name, {}, &Function::name);
  return it != kFunctions.end() && it->name == name ? it : nullptr;
}

}  // namespace vantrel::promql
