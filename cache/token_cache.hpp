#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::cache {

// A bounded map from key to value with an expiry instant per entry and
// least-recently-used eviction. Safe from any thread; every operation is O(1).
// A maintenance thread, started with the cache, drops expired entries.
template <class V>
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;

  // A maxSize of 0 or less keeps no entry.
  explicit TokenCache(std::int64_t maxSize);
  ~TokenCache();  // stops the maintenance thread

  // The value under `key`. An entry whose expiry is earlier than now is
  // deleted and counts as missing. A hit marks the entry as recently used
  // and never extends its life.
  std::optional<V> get(const std::string& key);

  // Stores or replaces the entry; beyond the bound, the least recently used
  // entries are dropped at once so that the bound always holds.
  void put(const std::string& key, V value, Clock::time_point expiry);

  std::size_t size() const;
};

}  // namespace vantrel::cache
