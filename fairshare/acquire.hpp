#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <string_view>

#include "fairshare/scheduler.hpp"

namespace vantrel::fairshare {

// A query slot for `project`, waiting for one in the project's queue when none
// is free. The wait ends with a slot, with a refusal when the queue is full or
// the queue timeout passes, or with callerLeft as soon as `callerLeft` is
// emitted (the request's cancellation). The outcome always comes on the
// awaiting coroutine's own executor.
boost::asio::awaitable<Outcome> acquire(Scheduler& scheduler, std::string_view project,
                                        boost::asio::cancellation_slot callerLeft);

}  // namespace vantrel::fairshare
