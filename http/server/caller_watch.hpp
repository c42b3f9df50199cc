#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

namespace vantrel::http {

// Watches a caller's connection while its request is handled, once that took
// longer than a few tens of milliseconds, at the price of one readiness wait
// on the socket rather than a second coroutine. What
// the caller sends meanwhile is a pipelined next request (or the body of this
// one, when the handler has not asked for it yet): it is read aside, up to a
// bound, and handed to the connection's buffer when the watch stops. End of
// stream or an error means the caller left: `leave` is emitted so that the
// handler's outgoing exchange is abandoned.
//
// Past the bound the watch reads nothing more, so that a caller cannot make
// the server buffer without limit; it then only polls for the caller hanging
// up (POLLRDHUP), which needs no reading.
//
// The watch must not outlive the socket, the buffer or the signal; stopping
// it (also by destroying it, on whatever path ends the request) leaves a
// late completion nothing to touch. Everything runs on the connection's one
// event-loop thread.
class CallerWatch {
 public:
  CallerWatch(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
              boost::asio::cancellation_signal& leave);
  ~CallerWatch();
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;

  // Starts watching; does nothing when already watching.
  void start();
  // Stops watching and moves what was read aside into the buffer.
  void stop();

  // What the pending wait shares with the watch.
  struct State;
  // The watches of one event loop still waiting for their turn to start.
  class Queue;

 private:
  // Sets up the readiness wait, once the request has been handled long enough.
  void begin();

  boost::asio::ip::tcp::socket& socket_;
  boost::beast::flat_buffer& buffer_;
  boost::asio::cancellation_signal& leave_;
  std::shared_ptr<State> state_;
  // While waiting in its loop's queue: the queue, its place there and when
  // it is due.
  Queue* queue_ = nullptr;
  CallerWatch* previous_ = nullptr;
  CallerWatch* next_ = nullptr;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace vantrel::http
