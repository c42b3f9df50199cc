// The compiled-pattern cache keeps each project's patterns apart: what one
// project compiles can neither push out another's patterns nor be timed by it.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "promql/matchers.hpp"
#include "tests/distinguisher.hpp"

namespace vantrel::promql {
namespace {

std::string patternOf(std::string_view scope, std::size_t n) {
  return std::string(scope) + "-pattern-" + std::to_string(n);
}

void compileIn(std::string_view scope, const std::string& value) {
  std::string error;
  ASSERT_TRUE(compilePattern(value, error, scope)) << error;
}

std::size_t cachedOf(std::string_view scope, std::size_t count) {
  std::size_t cached = 0;
  for (std::size_t i = 0; i < count; ++i) cached += patternCached(patternOf(scope, i), scope);
  return cached;
}

TEST(PatternCacheTest, WhatOneScopeCompilesNeverPushesOutAnothers) {
  for (std::size_t i = 0; i < kPatternsPerScope; ++i) compileIn("keeper", patternOf("keeper", i));
  ASSERT_EQ(cachedOf("keeper", kPatternsPerScope), kPatternsPerScope);
  // Many more patterns than all scopes together hold, and costly ones.
  for (std::size_t i = 0; i < 3 * kPatternScopesHeld * kPatternsPerScope; ++i) {
    compileIn("crowd", patternOf("crowd", i));
  }
  for (int i = 0; i < 200; ++i) compileIn("crowd", "[a-z]{" + std::to_string(20 + i) + "}");
  EXPECT_EQ(cachedOf("keeper", kPatternsPerScope), kPatternsPerScope);
  EXPECT_LE(cachedOf("crowd", 3 * kPatternScopesHeld * kPatternsPerScope), kPatternsPerScope);
}

TEST(PatternCacheTest, EachScopeIsBoundedOnItsOwnLeastRecentlyUsedFirstOut) {
  for (std::size_t i = 0; i < kPatternsPerScope; ++i) compileIn("lru", patternOf("lru", i));
  compileIn("lru", patternOf("lru", 0));  // used again: now the most recent
  compileIn("lru", patternOf("lru", kPatternsPerScope));
  EXPECT_TRUE(patternCached(patternOf("lru", 0), "lru"));
  EXPECT_FALSE(patternCached(patternOf("lru", 1), "lru"));
  EXPECT_EQ(cachedOf("lru", kPatternsPerScope + 1), kPatternsPerScope);
}

TEST(PatternCacheTest, OnlyTheScopesUsedLeastRecentlyAreDroppedWhenTooManyAreHeld) {
  const auto scope = [](std::size_t n) { return "held-" + std::to_string(n); };
  for (std::size_t n = 0; n < kPatternScopesHeld; ++n) compileIn(scope(n), patternOf(scope(n), 0));
  compileIn(scope(0), patternOf(scope(0), 0));  // scope 0 used again
  compileIn("newcomer", patternOf("newcomer", 0));
  EXPECT_TRUE(patternCached(patternOf(scope(0), 0), scope(0)));
  EXPECT_FALSE(patternCached(patternOf(scope(1), 0), scope(1)));
  for (std::size_t n = 2; n < kPatternScopesHeld; ++n) {
    EXPECT_TRUE(patternCached(patternOf(scope(n), 0), scope(n))) << n;
  }
}

// An attacker's view: project p1 keeps its share full of its own patterns
// and times looking them up again, after project p2 has, or has not,
// compiled more new patterns than the whole cache holds, on another thread.
// A threshold learnt on half of the rounds classifies the other half. Were
// the shares not apart, p1's patterns would be gone after p2's work and
// compiled again (tens of microseconds against a fraction of one), and the
// classifier would be right nearly every time; apart, it is right about half
// of the time. The bounds are wide: four standard deviations of chance.
TEST(PatternCacheTest, AnotherScopesWorkCannotBeTimed) {
  constexpr std::size_t kProbes = 32;  // p1's whole share
  constexpr std::size_t kNewPatterns = 1100;
  constexpr int kRounds = 200;
  for (std::size_t i = 0; i < kProbes; ++i) compileIn("p1", patternOf("p1", i));

  // Each half holds as many busy rounds as idle ones, in a random order.
  std::vector<bool> active(kRounds);
  for (int r = 0; r < kRounds; ++r) active[r] = r % 2 == 0;
  std::mt19937 random(20270103);
  std::shuffle(active.begin(), active.begin() + kRounds / 2, random);
  std::shuffle(active.begin() + kRounds / 2, active.end(), random);

  std::size_t fresh = 0;
  std::vector<double> observed(kRounds);
  for (int r = 0; r < kRounds; ++r) {
    // Both arms compile as many new patterns on a thread of their own, the
    // idle one outside the cache: what differs is the cache alone, not how
    // warm the processor's own caches are when p1 looks.
    std::thread p2([&, work = active[r]] {
      std::string error;
      for (std::size_t i = 0; i < kNewPatterns; ++i) {
        const std::string value = patternOf("p2", fresh++);
        if (work) {
          compilePattern(value, error, "p2");
        } else {
          re2::RE2 pattern("^(?:" + value + ")$");
        }
      }
    });
    p2.join();
    // The median time of one lookup: a cache line that p2's thread took
    // costs p1's first lookup alone, a pattern compiled again costs each.
    std::vector<double> times;
    std::string error;
    for (std::size_t i = 0; i < kProbes; ++i) {
      const std::string value = patternOf("p1", i);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = compilePattern(value, error, "p1") != nullptr;
      const auto end = std::chrono::steady_clock::now();
      ASSERT_TRUE(ok);
      times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
    }
    std::nth_element(times.begin(), times.begin() + kProbes / 2, times.end());
    observed[r] = times[kProbes / 2];
  }

  const vantrel::testing::Distinguisher found = vantrel::testing::distinguish(observed, active);
  std::printf("accuracy %.2f (median lookup %.0f ns idle, %.0f ns busy)\n", found.accuracy,
              found.idleMedian, found.busyMedian);
  EXPECT_GT(found.accuracy, 0.3) << "idle median " << found.idleMedian << " ns, busy "
                                 << found.busyMedian << " ns";
  EXPECT_LT(found.accuracy, 0.7) << "idle median " << found.idleMedian << " ns, busy "
                                 << found.busyMedian << " ns";
}

}  // namespace
}  // namespace vantrel::promql
