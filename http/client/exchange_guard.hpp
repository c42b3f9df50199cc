#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "http/client/exchange.hpp"

namespace vantrel::http {

// Clears an exchange's cancellation slot when the exchange ends, so that a
// later emit does not reach it.
class SlotGuard {
 public:
  explicit SlotGuard(boost::asio::cancellation_slot slot) : slot_(slot) {}
  ~SlotGuard() {
    if (slot_.is_connected()) slot_.clear();
  }
  // The slot stays assigned: whatever the exchange handed on (the rest of an
  // answer) now answers to it and clears it.
  void release() { slot_ = {}; }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

// Runs one exchange so that whatever a library throws ends this exchange
// only, as a failure naming `method` and `url`.
template <typename Awaitable>
boost::asio::awaitable<Exchange> guardedExchange(std::string_view method, std::string_view url,
                                                 Awaitable exchange) {
  try {
    co_return co_await std::move(exchange);
  } catch (const std::exception& e) {
    co_return failure(method, url, e.what());
  }
}

}  // namespace vantrel::http
