#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/server/request.hpp"

namespace vantrel {

// Failure of a request step: the status to answer with and the cause, which
// no answer shows.
struct Error {
  std::int64_t code = 500;
  std::optional<std::string> e;
};

// Who an identity document names, for the access log.
struct UserNames {
  std::string id;
  std::string name;
};

// Outcome of authenticate: exactly one of the two is present. The empty
// project id stands for all projects.
struct authResult {
  std::optional<std::string> projectId;
  std::optional<Error> err;
  // Who the identity document names, for the access log; filled only for
  // it. Absent, it costs a request nothing to copy.
  std::optional<UserNames> user = std::nullopt;
};

// Outcome of an API function. `status` is the status to answer with; the
// answer relays the upstream's status along with its body.
struct apiFuncResult {
  std::string data;
  std::optional<Error> err;
  unsigned status = 200;
  // The rest of `data` when the answer is relayed as it arrives.
  std::unique_ptr<http::BodySource> rest = nullptr;
  // How long Prometheus took to answer, when it was asked.
  std::optional<std::chrono::nanoseconds> upstream = std::nullopt;
};

using apiFunc =
    std::function<boost::asio::awaitable<apiFuncResult>(http::Request&, const std::string&)>;

}  // namespace vantrel
