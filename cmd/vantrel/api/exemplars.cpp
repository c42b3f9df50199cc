#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/adjust.hpp"
#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_errors.hpp"
#include "cmd/vantrel/api/prometheus_time.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

apiFuncResult badData(std::string_view message) {
  return apiFuncResult{.data = badDataBody(message), .err = std::nullopt, .status = 400};
}

// What Prometheus says of the time range before it looks at the expression:
// a bad "start" or "end", or an end before the start.
std::optional<std::string> exemplarRangeError(const http::FormValues& form) {
  const std::string_view start = form.value("start");
  const std::string_view end = form.value("end");
  if (auto error = timeParameterError("start", start)) return error;
  if (auto error = timeParameterError("end", end)) return error;
  if (!start.empty() && !end.empty() && *parsePrometheusTime(end) < *parsePrometheusTime(start)) {
    return "end timestamp must not be before start timestamp";
  }
  return std::nullopt;
}

}  // namespace

// The expression is confined exactly as a query's is; the exemplars of the
// series it selects are then the project's own.
boost::asio::awaitable<apiFuncResult> Vantrel::queryExemplars(http::Request& request,
                                                              const std::string& projectId) {
  const http::FormValues& form = request.form();
  const auto confined = ExpressionAdjuster(projectId).Adjust(form.value("query"));
  if (!confined) {
    metrics->promqlRefused();
    if (auto error = exemplarRangeError(form)) co_return badData(*error);
    co_return badData(confined.error());
  }
  const std::string_view value = *confined;
  const ParameterSubstitution query{.name = "query", .values = {&value, 1}};
  co_return co_await forward(request,
                             upstreamRequest(*prometheusClient, request.method(), request.path(),
                                             forwardedParameters(form, projectId, {&query, 1})),
                             projectId);
}

}  // namespace vantrel
