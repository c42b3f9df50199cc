#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client/exchange.hpp"

namespace vantrel::http {

struct ClientOptions {
  std::chrono::milliseconds totalTimeout{0};    // whole exchange incl. body; 0: none
  std::chrono::milliseconds connectTimeout{0};  // 0: none
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::seconds tcpKeepAlive{0};   // idle and interval; 0: off
  bool proxyFromEnvironment = false;      // else never a proxy
  int maxRedirects = 9;                   // a further redirect answer fails; below 0: not followed
  bool postBecomesGetOnRedirect = false;  // 301, 302 and 303 turn POST into GET
  std::size_t maxIdleConnections = 256;
  // The pooled client closes a kept-alive connection idle for longer
  // (servers drop idle connections after a while); libcurl keeps its own.
  std::chrono::milliseconds idleLifetime{std::chrono::seconds(90)};
  // An answer from another scheme, host or port than the first request's
  // (reached by redirects) fails the exchange with no answer.
  bool firstOriginAnswersOnly = false;
  // A decoded answer body longer than this fails the exchange with no
  // answer, as soon as it is passed; 0: no limit.
  std::size_t maxBodyBytes = 0;
  // The pooled client hands on an answer whose body outgrows this as it
  // arrives (`Exchange::rest`) rather than holding it whole; 0: held whole.
  std::size_t streamAfterBytes = 0;
};

struct OutgoingRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  // The body of a POST, sent as "application/x-www-form-urlencoded"; empty:
  // an empty body. A redirect that turns the POST into a GET drops it.
  std::string formBody = {};
  std::vector<std::pair<std::string, std::string>> headers;
  // Headers not carried to another scheme, host or port on a redirect.
  std::vector<std::string> originBoundHeaders;
  // Redirects already followed to reach `url`, which count towards the
  // limit; the origin-bound headers are then compared with `url`'s origin.
  int redirectsFollowed = 0;
  // The pooled client lets only requests of one group share a kept-alive
  // connection. Bytes an upstream writes behind an answer are caught by the
  // check before reuse only if they arrived before it; written a moment
  // later, they are read as the next request's answer. So they can reach a
  // request of the same group at worst. libcurl's pool does not group. Not
  // owned: the text must outlive the exchange.
  std::string_view connectionGroup;
  // An answer header to give back in `Exchange::answerHeader`, such as one
  // in which the peer names what it answers for; "" for none. libcurl
  // client only.
  std::string answerHeader = {};
};

// An HTTP client over libcurl, with a connection pool of its own. Exchanges
// run on the client's own thread; the awaiting coroutine resumes on its own
// executor. Safe for concurrent use; must outlive its exchanges.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange, redirects included. Emitting `cancellation` (or the
  // awaiting coroutine's own cancellation slot, as `||` does) abandons it:
  // the transfer is removed, its connection closed, and the result's error
  // is `<Method> "<url>": context canceled`. Failures read like
  // `Get "https://host/path": <cause>`. The slot is cleared on return.
  boost::asio::awaitable<Exchange> send(OutgoingRequest request,
                                        boost::asio::cancellation_slot cancellation);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
