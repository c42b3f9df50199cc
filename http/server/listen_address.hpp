#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::http {

struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  // All local addresses: IPv6 and IPv4 on one socket where the host has
  // IPv6, else IPv4 alone.
  bool allAddresses = false;
  std::string display;  // host:port as error texts show it
};

// Reads "host:port", "[v6]:port" or ":port"; the empty text is port 80 on all
// addresses. A wildcard address (empty, 0.0.0.0 or ::) means all addresses;
// a host name is resolved once, preferring an IPv4 address. The port is a
// number or a service name. Error texts read like "listen tcp: address
// 1.2.3.4: missing port in address".
std::expected<ListenEndpoint, std::string> resolveListenAddress(std::string_view text);

}  // namespace vantrel::http
