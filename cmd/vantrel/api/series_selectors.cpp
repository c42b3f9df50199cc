#include "cmd/vantrel/api/series_selectors.hpp"

#include <algorithm>

#include "cmd/vantrel/api/adjust.hpp"
#include "promql/promql.hpp"

namespace vantrel {

std::expected<std::vector<std::string>, std::string> confineSeriesSelectors(
    std::string_view projectId, std::span<const std::string_view> selectors) {
  // One selector at a time, its tree dropped once printed, and the regular
  // expressions of all of them bounded together as those of one expression
  // are: many values must not multiply what one may cost.
  const ExpressionAdjuster adjuster{std::string(projectId)};
  std::vector<std::string> confined;
  confined.reserve(selectors.size());
  bool someMatchEverything = false;
  long patternCost = 0;
  for (const std::string_view text : selectors) {
    promql::ParseResult result = promql::parseSeriesSelector(text, projectId);
    if (!result.expr) return std::unexpected(std::move(result.error));
    const auto& matchers = std::get<promql::VectorSelector>(result.expr->node).matchers;
    for (const promql::LabelMatcher& m : matchers) {
      if (m.pattern) patternCost += promql::patternCost(*m.pattern);
    }
    if (patternCost > promql::kMaxPatternCost) {
      return std::unexpected("match[]: regular expressions too large in total");
    }
    someMatchEverything =
        someMatchEverything ||
        std::ranges::all_of(matchers, [](const promql::LabelMatcher& m) { return m.matches(""); });
    adjuster.radjust(result.expr.get());
    confined.push_back(promql::print(*result.expr));
  }
  // Prometheus parses every value before it checks any for a matcher that
  // does not match the empty text.
  if (someMatchEverything) {
    return std::unexpected("match[] must contain at least one non-empty matcher");
  }
  return confined;
}

std::string projectSelector(std::string_view projectId) {
  const promql::ExprPtr selector = promql::makeExpr(promql::VectorSelector{
      .metricName = {},
      .matchers = {promql::makeEqualMatcher("project_id", std::string(projectId))},
      .offset = 0,
      .at = {}});
  return promql::print(*selector);
}

}  // namespace vantrel
