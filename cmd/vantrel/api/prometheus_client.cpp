#include "cmd/vantrel/api/prometheus_client.hpp"

#include <boost/url/parse.hpp>
#include <vector>

#include "cmd/vantrel/api/upstream_url.hpp"
#include "http/client/client_settings.hpp"

namespace vantrel {

std::expected<std::unique_ptr<PrometheusClient>, std::string> PrometheusClient::create(
    std::string_view address) {
  const std::string text = "http://" + std::string(address);
  const auto url = boost::urls::parse_uri(text);
  if (!url) return std::unexpected("parse \"" + text + "\": " + url.error().message());
  // Boost.URL 1.81 reads "host:abc" as an empty port followed by the path
  // "abc"; the port is checked on the text itself.
  std::string_view authority =
      std::string_view(text).substr(7, std::string_view(text).find_first_of("/?#", 7) - 7);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected("parse \"" + text + "\": invalid port \":" + std::string(port) +
                             "\" after host");
    }
  }
  std::string prefix = url->path();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  std::string origin = "http://" + std::string(url->encoded_host_and_port());
  return std::unique_ptr<PrometheusClient>(
      new PrometheusClient(std::move(origin), std::move(prefix)));
}

PrometheusClient::PrometheusClient(std::string origin, std::string prefix)
    : prefix_(std::move(prefix)),
      client_(std::make_unique<http::UpstreamClient>(std::move(origin),
                                                     http::upstreamClientOptions())) {}

std::string PrometheusClient::endpointTarget(std::string_view path) const {
  // The paths are the routes' own, a handful, so each thread keeps what it
  // joined and escaped; the key holds the prefix, as clients may differ.
  struct Known {
    std::string prefix;
    std::string path;
    std::string target;
  };
  constexpr std::size_t kMaxKnown = 16;
  thread_local std::vector<Known> known;
  for (const Known& entry : known) {
    if (entry.path == path && entry.prefix == prefix_) return entry.target;
  }
  std::string target = escapePath(joinPath(prefix_, path));
  if (known.size() < kMaxKnown) known.push_back({prefix_, std::string(path), target});
  return target;
}

boost::asio::awaitable<http::Exchange> PrometheusClient::send(
    std::string method, std::string_view target, std::string formBody,
    std::string_view connectionGroup, boost::asio::cancellation_slot cancellation) const {
  return client_->send(std::move(method), target, std::move(formBody), connectionGroup,
                       cancellation);
}

}  // namespace vantrel
