#pragma once

#include <chrono>
#include <cstddef>

#include "http/client/client.hpp"

namespace vantrel::http {

// The settings the service runs its two clients with. The tests build their
// clients from these too, so that they exercise what runs.

// Far above any identity document (a Keystone token with a large catalogue
// stays well below), and a bound on what one validation holds and logs.
inline constexpr std::size_t kMaxValidationAnswerBytes = std::size_t{8} << 20;

// How much of an upstream answer is held before the rest is relayed as it
// arrives.
inline constexpr std::size_t kStreamAfterBytes = std::size_t{1} << 20;

// Token validation against Keystone or the session back-end.
inline ClientOptions validationClientOptions() {
  using namespace std::chrono_literals;
  ClientOptions options;
  options.totalTimeout = 10s;
  options.connectTimeout = 10s;
  options.tlsHandshakeTimeout = 10s;
  options.proxyFromEnvironment = false;
  options.maxRedirects = 9;
  options.maxIdleConnections = 64;
  // The credentials stay with the origin asked, so only it can vouch for them.
  options.firstOriginAnswersOnly = true;
  options.maxBodyBytes = kMaxValidationAnswerBytes;
  return options;
}

// Queries to Prometheus.
inline ClientOptions upstreamClientOptions() {
  using namespace std::chrono_literals;
  ClientOptions options;
  options.totalTimeout = 0ms;  // an exchange lasts until it ends or the caller leaves
  options.connectTimeout = 30s;
  options.tlsHandshakeTimeout = 10s;
  options.tcpKeepAlive = 30s;
  options.proxyFromEnvironment = true;
  options.maxRedirects = 9;
  options.postBecomesGetOnRedirect = true;
  options.maxIdleConnections = 1024;
  // A range query over a large fleet answers hundreds of megabytes: past
  // this, the answer is relayed as it arrives, so what a request holds stays
  // bounded. An answer that fails before it is passed still gets its error.
  options.streamAfterBytes = kStreamAfterBytes;
  return options;
}

}  // namespace vantrel::http
