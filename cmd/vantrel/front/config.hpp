#pragma once

#include <cstdint>
#include <string>

#include "cmd/vantrel/front/logging.hpp"

namespace vantrel {

// The configuration, filled once from the command line and read-only after.
struct Config {
  std::string ListenAddress;
  std::string KeystoneAddress;
  std::string KeystoneAuthUrl;
  std::string BackendAuthUrl;
  std::string PrometheusAddress;
  std::int64_t CacheMaxSize = 0;
  std::int64_t CacheItemTTL = 0;  // seconds
  // Query slots towards Prometheus (0: no limit) and the queues for them.
  std::int64_t MaxConcurrentQueries = 0;
  std::int64_t MaxConcurrentQueriesPerProject = 0;
  std::int64_t MaxQueuedQueriesPerProject = 0;
  std::int64_t QueueTimeout = 0;  // seconds
  vantrel::LogLevel LogLevel;
  std::string InternalListenAddress;     // the operators' listener; empty: none
  std::int64_t ShutdownGracePeriod = 0;  // seconds
  std::int64_t ReadHeaderTimeout = 0;    // seconds; 0: no limit
  std::int64_t IdleTimeout = 0;          // seconds; 0: no limit
  bool AccessLog = false;                // one line per answered request
  // Requests that end the program after the command line is read.
  bool ShowVersion = false;
  bool CheckOnly = false;
  // Serve the label, label-values, series, exemplar, metadata and build-info
  // endpoints as well as the query endpoints.
  bool EnableLabelApis = false;
};

inline const Config DefaultConfig{
    .ListenAddress = "0.0.0.0:3101",
    .KeystoneAddress = "127.0.0.1:5000",
    .KeystoneAuthUrl = "/v3/auth/tokens",
    .BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/",
    .PrometheusAddress = "127.0.0.1:9090",
    .CacheMaxSize = 1000,
    .CacheItemTTL = 120,
    .MaxConcurrentQueries = 0,
    .MaxConcurrentQueriesPerProject = 0,
    .MaxQueuedQueriesPerProject = 100,
    .QueueTimeout = 30,
    .LogLevel = {},
    .InternalListenAddress = "",
    .ShutdownGracePeriod = 30,
    .ReadHeaderTimeout = 60,
    .IdleTimeout = 300,
    .AccessLog = false,
    .ShowVersion = false,
    .CheckOnly = false,
    .EnableLabelApis = false,
};

}  // namespace vantrel
