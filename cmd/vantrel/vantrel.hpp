#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "cache/coalescing_group.hpp"
#include "cache/token_cache.hpp"
#include "cmd/vantrel/api/prometheus_client.hpp"
#include "cmd/vantrel/front/config.hpp"
#include "cmd/vantrel/front/logging.hpp"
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
  // Shares Prometheus's query slots between projects; none when no limit is
  // set, and then nothing is asked of it.
  std::unique_ptr<fairshare::Scheduler> scheduler;

  Vantrel(const Config& config, std::unique_ptr<http::Client> keystone,
          std::unique_ptr<PrometheusClient> prometheus,
          std::unique_ptr<cache::TokenCache<ValidatedIdentity>> tokenCache,
          std::unique_ptr<Logger> serviceLogger);

  boost::asio::awaitable<authResult> authenticate(http::Request& request);
  boost::asio::awaitable<apiFuncResult> query(http::Request& request, const std::string& projectId);

  void respond(http::Response& w, std::string data, unsigned status = 200) const;
  void respondError(http::Response& w, const Error& err) const;

 private:
  boost::asio::awaitable<ValidationOutcome> validate(http::Request& request,
                                                     const Credential& credential);
};

std::expected<std::unique_ptr<Vantrel>, std::string> NewVantrel(const Config& config);

// The route handler that runs the handler chain for `f`: authenticate, then
// a query slot (when limits are set), then `f` with the project id, then the
// answer.
http::Handler apiHandler(Vantrel& vantrel, apiFunc f);

// The route table: GET and POST on the two query paths, all through query.
http::Router buildRouter(Vantrel& vantrel);

}  // namespace vantrel
