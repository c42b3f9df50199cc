#include "cmd/vantrel/api/adjust.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "promql/promql.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kProjectLabel = "project_id";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// What a selector left without any matcher selects: every series. Removing
// the only constraint a caller wrote means exactly that, and unlike an empty
// selector it has a text form that Prometheus accepts.
promql::LabelMatcher allSeries() {
  static const promql::LabelMatcher matcher =
      *promql::makeMatcher(promql::MatchKind::RegexMatch, "__name__", ".+");
  return matcher;
}

}  // namespace

std::expected<std::string, std::string> ExpressionAdjuster::Adjust(
    std::string_view expression) const {
  promql::ParseResult parsed = promql::parse(expression, projectId_);
  if (!parsed.expr) return std::unexpected(std::move(parsed.error));
  radjust(parsed.expr.get());
  return promql::print(*parsed.expr);
}

void ExpressionAdjuster::radjust(promql::Expr* node) const {
  if (!node) return;
  auto selector = [this](auto& s) {
    s.matchers = adjustPayload(std::move(s.matchers));
    if (s.matchers.empty()) s.matchers.push_back(allSeries());
  };
  // One case per node kind and no catch-all, so that a new kind does not
  // compile until the walk knows about it.
  std::visit(Overloaded{
                 [&](promql::VectorSelector& s) { selector(s); },
                 [&](promql::RangeSelector& s) { selector(s); },
                 [&](promql::Subquery& s) { radjust(s.expr.get()); },
                 [&](promql::ParenExpr& p) { radjust(p.expr.get()); },
                 [&](promql::Aggregation& a) {
                   radjust(a.param.get());
                   radjust(a.expr.get());
                 },
                 [&](promql::BinaryOperation& b) {
                   radjust(b.lhs.get());
                   radjust(b.rhs.get());
                 },
                 [&](promql::UnaryOperation& u) { radjust(u.expr.get()); },
                 [&](promql::FunctionCall& f) {
                   for (auto& arg : f.args) radjust(arg.get());
                 },
                 [](promql::NumberLiteral&) {},
                 [](promql::StringLiteral&) {},
             },
             node->node);
}

std::vector<promql::LabelMatcher> ExpressionAdjuster::adjustPayload(
    std::vector<promql::LabelMatcher> matchers) const {
  auto found = std::find_if(matchers.begin(), matchers.end(),
                            [](const promql::LabelMatcher& m) { return m.name == kProjectLabel; });
  if (projectId_.empty()) {
    if (found != matchers.end()) matchers.erase(found);
    return matchers;
  }
  if (found == matchers.end()) {
    matchers.push_back(promql::makeEqualMatcher(std::string(kProjectLabel), projectId_));
  } else if (found->kind != promql::MatchKind::Equal || found->value != projectId_) {
    *found = promql::makeEqualMatcher(std::string(kProjectLabel), projectId_);
  }
  return matchers;
}

}  // namespace vantrel
