#include "fairshare/acquire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace vantrel::fairshare {
namespace {

namespace asio = boost::asio;

// The awaiting coroutine's completion handler behind a small type-erased
// holder. (Boost 1.81's any_completion_handler recurses without end when it
// is handed on as an lvalue.)
class Resumption {
 public:
  virtual ~Resumption() = default;
  virtual void resume(Outcome outcome) = 0;
};

template <class Handler>
class HeldResumption final : public Resumption {
 public:
  explicit HeldResumption(Handler handler) : handler_(std::move(handler)) {}
  void resume(Outcome outcome) override { std::move(handler_)(std::move(outcome)); }

 private:
  Handler handler_;
};

// A request in its project's queue. Its timer, its caller's cancellation and
// the end of its wait all run on the request's own loop; only settle() comes
// from other threads, and it only posts.
class QueuedRequest final : public Waiter, public std::enable_shared_from_this<QueuedRequest> {
 public:
  QueuedRequest(Scheduler& scheduler, asio::any_io_executor executor)
      : scheduler_(scheduler), executor_(executor), timer_(executor) {}

  void start(std::unique_ptr<Resumption> handler, std::string_view project,
             asio::cancellation_slot callerLeft) {
    handler_ = std::move(handler);
    timer_.expires_after(scheduler_.limits().queueTimeout);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
      if (!error) self->scheduler_.withdraw(*self, Refusal::timedOut);
    });
    if (callerLeft.is_connected()) {
      callerLeft_ = callerLeft;
      callerLeft_.assign([self = shared_from_this()](asio::cancellation_type) {
        // A slot granted meanwhile is on its way here: it is given back
        // when it arrives.
        self->callerGone_ = true;
        self->scheduler_.withdraw(*self, Refusal::callerLeft);
      });
    }
    scheduler_.enqueue(project, shared_from_this());
  }

  void settle(Outcome outcome) override {
    asio::post(executor_, [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
      self->finish(std::move(outcome));
    });
  }

 private:
  void finish(Outcome outcome) {
    timer_.cancel();
    if (callerLeft_.is_connected()) callerLeft_.clear();
    if (outcome && callerGone_) {
      outcome =
          std::unexpected(Rejection{.refusal = Refusal::callerLeft, .limit = Limit::concurrent});
    }
    std::unique_ptr<Resumption> handler = std::move(handler_);
    handler->resume(std::move(outcome));
  }

  Scheduler& scheduler_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  asio::cancellation_slot callerLeft_;
  std::unique_ptr<Resumption> handler_;
  bool callerGone_ = false;
};

}  // namespace

asio::awaitable<Outcome> acquire(Scheduler& scheduler, std::string_view project,
                                 asio::cancellation_slot callerLeft) {
  if (std::optional<Slot> slot = scheduler.tryAcquire(project)) co_return std::move(*slot);
  auto request = std::make_shared<QueuedRequest>(scheduler, co_await asio::this_coro::executor);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
      [&](auto handler) {
        request->start(std::make_unique<HeldResumption<decltype(handler)>>(std::move(handler)),
                       project, callerLeft);
      },
      asio::use_awaitable);
}

}  // namespace vantrel::fairshare
