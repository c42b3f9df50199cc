#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/client/client.hpp"
#include "http/client/pooled_client.hpp"

namespace vantrel::http {

// The client for one upstream origin, and the one place that chooses how it
// is reached. An "http" origin that no proxy rule of the environment covers
// is asked through the pooled client on the caller's own thread; an origin
// behind a proxy, any other origin, and every redirect go through libcurl.
//
// Cancellation, whichever client carries the exchange: emitting the
// `cancellation` given to `send` abandons the exchange, closes its
// connection, and the result's error ends in "context canceled". Nothing
// else is relied on to cancel it.
class UpstreamClient {
 public:
  // `origin` is "scheme://host[:port]", without a path.
  UpstreamClient(std::string origin, ClientOptions options);
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  const std::string& origin() const { return origin_; }

  // `target` is the escaped path and query, starting with "/". Requests of
  // different `connectionGroup`s never share a connection (as
  // `OutgoingRequest::connectionGroup`).
  // `formBody` goes with a POST as its url-encoded body.
  boost::asio::awaitable<Exchange> send(std::string method, std::string_view target,
                                        std::string formBody, std::string_view connectionGroup,
                                        boost::asio::cancellation_slot cancellation) const;

 private:
  std::string origin_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<PooledClient> pooled_;  // null: every request goes through `client_`
};

}  // namespace vantrel::http
