#include "cmd/vantrel/front/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::milliseconds;

// Whether `text` holds `line` as a whole line.
bool hasLine(const std::string& text, const std::string& line) {
  return text.starts_with(line + "\n") || text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Metrics, CountsWhatHappensAndRendersTheTextFormat) {
  Metrics metrics("1.2.3", "abcdef");
  metrics.sampleFrom([] {
    return SampledFigures{.tokenCacheEntries = 7,
                          .upstreamConnectionsOpen = 3,
                          .upstreamConnectionsIdle = 2,
                          .querySlots = QuerySlotFigures{.slotsInUse = 20,
                                                         .queuedNow = 5,
                                                         .rejected = {1, 2, 3},
                                                         .leftWhileQueued = 4,
                                                         .queuedCount = 8,
                                                         .queuedSeconds = 1.5}};
  });
  const Metrics::Handler& query = metrics.handler("/api/v1/query");
  EXPECT_EQ(&metrics.handler("/api/v1/query"), &query);

  // Requests on several threads: every thread counts in its own slots, and
  // the figures are rendered meanwhile.
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(metrics.text().empty());
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        metrics.requestStarted();
        metrics.requestEnded(query, "GET", 200, milliseconds(3));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  metrics.requestStarted();
  metrics.requestEnded(query, "POST", 401, milliseconds(20));
  metrics.requestStarted();  // still in flight
  metrics.requestEnded(query, "BREW", 999, milliseconds(20));
  metrics.requestStarted();

  metrics.validated(ValidationBackend::keystone, ValidationResult::ok, milliseconds(40));
  metrics.validated(ValidationBackend::session, ValidationResult::failed, milliseconds(2));
  metrics.tokenLookup(true);
  metrics.tokenLookup(true);
  metrics.tokenLookup(false);
  metrics.coalescedWait();
  metrics.upstreamExchange(UpstreamOutcome::relayed, 200, milliseconds(1));
  metrics.upstreamExchange(UpstreamOutcome::relayed, 503, milliseconds(1));
  metrics.upstreamExchange(UpstreamOutcome::failed, 0, milliseconds(12000));
  metrics.promqlRefused();

  const std::string text = metrics.text();
  const std::vector<std::string> lines = {
      "# TYPE vantrel_http_requests_total counter",
      R"(vantrel_http_requests_total{code="200",handler="/api/v1/query",method="get"} 1000)",
      R"(vantrel_http_requests_total{code="401",handler="/api/v1/query",method="post"} 1)",
      // A code outside HTTP's range and an unknown method fall into one series each.
      R"(vantrel_http_requests_total{code="0",handler="/api/v1/query",method="other"} 1)",
      "# TYPE vantrel_http_request_duration_seconds histogram",
      R"(vantrel_http_request_duration_seconds_bucket{handler="/api/v1/query",method="get",le="0.005"} 1000)",
      R"(vantrel_http_request_duration_seconds_bucket{handler="/api/v1/query",method="get",le="+Inf"} 1000)",
      R"(vantrel_http_request_duration_seconds_sum{handler="/api/v1/query",method="get"} 3)",
      R"(vantrel_http_request_duration_seconds_count{handler="/api/v1/query",method="get"} 1000)",
      "vantrel_http_requests_in_flight 1",
      R"(vantrel_validations_total{backend="keystone",outcome="ok"} 1)",
      R"(vantrel_validations_total{backend="session",outcome="failed"} 1)",
      R"(vantrel_validations_total{backend="session",outcome="refused"} 0)",
      R"(vantrel_validation_duration_seconds_count{backend="keystone"} 1)",
      R"(vantrel_token_cache_lookups_total{result="hit"} 2)",
      R"(vantrel_token_cache_lookups_total{result="miss"} 1)",
      "vantrel_token_cache_entries 7",
      "vantrel_token_cache_coalesced_waits_total 1",
      R"(vantrel_upstream_requests_total{outcome="relayed",status_class="2xx"} 1)",
      R"(vantrel_upstream_requests_total{outcome="relayed",status_class="5xx"} 1)",
      R"(vantrel_upstream_requests_total{outcome="failed",status_class="none"} 1)",
      R"(vantrel_upstream_request_duration_seconds_bucket{le="10"} 2)",
      R"(vantrel_upstream_request_duration_seconds_bucket{le="+Inf"} 3)",
      "vantrel_upstream_connections_open 3",
      "vantrel_upstream_connections_idle 2",
      "vantrel_query_slots_in_use 20",
      "vantrel_queries_queued 5",
      R"(vantrel_queries_rejected_total{limit="concurrent"} 1)",
      R"(vantrel_queries_rejected_total{limit="concurrent_per_project"} 2)",
      R"(vantrel_queries_rejected_total{limit="queued_per_project"} 3)",
      "vantrel_queries_abandoned_in_queue_total 4",
      "vantrel_query_queue_wait_seconds_sum 1.5",
      "vantrel_query_queue_wait_seconds_count 8",
      "vantrel_promql_refused_total 1",
      R"(vantrel_build_info{revision="abcdef",version="1.2.3"} 1)",
      "# TYPE process_cpu_seconds_total counter",
  };
  for (const std::string& line : lines) EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  for (const char* name : {"process_resident_memory_bytes ", "process_open_fds ",
                           "process_max_fds ", "process_start_time_seconds "}) {
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name;
  }
  // A series that could only come from a failure with a status is not made.
  EXPECT_EQ(text.find(R"(outcome="failed",status_class="2xx")"), std::string::npos);
}

TEST(Metrics, AnotherInstanceStartsFromZero) {
  Metrics first("v", "r");
  first.promqlRefused();
  Metrics second("v", "r");
  EXPECT_TRUE(hasLine(second.text(), "vantrel_promql_refused_total 0"));
  // Without a limit there are no query slots to show.
  EXPECT_EQ(second.text().find("vantrel_query"), std::string::npos);
  EXPECT_TRUE(hasLine(first.text(), "vantrel_promql_refused_total 1"));
}

}  // namespace
}  // namespace vantrel
