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
  vantrel::LogLevel LogLevel;
};

inline const Config DefaultConfig{
    .ListenAddress = "0.0.0.0:3101",
    .KeystoneAddress = "127.0.0.1:5000",
    .KeystoneAuthUrl = "/v3/auth/tokens",
    .BackendAuthUrl = "https://127.0.0.1:8888/api/v2/accounts/whoami/",
    .PrometheusAddress = "127.0.0.1:9090",
    .CacheMaxSize = 1000,
    .CacheItemTTL = 120,
    .LogLevel = {},
};

}  // namespace vantrel
