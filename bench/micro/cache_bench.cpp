#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cache/coalescing_group.hpp"
#include "cache/token_cache.hpp"

namespace {

namespace asio = boost::asio;
using vantrel::cache::CoalescingGroup;
using vantrel::cache::TokenCache;

// Shaped like what the service caches: a project id of 32 hex digits and the
// administrator flag, under a 64-character digest.
struct Identity {
  std::string projectId;
  bool isAdmin = false;
};

std::string keyOf(int i) {
  char key[65];
  std::snprintf(key, sizeof key, "%064x", static_cast<unsigned>(i) * 2654435761u);
  return key;
}

constexpr int kEntries = 1000;

}  // namespace

// Lookups that hit, spread over a full cache of the default size; with
// several threads, all of them hit the one shared cache.
static void BM_TokenCacheHit(benchmark::State& state) {
  static auto* cache = new TokenCache<Identity>(kEntries);
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> all;
    const auto expiry = TokenCache<Identity>::Clock::now() + std::chrono::hours(1);
    for (int i = 0; i < kEntries; ++i) {
      all.push_back(keyOf(i));
      cache->put(all.back(), Identity{"0123456789abcdef0123456789abcdef", false}, expiry);
    }
    return all;
  }();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    auto hit = cache->get(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCacheHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Stores of new keys into a full cache: each one evicts the least recently
// used entry.
static void BM_TokenCachePutEvicting(benchmark::State& state) {
  TokenCache<Identity> cache(kEntries);
  const auto expiry = TokenCache<Identity>::Clock::now() + std::chrono::hours(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 4 * kEntries; ++i) keys.push_back(keyOf(i));
  std::size_t i = 0;
  for (auto _ : state) {
    cache.put(keys[i++ % keys.size()], Identity{"0123456789abcdef0123456789abcdef", false}, expiry);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenCachePutEvicting);

// What passing through the coalescing group costs a request whose run ends
// at once: registering the key, running the work, releasing the key.
static void BM_CoalescingGroupUncontended(benchmark::State& state) {
  asio::io_context context(1);
  CoalescingGroup<Identity> group;
  const std::string key = keyOf(1);
  for (auto _ : state) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto identity = co_await group.run(key, []() -> asio::awaitable<Identity> {
            co_return Identity{"0123456789abcdef0123456789abcdef", false};
          });
          benchmark::DoNotOptimize(identity);
        },
        asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoalescingGroupUncontended);

// The same coroutine without the group, to tell the group's share apart.
static void BM_CoroutineBaseline(benchmark::State& state) {
  asio::io_context context(1);
  for (auto _ : state) {
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto identity = co_await []() -> asio::awaitable<Identity> {
            co_return Identity{"0123456789abcdef0123456789abcdef", false};
          }();
          benchmark::DoNotOptimize(identity);
        },
        asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoroutineBaseline);
