#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http/server/router.hpp"

namespace vantrel::http {

struct ServerOptions {
  std::size_t threads = 0;                      // 0: one per CPU it may run on
  std::size_t maxHeaderBytes = 1024 * 1024;     // larger heads get 431
  std::size_t maxBodyBytes = 32 * 1024 * 1024;  // larger bodies get 413
  // How long a request's head may take to arrive whole, from the accept or
  // from its first bytes, and how long a connection may wait between
  // requests; 0: no limit. A request being served has none: its handler's
  // peers bound it. Checked once a second.
  std::chrono::seconds readHeaderTimeout{0};
  std::chrono::seconds idleTimeout{0};
};

// An HTTP/1.0 and HTTP/1.1 server on one listening socket: one coroutine per
// connection on a fixed pool of threads, keep-alive and pipelining, optional
// limits on a head's arrival and on idle connections, and a graceful stop. Requests that match a
// handler run it while the connection is watched: when the caller goes away, the request's
// cancellation slot is emitted. A handler that throws closes only its own connection.
class Server {
 public:
  // Opens the listener ("" is port 80 on all addresses, ":8080",
  // "127.0.0.1:3101", "[::1]:3101", or a host name resolved once) and starts
  // serving. `router` must outlive the server.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& listenAddress,
                                                                   const Router& router,
                                                                   ServerOptions options = {});

  ~Server();  // stops serving, closing every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to (useful after asking for port 0).
  std::uint16_t port() const;

  // Blocks until the listener fails, giving its error text, or until stop()
  // was called or a drain ended, giving the empty text.
  std::string wait();
  void stop();

  // Stops accepting (the listener closes: new connections are refused), ends
  // idle connections at once and lets the requests in flight end, their
  // answers saying "Connection: close". Once no connection is left, or when
  // `grace` is over and the rest are cut, wait() returns. Callable from any
  // thread; a drain already begun goes on unchanged.
  void drain(std::chrono::milliseconds grace);
  // After wait() returned from a drain: how many requests its grace period
  // cut (their heads arriving, or being served).
  std::size_t requestsCut() const;

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves `router` on `listenAddress` until the listener cannot be opened or
// fails; returns the error text.
std::string serve(const std::string& listenAddress, const Router& router,
                  ServerOptions options = {});

}  // namespace vantrel::http
