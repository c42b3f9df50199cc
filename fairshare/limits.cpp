#include "fairshare/limits.hpp"

#include <algorithm>

namespace vantrel::fairshare {

std::expected<Limits, std::string> makeLimits(std::int64_t maxConcurrent,
                                              std::int64_t maxConcurrentPerProject,
                                              std::int64_t maxQueuedPerProject,
                                              std::int64_t queueTimeoutSeconds) {
  if (maxConcurrent < 0) return std::unexpected("--max-concurrent-queries must be 0 or more");
  if (maxConcurrentPerProject < 0) {
    return std::unexpected("--max-concurrent-queries-per-project must be 0 or more");
  }
  if (maxQueuedPerProject < 0) {
    return std::unexpected("--max-queued-queries-per-project must be 0 or more");
  }
  if (queueTimeoutSeconds < 1 || queueTimeoutSeconds > kMaxQueueTimeoutSeconds) {
    return std::unexpected("--queue-timeout must be from 1 to " +
                           std::to_string(kMaxQueueTimeoutSeconds) + " seconds");
  }
  return Limits{.maxConcurrent = maxConcurrent,
                .maxConcurrentPerProject = maxConcurrentPerProject,
                .maxQueuedPerProject = maxQueuedPerProject,
                .queueTimeout = std::chrono::seconds(queueTimeoutSeconds)};
}

std::string describe(const Rejection& rejection, const Limits& limits) {
  if (rejection.refusal == Refusal::queueFull) {
    return "too many queries of this project are waiting for Prometheus: at most " +
           std::to_string(limits.maxQueuedPerProject) +
           " wait at once (--max-queued-queries-per-project)";
  }
  const std::string waited = "no query slot came free within " +
                             std::to_string(limits.queueTimeout.count()) + " s (--queue-timeout): ";
  if (rejection.limit == Limit::concurrentPerProject) {
    return waited + "at most " + std::to_string(limits.maxConcurrentPerProject) +
           " queries of one project run at once (--max-concurrent-queries-per-project)";
  }
  return waited + "at most " + std::to_string(limits.maxConcurrent) +
         " queries of all projects run at once (--max-concurrent-queries)";
}

std::int64_t retryAfterSeconds(const Limits& limits) {
  return std::max<std::int64_t>(1, limits.queueTimeout.count());
}

}  // namespace vantrel::fairshare
