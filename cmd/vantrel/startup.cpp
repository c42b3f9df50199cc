#include "cmd/vantrel/startup.hpp"

#include <sys/resource.h>

#include "build_version.hpp"
#include "cmd/vantrel/front/config_check.hpp"
#include "cmd/vantrel/lifecycle/run_service.hpp"
#include "cmd/vantrel/vantrel.hpp"
#include "fairshare/limits.hpp"
#include "http/server/listen_address.hpp"

namespace vantrel {

std::optional<std::string> startProblem(const Config& config) {
  if (auto problem = checkConfig(config)) return "Failed to initialize vantrel: " + *problem;
  if (auto prometheus = PrometheusClient::create(config.PrometheusAddress); !prometheus) {
    return "Failed to initialize vantrel: " + prometheus.error();
  }
  if (auto limits =
          fairshare::makeLimits(config.MaxConcurrentQueries, config.MaxConcurrentQueriesPerProject,
                                config.MaxQueuedQueriesPerProject, config.QueueTimeout);
      !limits) {
    return "Failed to initialize vantrel: " + limits.error();
  }
  if (auto lifecycle = checkLifecycleFlags(config); !lifecycle) {
    return "Failed to initialize vantrel: " + lifecycle.error();
  }
  const auto listen = http::resolveListenAddress(config.ListenAddress);
  if (!listen) return "Failed to initialize http server: " + listen.error();
  if (!config.InternalListenAddress.empty()) {
    const auto internal = http::resolveListenAddress(config.InternalListenAddress);
    if (!internal) {
      return "Failed to initialize http server: --internal-listen-address: " + internal.error();
    }
    // Both listeners on one port of one address: the second bind would fail.
    const bool samePort =
        listen->endpoint.port() != 0 && listen->endpoint.port() == internal->endpoint.port();
    if (samePort && (listen->allAddresses || internal->allAddresses ||
                     listen->endpoint.address() == internal->endpoint.address())) {
      return "Failed to initialize http server: --internal-listen-address " + internal->display +
             " takes the port of --listen-address " + listen->display;
    }
  }
  return std::nullopt;
}

void logStartup(Vantrel& vantrel) {
  const Config& config = vantrel.cfg;
  std::string descriptors = "unknown";
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    descriptors = files.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(files.rlim_cur);
  }
  const std::string validation = config.BackendAuthUrl.empty() ? "keystone" : "keystone,session";
  vantrel.logger->log(Level::info, {{"msg", "Starting vantrel"},
                                    {"version", kBuildVersion},
                                    {"revision", kBuildRevision},
                                    {"listen_address", config.ListenAddress},
                                    {"internal_listen_address", config.InternalListenAddress},
                                    {"fd_limit", descriptors},
                                    {"validation", validation},
                                    {"access_log", config.AccessLog ? "true" : "false"}});
}

}  // namespace vantrel
