#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vantrel/front/logging.hpp"
#include "cmd/vantrel/front/metrics.hpp"
#include "http/server/request.hpp"

namespace vantrel {

// What the access log says of a request beyond its head and answer, filled
// in as the request goes. Never a credential.
struct AccessDetails {
  std::string userId;
  std::string userName;
  std::string projectId;
  bool identified = false;
  bool allProjects = false;
  std::string expression;  // as sent, cut at 8 KiB with a mark
  std::optional<std::chrono::nanoseconds> upstream;
};

// Counts one request and, with the access log on, writes its line once it
// has ended: when the handler gives a whole answer, or when the rest of an
// answer relayed as it arrives has gone out or was abandoned.
class RequestTrace {
 public:
  // `accessLog`: the logger for the line, or null for none.
  RequestTrace(Metrics& metrics, const Metrics::Handler& handler, Logger* accessLog,
               const http::Request& request);
  RequestTrace(const RequestTrace&) = delete;
  RequestTrace& operator=(const RequestTrace&) = delete;
  ~RequestTrace();

  // Null when no line is written: nothing need be gathered then.
  AccessDetails* details() { return state_.details ? &*state_.details : nullptr; }
  void noteExpression(std::string_view expression);

  // The answer as it goes out; the trace ends now or with `rest`.
  http::Answer finish(http::Response response, std::unique_ptr<http::BodySource> rest);

  // What a trace carries to its end; public for the relayed rest, which
  // takes it over.
  struct State {
    Metrics& metrics;
    const Metrics::Handler& handler;
    Logger* accessLog;
    std::chrono::steady_clock::time_point started;
    std::string_view method;  // a constant name, or "other"
    unsigned status = 0;
    std::uint64_t bytes = 0;
    std::optional<AccessDetails> details;
    std::string caller;
    std::string forwardedFor;
    std::string requestMethod;
    std::string path;
    bool ended = false;
    void end();
  };

 private:
  State state_;
};

}  // namespace vantrel
