#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::http {

// Which forward proxy, if any, carries a request: the proxy named by
// HTTP_PROXY for "http" URLs, except for the hosts that NO_PROXY names and
// for "localhost" and loopback addresses, which always go direct. "https"
// URLs always go direct.
//
// NO_PROXY is a comma-separated list of entries, compared without regard to
// case: "*" (nothing is proxied), an IP address ("10.1.2.3", "::1"), a CIDR
// range ("10.0.0.0/8", "fd00::/8"), or a domain ("example.com" matches it
// and its subdomains; ".example.com" and "*.example.com" only the
// subdomains). Any entry but a CIDR range may carry a port ("example.com:80",
// "[fd00::1]:8080"), which the request's port (or its scheme's default) must
// then equal.
class ProxyRules {
 public:
  // Rules from the two values as the environment would give them; an empty
  // text stands for an unset variable.
  static ProxyRules parse(std::string_view httpProxy, std::string_view noProxy);

  // Rules from HTTP_PROXY (else http_proxy) and NO_PROXY (else no_proxy), read
  // from the environment the first time this is called and kept for the life
  // of the process.
  static const ProxyRules& fromEnvironment();

  // The proxy for a request, as libcurl's CURLOPT_PROXY takes it, or "" for a
  // direct connection. `host` as it appears in the URL (an IPv6 address with
  // or without brackets); `port` 0 means the scheme's default. An error when
  // the proxy would be needed but its address does not parse.
  std::expected<std::string, std::string> proxyFor(std::string_view scheme, std::string_view host,
                                                   std::uint16_t port) const;

  // The same for a whole absolute URL; an error too when it does not parse.
  std::expected<std::string, std::string> proxyForUrl(std::string_view url) const;

 private:
  using Address = std::array<std::uint8_t, 16>;  // IPv4 as IPv4-mapped IPv6

  struct IpEntry {
    Address address{};
    int prefixBits = 128;  // 128 for a single address
    std::string port;      // empty: any port
  };
  struct DomainEntry {
    std::string suffix;  // with its leading "."
    bool matchesItself = false;
    std::string port;
  };

  bool bypasses(std::string_view host, std::string_view port) const;

  std::string proxy_;       // normalized proxy URL; empty: none
  std::string proxyError_;  // set when HTTP_PROXY did not parse
  bool noProxyAll_ = false;
  std::vector<IpEntry> ipEntries_;
  std::vector<DomainEntry> domainEntries_;
};

}  // namespace vantrel::http
