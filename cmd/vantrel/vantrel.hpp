#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cache/coalescing_group.hpp"
#include "cache/token_cache.hpp"
#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_client.hpp"
#include "cmd/vantrel/front/config.hpp"
#include "cmd/vantrel/front/logging.hpp"
#include "cmd/vantrel/front/metrics.hpp"
#include "cmd/vantrel/front/results.hpp"
#include "fairshare/scheduler.hpp"
#include "http/client/client.hpp"
#include "http/server/router.hpp"

namespace vantrel {

struct Credential;

// What a validation establishes about a credential. Whether a request sees
// all projects is decided per request from this, never cached.
struct ValidatedIdentity {
  std::string projectId;
  bool isAdmin = false;
  // Kept only for the access log: a cached identity is copied for every
  // request, and an absent one costs nothing.
  std::optional<UserNames> user = std::nullopt;
};

// The outcome of one validation run, shared by every request that joined it.
struct ValidationOutcome {
  std::optional<ValidatedIdentity> identity;
  std::optional<Error> err;
};

// The one proxy object that every request shares.
class Vantrel {
 public:
  const Config& cfg;
  std::unique_ptr<http::Client> keystoneClient;
  std::unique_ptr<PrometheusClient> prometheusClient;
  std::unique_ptr<cache::TokenCache<ValidatedIdentity>> tokens;
  cache::CoalescingGroup<ValidationOutcome> group;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<Metrics> metrics;
  // Shares Prometheus's query slots between projects; none when no limit is
  // set, and then nothing is asked of it.
  std::unique_ptr<fairshare::Scheduler> scheduler;

  Vantrel(const Config& config, std::unique_ptr<http::Client> keystone,
          std::unique_ptr<PrometheusClient> prometheus,
          std::unique_ptr<cache::TokenCache<ValidatedIdentity>> tokenCache,
          std::unique_ptr<Logger> serviceLogger);

  boost::asio::awaitable<authResult> authenticate(http::Request& request);

  // The API functions, one per endpoint (see apiEndpoints). Each answers with
  // Prometheus's answer to the request confined to `projectId`.
  boost::asio::awaitable<apiFuncResult> query(http::Request& request, const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> labels(http::Request& request,
                                               const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> labelValues(http::Request& request,
                                                    const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> series(http::Request& request,
                                               const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> queryExemplars(http::Request& request,
                                                       const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> metadata(http::Request& request,
                                                 const std::string& projectId);
  boost::asio::awaitable<apiFuncResult> buildInfo(http::Request& request,
                                                  const std::string& projectId);

  void respond(http::Response& w, std::string data, unsigned status = 200) const;
  void respondError(http::Response& w, const Error& err) const;

 private:
  // Sends `upstream` to Prometheus, bound to the request's cancellation, and
  // relays the answer by the rules every endpoint shares.
  boost::asio::awaitable<apiFuncResult> forward(http::Request& request, UpstreamRequest upstream,
                                                const std::string& projectId);
  // The whole answer to a GET of `target`, for an endpoint that reads it
  // rather than relaying it; an answer that cannot be read or relayed comes
  // back as the failure to answer with.
  struct WholeAnswer {
    unsigned status = 0;
    std::string body;
  };
  boost::asio::awaitable<std::expected<WholeAnswer, apiFuncResult>> fetchWhole(
      http::Request& request, const std::string& target, const std::string& projectId);

  boost::asio::awaitable<ValidationOutcome> validate(http::Request& request,
                                                     const Credential& credential);
  boost::asio::awaitable<ValidationOutcome> askValidator(http::Request& request,
                                                         const Credential& credential);
};

std::expected<std::unique_ptr<Vantrel>, std::string> NewVantrel(const Config& config);

// One endpoint: its route and its API function. A path segment ":name" is a
// path parameter (http::Router).
struct Endpoint {
  std::string_view method;
  std::string_view path;
  boost::asio::awaitable<apiFuncResult> (Vantrel::*function)(http::Request&, const std::string&);
  // Served only with --enable-label-apis.
  bool labelApi = false;
};

// Every endpoint of the service (cmd/vantrel/api/endpoints.cpp).
std::span<const Endpoint> apiEndpoints();

// The route handler that runs the handler chain for `f`: authenticate, then
// a query slot (when limits are set), then `f` with the project id, then the
// answer. `route` names the handler in the metrics: the route's path as
// registered, never a caller's text.
http::Handler apiHandler(Vantrel& vantrel, apiFunc f, std::string_view route);

// The route table: every endpoint of apiEndpoints, those of the label APIs
// only when the configuration enables them.
http::Router buildRouter(Vantrel& vantrel);

// What the operators' listener serves at /metrics: the service's metrics in
// Prometheus's text format, rendered at each call.
std::function<std::string()> metricsSource(Vantrel& vantrel);

}  // namespace vantrel
