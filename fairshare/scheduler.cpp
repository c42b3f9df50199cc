#include "fairshare/scheduler.hpp"

#include <utility>

namespace vantrel::fairshare {

Slot::Slot(Slot&& other) noexcept
    : scheduler_(std::exchange(other.scheduler_, nullptr)),
      project_(std::exchange(other.project_, nullptr)) {}

Slot& Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    scheduler_ = std::exchange(other.scheduler_, nullptr);
    project_ = std::exchange(other.project_, nullptr);
  }
  return *this;
}

Slot::~Slot() { release(); }

void Slot::release() noexcept {
  if (scheduler_ == nullptr) return;
  std::exchange(scheduler_, nullptr)->release(*std::exchange(project_, nullptr));
}

Scheduler::Scheduler(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

// Every slot and waiter is gone by now: each holds the scheduler it came from.
Scheduler::~Scheduler() = default;

bool Scheduler::projectHasRoom(const ProjectQueue& project) const {
  return limits_.maxConcurrentPerProject == 0 || project.inFlight < limits_.maxConcurrentPerProject;
}

bool Scheduler::globalHasRoom() const {
  return limits_.maxConcurrent == 0 || inUse_ < limits_.maxConcurrent;
}

ProjectQueue& Scheduler::projectNamed(std::string_view name) {
  auto found = projects_.find(name);
  if (found == projects_.end()) {
    found = projects_.emplace(std::string(name), ProjectQueue{}).first;
    found->second.name = &found->first;
  }
  return found->second;
}

Slot Scheduler::grant(ProjectQueue& project) {
  ++project.inFlight;
  ++inUse_;
  return Slot(*this, project);
}

// A project takes its turn at the back of the line once it has a waiting
// request and room under its own limit, and leaves the line when either ends.
void Scheduler::placeInTurn(ProjectQueue& project) {
  const bool due = !project.waiting.empty() && projectHasRoom(project);
  if (due && !project.turn) {
    project.turn = turns_.insert(turns_.end(), &project);
  } else if (!due && project.turn) {
    turns_.erase(*project.turn);
    project.turn.reset();
  }
}

std::shared_ptr<Waiter> Scheduler::takeOut(Waiter& waiter) {
  ProjectQueue& project = *waiter.project_;
  std::shared_ptr<Waiter> held = std::move(*waiter.position_);
  project.waiting.erase(waiter.position_);
  waiter.queued_ = false;
  --counters_.queuedNow;
  ++counters_.queuedCount;
  counters_.queuedTime += clock_() - waiter.since_;
  return held;
}

// The project at the front of the line gets the slot and goes to the back,
// if it still has a request waiting and room for it.
void Scheduler::handOutFreeSlots(std::list<Settlement>& settled) {
  while (globalHasRoom() && !turns_.empty()) {
    ProjectQueue& project = *turns_.front();
    turns_.pop_front();
    project.turn.reset();
    std::shared_ptr<Waiter> next = takeOut(*project.waiting.front());
    settled.push_back({std::move(next), grant(project)});
    placeInTurn(project);
  }
}

void Scheduler::forgetIfIdle(ProjectQueue& project) {
  if (project.inFlight != 0 || !project.waiting.empty()) return;
  projects_.erase(projects_.find(*project.name));
}

std::optional<Slot> Scheduler::tryAcquire(std::string_view project) {
  std::lock_guard lock(mutex_);
  if (!globalHasRoom()) return std::nullopt;
  ProjectQueue& queue = projectNamed(project);
  if (!queue.waiting.empty() || !projectHasRoom(queue)) return std::nullopt;
  return grant(queue);
}

void Scheduler::enqueue(std::string_view project, std::shared_ptr<Waiter> waiter) {
  std::optional<Outcome> now;
  {
    std::lock_guard lock(mutex_);
    ProjectQueue& queue = projectNamed(project);
    if (queue.waiting.empty() && projectHasRoom(queue) && globalHasRoom()) {
      // A slot came free since the caller last looked.
      now.emplace(grant(queue));
    } else if (static_cast<std::int64_t>(queue.waiting.size()) >= limits_.maxQueuedPerProject) {
      ++counters_.rejected[static_cast<std::size_t>(Limit::queuedPerProject)];
      now.emplace(std::unexpected(
          Rejection{.refusal = Refusal::queueFull, .limit = Limit::queuedPerProject}));
      forgetIfIdle(queue);
    } else {
      Waiter& w = *waiter;
      w.project_ = &queue;
      w.position_ = queue.waiting.insert(queue.waiting.end(), std::move(waiter));
      w.since_ = clock_();
      w.queued_ = true;
      ++counters_.queuedNow;
      placeInTurn(queue);
    }
  }
  if (now) waiter->settle(std::move(*now));
}

void Scheduler::withdraw(Waiter& waiter, Refusal why) {
  std::shared_ptr<Waiter> held;
  Rejection rejection{.refusal = why, .limit = Limit::concurrent};
  {
    std::lock_guard lock(mutex_);
    if (!waiter.queued_) return;
    ProjectQueue& project = *waiter.project_;
    held = takeOut(waiter);
    // What held it back is its own project's limit when that is reached,
    // else the limit for all projects.
    if (!projectHasRoom(project)) rejection.limit = Limit::concurrentPerProject;
    if (why == Refusal::callerLeft) {
      ++counters_.leftWhileQueued;
    } else {
      ++counters_.rejected[static_cast<std::size_t>(rejection.limit)];
    }
    placeInTurn(project);
    forgetIfIdle(project);
  }
  held->settle(std::unexpected(rejection));
}

void Scheduler::release(ProjectQueue& project) noexcept {
  std::list<Settlement> settled;
  {
    std::lock_guard lock(mutex_);
    --project.inFlight;
    --inUse_;
    placeInTurn(project);
    handOutFreeSlots(settled);
    forgetIfIdle(project);
  }
  for (Settlement& s : settled) s.waiter->settle(std::move(s.outcome));
}

Counters Scheduler::counters() const {
  std::lock_guard lock(mutex_);
  Counters snapshot = counters_;
  snapshot.slotsInUse = inUse_;
  return snapshot;
}

}  // namespace vantrel::fairshare
