// What a query slot costs a request when the limits are on and a slot is
// free: the lookup of its project, the lock, and giving the slot back. With
// no limit set the service does not ask the scheduler at all.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fairshare/scheduler.hpp"

namespace {

using vantrel::fairshare::Limits;
using vantrel::fairshare::Scheduler;

Limits roomy() {
  return Limits{.maxConcurrent = 1 << 20,
                .maxConcurrentPerProject = 1 << 20,
                .maxQueuedPerProject = 100,
                .queueTimeout = std::chrono::seconds(30)};
}

// A project with no other request in flight: its record is made and dropped.
// With more threads, each asks for its own project through the one lock.
void BM_SlotOfAnIdleProject(benchmark::State& state) {
  static Scheduler scheduler(roomy());
  const std::string project =
      "0123456789abcdef0123456789abcde" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto slot = scheduler.tryAcquire(project);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_SlotOfAnIdleProject)->ThreadRange(1, 4);

// A project that has other requests in flight, among many projects.
void BM_SlotOfABusyProject(benchmark::State& state) {
  Scheduler scheduler(roomy());
  std::vector<std::string> projects;
  std::vector<vantrel::fairshare::Slot> held;
  for (int i = 0; i < 1000; ++i) {
    projects.push_back("project-" + std::to_string(i));
    held.push_back(*scheduler.tryAcquire(projects.back()));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto slot = scheduler.tryAcquire(projects[next]);
    benchmark::DoNotOptimize(slot);
    next = (next + 1) % projects.size();
  }
}
BENCHMARK(BM_SlotOfABusyProject);

}  // namespace
