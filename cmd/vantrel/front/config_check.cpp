#include "cmd/vantrel/front/config_check.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <string_view>

namespace vantrel {
namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Checks "host:port" (the port optional when `portRequired` is false), with
// "[v6]" for an IPv6 address and, when `pathAllowed`, a path after it.
// `listening`: the address is listened on, where port 0 is any free one and
// a port that is no number is a service name, which the resolver looks up.
std::optional<std::string> checkAddress(std::string_view flag, std::string_view text,
                                        bool hostRequired, bool pathAllowed, bool listening) {
  const std::string named = "--" + std::string(flag);
  if (text.empty()) {
    if (!hostRequired) return std::nullopt;
    return named + " is empty; give host:port";
  }
  if (text.find("://") != std::string_view::npos) {
    return named + "=" + quoted(text) + " has a scheme; give host:port without one";
  }
  std::string_view authority = text;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    if (!pathAllowed) return named + "=" + quoted(text) + " has a path; give host:port";
    authority = text.substr(0, slash);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return named + "=" + quoted(text) + ": missing \"]\" after the IPv6 address";
    }
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return named + "=" + quoted(text) + ": junk after \"]\"";
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (authority.find(':') != colon) {
      return named + "=" + quoted(text) + ": an IPv6 address goes in brackets, as [::1]:port";
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (hostRequired && host.empty()) return named + "=" + quoted(text) + " has no host";
  if (host.find_first_of(" @?#") != std::string_view::npos) {
    return named + "=" + quoted(text) + ": the host " + quoted(host) + " is not a host name";
  }
  if (port) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    const bool digits = !port->empty() && ec == std::errc() && end == port->data() + port->size();
    const bool serviceName =
        listening && !port->empty() && port->find_first_of("0123456789") != 0 && ec != std::errc();
    if (!serviceName && (!digits || number > 65535 || (number == 0 && !listening))) {
      return named + "=" + quoted(text) + ": the port " + quoted(*port) + " is not in 1-65535";
    }
  }
  return std::nullopt;
}

std::optional<std::string> checkBackendUrl(std::string_view text) {
  if (text.empty()) return std::nullopt;  // session validation off
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url) {
    return "--backend-auth-url=" + quoted(text) +
           " is not an absolute URL such as https://host/path; leave it empty for no session "
           "back-end";
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return "--backend-auth-url=" + quoted(text) + ": the scheme must be http or https";
  }
  if (url->encoded_host().empty()) return "--backend-auth-url=" + quoted(text) + " has no host";
  if (url->has_port()) {
    const std::string_view port = url->port();
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535) {
      return "--backend-auth-url=" + quoted(text) + ": the port " + quoted(port) +
             " is not in 1-65535";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> checkConfig(const Config& config) {
  if (auto problem = checkAddress("listen-address", config.ListenAddress, false, false, true)) {
    return problem;
  }
  if (auto problem = checkAddress("internal-listen-address", config.InternalListenAddress, false,
                                  false, true)) {
    return problem;
  }
  if (auto problem = checkAddress("keystone-address", config.KeystoneAddress, true, false, false)) {
    return problem;
  }
  if (!config.KeystoneAuthUrl.starts_with('/')) {
    return "--keystone-auth-url=" + quoted(config.KeystoneAuthUrl) +
           " must be a path beginning with \"/\"";
  }
  // Together they make the URL every token is validated at.
  if (const std::string keystone = "https://" + config.KeystoneAddress + config.KeystoneAuthUrl;
      !boost::urls::parse_absolute_uri(keystone)) {
    return "--keystone-address=" + quoted(config.KeystoneAddress) +
           " and --keystone-auth-url=" + quoted(config.KeystoneAuthUrl) +
           " do not make a URL: " + quoted(keystone);
  }
  if (auto problem = checkBackendUrl(config.BackendAuthUrl)) return problem;
  if (auto problem =
          checkAddress("prometheus-address", config.PrometheusAddress, true, true, false)) {
    return problem;
  }
  return std::nullopt;
}

}  // namespace vantrel
