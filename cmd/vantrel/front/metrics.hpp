#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/front/metric_slots.hpp"

namespace vantrel {

enum class ValidationBackend { keystone, session };
enum class ValidationResult { ok, refused, failed };
// An upstream exchange: relayed, answered with a status that cannot be
// relayed, or failed without an answer.
enum class UpstreamOutcome { relayed, unrelayable, failed };

// What the query slots towards Prometheus have counted, when a limit is set.
struct QuerySlotFigures {
  std::int64_t slotsInUse = 0;
  std::int64_t queuedNow = 0;
  // Refused, by the limit that held them back, in the order of kQueryLimitNames.
  std::array<std::uint64_t, 3> rejected{};
  std::uint64_t leftWhileQueued = 0;
  std::uint64_t queuedCount = 0;  // requests that have left a queue, however
  double queuedSeconds = 0;       // and the time they spent in it
};
inline constexpr std::array<std::string_view, 3> kQueryLimitNames = {
    "concurrent", "concurrent_per_project", "queued_per_project"};

// Figures read when the metrics are rendered rather than counted.
struct SampledFigures {
  std::int64_t tokenCacheEntries = 0;
  std::int64_t upstreamConnectionsOpen = 0;
  std::int64_t upstreamConnectionsIdle = 0;
  std::optional<QuerySlotFigures> querySlots;  // none: no limit set
};

// A histogram of durations in per-thread slots: one per bucket (the last one
// +Inf) and one for the sum in nanoseconds.
class DurationHistogram {
 public:
  DurationHistogram();
  void observe(std::chrono::nanoseconds elapsed) const;

  static const std::vector<double>& bounds();  // seconds, client_golang's defaults
  MetricSlots::Slot first() const { return first_; }

 private:
  MetricSlots::Slot first_;
};

// The service's metrics. Every series is made at start-up or, for a status
// code first met, once; counting is a plain add to the counting thread's own
// slot. No label carries what a caller chose: handlers are route names,
// methods and codes a closed set.
class Metrics {
 public:
  using Clock = std::chrono::steady_clock;

  // The series of one route.
  class Handler {
   public:
    explicit Handler(std::string name);
    const std::string& name() const { return name_; }

   private:
    friend class Metrics;
    static constexpr std::size_t kMethods = 3;  // get, post, other
    static constexpr std::size_t kCodes = 600;  // index 0 for a code outside 100-599
    std::string name_;
    std::array<DurationHistogram, kMethods> durations_;
    std::array<std::array<std::atomic<MetricSlots::Slot>, kCodes>, kMethods> codes_;
  };

  Metrics(std::string version, std::string revision);

  // Where the sampled figures come from; until set they read zero.
  void sampleFrom(std::function<SampledFigures()> sample);

  // The series of the route named `name`, made on first call. At start-up:
  // it takes a lock.
  const Handler& handler(std::string_view name);

  void requestStarted() const { MetricSlots::increment(inFlight_); }
  void requestEnded(const Handler& handler, std::string_view method, unsigned code,
                    std::chrono::nanoseconds elapsed);
  void validated(ValidationBackend backend, ValidationResult result,
                 std::chrono::nanoseconds elapsed) const;
  void tokenLookup(bool hit) const { MetricSlots::increment(hit ? cacheHits_ : cacheMisses_); }
  void coalescedWait() const { MetricSlots::increment(coalescedWaits_); }
  void upstreamExchange(UpstreamOutcome outcome, long status,
                        std::chrono::nanoseconds elapsed) const;
  void promqlRefused() const { MetricSlots::increment(promqlRefused_); }

  // Everything in Prometheus's text format, process figures included.
  std::string text() const;

 private:
  MetricSlots::Slot codeSlot(Handler& handler, std::size_t method, unsigned code);

  const std::string version_;
  const std::string revision_;
  std::function<SampledFigures()> sample_;

  mutable std::mutex mutex_;  // guards handlers_ and making code slots
  std::deque<Handler> handlers_;

  MetricSlots::Slot inFlight_;
  MetricSlots::Slot validations_;  // [backend][result]
  std::array<DurationHistogram, 2> validationDurations_;
  MetricSlots::Slot cacheHits_;
  MetricSlots::Slot cacheMisses_;
  MetricSlots::Slot coalescedWaits_;
  MetricSlots::Slot upstream_;  // [outcome][status class: none, 1xx..5xx, other]
  DurationHistogram upstreamDuration_;
  MetricSlots::Slot promqlRefused_;
};

}  // namespace vantrel
