#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace vantrel {

// The client for Prometheus's HTTP API: the endpoint, parsed once, and an
// HTTP client of its own.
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
};

}  // namespace vantrel
