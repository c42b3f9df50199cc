#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

namespace vantrel::cache {

// Lets concurrent callers with one key share one run of the work. A caller that
// finds a run under way for its key suspends (no thread is held) until the run
// ends and then receives the same result. The key is released when the run
// ends, whatever ends it; an exception of the run is rethrown to every caller.
template <class V>
class CoalescingGroup {
 public:
  boost::asio::awaitable<V> run(const std::string& key,
                                std::function<boost::asio::awaitable<V>()> work);
};

}  // namespace vantrel::cache
