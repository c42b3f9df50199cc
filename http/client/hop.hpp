#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client/exchange.hpp"

namespace vantrel::http {

// Scheme, host and port: what a redirect may not leave with the
// origin-bound headers.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, as written in the URL
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// "scheme://host:port", the port always written.
std::string originText(const Origin& origin);

// One URL an exchange sends a request to.
struct Target {
  boost::urls::url url;  // without its fragment
  Origin origin;
};

// An absolute "http" or "https" URL with a host, or why it cannot be sent to.
std::expected<Target, std::string> parseTarget(std::string_view text);

bool isRedirect(long status);

// The request that follows a redirect answer.
struct Redirect {
  std::string method;
  Target target;
};

struct RedirectRules {
  int maxRedirects = 9;                   // a further redirect answer fails the exchange
  bool postBecomesGetOnRedirect = false;  // 301, 302 and 303 turn POST into GET
};

// Where the answer `status` with the Location header `location` to
// `method` on `current` leads, when `redirects` redirects have already been
// followed: the next request, or the failed exchange.
std::expected<Redirect, Exchange> followRedirect(std::string_view method, const Target& current,
                                                 long status, std::string_view location,
                                                 int redirects, const RedirectRules& rules);

}  // namespace vantrel::http
