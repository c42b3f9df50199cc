/*
 * Turns a listen address text into the endpoint to bind and the text to show for it. The text is
 * split into host and port, then the port is settled, and only then is the host looked at, so a
 * bad port is reported without any host lookup. An empty host, an IP literal and a host name each
 * take their own branch. The first step that fails ends the work, and its error text reaches the
 * caller unchanged.
 */
#include "http/server/listen_address.hpp"

#include <netdb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>

namespace vantrel::http {
namespace {

namespace ip = boost::asio::ip;

std::string addressError(std::string_view address, std::string_view why) {
  return "listen tcp: address " + std::string(address) + ": " + std::string(why);
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon. For "[::1]:80", `close` is 4 and `colon` is 5, giving host "::1" and
// port "80"; the brackets are dropped. Either half may come back empty.
std::expected<HostPort, std::string> splitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(addressError(address, "missing port in address"));
  std::size_t hostFrom = 0;
  std::size_t bracketFrom = 0;
  std::string_view host;
  // The colon found above proves the text is not empty, so front() is valid.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(addressError(address, "missing ']' in address"));
    }
    // "[::1]" gets this far because of the colons inside its brackets. Returning here also
    // guarantees that address[close + 1] exists below.
    if (close + 1 == address.size()) {
      return std::unexpected(addressError(address, "missing port in address"));
    }
    if (close + 1 != colon) {
      return std::unexpected(addressError(address, address[close + 1] == ':'
                                                       ? "too many colons in address"
                                                       : "missing port in address"));
    }
    host = address.substr(1, close - 1);
    hostFrom = 1;
    bracketFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(addressError(address, "too many colons in address"));
    }
  }
  // Both searches start past the brackets already accepted, so a stray one in host or port is
  // refused.
  if (address.find('[', hostFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected '[' in address"));
  }
  if (address.find(']', bracketFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// An empty port gives 0, which lets the system pick a free port at bind time.
std::expected<unsigned short, std::string> lookUpPort(const std::string& port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Catches numbers too big for the type as well as those like 70000 that merely exceed a port.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected(addressError(port, "invalid port"));
    }
    return static_cast<unsigned short>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // A zero return with a null `found` means the service has no entry.
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return std::unexpected("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  // The services database gives the port in network byte order.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// Brackets keep an IPv6 address's colons apart from the port's, as in "[::1]:80".
std::string endpointText(const ip::tcp::endpoint& endpoint) {
  const ip::address address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

std::expected<ListenEndpoint, std::string> resolveListenAddress(std::string_view text) {
  const std::string address = text.empty() ? ":80" : std::string(text);
  const auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  const auto port = lookUpPort(parts->port);
  if (!port) return std::unexpected(port.error());

  ListenEndpoint result;
  if (parts->host.empty()) {
    result.endpoint = ip::tcp::endpoint(ip::address_v6::any(), *port);
    result.allAddresses = true;
    result.display = ":" + std::to_string(*port);
    return result;
  }

  boost::system::error_code ec;
  // An error here only means that the host is not an IP literal, so it is tried as a name.
  const ip::address literal = ip::make_address(parts->host, ec);
  if (!ec) {
    result.endpoint = ip::tcp::endpoint(literal, *port);
    result.allAddresses = literal.is_unspecified();
    if (result.allAddresses) result.endpoint = ip::tcp::endpoint(ip::address_v6::any(), *port);
    result.display = endpointText(ip::tcp::endpoint(literal, *port));
    return result;
  }

  // The lookup is synchronous and blocks the caller; the context is never run.
  boost::asio::io_context io;
  ip::tcp::resolver resolver(io);
  const auto found =
      resolver.resolve(parts->host, std::to_string(*port), ip::tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) {
    return std::unexpected("listen tcp: lookup " + parts->host + ": " +
                           (ec ? ec.message() : std::string("no such host")));
  }
  std::optional<ip::tcp::endpoint> chosen;
  for (const auto& entry : found) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  // The fallback is evaluated even when an IPv4 address was chosen, so it relies on the empty
  // check above.
  result.endpoint = chosen.value_or(found.begin()->endpoint());
  result.display = endpointText(result.endpoint);
  return result;
}

}  // namespace vantrel::http
