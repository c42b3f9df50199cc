#include "cmd/vantrel/confined_expressions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cmd/vantrel/adjust.hpp"

namespace vantrel {
namespace {

TEST(ConfinedExpressions, EachProjectGetsItsOwnConfinementEvenFromMemory) {
  ConfinedExpressions memory;
  const std::string expression = R"(sum by (job) (rate(x{project_id="b"}[5m])))";
  for (int round = 0; round < 2; ++round) {
    for (const std::string project : {"a", "b", ""}) {
      SCOPED_TRACE("project '" + project + "' round " + std::to_string(round));
      const auto confined = memory.confine(project, expression);
      ASSERT_TRUE(confined.has_value()) << confined.error();
      EXPECT_EQ(*confined, *ExpressionAdjuster(project).Adjust(expression));
    }
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_NE(*memory.confine("a", expression), *memory.confine("b", expression));
}

TEST(ConfinedExpressions, ErrorsAreNotKeptAndTheMemoryStaysBounded) {
  ConfinedExpressions memory;
  const auto invalid = memory.confine("a", "sum(");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ExpressionAdjuster("a").Adjust("sum(").error());
  EXPECT_EQ(memory.size(), 0u);

  const std::string long_name(ConfinedExpressions::kMaxEntryBytes, 'x');
  ASSERT_TRUE(memory.confine("a", long_name).has_value());
  EXPECT_EQ(memory.size(), 0u) << "an entry over the size bound is not kept";

  for (std::size_t i = 0; i <= ConfinedExpressions::kMaxEntries; ++i) {
    const std::string expression = "x" + std::to_string(i);
    ASSERT_EQ(*memory.confine("a", expression), *ExpressionAdjuster("a").Adjust(expression));
    EXPECT_LE(memory.size(), ConfinedExpressions::kMaxEntries);
  }
}

}  // namespace
}  // namespace vantrel
