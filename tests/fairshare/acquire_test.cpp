#include "fairshare/acquire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::fairshare {
namespace {

namespace asio = boost::asio;

// Event loops on threads of their own, as the server runs them.
class Loops {
 public:
  explicit Loops(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
  }
  ~Loops() { join(); }
  asio::io_context& operator[](std::size_t i) { return *contexts_[i]; }
  std::size_t size() const { return contexts_.size(); }
  // Runs every loop until it has nothing left to do.
  void run() {
    for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
    join();
  }

 private:
  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

asio::awaitable<void> yieldToLoop() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Requests of several projects on several loops at once: no limit is ever
// passed, every request gets its slot in the end, and nothing stays counted.
TEST(Acquire, ManyLoopsNeverPassTheLimits) {
  constexpr std::int64_t kGlobal = 3;
  constexpr std::int64_t kPerProject = 2;
  constexpr int kRequestsPerLoop = 200;
  const std::vector<std::string> projects = {"a", "b", "c", ""};
  Scheduler scheduler(Limits{.maxConcurrent = kGlobal,
                             .maxConcurrentPerProject = kPerProject,
                             .maxQueuedPerProject = 10000,
                             .queueTimeout = std::chrono::seconds(600)});
  Loops loops(4);
  std::atomic<std::int64_t> inFlight{0};
  std::atomic<std::int64_t> mostInFlight{0};
  std::vector<std::atomic<std::int64_t>> perProject(projects.size());
  std::atomic<std::int64_t> mostPerProject{0};
  std::atomic<int> served{0};
  std::atomic<int> refused{0};

  for (std::size_t l = 0; l < loops.size(); ++l) {
    for (int r = 0; r < kRequestsPerLoop; ++r) {
      const std::size_t p = (l + r) % projects.size();
      asio::co_spawn(
          loops[l],
          [&, p]() -> asio::awaitable<void> {
            const std::thread::id asking = std::this_thread::get_id();
            Outcome outcome = co_await acquire(scheduler, projects[p], {});
            // The outcome comes on the loop that asked, which runs on one thread.
            if (std::this_thread::get_id() != asking) ADD_FAILURE() << "resumed on another thread";
            if (!outcome) {
              ++refused;
              co_return;
            }
            const std::int64_t now = ++inFlight;
            const std::int64_t mine = ++perProject[p];
            std::int64_t seen = mostInFlight.load();
            while (now > seen && !mostInFlight.compare_exchange_weak(seen, now)) {
            }
            seen = mostPerProject.load();
            while (mine > seen && !mostPerProject.compare_exchange_weak(seen, mine)) {
            }
            co_await yieldToLoop();
            --perProject[p];
            --inFlight;
            ++served;
          },
          asio::detached);
    }
  }
  loops.run();
  EXPECT_EQ(served.load(), static_cast<int>(loops.size()) * kRequestsPerLoop);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(mostInFlight.load(), kGlobal);
  EXPECT_LE(mostPerProject.load(), kPerProject);
  const Counters counters = scheduler.counters();
  EXPECT_EQ(counters.slotsInUse, 0);
  EXPECT_EQ(counters.queuedNow, 0);
}

// A caller that leaves while queued is out at once, from its own loop, while
// a slot is held on another loop; the next in line is served when it frees.
TEST(Acquire, ACallerLeavingWhileQueuedLeavesAtOnce) {
  Scheduler scheduler(Limits{.maxConcurrent = 1,
                             .maxConcurrentPerProject = 0,
                             .maxQueuedPerProject = 10,
                             .queueTimeout = std::chrono::seconds(600)});
  std::optional<Slot> held = scheduler.tryAcquire("flood");
  ASSERT_TRUE(held);
  Loops loops(2);
  asio::cancellation_signal callerLeft;
  std::optional<Outcome> leaver;
  std::optional<Outcome> stayer;
  auto guard = asio::make_work_guard(loops[1]);

  asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> {
        leaver = co_await acquire(scheduler, "quiet", callerLeft.slot());
        // Only once the leaver is out does the other loop free the slot.
        asio::post(loops[1], [&] {
          held.reset();
          guard.reset();
        });
      },
      asio::detached);
  asio::co_spawn(
      loops[0],
      [&]() -> asio::awaitable<void> { stayer = co_await acquire(scheduler, "other", {}); },
      asio::detached);
  // Emitted on the waiter's own loop once both are queued, as the caller
  // watch does.
  asio::post(loops[0], [&] {
    asio::post(loops[0], [&] {
      EXPECT_EQ(scheduler.counters().queuedNow, 2);
      callerLeft.emit(asio::cancellation_type::terminal);
    });
  });
  loops.run();
  ASSERT_TRUE(leaver && !leaver->has_value());
  EXPECT_EQ(leaver->error().refusal, Refusal::callerLeft);
  ASSERT_TRUE(stayer && stayer->has_value());
  stayer.reset();
  const Counters counters = scheduler.counters();
  EXPECT_EQ(counters.leftWhileQueued, 1u);
  EXPECT_EQ(counters.slotsInUse, 0);
}

// The queue timeout's own timer (the shortest, one second) refuses the wait.
TEST(Acquire, TheQueueTimeoutRefuses) {
  Scheduler scheduler(Limits{.maxConcurrent = 1,
                             .maxConcurrentPerProject = 0,
                             .maxQueuedPerProject = 10,
                             .queueTimeout = std::chrono::seconds(1)});
  std::optional<Slot> held = scheduler.tryAcquire("a");
  Loops loops(1);
  std::optional<Outcome> outcome;
  asio::co_spawn(
      loops[0], [&]() -> asio::awaitable<void> { outcome = co_await acquire(scheduler, "b", {}); },
      asio::detached);
  loops.run();
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().refusal, Refusal::timedOut);
  EXPECT_EQ(outcome->error().limit, Limit::concurrent);
  EXPECT_EQ(scheduler.counters().rejectedBy(Limit::concurrent), 1u);
}

}  // namespace
}  // namespace vantrel::fairshare
