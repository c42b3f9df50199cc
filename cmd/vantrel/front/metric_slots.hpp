#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel {

// Counters kept per thread and added up when read. A request counts on the
// thread that serves it: a counter shared by every event loop (an atomic
// that all threads add to) would move its cache line between the CPUs with
// every request. Each thread writes only its own block, so an increment is a
// plain load and store; a reader adds up every block ever made.
//
// A slot is an index into every block; slot 0 is a sink for counters made
// after the slots ran out, which then stay at zero rather than fail.
class MetricSlots {
 public:
  static constexpr std::size_t kSlots = 4096;
  using Slot = std::uint32_t;

  // Hands out `count` new consecutive slots, all zero; 0 once they ran out.
  static Slot allocate(std::size_t count);

  static void add(Slot slot, std::uint64_t amount) {
    std::atomic<std::uint64_t>& value = threadBlock()[slot];
    value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
  static void increment(Slot slot) { add(slot, 1); }
  // Gauges count down as well: the sum over threads wraps back.
  static void decrement(Slot slot) { add(slot, ~std::uint64_t{0}); }

  // Every slot's sum over all threads' blocks, indexed by slot.
  static std::vector<std::uint64_t> sums();

 private:
  static std::atomic<std::uint64_t>* threadBlock() {
    thread_local std::atomic<std::uint64_t>* block = nullptr;
    if (block == nullptr) [[unlikely]]
      block = claimBlock();
    return block;
  }
  // A block of a thread that ended, else a new one; blocks are never freed,
  // so that what an ended thread counted stays counted.
  static std::atomic<std::uint64_t>* claimBlock();
};

}  // namespace vantrel
