#include "cmd/vantrel/vantrel.hpp"

#include "cmd/vantrel/api/refusal.hpp"
#include "fairshare/acquire.hpp"
#include "http/client/client_settings.hpp"

namespace vantrel {

Vantrel::Vantrel(const Config& config, std::unique_ptr<http::Client> keystone,
                 std::unique_ptr<PrometheusClient> prometheus,
                 std::unique_ptr<cache::TokenCache<ValidatedIdentity>> tokenCache,
                 std::unique_ptr<Logger> serviceLogger)
    : cfg(config),
      keystoneClient(std::move(keystone)),
      prometheusClient(std::move(prometheus)),
      tokens(std::move(tokenCache)),
      logger(std::move(serviceLogger)) {}

std::expected<std::unique_ptr<Vantrel>, std::string> NewVantrel(const Config& config) {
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

void Vantrel::respondError(http::Response& w, const Error& err) const {
  w.result(static_cast<unsigned>(err.code));
  w.set(boost::beast::http::field::content_type, "application/json");
  w.body().clear();
}

http::Handler apiHandler(Vantrel& vantrel, apiFunc f) {
  return
      [&vantrel, f = std::move(f)](http::Request& request) -> boost::asio::awaitable<http::Answer> {
        http::Response w;
        w.version(request.message().version());
        const authResult auth = co_await vantrel.authenticate(request);
        if (auth.err) {
          vantrel.respondError(w, *auth.err);
          co_return w;
        }
        // Held while Prometheus works on the query: until the exchange has
        // ended, or until the first part of an answer relayed as it arrives
        // is in, since Prometheus has done its work once it sends the rest.
        fairshare::Slot slot;
        if (fairshare::Scheduler* scheduler = vantrel.scheduler.get()) {
          auto admitted =
              co_await fairshare::acquire(*scheduler, *auth.projectId, request.cancellation());
          if (!admitted) co_return refusalAnswer(w, admitted.error(), scheduler->limits());
          slot = std::move(*admitted);
        }
        apiFuncResult result = co_await f(request, *auth.projectId);
        slot = {};
        if (result.err) {
          vantrel.respondError(w, *result.err);
          co_return w;
        }
        vantrel.respond(w, std::move(result.data), result.status);
        co_return http::Answer(std::move(w), std::move(result.rest));
      };
}

http::Router buildRouter(Vantrel& vantrel) {
  const apiFunc query = [&vantrel](http::Request& request, const std::string& projectId) {
    return vantrel.query(request, projectId);
  };
  http::Router router;
  for (const char* path : {"/api/v1/query", "/api/v1/query_range"}) {
    router.handle("GET", path, apiHandler(vantrel, query));
    router.handle("POST", path, apiHandler(vantrel, query));
  }
  return router;
}

}  // namespace vantrel
