#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Confines the "match[]" values of a label, series or label-values request:
// each must be a series selector (a vector selector and nothing else, read
// as Prometheus 2.42 reads one) with a matcher that does not match the empty
// text, and each comes back in text form with "project_id" set as a
// selector inside a query gets it (the empty project id: all projects, the
// caller's first "project_id" matcher dropped). On failure, Prometheus's
// message for the first refused value, in its order of checks: every value
// parsed first, then every one checked for a non-empty matcher. The regular
// expressions of all values together are bounded as those of one expression
// are (promql::kMaxPatternCost); past that they are refused as too large.
std::expected<std::vector<std::string>, std::string> confineSeriesSelectors(
    std::string_view projectId, std::span<const std::string_view> selectors);

// The selector of every series of a project: {project_id="<project>"}.
std::string projectSelector(std::string_view projectId);

}  // namespace vantrel
