#include "cmd/vantrel/front/metric_slots.hpp"

#include <memory>
#include <mutex>

namespace vantrel {
namespace {

struct Block {
  std::atomic<std::uint64_t> values[MetricSlots::kSlots];
};

struct Blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> all;
  std::vector<std::atomic<std::uint64_t>*> free;
  std::size_t nextSlot = 1;  // slot 0 is the sink
};

Blocks& blocks() {
  // Never destroyed: threads may still count while the process ends.
  static Blocks* const instance = new Blocks;
  return *instance;
}

// Gives the thread's block back when the thread ends, for the next thread
// to go on counting in.
struct BlockReturn {
  std::atomic<std::uint64_t>* block = nullptr;
  ~BlockReturn() {
    if (block == nullptr) return;
    Blocks& b = blocks();
    const std::lock_guard lock(b.mutex);
    b.free.push_back(block);
  }
};

}  // namespace

MetricSlots::Slot MetricSlots::allocate(std::size_t count) {
  Blocks& b = blocks();
  const std::lock_guard lock(b.mutex);
  if (count > kSlots - b.nextSlot) return 0;
  const auto first = static_cast<Slot>(b.nextSlot);
  b.nextSlot += count;
  return first;
}

std::vector<std::uint64_t> MetricSlots::sums() {
  std::vector<std::uint64_t> totals(kSlots, 0);
  Blocks& b = blocks();
  const std::lock_guard lock(b.mutex);
  for (const auto& block : b.all) {
    for (std::size_t slot = 0; slot < kSlots; ++slot) {
      totals[slot] += block->values[slot].load(std::memory_order_relaxed);
    }
  }
  return totals;
}

std::atomic<std::uint64_t>* MetricSlots::claimBlock() {
  thread_local BlockReturn giveBack;
  Blocks& b = blocks();
  const std::lock_guard lock(b.mutex);
  if (!b.free.empty()) {
    giveBack.block = b.free.back();
    b.free.pop_back();
  } else {
    b.all.push_back(std::make_unique<Block>());
    for (auto& value : b.all.back()->values) value.store(0, std::memory_order_relaxed);
    giveBack.block = b.all.back()->values;
  }
  return giveBack.block;
}

}  // namespace vantrel
