#include "cmd/vantrel/api/confined_expressions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cmd/vantrel/api/adjust.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"

namespace vantrel {
namespace {

std::string adjustedAndEscaped(const std::string& project, const std::string& expression) {
  std::string escaped;
  appendQueryEscaped(escaped, *ExpressionAdjuster(project).Adjust(expression));
  return escaped;
}

TEST(ConfinedExpressions, EachProjectGetsItsOwnConfinementEvenFromMemory) {
  ConfinedExpressions memory;
  const std::string expression = R"(sum by (job) (rate(x{project_id="b"}[5m])))";
  for (int round = 0; round < 2; ++round) {
    for (const std::string project : {"a", "b", ""}) {
      SCOPED_TRACE("project '" + project + "' round " + std::to_string(round));
      const auto confined = memory.confineEscaped(project, expression);
      ASSERT_TRUE(confined.has_value()) << confined.error();
      EXPECT_EQ(*confined, adjustedAndEscaped(project, expression));
    }
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_NE(*memory.confineEscaped("a", expression), *memory.confineEscaped("b", expression));
}

TEST(ConfinedExpressions, ErrorsAreNotKeptAndTheMemoryStaysBounded) {
  ConfinedExpressions memory;
  const auto invalid = memory.confineEscaped("a", "sum(");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ExpressionAdjuster("a").Adjust("sum(").error());
  EXPECT_EQ(memory.size(), 0u);

  const std::string long_name(ConfinedExpressions::kMaxEntryBytes, 'x');
  ASSERT_TRUE(memory.confineEscaped("a", long_name).has_value());
  EXPECT_EQ(memory.size(), 0u) << "an entry over the size bound is not kept";

  for (std::size_t i = 0; i <= ConfinedExpressions::kMaxEntries; ++i) {
    const std::string expression = "x" + std::to_string(i);
    ASSERT_EQ(*memory.confineEscaped("a", expression), adjustedAndEscaped("a", expression));
    EXPECT_LE(memory.size(), ConfinedExpressions::kMaxEntries);
  }
}

}  // namespace
}  // namespace vantrel
