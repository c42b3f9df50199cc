#include "http/client/upstream_client.hpp"

#include <utility>

#include "http/client/hop.hpp"
#include "http/client/proxy.hpp"

namespace vantrel::http {

UpstreamClient::UpstreamClient(std::string origin, ClientOptions options)
    : origin_(std::move(origin)), client_(std::make_unique<Client>(options)) {
  const auto target = parseTarget(origin_);
  if (!target) return;  // the libcurl client tells why
  bool direct = true;
  if (options.proxyFromEnvironment) {
    const auto proxy = ProxyRules::fromEnvironment().proxyFor(
        target->origin.scheme, target->origin.host, target->origin.port);
    // An empty optional is not direct: only a lookup that yields an empty proxy is.
    direct = proxy && proxy->empty();
  }
  // `client_` is declared before `pooled_`, so it is destroyed after the client built on it.
  if (direct) pooled_ = std::make_unique<PooledClient>(origin_, options, *client_);
}

UpstreamClient::~UpstreamClient() = default;

boost::asio::awaitable<Exchange> UpstreamClient::send(
    std::string method, std::string_view target, std::string formBody,
    std::string_view connectionGroup, boost::asio::cancellation_slot cancellation) const {
  OutgoingRequest request;
  request.method = std::move(method);
  request.formBody = std::move(formBody);
  request.url = origin_;
  request.url += target;
  request.connectionGroup = connectionGroup;
  // Not a coroutine itself: the request moves into the chosen client's own.
  if (pooled_ != nullptr) return pooled_->send(std::move(request), cancellation);
  return client_->send(std::move(request), cancellation);
}

}  // namespace vantrel::http
