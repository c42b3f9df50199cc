#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fairshare/limits.hpp"

namespace vantrel::fairshare {

class Scheduler;
class Waiter;

// The scheduler's record of one project with requests in flight or waiting.
struct ProjectQueue {
  const std::string* name = nullptr;  // the key it is filed under
  std::int64_t inFlight = 0;
  std::list<std::shared_ptr<Waiter>> waiting;  // oldest first
  // Its place among the projects whose turn comes, when it has one.
  std::optional<std::list<ProjectQueue*>::iterator> turn;
};

// A query slot in use: released when destroyed (or assigned over), which
// hands it to the next waiting request. An empty slot holds nothing.
class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept;
  Slot& operator=(Slot&& other) noexcept;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

  bool held() const { return scheduler_ != nullptr; }

 private:
  friend class Scheduler;
  Slot(Scheduler& scheduler, ProjectQueue& project) : scheduler_(&scheduler), project_(&project) {}
  void release() noexcept;

  Scheduler* scheduler_ = nullptr;
  ProjectQueue* project_ = nullptr;
};

using Outcome = std::expected<Slot, Rejection>;

// One request waiting in its project's queue. The scheduler settles it once:
// with a slot, or with why it got none.
class Waiter {
 public:
  virtual ~Waiter() = default;

  // Called once, on whichever thread decided (the one releasing a slot, the
  // one withdrawing the waiter, the one queueing it), outside the
  // scheduler's lock. Hands the outcome on to the waiter's own thread.
  virtual void settle(Outcome outcome) = 0;

 private:
  friend class Scheduler;
  // Guarded by the scheduler's lock.
  ProjectQueue* project_ = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position_;
  std::chrono::steady_clock::time_point since_;
  bool queued_ = false;
};

// What the scheduler has counted, for the service's metrics.
struct Counters {
  std::int64_t slotsInUse = 0;
  std::int64_t queuedNow = 0;
  // Requests refused, by the limit that held them back: queue full counts
  // under queuedPerProject, a timeout under the concurrency limit it waited on.
  std::array<std::uint64_t, kLimitCount> rejected{};
  std::uint64_t leftWhileQueued = 0;
  // Requests that have left a queue, however, and the time they spent in it.
  std::uint64_t queuedCount = 0;
  std::chrono::nanoseconds queuedTime{0};

  std::uint64_t rejectedBy(Limit limit) const { return rejected[static_cast<std::size_t>(limit)]; }
};

// Hands out query slots under the limits, shared by every event loop. A
// request that finds no free slot waits in its project's queue (the empty
// project, all projects at once, is one of its own); a freed slot goes to the
// projects with waiting requests in turn, oldest request first within each.
// Every operation is O(1) but the lookup of a project by name (O(log n) in
// the projects with requests in flight or waiting) and holds one lock
// briefly.
class Scheduler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `limits` must be limited(). `clock` times the waits for the counters.
  explicit Scheduler(
      Limits limits, Clock clock = [] { return std::chrono::steady_clock::now(); });
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  const Limits& limits() const { return limits_; }

  // A slot at once when one is free for the project and none of its requests
  // waits; otherwise nothing, and the caller queues a waiter.
  std::optional<Slot> tryAcquire(std::string_view project);

  // Queues `waiter` for the project, or settles it at once: with a slot when
  // one is free, with a refusal when the project's queue is full.
  void enqueue(std::string_view project, std::shared_ptr<Waiter> waiter);

  // Takes a waiter out of its queue and settles it with `why` (timedOut or
  // callerLeft); does nothing when it was settled already.
  void withdraw(Waiter& waiter, Refusal why);

  Counters counters() const;

 private:
  friend class Slot;

  struct Settlement {
    std::shared_ptr<Waiter> waiter;
    Outcome outcome;
  };

  bool projectHasRoom(const ProjectQueue& project) const;
  bool globalHasRoom() const;
  ProjectQueue& projectNamed(std::string_view name);
  Slot grant(ProjectQueue& project);
  std::shared_ptr<Waiter> takeOut(Waiter& waiter);
  void placeInTurn(ProjectQueue& project);
  void handOutFreeSlots(std::list<Settlement>& settled);
  void forgetIfIdle(ProjectQueue& project);
  void release(ProjectQueue& project) noexcept;

  const Limits limits_;
  const Clock clock_;

  mutable std::mutex mutex_;  // guards everything below and each waiter's bookkeeping
  std::map<std::string, ProjectQueue, std::less<>> projects_;
  // The projects with a waiting request and room under their own limit, in
  // the order they get the next free slots.
  std::list<ProjectQueue*> turns_;
  std::int64_t inUse_ = 0;
  Counters counters_;
};

}  // namespace vantrel::fairshare
