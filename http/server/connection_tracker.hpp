#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>

namespace vantrel::http {

// Where a caller's connection stands, for the time limits and the drain.
enum class ConnectionPhase {
  fresh,    // accepted, its first head not whole: the head limit runs from the accept,
            // and at most a second once the server drains
  idle,     // answered, waiting for the next request: the idle limit
  head,     // a request's head is arriving: the head limit runs from its first bytes
  busy,     // a request is being served or its answer written: no limit
  closing,  // swallowing what the caller still sends (before the close, or a body
            // nobody read after its answer): the head limit, and at most a second
            // once the server drains
};

struct ConnectionLimits {
  std::chrono::seconds head{0};  // 0: none
  std::chrono::seconds idle{0};  // 0: none
};

// One connection as its loop's tracker knows it. Lives in the connection's
// coroutine frame; leaves the tracker by itself when destroyed.
class TrackedConnection : public boost::intrusive::list_base_hook<
                              boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
 public:
  explicit TrackedConnection(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // Phases change on every request: a store and a read of the coarse clock.
  void enter(ConnectionPhase phase);
  ConnectionPhase phase() const { return phase_; }

 private:
  friend class ConnectionTracker;
  boost::asio::ip::tcp::socket& socket_;
  ConnectionPhase phase_ = ConnectionPhase::fresh;
  std::chrono::steady_clock::time_point since_;
};

// The connections of one event loop, touched only from that loop's thread:
// no lock. A sweep, once a second, ends those over their phase's limit, and
// the drain ends the idle ones and tells the others to close after their
// answer.
class ConnectionTracker {
 public:
  explicit ConnectionTracker(ConnectionLimits limits) : limits_(limits) {}
  ConnectionTracker(const ConnectionTracker&) = delete;
  ConnectionTracker& operator=(const ConnectionTracker&) = delete;

  void add(TrackedConnection& connection);

  // Ends each connection whose phase has lasted longer than its limit.
  // Returns how many it ended.
  std::size_t sweep(std::chrono::steady_clock::time_point now);

  // From now on answers say "Connection: close"; idle connections end now.
  void beginDrain();
  bool draining() const { return draining_; }

  // Ends every connection left; returns how many were in a request (its head
  // arriving, or being served), which the caller reports as cut.
  std::size_t cutAll();

 private:
  using List =
      boost::intrusive::list<TrackedConnection, boost::intrusive::constant_time_size<false>>;

  std::chrono::seconds limitOf(ConnectionPhase phase) const;

  ConnectionLimits limits_;
  List connections_;
  bool draining_ = false;
};

}  // namespace vantrel::http
