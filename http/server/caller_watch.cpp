#include "http/server/caller_watch.hpp"

#include <poll.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "http/wire/coarse_clock.hpp"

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
// system call (Asio re-arms the descriptor in epoll). A caller leaving is
// noticed this much later at most.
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

// One per event loop. A timer of its own per request cost more than the
// rest of the watch (a service lookup to make it, a heap entry and its
// removal under the reactor's lock, a completion to run when it is
// canceled), while nearly every request ends long before its watch is due.
// Watches wait here in the order they came, which is the order they are due
// in, and one timer stands for the earliest: a request that ends leaves the
// queue with no call into Asio at all.
class CallerWatch::Queue : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit Queue(asio::execution_context& context) : service(context) {}

  void add(CallerWatch& watch, const asio::any_io_executor& executor) {
    watch.queue_ = this;
    watch.due_ = coarseSteadyNow() + kWatchAfter;
    watch.previous_ = last_;
    watch.next_ = nullptr;
    (last_ != nullptr ? last_->next_ : first_) = &watch;
    last_ = &watch;
    // Every watch is due after those before it: a timer set for an earlier
    // one fires in time for it too.
    if (!armed_) arm(executor);
  }

  void remove(CallerWatch& watch) {
    (watch.previous_ != nullptr ? watch.previous_->next_ : first_) = watch.next_;
    (watch.next_ != nullptr ? watch.next_->previous_ : last_) = watch.previous_;
    watch.queue_ = nullptr;
    watch.previous_ = watch.next_ = nullptr;
  }

 private:
  void arm(const asio::any_io_executor& executor) {
    if (!timer_) timer_.emplace(executor);
    armed_ = true;
    timer_->expires_at(first_->due_);
    timer_->async_wait([this](const boost::system::error_code& ec) {
      armed_ = false;
      if (ec) return;
      // Precise: the timer fired at a due time, which the coarse clock may
      // not have reached yet.
      const auto now = std::chrono::steady_clock::now();
      while (first_ != nullptr && first_->due_ <= now) {
        CallerWatch& due = *first_;
        remove(due);
        due.begin();
      }
      if (first_ != nullptr) arm(timer_->get_executor());
    });
  }

  // Watches still queued belong to requests whose coroutines are about to
  // be destroyed with the loop: they must find themselves out of the queue.
  void shutdown() override {
    while (first_ != nullptr) remove(*first_);
    timer_.reset();
  }

  CallerWatch* first_ = nullptr;
  CallerWatch* last_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

CallerWatch::CallerWatch(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                         asio::cancellation_signal& leave)
    : socket_(socket), buffer_(buffer), leave_(leave) {}

CallerWatch::~CallerWatch() { stop(); }

void CallerWatch::start() {
  if (state_ != nullptr || queue_ != nullptr) return;
  const auto executor = socket_.get_executor();
  asio::use_service<Queue>(asio::query(executor, asio::execution::context)).add(*this, executor);
}

void CallerWatch::begin() {
  state_ = std::make_shared<State>(socket_, leave_);
  waitForCaller(state_);
}

void CallerWatch::stop() {
  if (queue_ != nullptr) queue_->remove(*this);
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
