#include "cmd/vantrel/confined_expressions.hpp"

#include <functional>

#include "cmd/vantrel/adjust.hpp"

namespace vantrel {

std::size_t ConfinedExpressions::KeyHash::operator()(const Key& key) const {
  const std::size_t project = std::hash<std::string>{}(key.projectId);
  const std::size_t expression = std::hash<std::string>{}(key.expression);
  return project ^ (expression + 0x9e3779b97f4a7c15ULL + (project << 6) + (project >> 2));
}

std::expected<std::string, std::string> ConfinedExpressions::confine(const std::string& projectId,
                                                                     std::string_view expression) {
  Key key{projectId, std::string(expression)};
  if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
  auto confined = ExpressionAdjuster(projectId).Adjust(expression);
  if (!confined) return confined;
  if (key.projectId.size() + key.expression.size() + confined->size() <= kMaxEntryBytes) {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(std::move(key), *confined);
  }
  return confined;
}

}  // namespace vantrel
