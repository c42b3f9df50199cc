#include "fairshare/limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::fairshare {
namespace {

TEST(Limits, FlagValuesAreCheckedByName) {
  struct Case {
    std::int64_t global, perProject, queued, timeout;
    std::string error;  // empty when taken
  };
  const std::vector<Case> cases = {
      {0, 0, 100, 30, ""},
      {20, 10, 0, 1, ""},
      {1, 0, 5, 86400, ""},
      {-1, 0, 100, 30, "--max-concurrent-queries must be 0 or more"},
      {0, -1, 100, 30, "--max-concurrent-queries-per-project must be 0 or more"},
      {1, 0, -1, 30, "--max-queued-queries-per-project must be 0 or more"},
      {1, 0, 100, 0, "--queue-timeout must be from 1 to 86400 seconds"},
      {1, 0, 100, 86401, "--queue-timeout must be from 1 to 86400 seconds"},
  };
  for (const Case& c : cases) {
    const auto made = makeLimits(c.global, c.perProject, c.queued, c.timeout);
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ(made->maxConcurrent, c.global);
      EXPECT_EQ(made->queueTimeout.count(), c.timeout);
      EXPECT_EQ(made->limited(), c.global > 0 || c.perProject > 0);
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), c.error);
    }
  }
}

TEST(Limits, TheReasonNamesTheLimitAndItsFlag) {
  const Limits limits{.maxConcurrent = 20,
                      .maxConcurrentPerProject = 10,
                      .maxQueuedPerProject = 100,
                      .queueTimeout = std::chrono::seconds(30)};
  EXPECT_EQ(describe({Refusal::queueFull, Limit::queuedPerProject}, limits),
            "too many queries of this project are waiting for Prometheus: at most 100 wait at "
            "once (--max-queued-queries-per-project)");
  EXPECT_EQ(describe({Refusal::timedOut, Limit::concurrent}, limits),
            "no query slot came free within 30 s (--queue-timeout): at most 20 queries of all "
            "projects run at once (--max-concurrent-queries)");
  EXPECT_EQ(describe({Refusal::timedOut, Limit::concurrentPerProject}, limits),
            "no query slot came free within 30 s (--queue-timeout): at most 10 queries of one "
            "project run at once (--max-concurrent-queries-per-project)");
  EXPECT_EQ(retryAfterSeconds(limits), 30);
}

}  // namespace
}  // namespace vantrel::fairshare
