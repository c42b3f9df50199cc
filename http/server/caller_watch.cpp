#include "http/server/caller_watch.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Bytes that the watch takes in while a handler runs; past this it stops
// reading until the handler is done.
constexpr std::size_t kMaxWatchedBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
// How often a watch that stopped reading looks for the caller hanging up.
constexpr auto kHangUpPollInterval = std::chrono::milliseconds(250);
// How long a request is handled before its caller is watched. Most answers
// come sooner, and for them no readiness wait is set up at all: each costs a
// system call (Asio re-arms the descriptor in epoll), while a timer that is
// not the loop's earliest costs none. A caller leaving is noticed this much
// later at most.
constexpr auto kWatchAfter = std::chrono::milliseconds(50);

}  // namespace

// Shared with the pending wait's completion handler, which may run after the
// watch stopped: `active` tells it to leave the socket and the signal alone.
struct CallerWatch::State {
  State(tcp::socket& s, asio::cancellation_signal& l)
      : socket(s), leave(l), timer(s.get_executor()) {}

  tcp::socket& socket;
  asio::cancellation_signal& leave;
  asio::cancellation_signal stopWaiting;
  asio::steady_timer timer;
  std::string pipelined;
  bool active = true;

  void callerLeft() {
    active = false;
    leave.emit(asio::cancellation_type::terminal);
  }
};

namespace {

using State = CallerWatch::State;

bool callerHungUp(tcp::socket& socket) {
  pollfd probe{.fd = socket.native_handle(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void pollForHangUp(const std::shared_ptr<State>& state) {
  state->timer.expires_after(kHangUpPollInterval);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec || !state->active) return;
    if (callerHungUp(state->socket)) {
      state->callerLeft();
      return;
    }
    pollForHangUp(state);
  });
}

void waitForCaller(const std::shared_ptr<State>& state) {
  state->socket.async_wait(
      tcp::socket::wait_read,
      asio::bind_cancellation_slot(
          state->stopWaiting.slot(), [state](const boost::system::error_code& waitEc) {
            if (!state->active) return;
            if (waitEc) {
              state->callerLeft();
              return;
            }
            std::string& bytes = state->pipelined;
            while (bytes.size() < kMaxWatchedBytes) {
              const std::size_t had = bytes.size();
              const std::size_t room = std::min(kReadChunk, kMaxWatchedBytes - had);
              bytes.resize(had + room);
              boost::system::error_code ec;
              const std::size_t n =
                  state->socket.read_some(asio::buffer(bytes.data() + had, room), ec);
              bytes.resize(had + n);
              if (ec == asio::error::would_block || ec == asio::error::try_again) {
                waitForCaller(state);
                return;
              }
              if (ec) {
                state->callerLeft();
                return;
              }
            }
            pollForHangUp(state);
          }));
}

}  // namespace

CallerWatch::CallerWatch(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                         asio::cancellation_signal& leave)
    : socket_(socket), buffer_(buffer), leave_(leave) {}

CallerWatch::~CallerWatch() { stop(); }

void CallerWatch::start() {
  if (state_ != nullptr) return;
  state_ = std::make_shared<State>(socket_, leave_);
  state_->timer.expires_after(kWatchAfter);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    if (ec || !state->active) return;
    waitForCaller(state);
  });
}

void CallerWatch::stop() {
  if (state_ == nullptr) return;
  const std::shared_ptr<State> state = std::move(state_);
  state->active = false;
  state->stopWaiting.emit(asio::cancellation_type::all);
  state->timer.cancel();
  if (!state->pipelined.empty()) {
    const std::size_t n = state->pipelined.size();
    buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(state->pipelined)));
  }
}

}  // namespace vantrel::http
