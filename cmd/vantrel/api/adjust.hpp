#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "promql/ast.hpp"

namespace vantrel {

// Confines an expression to one project: every series selector in it comes
// to require "project_id" equal to the project id. The empty project id
// stands for all projects and removes the first "project_id" matcher that
// the caller wrote instead. Immutable; one per request.
class ExpressionAdjuster {
 public:
  explicit ExpressionAdjuster(std::string projectId) : projectId_(std::move(projectId)) {}

  // The adjusted expression text, or the parser's error for text that is not
  // an expression of the dialect.
  std::expected<std::string, std::string> Adjust(std::string_view expression) const;

  // Adjusts every selector at or below `node`; a null node is left alone.
  void radjust(promql::Expr* node) const;

  // The matcher rule for one selector's matcher list.
  std::vector<promql::LabelMatcher> adjustPayload(std::vector<promql::LabelMatcher> matchers) const;

 private:
  std::string projectId_;
};

}  // namespace vantrel
