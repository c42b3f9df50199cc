/*
 * Turns URL text into checked targets and works out where a redirect answer leads. followRedirect
 * resolves the Location against the current URL and passes the result through parseTarget, so a
 * redirect meets the same scheme, host and port rules as a first URL. No state is kept between
 * calls: the caller tests the status and passes in the count of redirects followed.
 */
#include "http/client/hop.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "text/ascii.hpp"

namespace vantrel::http {
namespace urls = boost::urls;

namespace {

std::string lower(std::string_view text) { return text::toLowerAscii(text); }

}  // namespace

std::string originText(const Origin& origin) {
  return origin.scheme + "://" + origin.host + ":" + std::to_string(origin.port);
}

std::expected<Target, std::string> parseTarget(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  // The parse result only views `text`; this copy owns its characters, so the target may outlive
  // them.
  Target target{urls::url(*parsed), {}};
  target.origin.scheme = lower(parsed->scheme());
  if (target.origin.scheme != "http" && target.origin.scheme != "https") {
    return std::unexpected("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(std::string("no Host in request URL"));
  }
  target.origin.host = lower(parsed->encoded_host());
  target.origin.port = target.origin.scheme == "https" ? 443 : 80;
  if (parsed->has_port() && !parsed->port().empty()) {
    // Boost.URL 1.81 wraps ports above 65535 instead of refusing them.
    const std::string_view portText = parsed->port();
    unsigned long port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Overflow shows in `ec`; 65536 fits the wide type but is refused here, so the narrowing below
    // loses nothing.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return std::unexpected("invalid URL: invalid port \":" + std::string(portText) +
                             "\" after host");
    }
    target.origin.port = static_cast<std::uint16_t>(port);
  }
  target.url.remove_fragment();
  return target;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<Redirect, Exchange> followRedirect(std::string_view method, const Target& current,
                                                 long status, std::string_view location,
                                                 int redirects, const RedirectRules& rules) {
  const std::string_view url = current.url.buffer();
  auto reference = urls::parse_uri_reference(location);
  if (!reference) {
    return std::unexpected(failure(method, url,
                                   "failed to parse Location header \"" + std::string(location) +
                                       "\": " + reference.error().message()));
  }
  urls::url next;
  if (auto resolved = urls::resolve(current.url, *reference, next); !resolved) {
    return std::unexpected(failure(method, url,
                                   "failed to resolve Location header \"" + std::string(location) +
                                       "\": " + resolved.error().message()));
  }
  // With the default limit of 9, counts 0 to 8 go on and 9 fails as "stopped after 10 redirects".
  if (redirects >= rules.maxRedirects) {
    return std::unexpected(
        failure(method, next.buffer(),
                "stopped after " + std::to_string(rules.maxRedirects + 1) + " redirects"));
  }
  auto nextTarget = parseTarget(next.buffer());
  if (!nextTarget) return std::unexpected(failure(method, next.buffer(), nextTarget.error()));
  Redirect redirect{std::string(method), std::move(*nextTarget)};
  // The status is not checked against isRedirect here: with the rule on, any but 307 and 308 turns
  // POST into GET, while other methods pass unchanged.
  if (rules.postBecomesGetOnRedirect && method == "POST" && status != 307 && status != 308) {
    redirect.method = "GET";
  }
  return redirect;
}

}  // namespace vantrel::http
