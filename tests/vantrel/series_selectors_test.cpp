#include "cmd/vantrel/api/series_selectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "promql/promql.hpp"

namespace vantrel {
namespace {

// A selector's matchers as a sorted list, so that the order in which the
// printer writes them does not matter.
std::vector<std::tuple<std::string, int, std::string>> matcherSet(const std::string& text) {
  const promql::ParseResult parsed = promql::parseSeriesSelector(text);
  EXPECT_TRUE(parsed.expr) << text << ": " << parsed.error;
  std::vector<std::tuple<std::string, int, std::string>> out;
  if (!parsed.expr) return out;
  for (const auto& m : std::get<promql::VectorSelector>(parsed.expr->node).matchers) {
    out.emplace_back(m.name, static_cast<int>(m.kind), m.value);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct SelectorCase {
  std::string projectId;
  std::vector<std::string_view> given;
  // The selectors sent on, or (starting with "!") the message refusing them.
  std::vector<std::string> expected;
};

// Grafana's forms, the operators a caller may name project_id with, and the
// texts Prometheus 2.42 refuses as a match[] (its messages as its series
// endpoint gives them, after the parameter's name).
TEST(SeriesSelectors, ConfinesOrRefusesAsPrometheusWould) {
  const std::vector<SelectorCase> cases = {
      {"p1", {R"({__name__!=""})"}, {R"({__name__!="",project_id="p1"})"}},
      {"p1", {R"({job="x",instance!=""})"}, {R"({job="x",instance!="",project_id="p1"})"}},
      {"p1", {"up"}, {R"(up{project_id="p1"})"}},
      {"p1", {R"({__name__=~".*word.*"})"}, {R"({__name__=~".*word.*",project_id="p1"})"}},
      {"p1",
       {"up", R"(node_load1{job="n"})"},
       {R"(up{project_id="p1"})", R"(node_load1{job="n",project_id="p1"})"}},
      {"p1", {R"({project_id="p2"})"}, {R"({project_id="p1"})"}},
      {"p1", {R"({project_id="p1"})"}, {R"({project_id="p1"})"}},
      {"p1", {R"(up{project_id!="p1"})"}, {R"(up{project_id="p1"})"}},
      {"p1", {R"(up{project_id=~"p.*"})"}, {R"(up{project_id="p1"})"}},
      {"p1", {R"(up{project_id!~"p1"})"}, {R"(up{project_id="p1"})"}},
      {"p1",
       {R"(up{project_id=~"p2",project_id="p3"})"},
       {R"(up{project_id="p1",project_id="p3"})"}},
      {"p1", {R"(up{Project_ID="x"})"}, {R"(up{Project_ID="x",project_id="p1"})"}},
      {"a\"b", {"up"}, {R"(up{project_id="a\"b"})"}},
      // All projects: the caller's first project_id matcher goes, nothing is added.
      {"", {R"(up{project_id="p2"})"}, {"up"}},
      {"", {R"({project_id="p2",job="j"})"}, {R"({job="j"})"}},
      {"", {R"({project_id="p2"})"}, {R"({__name__=~".+"})"}},
      {"", {R"({__name__!=""})"}, {R"({__name__!=""})"}},
      // What Prometheus takes although a query would not.
      {"p1", {R"(up{__name__="x"})"}, {R"(up{__name__="x",project_id="p1"})"}},
      {"p1", {R"(up{a="b",})"}, {R"(up{a="b",project_id="p1"})"}},
      {"p1", {"  up # comment"}, {R"(up{project_id="p1"})"}},
      // Refused.
      {"p1", {""}, {"!1:1: parse error: unexpected end of input"}},
      {"p1", {"rate(up[5m])"}, {"!1:5: parse error: unexpected \"(\""}},
      {"p1", {"sum(up)"}, {"!1:4: parse error: unexpected \"(\""}},
      {"p1", {"(up)"}, {"!1:1: parse error: unexpected \"(\""}},
      {"p1", {"up[5m]"}, {"!1:3: parse error: unexpected \"[\""}},
      {"p1", {"up offset 5m"}, {"!1:4: parse error: unexpected <offset>"}},
      {"p1", {"up @ 5"}, {"!1:4: parse error: unexpected \"<Item 57385>\" <op:@>"}},
      {"p1", {"up+up"}, {"!1:3: parse error: unexpected <op:+>"}},
      {"p1", {"up by"}, {"!1:4: parse error: unexpected <by>"}},
      {"p1", {"on"}, {"!1:1: parse error: unexpected <on>"}},
      {"p1", {"1"}, {"!1:1: parse error: unexpected number \"1\""}},
      {"p1", {"5m"}, {"!1:1: parse error: unexpected duration \"5m\""}},
      {"p1", {R"("x")"}, {R"(!1:1: parse error: unexpected string "\"x\"")"}},
      {"p1", {"up{"}, {"!1:4: parse error: unexpected end of input inside braces"}},
      {"p1", {R"(up{a="b"}})"}, {"!1:10: parse error: unexpected character: '}'"}},
      {"p1",
       {"up{a}"},
       {"!1:5: parse error: unexpected \"}\" in label matching, expected label matching operator"}},
      {"p1",
       {R"(up{a="b" c="d"})"},
       {"!1:10: parse error: unexpected identifier \"c\" in label matching, expected \",\" or "
        "\"}\""}},
      {"p1", {"{}"}, {"!match[] must contain at least one non-empty matcher"}},
      {"p1", {R"({job=~".*"})"}, {"!match[] must contain at least one non-empty matcher"}},
      {"p1", {R"({project_id=~".*"})"}, {"!match[] must contain at least one non-empty matcher"}},
      {"p1", {R"({project_id!="p1"})"}, {"!match[] must contain at least one non-empty matcher"}},
      {"", {R"({project_id!="p1"})"}, {"!match[] must contain at least one non-empty matcher"}},
      // Every value is parsed before any is checked for a non-empty matcher.
      {"p1", {"up", "x{"}, {"!1:3: parse error: unexpected end of input inside braces"}},
      {"p1",
       {R"({job=~".*"})", "x{"},
       {"!1:3: parse error: unexpected end of input inside braces"}},
  };
  for (const SelectorCase& c : cases) {
    const auto confined = confineSeriesSelectors(c.projectId, c.given);
    const std::string label = c.projectId + ": " + std::string(c.given.front());
    if (c.expected.front().starts_with('!')) {
      ASSERT_FALSE(confined.has_value()) << label;
      EXPECT_EQ(confined.error(), c.expected.front().substr(1)) << label;
      continue;
    }
    ASSERT_TRUE(confined.has_value()) << label << ": " << confined.error();
    ASSERT_EQ(confined->size(), c.expected.size()) << label;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(matcherSet((*confined)[i]), matcherSet(c.expected[i]))
          << label << " gave " << (*confined)[i];
    }
  }
}

// Many values cost no more regular expression than one expression may.
TEST(SeriesSelectors, BoundTheirRegularExpressionsTogether) {
  const std::vector<std::string_view> one = {R"({a=~".{200}"})"};
  ASSERT_TRUE(confineSeriesSelectors("p1", one).has_value());
  const std::vector<std::string_view> many(2000, one.front());
  const auto confined = confineSeriesSelectors("p1", many);
  ASSERT_FALSE(confined.has_value());
  EXPECT_EQ(confined.error(), "match[]: regular expressions too large in total");
}

TEST(SeriesSelectors, TheProjectSelectorSelectsTheProjectAlone) {
  EXPECT_EQ(projectSelector("p1"), R"({project_id="p1"})");
  EXPECT_EQ(projectSelector("a\"b\\"), R"({project_id="a\"b\\"})");
}

}  // namespace
}  // namespace vantrel
