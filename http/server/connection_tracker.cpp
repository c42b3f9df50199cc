#include "http/server/connection_tracker.hpp"

#include "http/wire/coarse_clock.hpp"

namespace vantrel::http {
namespace {

// How long a draining server waits for a caller to close after its last
// answer, swallowing what it still sends (so that the close does not turn
// into a reset that destroys the answer), and for the first request on a
// connection it took just before the drain.
constexpr std::chrono::seconds kDrainLinger{1};

// Ends what the connection's coroutine waits for: the pending read or write
// fails with operation_aborted, and the coroutine closes the connection.
void end(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
}

}  // namespace

void TrackedConnection::enter(ConnectionPhase phase) {
  phase_ = phase;
  since_ = coarseSteadyNow();
}

void ConnectionTracker::add(TrackedConnection& connection) {
  connection.enter(ConnectionPhase::fresh);
  connections_.push_back(connection);
}

std::chrono::seconds ConnectionTracker::limitOf(ConnectionPhase phase) const {
  switch (phase) {
    case ConnectionPhase::fresh:
    case ConnectionPhase::closing:
      // A caller that keeps a connection open after its last answer, or that
      // opened one and sends nothing, would hold a drain for its whole grace
      // period.
      if (draining_ && (limits_.head.count() == 0 || limits_.head > kDrainLinger)) {
        return kDrainLinger;
      }
      return limits_.head;
    case ConnectionPhase::head:
      return limits_.head;
    case ConnectionPhase::idle:
      return limits_.idle;
    case ConnectionPhase::busy:
      break;
  }
  return std::chrono::seconds{0};
}

std::size_t ConnectionTracker::sweep(std::chrono::steady_clock::time_point now) {
  std::size_t ended = 0;
  for (TrackedConnection& connection : connections_) {
    const std::chrono::seconds limit = limitOf(connection.phase_);
    if (limit.count() == 0 || now - connection.since_ <= limit) continue;
    end(connection.socket_);
    ++ended;
  }
  return ended;
}

void ConnectionTracker::beginDrain() {
  draining_ = true;
  for (TrackedConnection& connection : connections_) {
    if (connection.phase_ == ConnectionPhase::idle) end(connection.socket_);
  }
}

std::size_t ConnectionTracker::cutAll() {
  std::size_t cut = 0;
  for (TrackedConnection& connection : connections_) {
    if (connection.phase_ == ConnectionPhase::head || connection.phase_ == ConnectionPhase::busy) {
      ++cut;
    }
    // The caller sees the end at once, and a caller watch in the handler
    // reads it and cancels the request.
    boost::system::error_code ignored;
    connection.socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    end(connection.socket_);
  }
  return cut;
}

}  // namespace vantrel::http
