#include "cmd/vantrel/api/confined_expressions.hpp"

#include <functional>

#include "cmd/vantrel/api/adjust.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"

namespace vantrel {

std::size_t ConfinedExpressions::KeyHash::operator()(KeyView key) const {
  const std::size_t project = std::hash<std::string_view>{}(key.projectId);
  const std::size_t expression = std::hash<std::string_view>{}(key.expression);
  return project ^ (expression + 0x9e3779b97f4a7c15ULL + (project << 6) + (project >> 2));
}

std::expected<std::string, std::string> ConfinedExpressions::confineEscaped(
    std::string_view projectId, std::string_view expression) {
  if (const auto found = entries_.find(KeyView{projectId, expression}); found != entries_.end()) {
    return found->second;
  }
  auto confined = ExpressionAdjuster(std::string(projectId)).Adjust(expression);
  if (!confined) return std::unexpected(std::move(confined.error()));
  std::string escaped;
  appendQueryEscaped(escaped, *confined);
  if (projectId.size() + expression.size() + escaped.size() <= kMaxEntryBytes) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(Key{std::string(projectId), std::string(expression)}, escaped);
  }
  return escaped;
}

}  // namespace vantrel
