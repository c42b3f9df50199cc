#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/client/client.hpp"
#include "http/client/pooled_client.hpp"

namespace vantrel {

// The client for Prometheus's HTTP API: the endpoint, parsed once, and HTTP
// clients of its own. A Prometheus reached without a proxy is asked through
// the pooled client on the caller's own thread; one behind a proxy, and
// every redirect, through libcurl.
class PrometheusClient {
 public:
  // Parses "http://" + address; fails with the URL parser's message.
  static std::expected<std::unique_ptr<PrometheusClient>, std::string> create(
      std::string_view address);

  // "http://host:port" + the escaped path of prefix joined with `path`.
  std::string endpointUrl(std::string_view path) const;

  boost::asio::awaitable<http::Exchange> send(std::string method, std::string url,
                                              boost::asio::cancellation_slot cancellation) const;

 private:
  PrometheusClient(std::string origin, std::string prefix);

  std::string origin_;  // scheme, host and port
  std::string prefix_;  // path without trailing "/"
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<http::PooledClient> pooled_;  // null: every request goes through `client_`
};

}  // namespace vantrel
