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
  // Taken at the start: the request's fields may be freed before it ends.
  std::string caller;
  std::string forwardedFor;
  std::string method;
  std::string path;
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
  AccessDetails* details() { return state_.details.get(); }
  void noteExpression(std::string_view expression);

  // Ends the trace with a whole answer.
  void finish(const http::Response& response);
  // For an answer relayed as it arrives: the rest to send, which ends the
  // trace once it has gone out or is abandoned.
  std::unique_ptr<http::BodySource> finish(const http::Response& response,
                                           std::unique_ptr<http::BodySource> rest);

  // What a trace carries to its end; public for the relayed rest, which
  // takes it over. Kept small: it is made for every request, the access
  // log's details only when they are written.
  struct State {
    Metrics& metrics;
    const Metrics::Handler& handler;
    Logger* accessLog;
    std::chrono::steady_clock::time_point started;
    std::string_view method;  // a constant name, or "other"
    unsigned status = 0;
    std::uint64_t bytes = 0;
    std::unique_ptr<AccessDetails> details;
    bool ended = false;
    void end();
  };

 private:
  State state_;
};

}  // namespace vantrel
