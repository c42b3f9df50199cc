#pragma once

// Runs client exchanges to completion from a test, on an io_context of the
// test's own. A send that does not finish within the bound aborts the test
// program rather than leave it hanging.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "http/client/client.hpp"

namespace vantrel::http::testing {

constexpr std::chrono::seconds kSendBound{60};

template <typename T>
T getBounded(std::future<T>& future, boost::asio::io_context& context) {
  context.run_for(kSendBound);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::fputs("client test: an exchange did not finish within its bound\n", stderr);
    std::abort();
  }
  return future.get();
}

inline Exchange runSend(Client& client, OutgoingRequest request) {
  boost::asio::io_context context;
  auto future =
      boost::asio::co_spawn(context, client.send(std::move(request), {}), boost::asio::use_future);
  return getBounded(future, context);
}

inline OutgoingRequest get(std::string url) {
  OutgoingRequest request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

inline OutgoingRequest post(std::string url) {
  OutgoingRequest request = get(std::move(url));
  request.method = "POST";
  return request;
}

}  // namespace vantrel::http::testing
