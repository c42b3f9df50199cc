#include "cmd/vantrel/api/series_selectors.hpp"

#include <algorithm>

#include "cmd/vantrel/api/adjust.hpp"
#include "promql/promql.hpp"

namespace vantrel {

std::expected<std::vector<std::string>, std::string> confineSeriesSelectors(
    std::string_view projectId, std::span<const std::string_view> selectors) {
  std::vector<promql::ExprPtr> parsed;
  parsed.reserve(selectors.size());
  for (const std::string_view text : selectors) {
    promql::ParseResult result = promql::parseSeriesSelector(text, projectId);
    if (!result.expr) return std::unexpected(std::move(result.error));
    parsed.push_back(std::move(result.expr));
  }
  for (const auto& expr : parsed) {
    const auto& matchers = std::get<promql::VectorSelector>(expr->node).matchers;
    if (std::ranges::all_of(matchers,
                            [](const promql::LabelMatcher& m) { return m.matches(""); })) {
      return std::unexpected("match[] must contain at least one non-empty matcher");
    }
  }
  const ExpressionAdjuster adjuster{std::string(projectId)};
  std::vector<std::string> confined;
  confined.reserve(parsed.size());
  for (auto& expr : parsed) {
    adjuster.radjust(expr.get());
    confined.push_back(promql::print(*expr));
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
