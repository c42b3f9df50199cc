/*
 * Decides whether a request goes through the configured forward proxy or straight to its host.
 * Parsing turns the two settings into a proxy URL or a stored error, plus a list of address ranges
 * and a list of domain suffixes. A lookup then checks the scheme, whether a proxy is set at all,
 * and the exemptions, and only after those reports the error or the proxy. Hosts in rules and
 * requests are lowercased and lose one trailing dot, and addresses of both families share one
 * 16-byte form, so matching is plain comparison. The lookups are const and change nothing in the
 * rules.
 */
#include "http/client/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace vantrel::http {
namespace {

using Address = std::array<std::uint8_t, 16>;

std::string toLower(std::string_view text) {
  std::string out(text);
  // Taking each char as unsigned char keeps bytes above 127 within the range that std::tolower
  // accepts.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IPv4 address becomes its IPv4-mapped IPv6 form so that both families
// compare as one.
std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  Address out{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::ranges::copy(v4, out.begin() + 12);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isMappedV4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  if (isMappedV4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

// Compares byte by byte until the prefix is used up. With 12 bits, the first byte is compared
// under mask 0xff and the second under 0xf0, and the rest is ignored; with 0 bits everything
// matches.
bool inPrefix(const Address& address, const Address& network, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int take = std::min(bits, 8);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

struct Cidr {
  Address network;
  int bits;
};

std::optional<Cidr> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops at the first character it can't use, so the end check is what rejects "8x".
  // It does accept a minus sign, which the range check below catches.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty()) {
    return std::nullopt;
  }
  // A v4 range is written against a v4 address and counts in v4 bits.
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*address, v4 ? bits + 96 : bits};
}

// "host:port", "[v6]:port"; a bare host (an IPv6 address included) has no
// port. Returns the host without brackets and the port text.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    const std::string_view host = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':') return {host, rest.substr(1)};
    return {host, {}};
  }
  const auto colon = entry.rfind(':');
  // More than one colon means an unbracketed IPv6 address, so "::1" is returned whole and not cut
  // into a host and port "1".
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

// What libcurl takes as a proxy: a URL with a scheme it knows. A bare
// "host:port" means an HTTP proxy.
std::expected<std::string, std::string> normalizeProxy(std::string_view value) {
  std::string text(value);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    // "proxy:3128" parses as a URL with scheme "proxy" and no authority, so a missing authority,
    // not just a failed parse, leads here. The parse result points into text, so it must be
    // renewed once text changes.
    text = "http://" + text;
    parsed = boost::urls::parse_absolute_uri(text);
  }
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) {
    return std::unexpected("invalid proxy address \"" + std::string(value) + "\"");
  }
  static constexpr std::array<std::string_view, 6> kSchemes = {"http",    "https",  "socks4",
                                                               "socks4a", "socks5", "socks5h"};
  const std::string scheme = toLower(parsed->scheme());
  if (std::ranges::find(kSchemes, scheme) == kSchemes.end()) {
    return std::unexpected("invalid proxy address \"" + std::string(value) +
                           "\": unsupported proxy scheme \"" + scheme + "\"");
  }
  return text;
}

// A variable that is set but empty counts as unset, so the lowercase name still gets its turn.
std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyRules ProxyRules::parse(std::string_view httpProxy, std::string_view noProxy) {
  ProxyRules rules;
  if (!trim(httpProxy).empty()) {
    auto proxy = normalizeProxy(trim(httpProxy));
    if (proxy) {
      rules.proxy_ = std::move(*proxy);
    } else {
      // The error is kept, not returned, so that only requests that would need the proxy fail.
      rules.proxyError_ = std::move(proxy.error());
    }
  }
  std::size_t start = 0;
  // The bound includes the size itself, so an empty list or a trailing comma gives one last empty
  // entry, which is skipped. For "a,b" start goes 0, 2, 4 and the loop ends.
  while (start <= noProxy.size()) {
    const auto comma = std::min(noProxy.find(',', start), noProxy.size());
    const std::string entry = toLower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.noProxyAll_ = true;
      continue;
    }
    // Ranges are tried before the host and port split, and addresses before domains; whatever is
    // neither ends up as a domain suffix.
    if (auto cidr = parseCidr(entry)) {
      rules.ipEntries_.push_back({cidr->network, cidr->bits, {}});
      continue;
    }
    auto [host, port] = splitHostPort(entry);
    if (host.empty()) continue;
    if (auto address = parseAddress(host)) {
      rules.ipEntries_.push_back({*address, 128, std::string(port)});
      continue;
    }
    // "*.example.com" turns into ".example.com", and the leading dot then marks it as matching
    // subdomains only.
    if (host.starts_with("*.")) host.remove_prefix(1);
    if (host.ends_with('.') && host.size() > 1) host.remove_suffix(1);
    DomainEntry domain;
    domain.matchesItself = host.front() != '.';
    // Built by append: GCC 12 at -O3 warns falsely (-Wrestrict) on "." + text.
    if (domain.matchesItself) domain.suffix = ".";
    domain.suffix.append(host);
    domain.port = std::string(port);
    rules.domainEntries_.push_back(std::move(domain));
  }
  return rules;
}

const ProxyRules& ProxyRules::fromEnvironment() {
  // Initialization of a local static runs once even when several threads arrive together; later
  // changes to the environment have no effect.
  static const ProxyRules rules =
      parse(firstSet("HTTP_PROXY", "http_proxy"), firstSet("NO_PROXY", "no_proxy"));
  return rules;
}

bool ProxyRules::bypasses(std::string_view rawHost, std::string_view port) const {
  std::string host = toLower(stripBrackets(rawHost));
  if (host.ends_with('.') && host.size() > 1) host.pop_back();
  if (host == "localhost") return true;
  const auto address = parseAddress(host);
  if (address && isLoopback(*address)) return true;
  if (noProxyAll_) return true;
  if (address) {
    for (const auto& entry : ipEntries_) {
      // Ports are compared as text; the request's port comes in as plain decimal digits from
      // proxyFor.
      if (inPrefix(*address, entry.address, entry.prefixBits) &&
          (entry.port.empty() || entry.port == port)) {
        return true;
      }
    }
  }
  for (const auto& entry : domainEntries_) {
    const bool suffixMatch = host.ends_with(entry.suffix);
    // matchesItself is set only where a dot was put in front, so dropping one character gives back
    // the bare domain.
    const bool selfMatch = entry.matchesItself && host == std::string_view(entry.suffix).substr(1);
    if ((suffixMatch || selfMatch) && (entry.port.empty() || entry.port == port)) return true;
  }
  return false;
}

std::expected<std::string, std::string> ProxyRules::proxyFor(std::string_view scheme,
                                                             std::string_view host,
                                                             std::uint16_t port) const {
  if (toLower(scheme) != "http") return std::string();
  if (proxy_.empty() && proxyError_.empty()) return std::string();
  // Only "http" gets this far, so 80 is the right default. Exemptions come before the stored
  // error, so exempt hosts stay reachable with a malformed proxy setting.
  if (bypasses(host, std::to_string(port == 0 ? 80 : port))) return std::string();
  if (!proxyError_.empty()) return std::unexpected(proxyError_);
  return proxy_;
}

std::expected<std::string, std::string> ProxyRules::proxyForUrl(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL \"" + std::string(url) + "\"");
  unsigned long port = 0;
  if (parsed->has_port() && !parsed->port().empty()) {
    // Parsed here: Boost.URL 1.81 wraps ports above 65535.
    const std::string_view text = parsed->port();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The range check must precede the cast to 16 bits, where 65616 would turn into 80 and could
    // match a rule for that port.
    if (ec != std::errc() || end != text.data() + text.size() || port > 65535) {
      return std::unexpected("invalid port in URL \"" + std::string(url) + "\"");
    }
  }
  return proxyFor(parsed->scheme(), parsed->host_address(), static_cast<std::uint16_t>(port));
}

}  // namespace vantrel::http
