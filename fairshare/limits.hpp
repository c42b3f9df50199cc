#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vantrel::fairshare {

// How many queries may be in flight towards Prometheus, and how long and how
// many may wait for a slot. A concurrency limit of 0 is no limit; with neither
// set the scheduler is not used at all.
struct Limits {
  std::int64_t maxConcurrent = 0;
  std::int64_t maxConcurrentPerProject = 0;
  // 0: a request that finds no free slot is refused at once.
  std::int64_t maxQueuedPerProject = 100;
  std::chrono::seconds queueTimeout{30};

  bool limited() const { return maxConcurrent > 0 || maxConcurrentPerProject > 0; }
};

// The longest queue timeout taken: far above any query's own limit, and low
// enough that no timer arithmetic overflows.
inline constexpr std::int64_t kMaxQueueTimeoutSeconds = 86400;

// Limits from the flags' values, or what is wrong with them (naming the flag).
std::expected<Limits, std::string> makeLimits(std::int64_t maxConcurrent,
                                              std::int64_t maxConcurrentPerProject,
                                              std::int64_t maxQueuedPerProject,
                                              std::int64_t queueTimeoutSeconds);

// The limit that kept a request from Prometheus.
enum class Limit {
  concurrent,            // --max-concurrent-queries
  concurrentPerProject,  // --max-concurrent-queries-per-project
  queuedPerProject,      // --max-queued-queries-per-project
};
inline constexpr std::size_t kLimitCount = 3;

// Why a request left its queue without a slot.
enum class Refusal {
  queueFull,   // its project's queue was full when it came
  timedOut,    // it waited the queue timeout
  callerLeft,  // its caller went away while it waited
};

struct Rejection {
  Refusal refusal = Refusal::queueFull;
  Limit limit = Limit::queuedPerProject;
};

// The reason shown to the caller: which limit, and the flag that sets it.
std::string describe(const Rejection& rejection, const Limits& limits);

// The seconds a refused caller is told to wait before it tries again: by then
// every request queued now has left its queue, served or refused.
std::int64_t retryAfterSeconds(const Limits& limits);

}  // namespace vantrel::fairshare
