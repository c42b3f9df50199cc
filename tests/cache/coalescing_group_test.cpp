/*
 * Checks that concurrent callers of a CoalescingGroup with the same key share one run of the work,
 * and what they see when it ends, fails, is cancelled or is destroyed. Most tests hold the run
 * open, with a gate flag or a very long timer, until group.waiting() shows that the expected
 * callers have joined, and only then let something happen. The caller whose work is running is not
 * counted as waiting, hence the "minus one" in several conditions. Multi-threaded tests open the
 * gate from a separate thread; the others drive the context from the test's own thread.
 */
#include "cache/coalescing_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::cache {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Every wait in these tests gives up after this long, so that a fault shows
// as a failure instead of a hang.
constexpr auto kPatience = 10s;

// Suspends until `open` is set, polling with a timer of its own.
awaitable<void> waitFor(const std::atomic<bool>& open) {
  // Awaiting the timer suspends the coroutine instead of blocking its thread, so even a one-thread
  // context can go on to start the other callers.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!open.load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(1ms);
    co_await timer.async_wait(use_awaitable);
  }
  // The loop ends either way, so the flag decides. The exception ends the run, which keeps a gate
  // that stays shut from leaving its callers suspended.
  if (!open.load()) throw std::runtime_error("the gate never opened");
}

// Polls `condition` from the test's own thread until it holds or time is up.
template <class Condition>
bool eventually(Condition condition) {
  // The condition is called while other threads run the context, so it may read only what can be
  // shared with them, such as atomics or the group's own counters.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `context` on `threads` threads until it runs out of work.
void runOn(asio::io_context& context, int threads) {
  // The callers must be spawned before this is called: run() returns at once on a context without
  // work. Once all threads are joined, the results can be read without locks.
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { context.run(); });
  for (auto& thread : pool) thread.join();
}

// The outcome one caller saw.
struct Seen {
  // Both members stay empty until the caller has an outcome, which some tests use to see whether
  // it has finished.
  std::optional<int> value;
  std::string error;
};

// The parameter is the number of threads that run the context.
class CoalescingBurst : public testing::TestWithParam<int> {};

TEST_P(CoalescingBurst, OneRunServesEveryCaller) {
  const int threads = GetParam();
  constexpr int kCallers = 200;
  asio::io_context context(threads);
  CoalescingGroup<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> open{false};
  // Sized in advance and never resized, so each caller can write its own element from any thread
  // without a lock.
  std::vector<Seen> seen(kCallers);

  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> awaitable<void> {
          // `i` is captured by value because the loop has moved on by the time the coroutine runs.
          // All callers pass their own work, but only one of these functions should be started,
          // which `runs` counts.
          seen[i].value = co_await group.run("credential", [&]() -> awaitable<int> {
            ++runs;
            co_await waitFor(open);
            co_return 42;
          });
        },
        asio::detached);
  }
  // A thread of its own is needed because runOn below blocks the test until all callers are done,
  // and they cannot finish before the gate opens.
  std::thread opener([&] {
    // Waiting callers hold no thread: with one thread, the run and all the
    // waiters still make progress on it.
    EXPECT_TRUE(eventually([&] { return group.waiting("credential") == kCallers - 1; }));
    // Opens even if the expectation above failed, so that the run can end and both joins return.
    open.store(true);
  });
  runOn(context, threads);
  opener.join();

  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(seen[i].value, 42) << i;
  EXPECT_EQ(group.inFlight(), 0u);
}

// The generator names the cases by their thread count, "1" and "4".
INSTANTIATE_TEST_SUITE_P(Threads, CoalescingBurst, testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param); });

// Callers are dealt out to the keys in turn, so 100 callers make 20 for each of 5 keys. Caller 7
// gets key 2 and must see 20; a result leaking from one key to another would show as a wrong
// multiple of ten.
TEST(CoalescingGroup, DifferentKeysRunApart) {
  constexpr int kKeys = 5;
  constexpr int kCallersPerKey = 20;
  asio::io_context context(4);
  CoalescingGroup<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> open{false};
  std::vector<Seen> seen(kKeys * kCallersPerKey);

  for (int i = 0; i < kKeys * kCallersPerKey; ++i) {
    const int key = i % kKeys;
    asio::co_spawn(
        context,
        [&, i, key]() -> awaitable<void> {
          seen[i].value = co_await group.run("key-" + std::to_string(key), [&]() -> awaitable<int> {
            ++runs;
            co_await waitFor(open);
            co_return key * 10;
          });
        },
        asio::detached);
  }
  std::thread opener([&] {
    EXPECT_TRUE(eventually([&] {
      std::size_t waiting = 0;
      for (int key = 0; key < kKeys; ++key) waiting += group.waiting("key-" + std::to_string(key));
      // One caller per key is running, so 5 * 19 = 95 should be waiting.
      return waiting == kKeys * (kCallersPerKey - 1);
    }));
    // Checked before the gate opens, while each run is still held and its key must be present.
    EXPECT_EQ(group.inFlight(), static_cast<std::size_t>(kKeys));
    open.store(true);
  });
  runOn(context, 4);
  opener.join();

  EXPECT_EQ(runs.load(), kKeys);
  for (int i = 0; i < kKeys * kCallersPerKey; ++i) EXPECT_EQ(seen[i].value, (i % kKeys) * 10) << i;
  EXPECT_EQ(group.inFlight(), 0u);
}

// The work throws only after the gate opens, so that 49 waiters have joined by then and must
// receive the same exception as the caller that ran it.
TEST(CoalescingGroup, AnExceptionReachesEveryCaller) {
  constexpr int kCallers = 50;
  asio::io_context context(2);
  CoalescingGroup<int> group;
  std::atomic<int> runs{0};
  std::atomic<bool> open{false};
  std::vector<Seen> seen(kCallers);

  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        context,
        [&, i]() -> awaitable<void> {
          try {
            seen[i].value = co_await group.run("k", [&]() -> awaitable<int> {
              ++runs;
              co_await waitFor(open);
              throw std::runtime_error("validation broke");
            });
          } catch (const std::runtime_error& failure) {
            seen[i].error = failure.what();
          }
        },
        asio::detached);
  }
  std::thread opener([&] {
    EXPECT_TRUE(eventually([&] { return group.waiting("k") == kCallers - 1; }));
    open.store(true);
  });
  runOn(context, 2);
  opener.join();

  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < kCallers; ++i) {
    // A failed run must not leave a value behind as well.
    EXPECT_EQ(seen[i].value, std::nullopt) << i;
    EXPECT_EQ(seen[i].error, "validation broke") << i;
  }
  EXPECT_EQ(group.inFlight(), 0u);
}

// One coroutine calls three times in a row with the same key, the middle call failing. Each call
// must start new work, which shows that neither a result nor an exception is kept for the next
// caller.
TEST(CoalescingGroup, TheKeyIsReleasedWhenTheRunEnds) {
  asio::io_context context;
  CoalescingGroup<int> group;
  int runs = 0;
  std::vector<std::size_t> inFlightAfter;
  std::vector<int> values;

  // Plain variables are enough here, as a single thread runs the context.
  asio::co_spawn(
      context,
      [&]() -> awaitable<void> {
        for (int round = 0; round < 3; ++round) {
          try {
            values.push_back(co_await group.run("k", [&]() -> awaitable<int> {
              ++runs;
              if (round == 1) throw std::runtime_error("second round fails");
              co_return round;
            }));
          } catch (const std::runtime_error&) {
            values.push_back(-1);
          }
          // Taken as soon as the caller resumes, so the key must be gone before the outcome is
          // delivered, after a failure too.
          inFlightAfter.push_back(group.inFlight());
        }
      },
      asio::detached);
  // Returns early once the coroutine has finished and no work is left.
  context.run_for(kPatience);

  EXPECT_EQ(runs, 3);  // nothing is remembered between runs
  EXPECT_EQ(values, (std::vector<int>{0, -1, 2}));
  EXPECT_EQ(inFlightAfter, (std::vector<std::size_t>{0, 0, 0}));
}

// Drives a one-thread context from the test until `condition` holds.
template <class Condition>
bool pollUntil(asio::io_context& context, Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    context.run_for(1ms);
    // A context that runs out of work stops, and further run calls would return at once.
    // Restarting it also leaves it ready for callers spawned after this function returns.
    if (context.stopped()) context.restart();
  }
  return true;
}

// A run whose work waits far longer than any test.
awaitable<int> stuckWork() {
  // Longer than kPatience by far, so within a test only cancellation or destruction can end this
  // wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  co_await timer.async_wait(use_awaitable);
  co_return 1;
}

// Spawns a caller that records what it saw in `seen`.
void spawnCaller(asio::io_context& context, CoalescingGroup<int>& group, Seen& seen,
                 asio::cancellation_slot slot = {}) {
  asio::co_spawn(
      context,
      [&]() -> awaitable<void> {
        try {
          seen.value = co_await group.run("k", stuckWork);
        } catch (const boost::system::system_error& failure) {
          // Keeps a cancelled wait apart from other system errors and from AbandonedRun, so tests
          // can tell by the text how the run ended.
          seen.error = failure.code() == asio::error::operation_aborted ? "aborted" : "other";
        } catch (const AbandonedRun&) {
          seen.error = "abandoned";
        }
      },
      asio::bind_cancellation_slot(slot, asio::detached));
}

TEST(CoalescingGroup, CancellingTheRunnerEndsTheRunForEveryone) {
  constexpr int kWaiters = 5;
  asio::io_context context;
  CoalescingGroup<int> group;
  asio::cancellation_signal cancelRunner;
  std::vector<Seen> seen(kWaiters + 1);

  // The caller meant to be the runner is spawned first, so that it reaches the group before the
  // others; only this one has a connected slot.
  spawnCaller(context, group, seen[0], cancelRunner.slot());
  for (int i = 1; i <= kWaiters; ++i) spawnCaller(context, group, seen[i]);
  ASSERT_TRUE(pollUntil(context, [&] { return group.waiting("k") == kWaiters; }));

  // No handler runs at this moment, because the context is driven only from this thread, inside
  // pollUntil. The effects of the cancellation show up in the next poll.
  cancelRunner.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(pollUntil(context, [&] {
    for (const auto& one : seen) {
      if (one.error.empty()) return false;
    }
    return true;
  }));

  for (int i = 0; i <= kWaiters; ++i) EXPECT_EQ(seen[i].error, "aborted") << i;
  EXPECT_EQ(group.inFlight(), 0u);
}

// The counterpart of cancelling the runner: a waiter gives up its own place, while the shared run
// and the other waiter must be left alone.
TEST(CoalescingGroup, ACancelledWaiterLeavesAndTheRunGoesOn) {
  asio::io_context context;
  CoalescingGroup<int> group;
  std::atomic<bool> open{false};
  asio::cancellation_signal cancelWaiter;
  Seen runner, leaving, staying;

  // Builds a caller that writes to the given Seen. The inner lambda refers to the caller's own
  // object, not to the parameter, so it stays valid after gatedCaller returns.
  auto gatedCaller = [&](Seen& seen) {
    return [&]() -> awaitable<void> {
      try {
        seen.value = co_await group.run("k", [&]() -> awaitable<int> {
          co_await waitFor(open);
          co_return 7;
        });
      } catch (const boost::system::system_error& failure) {
        seen.error = failure.code() == asio::error::operation_aborted ? "aborted" : "other";
      }
    };
  };
  asio::co_spawn(context, gatedCaller(runner), asio::detached);
  asio::co_spawn(context, gatedCaller(leaving),
                 asio::bind_cancellation_slot(cancelWaiter.slot(), asio::detached));
  asio::co_spawn(context, gatedCaller(staying), asio::detached);
  // The runner plus two waiters; from here on the gate is all that holds the run.
  ASSERT_TRUE(pollUntil(context, [&] { return group.waiting("k") == 2; }));

  cancelWaiter.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(pollUntil(context, [&] { return !leaving.error.empty(); }));
  EXPECT_EQ(leaving.error, "aborted");
  // The gate is still shut, so the count drops from two to one while the run itself stays in
  // flight.
  EXPECT_EQ(group.waiting("k"), 1u);
  EXPECT_EQ(group.inFlight(), 1u);

  open.store(true);
  // Also stops on an error, so that a wrong outcome fails the checks below without waiting for the
  // deadline.
  ASSERT_TRUE(pollUntil(context, [&] { return staying.value || !staying.error.empty(); }));
  EXPECT_EQ(runner.value, 7);
  EXPECT_EQ(staying.value, 7);
  EXPECT_EQ(group.inFlight(), 0u);
}

// Runner and waiters live on separate contexts, so that the runner's can be destroyed while the
// waiters' goes on and can still resume them.
TEST(CoalescingGroup, WaitersGetAnOutcomeWhenTheRunnerIsDestroyed) {
  constexpr int kWaiters = 4;
  auto runnerContext = std::make_unique<asio::io_context>();
  asio::io_context waiterContext;
  CoalescingGroup<int> group;
  std::vector<Seen> seen(kWaiters + 1);

  spawnCaller(*runnerContext, group, seen[0]);
  // The waiters are spawned only once the run exists; otherwise one of them could become the
  // runner on the context that survives.
  ASSERT_TRUE(pollUntil(*runnerContext, [&] { return group.inFlight() == 1; }));
  for (int i = 1; i <= kWaiters; ++i) spawnCaller(waiterContext, group, seen[i]);
  ASSERT_TRUE(pollUntil(waiterContext, [&] { return group.waiting("k") == kWaiters; }));

  // Destroying the runner's context destroys its suspended coroutine without
  // ever resuming it.
  runnerContext.reset();
  // The key must be released by the destruction itself, before the waiters' context has run again.
  EXPECT_EQ(group.inFlight(), 0u);
  waiterContext.run_for(kPatience);  // returns as soon as the waiters are done

  for (int i = 1; i <= kWaiters; ++i) EXPECT_EQ(seen[i].error, "abandoned") << i;
  EXPECT_EQ(seen[0].error, "");  // its coroutine is gone, it saw nothing
}

// Two callers share the first run; a third, spawned after both have their value, must cause a
// second one instead of being handed "run-1".
TEST(CoalescingGroup, ACallerArrivingAfterTheRunStartsANewOne) {
  asio::io_context context;
  CoalescingGroup<std::string> group;
  std::atomic<bool> open{false};
  int runs = 0;
  std::vector<std::string> values;

  auto caller = [&]() -> awaitable<void> {
    values.push_back(co_await group.run("k", [&]() -> awaitable<std::string> {
      // Copied before the wait, so the result names the run that produced it even if `runs` grows
      // meanwhile.
      const int run = ++runs;
      co_await waitFor(open);
      co_return "run-" + std::to_string(run);
    }));
  };
  asio::co_spawn(context, caller(), asio::detached);
  asio::co_spawn(context, caller(), asio::detached);
  ASSERT_TRUE(pollUntil(context, [&] { return group.waiting("k") == 1; }));
  open.store(true);
  ASSERT_TRUE(pollUntil(context, [&] { return values.size() == 2; }));
  // The gate is still open, so this run passes waitFor without suspending on the timer.
  asio::co_spawn(context, caller(), asio::detached);
  ASSERT_TRUE(pollUntil(context, [&] { return values.size() == 3; }));

  EXPECT_EQ(values, (std::vector<std::string>{"run-1", "run-1", "run-2"}));
}

}  // namespace
}  // namespace vantrel::cache
