#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/client/upstream_client.hpp"

namespace vantrel {

// The client for Prometheus's HTTP API: the address, parsed once into an
// origin and a path prefix, and the upstream client for that origin (which
// chooses between the pooled client and libcurl).
class PrometheusClient {
 public:
  // Parses "http://" + address; fails with the URL parser's message.
  static std::expected<std::unique_ptr<PrometheusClient>, std::string> create(
      std::string_view address);

  // "http://host:port", to which targets are relative.
  const std::string& origin() const { return client_->origin(); }

  // The escaped path of prefix joined with `path`.
  std::string endpointTarget(std::string_view path) const;

  // As http::UpstreamClient::send.
  boost::asio::awaitable<http::Exchange> send(std::string method, std::string_view target,
                                              std::string formBody,
                                              std::string_view connectionGroup,
                                              boost::asio::cancellation_slot cancellation) const;

 private:
  PrometheusClient(std::string origin, std::string prefix);

  std::string prefix_;  // path without trailing "/"
  std::unique_ptr<http::UpstreamClient> client_;
};

}  // namespace vantrel
