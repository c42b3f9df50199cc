#include "fairshare/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::fairshare {
namespace {

using std::chrono::seconds;

// A waiter that keeps what it was settled with, synchronously.
class Recorded final : public Waiter {
 public:
  explicit Recorded(std::string name) : name(std::move(name)) {}
  void settle(Outcome given) override {
    ++settledTimes;
    outcome.emplace(std::move(given));
  }
  bool granted() const { return outcome && outcome->has_value(); }
  bool waiting() const { return !outcome; }

  std::string name;
  std::optional<Outcome> outcome;
  int settledTimes = 0;
};

// A clock the test moves.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Scheduler::Clock reader() {
    return [this] { return now; };
  }
};

Limits limits(std::int64_t global, std::int64_t perProject, std::int64_t queued = 100) {
  return Limits{.maxConcurrent = global,
                .maxConcurrentPerProject = perProject,
                .maxQueuedPerProject = queued,
                .queueTimeout = seconds(30)};
}

std::shared_ptr<Recorded> enqueue(Scheduler& scheduler, const std::string& project,
                                  const std::string& name) {
  auto waiter = std::make_shared<Recorded>(name);
  scheduler.enqueue(project, waiter);
  return waiter;
}

TEST(Scheduler, ConcurrencyLimitsHoldRequestsBack) {
  struct Case {
    const char* name;
    Limits limits;
    // Projects of requests taken at once, then one that must wait.
    std::vector<std::string> admitted;
    std::string held;
    // A project that still gets a slot at once meanwhile, if any.
    std::optional<std::string> stillAdmitted;
  };
  const std::vector<Case> cases = {
      {"global", limits(2, 0), {"a", "b"}, "c", std::nullopt},
      {"per project", limits(0, 2), {"a", "a"}, "a", "b"},
      {"per project under global", limits(3, 2), {"a", "a"}, "a", "b"},
      {"global under per project", limits(2, 5), {"a", "b"}, "a", std::nullopt},
      {"all projects are one group", limits(0, 1), {""}, "", "a"},
      {"a project is not all projects", limits(0, 1), {"a"}, "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scheduler scheduler(c.limits);
    std::vector<Slot> slots;
    for (const std::string& project : c.admitted) {
      std::optional<Slot> slot = scheduler.tryAcquire(project);
      ASSERT_TRUE(slot && slot->held());
      slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(scheduler.tryAcquire(c.held));
    auto waiter = enqueue(scheduler, c.held, "held");
    EXPECT_TRUE(waiter->waiting());
    if (c.stillAdmitted) {
      std::optional<Slot> other = scheduler.tryAcquire(*c.stillAdmitted);
      EXPECT_TRUE(other);
    }
    EXPECT_EQ(scheduler.counters().queuedNow, 1);
    // The slot freed is the held request's whichever project had it.
    slots.front() = Slot();
    ASSERT_TRUE(waiter->granted());
    EXPECT_EQ(scheduler.counters().queuedNow, 0);
    EXPECT_EQ(scheduler.counters().slotsInUse, static_cast<std::int64_t>(slots.size()));
    waiter->outcome.reset();
    slots.clear();
    EXPECT_EQ(scheduler.counters().slotsInUse, 0);
  }
}

// Frees the one slot `count` times and gives the names of the waiters that got
// it, in order; each grant is given back before the next.
std::vector<std::string> serve(Slot& held, std::vector<std::shared_ptr<Recorded>>& waiters,
                               int count) {
  std::vector<std::string> order;
  for (int i = 0; i < count; ++i) {
    held = Slot();
    for (auto& w : waiters) {
      if (w->granted() && w->settledTimes == 1) {
        order.push_back(w->name);
        held = std::move(**w->outcome);
        w->settledTimes = 2;  // counted
      }
    }
  }
  return order;
}

TEST(Scheduler, FreedSlotsGoToProjectsInTurnOldestFirst) {
  Scheduler scheduler(limits(1, 0));
  std::optional<Slot> held = scheduler.tryAcquire("a");
  ASSERT_TRUE(held);
  std::vector<std::shared_ptr<Recorded>> waiters;
  for (const char* name : {"a1", "a2", "a3", "a4"})
    waiters.push_back(enqueue(scheduler, "a", name));
  waiters.push_back(enqueue(scheduler, "b", "b1"));
  waiters.push_back(enqueue(scheduler, "c", "c1"));
  waiters.push_back(enqueue(scheduler, "b", "b2"));
  waiters.push_back(enqueue(scheduler, "", "all1"));
  EXPECT_EQ(serve(*held, waiters, 8),
            (std::vector<std::string>{"a1", "b1", "c1", "all1", "a2", "b2", "a3", "a4"}));
}

TEST(Scheduler, AQuietProjectGetsEveryOtherSlotAgainstAFlood) {
  Scheduler scheduler(limits(1, 0));
  std::optional<Slot> held = scheduler.tryAcquire("flood");
  ASSERT_TRUE(held);
  std::vector<std::shared_ptr<Recorded>> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(enqueue(scheduler, "flood", "f"));
  std::string order;
  for (int round = 0; round < 10; ++round) {
    // The quiet project asks once more each time its last request was served.
    auto quiet = enqueue(scheduler, "quiet", "q");
    for (int slot = 0; slot < 2; ++slot) {
      *held = Slot();
      if (quiet->granted() && quiet->settledTimes == 1) {
        order += 'q';
        *held = std::move(**quiet->outcome);
        quiet->settledTimes = 2;
        continue;
      }
      for (auto& f : flood) {
        if (f->granted() && f->settledTimes == 1) {
          order += 'f';
          *held = std::move(**f->outcome);
          f->settledTimes = 2;
        }
      }
    }
  }
  EXPECT_EQ(order, "fqfqfqfqfqfqfqfqfqfq");
}

TEST(Scheduler, PerProjectLimitPassesTheSlotToAnotherProject) {
  Scheduler scheduler(limits(2, 1));
  std::optional<Slot> a = scheduler.tryAcquire("a");
  std::optional<Slot> b = scheduler.tryAcquire("b");
  ASSERT_TRUE(a && b);
  auto a2 = enqueue(scheduler, "a", "a2");
  auto c1 = enqueue(scheduler, "c", "c1");
  // b's slot cannot go to a (at its own limit) but goes to c.
  b = std::nullopt;
  EXPECT_TRUE(a2->waiting());
  EXPECT_TRUE(c1->granted());
  a = std::nullopt;
  EXPECT_TRUE(a2->granted());
}

TEST(Scheduler, AFullQueueRefusesAtOnce) {
  for (const std::int64_t bound : {0, 1, 3}) {
    SCOPED_TRACE(bound);
    Scheduler scheduler(limits(1, 0, bound));
    std::optional<Slot> held = scheduler.tryAcquire("a");
    std::vector<std::shared_ptr<Recorded>> queued;
    for (std::int64_t i = 0; i < bound; ++i) queued.push_back(enqueue(scheduler, "a", "q"));
    auto refused = enqueue(scheduler, "a", "over");
    ASSERT_TRUE(refused->outcome && !refused->outcome->has_value());
    EXPECT_EQ(refused->outcome->error().refusal, Refusal::queueFull);
    EXPECT_EQ(refused->outcome->error().limit, Limit::queuedPerProject);
    EXPECT_EQ(scheduler.counters().rejectedBy(Limit::queuedPerProject), 1u);
    // Another project's queue is its own.
    auto other = enqueue(scheduler, "b", "b");
    EXPECT_EQ(other->waiting(), bound > 0);
    for (auto& q : queued) EXPECT_TRUE(q->waiting());
  }
}

TEST(Scheduler, WithdrawnWaitersLeaveTheQueue) {
  struct Case {
    const char* name;
    Limits limits;
    Refusal why;
    Limit blamed;
  };
  const std::vector<Case> cases = {
      {"timed out behind the global limit", limits(1, 5), Refusal::timedOut, Limit::concurrent},
      {"timed out behind its project's limit", limits(5, 1), Refusal::timedOut,
       Limit::concurrentPerProject},
      {"caller left", limits(1, 0), Refusal::callerLeft, Limit::concurrent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Scheduler scheduler(c.limits, clock.reader());
    std::optional<Slot> held = scheduler.tryAcquire("a");
    auto first = enqueue(scheduler, "a", "first");
    auto second = enqueue(scheduler, "a", "second");
    clock.now += seconds(7);
    scheduler.withdraw(*first, c.why);
    ASSERT_TRUE(first->outcome && !first->outcome->has_value());
    EXPECT_EQ(first->outcome->error().refusal, c.why);
    EXPECT_EQ(first->outcome->error().limit, c.blamed);
    // Once settled, a late timeout or cancellation changes nothing.
    scheduler.withdraw(*first, Refusal::timedOut);
    scheduler.withdraw(*first, Refusal::callerLeft);
    EXPECT_EQ(first->settledTimes, 1);
    // The freed slot goes to the one still waiting.
    held = std::nullopt;
    EXPECT_TRUE(second->granted());
    scheduler.withdraw(*second, Refusal::callerLeft);
    EXPECT_TRUE(second->granted());

    const Counters counters = scheduler.counters();
    EXPECT_EQ(counters.queuedNow, 0);
    EXPECT_EQ(counters.queuedCount, 2u);
    EXPECT_EQ(counters.queuedTime, seconds(14));
    EXPECT_EQ(counters.slotsInUse, 1);
    if (c.why == Refusal::callerLeft) {
      EXPECT_EQ(counters.leftWhileQueued, 1u);
      EXPECT_EQ(counters.rejectedBy(c.blamed), 0u);
    } else {
      EXPECT_EQ(counters.leftWhileQueued, 0u);
      EXPECT_EQ(counters.rejectedBy(c.blamed), 1u);
    }
  }
}

TEST(Scheduler, AWithdrawnProjectLosesItsTurn) {
  Scheduler scheduler(limits(1, 0));
  std::optional<Slot> held = scheduler.tryAcquire("a");
  auto b = enqueue(scheduler, "b", "b");
  auto c = enqueue(scheduler, "c", "c");
  scheduler.withdraw(*b, Refusal::callerLeft);
  held = std::nullopt;
  EXPECT_TRUE(c->granted());
  // b's project was forgotten and comes back anew.
  auto b2 = enqueue(scheduler, "b", "b2");
  EXPECT_TRUE(b2->waiting());
}

}  // namespace
}  // namespace vantrel::fairshare
