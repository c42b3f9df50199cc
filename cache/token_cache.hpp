#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::cache {

// A bounded map from key to value with an expiry instant per entry and
// least-recently-used eviction. Safe from any thread; every operation is O(1).
// A maintenance thread, started with the cache, drops expired entries.
// `ClockType` supplies the expiry clock (a test may give one it controls); the
// maintenance thread's pace always follows real time.
template <class V, class ClockType = std::chrono::steady_clock>
class TokenCache {
 public:
  using Clock = ClockType;
  using TimePoint = typename Clock::time_point;

  static constexpr std::chrono::milliseconds kDefaultSweepInterval{1000};

  // A maxSize of 0 or less keeps no entry. The maintenance thread looks for
  // expired entries every `sweepInterval`.
  explicit TokenCache(std::int64_t maxSize,
                      std::chrono::milliseconds sweepInterval = kDefaultSweepInterval);
  ~TokenCache();  // stops the maintenance thread

  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The value under `key`. An entry whose expiry is earlier than now is
  // deleted and counts as missing. A hit marks the entry as recently used
  // and never extends its life.
  std::optional<V> get(std::string_view key);

  // Stores or replaces the entry; beyond the bound, the least recently used
  // entry is dropped at once so that the bound always holds. An expiry that
  // is not after now stores nothing and removes an earlier entry for the key.
  void put(std::string_view key, V value, TimePoint expiry);

  // Removes the entry under `key`, if any.
  void erase(std::string_view key);

  // Drops every entry whose expiry is earlier than `now`; the maintenance
  // thread calls it with the current time. Returns how many were dropped.
  std::size_t dropExpired(TimePoint now = Clock::now());

  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    V value;
    TimePoint expiry;
  };
  using Order = std::list<Entry>;  // most recently used first

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  // The maintenance thread holds the lock for at most this many buckets at a
  // time, so that a large cache never stalls lookups for long.
  static constexpr std::size_t kSweepBucketsPerLock = 1024;

  void eraseLocked(typename Order::iterator entry);
  void maintain();

  const std::size_t maxSize_;
  const std::chrono::milliseconds sweepInterval_;

  mutable std::mutex mutex_;
  Order order_;
  // Keys view the strings held by the entries, which never move.
  std::unordered_map<std::string_view, typename Order::iterator, KeyHash, std::equal_to<>> index_;

  std::mutex stopMutex_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread maintenance_;
};

template <class V, class C>
TokenCache<V, C>::TokenCache(std::int64_t maxSize, std::chrono::milliseconds sweepInterval)
    : maxSize_(maxSize > 0 ? static_cast<std::size_t>(maxSize) : 0),
      sweepInterval_(std::max(sweepInterval, std::chrono::milliseconds(1))) {
  maintenance_ = std::thread([this] { maintain(); });
}

template <class V, class C>
TokenCache<V, C>::~TokenCache() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopSignal_.notify_all();
  maintenance_.join();
}

template <class V, class C>
std::optional<V> TokenCache<V, C>::get(std::string_view key) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  const auto entry = found->second;
  if (entry->expiry < now) {
    eraseLocked(entry);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, entry);
  return entry->value;
}

template <class V, class C>
void TokenCache<V, C>::put(std::string_view key, V value, TimePoint expiry) {
  const bool servable = expiry > Clock::now();
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    const auto entry = found->second;
    if (!servable) {
      eraseLocked(entry);
      return;
    }
    entry->value = std::move(value);
    entry->expiry = expiry;
    order_.splice(order_.begin(), order_, entry);
    return;
  }
  if (!servable || maxSize_ == 0) return;
  if (order_.size() >= maxSize_) eraseLocked(std::prev(order_.end()));
  order_.push_front(Entry{std::string(key), std::move(value), expiry});
  try {
    index_.emplace(order_.front().key, order_.begin());
  } catch (...) {
    order_.pop_front();
    throw;
  }
}

template <class V, class C>
void TokenCache<V, C>::erase(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) eraseLocked(found->second);
}

template <class V, class C>
std::size_t TokenCache<V, C>::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

template <class V, class C>
void TokenCache<V, C>::eraseLocked(typename Order::iterator entry) {
  index_.erase(std::string_view(entry->key));
  order_.erase(entry);
}

template <class V, class C>
std::size_t TokenCache<V, C>::dropExpired(TimePoint now) {
  std::size_t dropped = 0;
  std::vector<typename Order::iterator> expired;
  // Bucket by bucket, letting go of the lock between runs of buckets. A rehash
  // in between may make this pass miss some entries; the next pass finds them.
  for (std::size_t bucket = 0;;) {
    std::lock_guard lock(mutex_);
    const std::size_t buckets = index_.bucket_count();
    if (bucket >= buckets) break;
    const std::size_t end = std::min(buckets, bucket + kSweepBucketsPerLock);
    for (; bucket < end; ++bucket) {
      for (auto it = index_.begin(bucket); it != index_.end(bucket); ++it) {
        if (it->second->expiry < now) expired.push_back(it->second);
      }
    }
    for (const auto entry : expired) eraseLocked(entry);
    dropped += expired.size();
    expired.clear();
  }
  return dropped;
}

template <class V, class C>
void TokenCache<V, C>::maintain() {
  std::unique_lock lock(stopMutex_);
  while (!stopSignal_.wait_for(lock, sweepInterval_, [this] { return stopping_; })) {
    lock.unlock();
    dropExpired();
    lock.lock();
  }
}

}  // namespace vantrel::cache
