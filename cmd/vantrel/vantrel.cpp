#include "cmd/vantrel/vantrel.hpp"

#include "build_version.hpp"
#include "cmd/vantrel/api/refusal.hpp"
#include "cmd/vantrel/front/config_check.hpp"
#include "cmd/vantrel/front/request_trace.hpp"
#include "fairshare/acquire.hpp"
#include "http/client/client_settings.hpp"
#include "http/client/connection_pool.hpp"

namespace vantrel {
namespace {

QuerySlotFigures querySlotFigures(const fairshare::Counters& counters) {
  static_assert(fairshare::kLimitCount == kQueryLimitNames.size());
  QuerySlotFigures figures{
      .slotsInUse = counters.slotsInUse,
      .queuedNow = counters.queuedNow,
      .rejected = {},
      .leftWhileQueued = counters.leftWhileQueued,
      .queuedCount = counters.queuedCount,
      .queuedSeconds = std::chrono::duration<double>(counters.queuedTime).count()};
  for (std::size_t limit = 0; limit < fairshare::kLimitCount; ++limit) {
    figures.rejected[limit] = counters.rejected[limit];
  }
  return figures;
}

}  // namespace

Vantrel::Vantrel(const Config& config, std::unique_ptr<http::Client> keystone,
                 std::unique_ptr<PrometheusClient> prometheus,
                 std::unique_ptr<cache::TokenCache<ValidatedIdentity>> tokenCache,
                 std::unique_ptr<Logger> serviceLogger)
    : cfg(config),
      keystoneClient(std::move(keystone)),
      prometheusClient(std::move(prometheus)),
      tokens(std::move(tokenCache)),
      logger(std::move(serviceLogger)),
      metrics(std::make_unique<Metrics>(kBuildVersion, kBuildRevision)) {
  metrics->sampleFrom([this] {
    const http::PooledConnectionFigures pooled = http::pooledConnectionFigures();
    SampledFigures figures{.tokenCacheEntries = static_cast<std::int64_t>(tokens->size()),
                           .upstreamConnectionsOpen = pooled.open,
                           .upstreamConnectionsIdle = pooled.idle,
                           .querySlots = std::nullopt};
    if (scheduler != nullptr) figures.querySlots = querySlotFigures(scheduler->counters());
    return figures;
  });
}

std::expected<std::unique_ptr<Vantrel>, std::string> NewVantrel(const Config& config) {
  if (auto problem = checkConfig(config)) return std::unexpected(std::move(*problem));
  auto prometheus = PrometheusClient::create(config.PrometheusAddress);
  if (!prometheus) return std::unexpected(prometheus.error());
  auto keystone = std::make_unique<http::Client>(http::validationClientOptions());
  auto logger = NewLogger(config.LogLevel);
  auto tokens = std::make_unique<cache::TokenCache<ValidatedIdentity>>(config.CacheMaxSize);
  auto limits =
      fairshare::makeLimits(config.MaxConcurrentQueries, config.MaxConcurrentQueriesPerProject,
                            config.MaxQueuedQueriesPerProject, config.QueueTimeout);
  if (!limits) return std::unexpected(limits.error());
  auto vantrel = std::make_unique<Vantrel>(config, std::move(keystone), std::move(*prometheus),
                                           std::move(tokens), std::move(logger));
  if (limits->limited()) vantrel->scheduler = std::make_unique<fairshare::Scheduler>(*limits);
  return vantrel;
}

void Vantrel::respond(http::Response& w, std::string data, unsigned status) const {
  w.result(status);
  w.set(boost::beast::http::field::content_type, "application/json");
  // The server frames the answer when it sends it.
  w.body() = std::move(data);
}

// The caller gets the status with an empty body; the text in err.e is not sent.
void Vantrel::respondError(http::Response& w, const Error& err) const {
  w.result(static_cast<unsigned>(err.code));
  w.set(boost::beast::http::field::content_type, "application/json");
  w.body().clear();
}

http::Handler apiHandler(Vantrel& vantrel, apiFunc f, std::string_view route) {
  const Metrics::Handler& series = vantrel.metrics->handler(route);
  return [&vantrel, &series,
          f = std::move(f)](http::Request& request) -> boost::asio::awaitable<http::Answer> {
    RequestTrace trace(*vantrel.metrics, series,
                       vantrel.cfg.AccessLog ? vantrel.logger.get() : nullptr, request);
    http::Response w;
    w.version(request.message().version());
    const authResult auth = co_await vantrel.authenticate(request);
    AccessDetails* details = trace.details();
    if (details != nullptr) {
      trace.noteExpression(request.form().value("query"));
      details->identified = !auth.err;
      if (auth.user) {
        details->userId = auth.user->id;
        details->userName = auth.user->name;
      }
      if (auth.projectId) {
        details->projectId = *auth.projectId;
        details->allProjects = auth.projectId->empty();
      }
    }
    if (auth.err) {
      vantrel.respondError(w, *auth.err);
      trace.finish(w);
      co_return w;
    }
    // Held while Prometheus works on the query: until the exchange has
    // ended, or until the first part of an answer relayed as it arrives
    // is in, since Prometheus has done its work once it sends the rest.
    fairshare::Slot slot;
    if (fairshare::Scheduler* scheduler = vantrel.scheduler.get()) {
      auto admitted =
          co_await fairshare::acquire(*scheduler, *auth.projectId, request.cancellation());
      if (!admitted) {
        http::Response refused = refusalAnswer(w, admitted.error(), scheduler->limits());
        trace.finish(refused);
        co_return refused;
      }
      slot = std::move(*admitted);
    }
    apiFuncResult result = co_await f(request, *auth.projectId);
    slot = {};
    if (details != nullptr) details->upstream = result.upstream;
    if (result.err) {
      vantrel.respondError(w, *result.err);
      trace.finish(w);
      co_return w;
    }
    vantrel.respond(w, std::move(result.data), result.status);
    auto rest = trace.finish(w, std::move(result.rest));
    co_return http::Answer(std::move(w), std::move(rest));
  };
}

http::Router buildRouter(Vantrel& vantrel) {
  http::Router router;
  for (const Endpoint& endpoint : apiEndpoints()) {
    if (endpoint.labelApi && !vantrel.cfg.EnableLabelApis) continue;
    const apiFunc function = [&vantrel, method = endpoint.function](http::Request& request,
                                                                    const std::string& projectId) {
      return (vantrel.*method)(request, projectId);
    };
    // The route as registered names the handler's series, never a caller's path.
    router.handle(std::string(endpoint.method), std::string(endpoint.path),
                  apiHandler(vantrel, function, endpoint.path));
  }
  return router;
}

std::function<std::string()> metricsSource(Vantrel& vantrel) {
  return [&vantrel] { return vantrel.metrics->text(); };
}

}  // namespace vantrel
