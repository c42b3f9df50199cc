#include "cmd/vantrel/front/metrics.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>

#include "cmd/vantrel/front/process_figures.hpp"

namespace vantrel {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr const char* kMethodNames[] = {"get", "post", "other"};
constexpr const char* kBackendNames[] = {"keystone", "session"};
constexpr const char* kResultNames[] = {"ok", "refused", "failed"};
constexpr const char* kOutcomeNames[] = {"relayed", "unrelayable", "failed"};
// An exchange that failed has no status: "none".
constexpr const char* kStatusClassNames[] = {"none", "1xx", "2xx", "3xx", "4xx", "5xx", "other"};
constexpr std::size_t kStatusClasses = std::size(kStatusClassNames);
constexpr MetricSlots::Slot kUnmade = std::numeric_limits<MetricSlots::Slot>::max();

std::size_t methodIndex(std::string_view method) {
  if (method == "GET") return 0;
  if (method == "POST") return 1;
  return 2;
}

std::size_t statusClass(long status) {
  if (status == 0) return 0;
  if (status >= 100 && status <= 599) return static_cast<std::size_t>(status / 100);
  return kStatusClasses - 1;
}

ClientMetric labelled(std::vector<ClientMetric::Label> labels) {
  ClientMetric metric;
  metric.label = std::move(labels);
  return metric;
}

ClientMetric counterOf(std::vector<ClientMetric::Label> labels, std::uint64_t value) {
  ClientMetric metric = labelled(std::move(labels));
  metric.counter.value = static_cast<double>(value);
  return metric;
}

ClientMetric gaugeOf(std::vector<ClientMetric::Label> labels, double value) {
  ClientMetric metric = labelled(std::move(labels));
  metric.gauge.value = value;
  return metric;
}

ClientMetric histogramOf(std::vector<ClientMetric::Label> labels, const DurationHistogram& h,
                         const std::vector<std::uint64_t>& sums) {
  ClientMetric metric = labelled(std::move(labels));
  const auto& bounds = DurationHistogram::bounds();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += sums[h.first() + i];
    metric.histogram.bucket.push_back(
        {.cumulative_count = cumulative,
         .upper_bound = i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity()});
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = static_cast<double>(sums[h.first() + bounds.size() + 1]) / 1e9;
  return metric;
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{.name = std::move(name), .help = std::move(help), .type = type, .metric = {}};
}

}  // namespace

const std::vector<double>& DurationHistogram::bounds() {
  static const std::vector<double> seconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                              0.5,   1,    2.5,   5,    10};
  return seconds;
}

DurationHistogram::DurationHistogram() : first_(MetricSlots::allocate(bounds().size() + 2)) {}

// The bounds of bounds() in nanoseconds, which a duration is compared with
// as it comes.
constexpr std::int64_t kBoundNanoseconds[] = {
    5'000'000,   10'000'000,   25'000'000,   50'000'000,   100'000'000,  250'000'000,
    500'000'000, 1000'000'000, 2500'000'000, 5000'000'000, 10000'000'000};

void DurationHistogram::observe(std::chrono::nanoseconds elapsed) const {
  const std::int64_t nanoseconds = std::max<std::int64_t>(elapsed.count(), 0);
  std::size_t bucket = 0;
  while (bucket < std::size(kBoundNanoseconds) && nanoseconds > kBoundNanoseconds[bucket]) {
    ++bucket;
  }
  // Slot 0 is the sink when the slots ran out: counting there does no harm.
  MetricSlots::increment(first_ == 0 ? 0 : first_ + static_cast<MetricSlots::Slot>(bucket));
  MetricSlots::add(
      first_ == 0 ? 0 : first_ + static_cast<MetricSlots::Slot>(std::size(kBoundNanoseconds) + 1),
      static_cast<std::uint64_t>(nanoseconds));
}

Metrics::Handler::Handler(std::string name) : name_(std::move(name)) {
  for (auto& byCode : codes_) {
    for (auto& slot : byCode) slot.store(kUnmade, std::memory_order_relaxed);
  }
}

Metrics::Metrics(std::string version, std::string revision)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      inFlight_(MetricSlots::allocate(1)),
      validations_(MetricSlots::allocate(std::size(kBackendNames) * std::size(kResultNames))),
      cacheHits_(MetricSlots::allocate(1)),
      cacheMisses_(MetricSlots::allocate(1)),
      coalescedWaits_(MetricSlots::allocate(1)),
      upstream_(MetricSlots::allocate(std::size(kOutcomeNames) * kStatusClasses)),
      promqlRefused_(MetricSlots::allocate(1)) {}

void Metrics::sampleFrom(std::function<SampledFigures()> sample) {
  const std::lock_guard lock(mutex_);
  sample_ = std::move(sample);
}

const Metrics::Handler& Metrics::handler(std::string_view name) {
  const std::lock_guard lock(mutex_);
  for (const Handler& known : handlers_) {
    if (known.name() == name) return known;
  }
  return handlers_.emplace_back(std::string(name));
}

MetricSlots::Slot Metrics::codeSlot(Handler& handler, std::size_t method, unsigned code) {
  std::atomic<MetricSlots::Slot>& entry = handler.codes_[method][code];
  const MetricSlots::Slot slot = entry.load(std::memory_order_acquire);
  if (slot != kUnmade) [[likely]]
    return slot;
  const std::lock_guard lock(mutex_);
  if (entry.load(std::memory_order_relaxed) == kUnmade) {
    entry.store(MetricSlots::allocate(1), std::memory_order_release);
  }
  return entry.load(std::memory_order_relaxed);
}

void Metrics::requestEnded(const Handler& handler, std::string_view method, unsigned code,
                           std::chrono::nanoseconds elapsed) {
  const std::size_t m = methodIndex(method);
  const unsigned c = code >= 100 && code < Handler::kCodes ? code : 0;
  // Only the code slots change after start-up, each once, under the lock.
  MetricSlots::increment(codeSlot(const_cast<Handler&>(handler), m, c));
  handler.durations_[m].observe(elapsed);
  MetricSlots::decrement(inFlight_);
}

void Metrics::validated(ValidationBackend backend, ValidationResult result,
                        std::chrono::nanoseconds elapsed) const {
  const auto b = static_cast<std::size_t>(backend);
  const auto r = static_cast<std::size_t>(result);
  if (validations_ != 0) {
    MetricSlots::increment(validations_ +
                           static_cast<MetricSlots::Slot>(b * std::size(kResultNames) + r));
  }
  validationDurations_[b].observe(elapsed);
}

void Metrics::upstreamExchange(UpstreamOutcome outcome, long status,
                               std::chrono::nanoseconds elapsed) const {
  const auto o = static_cast<std::size_t>(outcome);
  if (upstream_ != 0) {
    MetricSlots::increment(
        upstream_ + static_cast<MetricSlots::Slot>(o * kStatusClasses + statusClass(status)));
  }
  upstreamDuration_.observe(elapsed);
}

std::string Metrics::text() const {
  const std::vector<std::uint64_t> sums = MetricSlots::sums();
  std::vector<MetricFamily> families;

  SampledFigures sampled;
  {
    const std::lock_guard lock(mutex_);
    if (sample_) sampled = sample_();

    auto requests =
        family("vantrel_http_requests_total",
               "Requests answered, by route, method and status code.", MetricType::Counter);
    auto durations = family("vantrel_http_request_duration_seconds",
                            "Time from a request's head to its answer's end, by route and method.",
                            MetricType::Histogram);
    for (const Handler& h : handlers_) {
      for (std::size_t m = 0; m < Handler::kMethods; ++m) {
        for (unsigned c = 0; c < Handler::kCodes; ++c) {
          const MetricSlots::Slot slot = h.codes_[m][c].load(std::memory_order_relaxed);
          if (slot == kUnmade) continue;
          requests.metric.push_back(counterOf(
              {{"code", std::to_string(c)}, {"handler", h.name()}, {"method", kMethodNames[m]}},
              sums[slot]));
        }
        durations.metric.push_back(histogramOf({{"handler", h.name()}, {"method", kMethodNames[m]}},
                                               h.durations_[m], sums));
      }
    }
    families.push_back(std::move(requests));
    families.push_back(std::move(durations));
  }

  auto inFlight =
      family("vantrel_http_requests_in_flight", "Requests being served now.", MetricType::Gauge);
  inFlight.metric.push_back(gaugeOf(
      {}, static_cast<double>(static_cast<std::int64_t>(inFlight_ != 0 ? sums[inFlight_] : 0))));
  families.push_back(std::move(inFlight));

  auto validations = family("vantrel_validations_total",
                            "Credential validations by back-end and outcome (ok, refused: the "
                            "peer refused the credential, failed: it could not be asked).",
                            MetricType::Counter);
  auto validationDurations = family("vantrel_validation_duration_seconds",
                                    "Time a validation took, by back-end.", MetricType::Histogram);
  for (std::size_t b = 0; b < std::size(kBackendNames); ++b) {
    for (std::size_t r = 0; r < std::size(kResultNames); ++r) {
      validations.metric.push_back(
          counterOf({{"backend", kBackendNames[b]}, {"outcome", kResultNames[r]}},
                    validations_ != 0 ? sums[validations_ + b * std::size(kResultNames) + r] : 0));
    }
    validationDurations.metric.push_back(
        histogramOf({{"backend", kBackendNames[b]}}, validationDurations_[b], sums));
  }
  families.push_back(std::move(validations));
  families.push_back(std::move(validationDurations));

  auto lookups = family("vantrel_token_cache_lookups_total", "Token cache lookups by result.",
                        MetricType::Counter);
  lookups.metric.push_back(counterOf({{"result", "hit"}}, sums[cacheHits_]));
  lookups.metric.push_back(counterOf({{"result", "miss"}}, sums[cacheMisses_]));
  families.push_back(std::move(lookups));
  auto entries =
      family("vantrel_token_cache_entries", "Credentials held in the cache.", MetricType::Gauge);
  entries.metric.push_back(gaugeOf({}, static_cast<double>(sampled.tokenCacheEntries)));
  families.push_back(std::move(entries));
  auto coalesced = family("vantrel_token_cache_coalesced_waits_total",
                          "Requests that waited on a validation another request had started.",
                          MetricType::Counter);
  coalesced.metric.push_back(counterOf({}, sums[coalescedWaits_]));
  families.push_back(std::move(coalesced));

  auto upstream =
      family("vantrel_upstream_requests_total",
             "Exchanges with Prometheus by outcome and status class.", MetricType::Counter);
  for (std::size_t o = 0; o < std::size(kOutcomeNames); ++o) {
    for (std::size_t s = 0; s < kStatusClasses; ++s) {
      const bool possible = (o == 2) == (s == 0);  // only a failure has no status
      if (!possible) continue;
      upstream.metric.push_back(
          counterOf({{"outcome", kOutcomeNames[o]}, {"status_class", kStatusClassNames[s]}},
                    upstream_ != 0 ? sums[upstream_ + o * kStatusClasses + s] : 0));
    }
  }
  families.push_back(std::move(upstream));
  auto upstreamDuration =
      family("vantrel_upstream_request_duration_seconds",
             "Time until Prometheus's answer head, or the failure.", MetricType::Histogram);
  upstreamDuration.metric.push_back(histogramOf({}, upstreamDuration_, sums));
  families.push_back(std::move(upstreamDuration));
  auto open = family("vantrel_upstream_connections_open",
                     "Pooled connections to Prometheus open now.", MetricType::Gauge);
  open.metric.push_back(gaugeOf({}, static_cast<double>(sampled.upstreamConnectionsOpen)));
  families.push_back(std::move(open));
  auto idle = family("vantrel_upstream_connections_idle",
                     "Pooled connections to Prometheus idle now.", MetricType::Gauge);
  idle.metric.push_back(gaugeOf({}, static_cast<double>(sampled.upstreamConnectionsIdle)));
  families.push_back(std::move(idle));

  if (sampled.querySlots) {
    const QuerySlotFigures& slots = *sampled.querySlots;
    auto inUse = family("vantrel_query_slots_in_use",
                        "Queries in flight towards Prometheus under the concurrency limits.",
                        MetricType::Gauge);
    inUse.metric.push_back(gaugeOf({}, static_cast<double>(slots.slotsInUse)));
    families.push_back(std::move(inUse));
    auto queued =
        family("vantrel_queries_queued", "Queries waiting for a slot now.", MetricType::Gauge);
    queued.metric.push_back(gaugeOf({}, static_cast<double>(slots.queuedNow)));
    families.push_back(std::move(queued));
    auto rejected =
        family("vantrel_queries_rejected_total",
               "Queries answered 429, by the limit that held them back.", MetricType::Counter);
    for (std::size_t limit = 0; limit < kQueryLimitNames.size(); ++limit) {
      rejected.metric.push_back(
          counterOf({{"limit", std::string(kQueryLimitNames[limit])}}, slots.rejected[limit]));
    }
    families.push_back(std::move(rejected));
    auto left =
        family("vantrel_queries_abandoned_in_queue_total",
               "Queries whose caller left while they waited for a slot.", MetricType::Counter);
    left.metric.push_back(counterOf({}, slots.leftWhileQueued));
    families.push_back(std::move(left));
    auto waited =
        family("vantrel_query_queue_wait_seconds",
               "Time queries spent waiting for a slot, served or refused.", MetricType::Summary);
    ClientMetric wait;
    wait.summary.sample_count = slots.queuedCount;
    wait.summary.sample_sum = slots.queuedSeconds;
    waited.metric.push_back(std::move(wait));
    families.push_back(std::move(waited));
  }

  auto refused = family("vantrel_promql_refused_total",
                        "Expressions and match[] selectors refused with 400 as they do not parse "
                        "or are not selectors.",
                        MetricType::Counter);
  refused.metric.push_back(counterOf({}, sums[promqlRefused_]));
  families.push_back(std::move(refused));

  auto build = family("vantrel_build_info", "The version this binary was built from; always 1.",
                      MetricType::Gauge);
  build.metric.push_back(gaugeOf({{"revision", revision_}, {"version", version_}}, 1));
  families.push_back(std::move(build));

  const ProcessFigures process = readProcessFigures();
  const auto addProcess = [&](const char* name, const char* help, MetricType type,
                              const std::optional<double>& value) {
    if (!value) return;
    auto f = family(name, help, type);
    ClientMetric metric;
    if (type == MetricType::Counter) {
      metric.counter.value = *value;
    } else {
      metric.gauge.value = *value;
    }
    f.metric.push_back(std::move(metric));
    families.push_back(std::move(f));
  };
  addProcess("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             MetricType::Counter, process.cpuSeconds);
  addProcess("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
             process.openFds);
  addProcess("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
             process.maxFds);
  addProcess("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
             process.residentBytes);
  addProcess("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
             process.virtualBytes);
  addProcess("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
             MetricType::Gauge, process.startTimeSeconds);

  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace vantrel
