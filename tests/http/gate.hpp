#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <future>
#include <mutex>

#include "tests/http/loopback.hpp"

namespace vantrel::http::testing {

// A handler that holds its request, up to the bound, until the test opens it.
class Gate {
 public:
  boost::asio::awaitable<void> pass() {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, kWaitBound);
    {
      std::lock_guard lock(mutex_);
      open_ = [executor, &timer] { asio::post(executor, [&timer] { timer.cancel(); }); };
    }
    started_.set_value();
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The executor must not outlive the server that owns it.
    std::lock_guard lock(mutex_);
    open_ = nullptr;
  }
  bool waitStarted() {
    return started_.get_future().wait_for(kWaitBound) == std::future_status::ready;
  }
  void open() {
    std::lock_guard lock(mutex_);
    if (open_) open_();
  }

 private:
  std::mutex mutex_;
  std::function<void()> open_;
  std::promise<void> started_;
};

}  // namespace vantrel::http::testing
