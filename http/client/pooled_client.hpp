#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "http/client/client.hpp"

namespace vantrel::http {

// An HTTP/1.1 client for plain "http" URLs of one origin reached without a
// proxy, on the awaiting coroutine's own executor: no thread hand-off, and a
// pool of kept-alive connections shared by every thread.
//
// It keeps the behaviour of `Client` with the same options, except that it
// does not ask for compression (it decodes a compressed answer all the
// same) and applies no overall time limit. Requests for another origin, and
// every request after a redirect, go to `follower`, which must outlive this
// client. A request that fails on a reused connection before any byte of
// the answer arrived is sent again once on a new connection, as the server
// may have closed the idle connection meanwhile.
//
// A pooled connection serves only exchanges on the io_context that opened
// it; every io_context that runs exchanges must outlive the client.
class PooledClient {
 public:
  // `origin` is "http://host[:port]"; the host a name or an IP address.
  // Anything else leaves every request to `follower`.
  PooledClient(std::string_view origin, ClientOptions options, Client& follower);
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  // As `Client::send`, except that only `cancellation` cancels the exchange
  // (the awaiting coroutine's own slot is not watched).
  boost::asio::awaitable<Exchange> send(OutgoingRequest request,
                                        boost::asio::cancellation_slot cancellation);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
