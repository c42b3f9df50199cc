#include "cmd/vantrel/api/confined_expressions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cmd/vantrel/api/adjust.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"
#include "tests/distinguisher.hpp"

namespace vantrel {
namespace {

// The reference result, computed without the store. It dereferences the adjuster's result
// unchecked, so pass only expressions that parse.
std::string adjustedAndEscaped(const std::string& project, const std::string& expression) {
  std::string escaped;
  appendQueryEscaped(escaped, *ExpressionAdjuster(project).Adjust(expression));
  return escaped;
}

TEST(ConfinedExpressions, EachProjectGetsItsOwnConfinementEvenFromMemory) {
  ConfinedExpressions memory;
  const std::string expression = R"(sum by (job) (rate(x{project_id="b"}[5m])))";
  // The first round fills the store, and the second asks again for what it holds.
  for (int round = 0; round < 2; ++round) {
    for (const std::string project : {"a", "b", ""}) {
      SCOPED_TRACE("project '" + project + "' round " + std::to_string(round));
      const auto confined = memory.confineEscaped(project, expression);
      ASSERT_TRUE(confined.has_value()) << confined.error();
      EXPECT_EQ(*confined, adjustedAndEscaped(project, expression));
    }
  }
  // One expression for three projects makes three entries, the empty project included; the second
  // round adds none.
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
  // The expression alone already takes up the whole bound, yet the caller still gets its result.
  ASSERT_TRUE(memory.confineEscaped("a", long_name).has_value());
  EXPECT_EQ(memory.size(), 0u) << "an entry over the size bound is not kept";

  // Runs one past the limit, so the last new expression arrives when kMaxEntries others have
  // already been asked for.
  for (std::size_t i = 0; i <= ConfinedExpressions::kMaxEntries; ++i) {
    const std::string expression = "x" + std::to_string(i);
    ASSERT_EQ(*memory.confineEscaped("a", expression), adjustedAndEscaped("a", expression));
    EXPECT_LE(memory.size(), ConfinedExpressions::kMaxEntries);
  }
}

std::string expressionOf(std::string_view project, std::size_t n) {
  return "rate(" + std::string(project) + "_" + std::to_string(n) + "[5m])";
}

std::size_t rememberedOf(const ConfinedExpressions& memory, std::string_view project,
                         std::size_t count) {
  std::size_t remembered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    remembered += memory.remembers(project, expressionOf(project, i));
  }
  return remembered;
}

TEST(ConfinedExpressions, WhatOneProjectAsksNeverPushesOutAnothers) {
  ConfinedExpressions memory;
  constexpr std::size_t kFull = ConfinedExpressions::kEntriesPerProject;
  for (std::size_t i = 0; i < kFull; ++i)
    ASSERT_TRUE(memory.confineEscaped("p1", expressionOf("p1", i)));
  for (std::size_t i = 0; i < 3 * ConfinedExpressions::kMaxEntries; ++i) {
    ASSERT_TRUE(memory.confineEscaped("p2", expressionOf("p2", i)));
  }
  EXPECT_EQ(rememberedOf(memory, "p1", kFull), kFull);
  EXPECT_LE(memory.size(), 2 * kFull);

  // A project that fills its own memory starts it over; the other's stays.
  ASSERT_TRUE(memory.confineEscaped("p2", expressionOf("p2", 0)));
  for (std::size_t i = 0; i < kFull + 1; ++i) memory.confineEscaped("p2", expressionOf("p2", i));
  EXPECT_LT(rememberedOf(memory, "p2", kFull + 1), kFull + 1);
  EXPECT_EQ(rememberedOf(memory, "p1", kFull), kFull);
}

TEST(ConfinedExpressions, OnlyTheProjectsUsedLeastRecentlyAreDroppedWhenTooManyAreHeld) {
  ConfinedExpressions memory;
  const auto project = [](std::size_t n) { return "project-" + std::to_string(n); };
  for (std::size_t n = 0; n < ConfinedExpressions::kProjectsHeld; ++n) {
    ASSERT_TRUE(memory.confineEscaped(project(n), "up"));
  }
  ASSERT_TRUE(memory.confineEscaped(project(0), "up"));  // project 0 used again
  ASSERT_TRUE(memory.confineEscaped("newcomer", "up"));
  EXPECT_EQ(memory.projects(), ConfinedExpressions::kProjectsHeld);
  EXPECT_TRUE(memory.remembers(project(0), "up"));
  EXPECT_FALSE(memory.remembers(project(1), "up"));
  for (std::size_t n = 2; n < ConfinedExpressions::kProjectsHeld; ++n) {
    EXPECT_TRUE(memory.remembers(project(n), "up")) << n;
  }
  EXPECT_EQ(*memory.confineEscaped(project(1), "up"), adjustedAndEscaped(project(1), "up"));
}

// An attacker's view: project p1 keeps its memory on a thread exactly full
// of its own expressions and times asking them again, after project p2 has,
// or has not, asked one new expression on that thread. A threshold learnt on
// half of the rounds classifies the other half. Were the memory shared, p2's
// one expression would start it over and p1's would be confined again (many
// microseconds against a fraction of one): the classifier would be right
// nearly every time; apart, it is right about half of the time. The bounds
// are wide: four standard deviations of chance.
TEST(ConfinedExpressions, AnotherProjectsExpressionCannotBeTimed) {
  constexpr std::size_t kProbes = ConfinedExpressions::kEntriesPerProject;
  constexpr int kRounds = 200;
  // Each half holds as many busy rounds as idle ones, in a random order.
  std::vector<bool> active(kRounds);
  for (int r = 0; r < kRounds; ++r) active[r] = r % 2 == 0;
  std::mt19937 random(20270103);
  std::shuffle(active.begin(), active.begin() + kRounds / 2, random);
  std::shuffle(active.begin() + kRounds / 2, active.end(), random);

  std::vector<std::string> probes;
  for (std::size_t i = 0; i < kProbes; ++i) probes.push_back(expressionOf("p1", i));
  std::vector<double> observed(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    ConfinedExpressions memory;
    for (const auto& probe : probes) ASSERT_TRUE(memory.confineEscaped("p1", probe));
    // The idle arm confines p2's expression outside the memory: what differs
    // is the memory alone, not how warm the processor's caches are.
    if (active[r]) {
      ASSERT_TRUE(memory.confineEscaped("p2", expressionOf("p2", r)));
    } else {
      ASSERT_FALSE(adjustedAndEscaped("p2", expressionOf("p2", r)).empty());
    }
    // The median time of one request: a cache line that p2 took costs a
    // lookup or two, an expression confined again costs each.
    std::vector<double> times;
    for (const auto& probe : probes) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = memory.confineEscaped("p1", probe).has_value();
      const auto end = std::chrono::steady_clock::now();
      ASSERT_TRUE(ok);
      times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + kProbes / 2, times.end());
    observed[r] = times[kProbes / 2];
  }

  const vantrel::testing::Distinguisher found = vantrel::testing::distinguish(observed, active);
  std::printf("accuracy %.2f (median request %.0f ns idle, %.0f ns busy)\n", found.accuracy,
              found.idleMedian, found.busyMedian);
  EXPECT_GT(found.accuracy, 0.3);
  EXPECT_LT(found.accuracy, 0.7);
}

}  // namespace
}  // namespace vantrel
