// What the metrics cost a request: the counts one query request makes (a
// request started and ended, a token cache lookup, an upstream exchange),
// with per-thread slots and, for comparison, with prometheus-cpp's own
// counters and histograms, which every thread adds to in one shared atomic.
// Run with threads to see the shared cache lines move between CPUs.
#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>

#include "cmd/vantrel/front/metrics.hpp"

namespace {

using std::chrono::microseconds;

vantrel::Metrics& sharedMetrics() {
  static vantrel::Metrics metrics("bench", "bench");
  return metrics;
}

void BM_SlotsPerRequest(benchmark::State& state) {
  vantrel::Metrics& metrics = sharedMetrics();
  const vantrel::Metrics::Handler& handler = metrics.handler("/api/v1/query");
  for (auto _ : state) {
    metrics.requestStarted();
    metrics.tokenLookup(true);
    metrics.upstreamExchange(vantrel::UpstreamOutcome::relayed, 200, microseconds(800));
    metrics.requestEnded(handler, "GET", 200, microseconds(900));
  }
}
BENCHMARK(BM_SlotsPerRequest)->ThreadRange(1, 4)->UseRealTime();

struct LibrarySeries {
  prometheus::Registry registry;
  prometheus::Counter& requests;
  prometheus::Gauge& inFlight;
  prometheus::Histogram& duration;
  prometheus::Counter& lookups;
  prometheus::Counter& upstream;
  prometheus::Histogram& upstreamDuration;

  LibrarySeries()
      : requests(prometheus::BuildCounter().Name("r").Register(registry).Add({{"code", "200"}})),
        inFlight(prometheus::BuildGauge().Name("f").Register(registry).Add({})),
        duration(prometheus::BuildHistogram().Name("d").Register(registry).Add(
            {}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                        2.5, 5, 10})),
        lookups(prometheus::BuildCounter().Name("l").Register(registry).Add({})),
        upstream(prometheus::BuildCounter().Name("u").Register(registry).Add({})),
        upstreamDuration(prometheus::BuildHistogram().Name("ud").Register(registry).Add(
            {}, prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                        2.5, 5, 10})) {}
};

void BM_LibraryPerRequest(benchmark::State& state) {
  static LibrarySeries series;
  for (auto _ : state) {
    series.inFlight.Increment();
    series.lookups.Increment();
    series.upstream.Increment();
    series.upstreamDuration.Observe(0.0008);
    series.requests.Increment();
    series.duration.Observe(0.0009);
    series.inFlight.Decrement();
  }
}
BENCHMARK(BM_LibraryPerRequest)->ThreadRange(1, 4)->UseRealTime();

void BM_RenderText(benchmark::State& state) {
  vantrel::Metrics& metrics = sharedMetrics();
  for (auto _ : state) benchmark::DoNotOptimize(metrics.text());
}
BENCHMARK(BM_RenderText);

}  // namespace
