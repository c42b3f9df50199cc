#include "cmd/vantrel/api/confined_expressions.hpp"

#include <utility>

#include "cmd/vantrel/api/adjust.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"

namespace vantrel {

std::size_t ConfinedExpressions::size() const {
  std::size_t entries = 0;
  for (const auto& project : projects_) entries += project.entries.size();
  return entries;
}

bool ConfinedExpressions::remembers(std::string_view projectId, std::string_view expression) const {
  const auto found = index_.find(projectId);
  return found != index_.end() && found->second->entries.contains(expression);
}

ConfinedExpressions::Project& ConfinedExpressions::held(std::string_view projectId) {
  if (const auto found = index_.find(projectId); found != index_.end()) {
    projects_.splice(projects_.begin(), projects_, found->second);
    return projects_.front();
  }
  if (projects_.size() >= kProjectsHeld) {
    index_.erase(projects_.back().id);
    projects_.pop_back();
  }
  projects_.emplace_front();
  projects_.front().id = std::string(projectId);
  index_.emplace(projects_.front().id, projects_.begin());
  return projects_.front();
}

std::expected<std::string, std::string> ConfinedExpressions::confineEscaped(
    std::string_view projectId, std::string_view expression) {
  Project& project = held(projectId);
  if (const auto found = project.entries.find(expression); found != project.entries.end()) {
    return found->second;
  }
  auto confined = ExpressionAdjuster(std::string(projectId)).Adjust(expression);
  if (!confined) return std::unexpected(std::move(confined.error()));
  std::string escaped;
  appendQueryEscaped(escaped, *confined);
  if (projectId.size() + expression.size() + escaped.size() <= kMaxEntryBytes) {
    if (project.entries.size() >= kEntriesPerProject) project.entries.clear();
    project.entries.emplace(std::string(expression), escaped);
  }
  return escaped;
}

}  // namespace vantrel
