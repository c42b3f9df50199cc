// What the PromQL step costs per request: parse + print, and parse + adjust +
// print as the query road runs it, for dashboard-sized expressions.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "cmd/vantrel/api/adjust.hpp"
#include "promql/promql.hpp"

namespace {

constexpr std::string_view kExpressions[] = {
    // 0: a selector alone.
    "up",
    // 1: the classic CPU panel.
    R"(sum by(instance, job) (rate(node_cpu_seconds_total{mode!="idle",job="node"}[5m])))",
    // 2: vector matching with a group modifier.
    R"(a * on(instance) group_left(nodename) b{job="x"})",
    // 3: a latency panel with a regular expression.
    R"(histogram_quantile(0.99, sum by (le, handler) (rate(http_request_duration_seconds_bucket{job=~"api|web",code!~"5.."}[5m]))))",
    // 4: a larger expression: subquery, several selectors and functions.
    R"(100 * (1 - avg by (instance) (irate(node_cpu_seconds_total{mode="idle",instance=~"db-.*"}[5m]))) > bool on(instance) group_left(role) max_over_time(node_load1{job="node"}[10m:1m] offset 1h) / count by (instance) (node_cpu_seconds_total{mode="system"}))",
};

void BM_ParsePrint(benchmark::State& state) {
  const std::string_view text = kExpressions[state.range(0)];
  for (auto _ : state) {
    auto parsed = vantrel::promql::parse(text);
    std::string out = vantrel::promql::print(*parsed.expr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParsePrint)->DenseRange(0, 4);

void BM_ParseAdjustPrint(benchmark::State& state) {
  const std::string_view text = kExpressions[state.range(0)];
  for (auto _ : state) {
    // One adjuster per request, as the query road makes it.
    vantrel::ExpressionAdjuster adjuster("5f3c2a1e8d9b4c7aa0b1c2d3e4f5a6b7");
    auto out = adjuster.Adjust(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAdjustPrint)->DenseRange(0, 4);

// Parsing alone, to split the cost between parser and printer.
void BM_Parse(benchmark::State& state) {
  const std::string_view text = kExpressions[state.range(0)];
  for (auto _ : state) {
    auto parsed = vantrel::promql::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_Parse)->DenseRange(0, 4);

// A regular expression seen for the first time is compiled; this is the cost
// the pattern cache spares on every later request.
void BM_ParseUncachedPattern(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::string text = R"(x{job=~"api|web-)" + std::to_string(n++) + R"(.*"})";
    auto parsed = vantrel::promql::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseUncachedPattern);

}  // namespace
