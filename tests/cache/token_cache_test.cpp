/*
 * Exercises a size-bounded, expiring cache with string keys through its store, lookup, erase,
 * count and sweep calls. All but one of the tests set the background sweep a day away, so a change
 * in size can be pinned to the call just made. Expiry is driven in three ways: by offsets from the
 * real clock, by a clock the test moves by hand, and by a time handed straight to the sweep. Short
 * scripts of stores and lookups fix the eviction order, and two floods check the size bound, one
 * of them from several threads.
 */
#include "cache/token_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::cache {
namespace {

using Cache = TokenCache<std::string>;
using Clock = Cache::Clock;
using namespace std::chrono_literals;

// A sweep interval that never comes within a test, so that only the calls of
// the test itself drop entries.
constexpr auto kNoSweep = std::chrono::milliseconds(std::chrono::hours(24));

// An hour outlasts a test, so an entry stored with this expiry goes only through eviction,
// erasure, replacement or a sweep told of a later time.
Clock::time_point later() { return Clock::now() + 1h; }

TEST(TokenCache, MissesWhenEmpty) {
  Cache cache(10, kNoSweep);
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TokenCache, HitsAfterPut) {
  Cache cache(10, kNoSweep);
  cache.put("a", "project-a", later());
  EXPECT_EQ(cache.get("a"), "project-a");
  EXPECT_EQ(cache.get("b"), std::nullopt);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TokenCache, KeysAreWholeByteStrings) {
  Cache cache(10, kNoSweep);
  // The explicit length keeps the bytes from the NUL on. Without it the string would end at the
  // NUL and this key would equal the "a" stored next.
  cache.put(std::string("a\0b", 3), "with-nul", later());
  cache.put("a", "plain", later());
  EXPECT_EQ(cache.get(std::string("a\0b", 3)), "with-nul");
  EXPECT_EQ(cache.get("a"), "plain");
  EXPECT_EQ(cache.get("A"), std::nullopt);
}

// fromNow is added to the clock at the moment of storing. served sets both expectations: a hit
// with one entry left, or a miss with none left.
struct ExpiryCase {
  const char* name;
  Clock::duration fromNow;
  bool served;
  friend void PrintTo(const ExpiryCase& c, std::ostream* os) { *os << c.name; }
};

class TokenCacheExpiry : public testing::TestWithParam<ExpiryCase> {};

TEST_P(TokenCacheExpiry, ServesOnlyEntriesThatHaveNotExpired) {
  Cache cache(10, kNoSweep);
  cache.put("k", "v", Clock::now() + GetParam().fromNow);
  // The lookup comes before the count, so the expected size holds whether an expired entry is
  // turned away by put or deleted by get.
  EXPECT_EQ(cache.get("k").has_value(), GetParam().served);
  EXPECT_EQ(cache.size(), GetParam().served ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCacheExpiry,
    testing::Values(ExpiryCase{"TtlZero", Clock::duration::zero(), false},
                    ExpiryCase{"NegativeTtl", -5s, false},
                    ExpiryCase{"LongPast", -std::chrono::hours(24 * 365), false},
                    ExpiryCase{"Future", 1h, true},
                    ExpiryCase{"FarFuture", std::chrono::hours(24 * 365 * 100), true}),
    [](const auto& info) { return std::string(info.param.name); });

// A clock that moves only when a test moves it.
struct ManualClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualClock>;
  // Shared by every test in the process and not reset, so tests work from now() and not from a
  // fixed start. It is atomic so that a cache's background thread can read it while a test moves
  // it.
  static inline std::atomic<rep> ticks{1'000'000'000};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration by) { ticks += by.count(); }
};

TEST(TokenCache, DeletesAnEntryFoundExpiredOnLookup) {
  TokenCache<std::string, ManualClock> cache(10, kNoSweep);
  const auto expiry = ManualClock::now() + 20ms;
  cache.put("k", "v", expiry);
  cache.put("other", "w", expiry + 1h);

  ASSERT_EQ(cache.get("k"), "v");
  ManualClock::advance(20ms);
  // At its expiry instant an entry still serves; a hit does not extend it.
  ASSERT_EQ(cache.get("k"), "v");
  // The smallest step of this clock takes now to 20 ms + 1 ns after the store, just past the
  // expiry, so the hit above and the miss below pin the comparison exactly.
  ManualClock::advance(1ns);
  EXPECT_EQ(cache.get("k"), std::nullopt);
  // The count falls from two to one, so the failed lookup removed the entry and did not merely
  // hide it.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("other"), "w");
}

// The clock stands still here, which makes the equal case exact. Storing is stricter than looking
// up: an expiry equal to now is refused at the store, though an entry stored earlier still serves
// at that instant.
TEST(TokenCache, StoringAtOrBeforeNowServesNothing) {
  TokenCache<std::string, ManualClock> cache(10, kNoSweep);
  cache.put("at", "v", ManualClock::now());
  cache.put("before", "v", ManualClock::now() - 1ns);
  cache.put("after", "v", ManualClock::now() + 1ns);
  EXPECT_EQ(cache.get("at"), std::nullopt);
  EXPECT_EQ(cache.get("before"), std::nullopt);
  EXPECT_EQ(cache.get("after"), "v");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TokenCache, MaintenanceSweepFollowsTheCacheClock) {
  TokenCache<std::string, ManualClock> cache(10, kNoSweep);
  cache.put("soon", "v", ManualClock::now() + 1s);
  cache.put("late", "v", ManualClock::now() + 1h);
  // Called without an argument, the sweep takes the time from the cache's own clock type, and it
  // returns how many entries it removed.
  EXPECT_EQ(cache.dropExpired(), 0u);
  // Two seconds passes the expiry of "soon" at one second and stays well short of the hour given
  // to "late".
  ManualClock::advance(2s);
  EXPECT_EQ(cache.dropExpired(), 1u);
  EXPECT_EQ(cache.get("late"), "v");
}

TEST(TokenCache, PutReplacesValueAndExpiry) {
  Cache cache(10, kNoSweep);
  cache.put("k", "first", later());
  cache.put("k", "second", later());
  EXPECT_EQ(cache.get("k"), "second");
  // A second store under the same key replaces the entry, so the count must not grow.
  EXPECT_EQ(cache.size(), 1u);

  // Replacing with an expiry that has passed leaves nothing to serve.
  cache.put("k", "third", Clock::now() - 1s);
  EXPECT_EQ(cache.get("k"), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(TokenCache, EraseRemovesOnlyThatKey) {
  Cache cache(10, kNoSweep);
  cache.put("a", "1", later());
  cache.put("b", "2", later());
  cache.erase("a");
  // Erasing a key that is not there is allowed and leaves the other entries alone.
  cache.erase("missing");
  EXPECT_EQ(cache.get("a"), std::nullopt);
  EXPECT_EQ(cache.get("b"), "2");
  EXPECT_EQ(cache.size(), 1u);
}

TEST(TokenCache, KeepsNothingWithoutRoom) {
  // A bound of zero or less means that nothing is kept, without an error from put. If -1 were
  // converted to an unsigned size it would become a huge bound, and the entry would stay.
  for (const std::int64_t maxSize : {0, -1, -1000}) {
    Cache cache(maxSize, kNoSweep);
    cache.put("a", "1", later());
    EXPECT_EQ(cache.get("a"), std::nullopt) << maxSize;
    EXPECT_EQ(cache.size(), 0u) << maxSize;
  }
}

// One step of a script run against a cache of three entries: "+k" stores k,
// "?k" looks k up (a hit makes it the most recently used).
struct LruCase {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  friend void PrintTo(const LruCase& c, std::ostream* os) { *os << c.name; }
};

class TokenCacheLru : public testing::TestWithParam<LruCase> {};

TEST_P(TokenCacheLru, EvictsTheLeastRecentlyUsed) {
  Cache cache(3, kNoSweep);
  for (const auto& step : GetParam().steps) {
    const std::string key = step.substr(1);
    if (step[0] == '+') {
      cache.put(key, "value-" + key, later());
    } else {
      // The result is dropped because the call is made for its effect on the order of use.
      cache.get(key);
    }
    ASSERT_LE(cache.size(), 3u);
  }
  // These lookups may reorder the entries but store nothing, so checking one key cannot push out
  // another.
  for (const auto& key : GetParam().dropped) EXPECT_EQ(cache.get(key), std::nullopt) << key;
  for (const auto& key : GetParam().kept) EXPECT_EQ(cache.get(key), "value-" + key) << key;
}

// Churn, with the least recently used key first: after the stores and "?a", "?b" the order is c,
// a, b. "+d" drops c and "+e" drops a, leaving b, d, e. "?b" makes that d, e, b, so "+f" drops d
// and leaves e, b, f.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCacheLru,
    testing::Values(
        LruCase{"OldestStoreGoes", {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
        LruCase{"HitRenews", {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
        LruCase{"ReplaceRenews", {"+a", "+b", "+c", "+a", "+d"}, {"a", "c", "d"}, {"b"}},
        LruCase{"MissChangesNothing", {"+a", "+b", "+c", "?x", "+d"}, {"b", "c", "d"}, {"a"}},
        LruCase{"Churn",
                {"+a", "+b", "+c", "?a", "?b", "+d", "+e", "?b", "+f"},
                {"b", "e", "f"},
                {"a", "c", "d"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenCache, FloodOfDistinctKeysNeverExceedsTheBound) {
  constexpr std::int64_t kMax = 1000;
  Cache cache(kMax, kNoSweep);
  for (int i = 0; i < 100'000; ++i) {
    cache.put("credential-" + std::to_string(i), "p", later());
    ASSERT_LE(cache.size(), static_cast<std::size_t>(kMax)) << i;
  }
  EXPECT_EQ(cache.size(), static_cast<std::size_t>(kMax));
  // The survivors are the newest.
  EXPECT_EQ(cache.get("credential-99999"), "p");
  // The last 1000 of the keys 0 to 99999 are 99000 to 99999, so this is the oldest survivor and
  // 98999 is the newest key evicted.
  EXPECT_EQ(cache.get("credential-99000"), "p");
  EXPECT_EQ(cache.get("credential-98999"), std::nullopt);
}

TEST(TokenCache, ConcurrentFloodNeverExceedsTheBound) {
  constexpr std::int64_t kMax = 500;
  constexpr int kWriters = 4;
  constexpr int kPutsPerWriter = 20'000;
  Cache cache(kMax, kNoSweep);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> largest{0};

  // Samples the size while the writers run, to catch a bound that is passed only for a moment.
  // This thread alone writes largest, so a separate load and store lose no update.
  std::thread watcher([&] {
    while (!done.load()) {
      const std::size_t size = cache.size();
      if (size > largest.load()) largest.store(size);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPutsPerWriter; ++i) {
        const std::string key = std::to_string(w) + ":" + std::to_string(i);
        cache.put(key, key, later());
        // Every value read back belongs to its key.
        const auto recent = std::to_string(w) + ":" + std::to_string(i / 2);
        // A miss is fine here, since the key may have been evicted or erased by now. Only a value
        // that belongs to another key is an error.
        if (auto value = cache.get(recent)) {
          ASSERT_EQ(*value, recent);
        }
        if (i % 7 == 0) cache.erase(key);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The flag is set after the writers are joined, so sampling can go on through all their work.
  // The watcher is then joined before its result is read and before the cache goes away.
  done.store(true);
  watcher.join();
  EXPECT_LE(largest.load(), static_cast<std::size_t>(kMax));
  EXPECT_LE(cache.size(), static_cast<std::size_t>(kMax));
}

TEST(TokenCache, DropExpiredRemovesOnlyExpiredEntries) {
  // Room for 20,000 entries is more than the 15,000 stored, so no eviction can disturb the counts
  // below.
  Cache cache(20'000, kNoSweep);
  // The sweep is given its idea of now, so the entries need not really expire.
  const auto expiry = Clock::now() + 1h;
  // Enough entries that the sweep takes several turns at the lock.
  for (int i = 0; i < 10'000; ++i) cache.put("short-" + std::to_string(i), "s", expiry);
  for (int i = 0; i < 5'000; ++i) cache.put("long-" + std::to_string(i), "l", expiry + 1h);

  EXPECT_EQ(cache.dropExpired(expiry - 1ms), 0u);
  EXPECT_EQ(cache.dropExpired(expiry + 1ms), 10'000u);
  EXPECT_EQ(cache.size(), 5'000u);
  EXPECT_EQ(cache.get("long-4999"), "l");
}

TEST(TokenCache, MaintenanceThreadDropsExpiredEntries) {
  // The 51 entries stored here fit within the bound of 100, so eviction cannot explain a fall in
  // size.
  Cache cache(100, 5ms);
  for (int i = 0; i < 50; ++i) cache.put("k" + std::to_string(i), "v", Clock::now() + 10ms);
  cache.put("kept", "v", later());
  // Bounded wait for the background sweep; nothing here looks the keys up.
  const auto deadline = Clock::now() + 10s;
  while (cache.size() > 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get("kept"), "v");
}

TEST(TokenCache, DestructorDoesNotWaitForTheNextSweep) {
  // With a day between sweeps, a destructor that slept instead of being
  // woken would hold this test until its time limit.
  for (int i = 0; i < 20; ++i) {
    // The cache is destroyed at the end of each round. Repeating this gives a wake-up lost between
    // the thread's start and its wait more chances to show.
    auto cache = std::make_unique<Cache>(10, kNoSweep);
    cache->put("k", "v", later());
  }
}

TEST(TokenCache, GetHandsOutACopy) {
  TokenCache<std::vector<int>> cache(2, kNoSweep);
  cache.put("k", std::vector<int>{1, 2, 3}, later());
  auto first = cache.get("k");
  ASSERT_TRUE(first);
  first->push_back(4);  // the caller's copy, not the cached value
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(cache.get("k"), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace vantrel::cache
