#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/confined_expressions.hpp"
#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_errors.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

// What Prometheus answers, with status 400, for an expression it cannot
// parse; its instant-query endpoint names the parameter, the range-query one
// does not.
std::string queryErrorBody(std::string_view path, std::string_view parseError) {
  if (path != "/api/v1/query") return badDataBody(parseError);
  std::string message = "invalid parameter \"query\": ";
  message += parseError;
  return badDataBody(message);
}

// The upstream request for the request's query, confined to the project; or,
// when the expression does not parse, the answer that says so. The form's
// values, what is made of them and the request's fields are freed here, while
// they are still in the CPU's caches: after the upstream exchange they would
// be cold.
std::expected<UpstreamRequest, apiFuncResult> confinedQuery(const PrometheusClient& prometheus,
                                                            http::Request& request,
                                                            const std::string& projectId) {
  const http::FormValues& form = request.form();
  thread_local ConfinedExpressions confined;
  const auto escaped = confined.confineEscaped(projectId, form.value("query"));
  if (!escaped) {
    // The caller's mistake, not a failure: answered as Prometheus answers it,
    // so that a client shows the reason. Prometheus is not asked.
    return std::unexpected(apiFuncResult{.data = queryErrorBody(request.path(), escaped.error()),
                                         .err = std::nullopt,
                                         .status = 400});
  }

  // The parameters point into the form, which is released only once the
  // request is made.
  const std::string_view confinedValue = *escaped;
  const ParameterSubstitution confinedExpression{
      .name = "query", .values = {&confinedValue, 1}, .valuesEscaped = true};
  UpstreamRequest upstream =
      upstreamRequest(prometheus, request.method(), request.path(),
                      forwardedParameters(form, projectId, {&confinedExpression, 1}));
  request.releaseFormAndFields();
  return upstream;
}

boost::asio::awaitable<apiFuncResult> answered(apiFuncResult result) { co_return result; }

}  // namespace

// Not a coroutine itself: the chain awaits forward's frame directly, one
// frame fewer for every query's answer to resume (see the architecture page).
boost::asio::awaitable<apiFuncResult> Vantrel::query(http::Request& request,
                                                     const std::string& projectId) {
  auto upstream = confinedQuery(*prometheusClient, request, projectId);
  if (!upstream) {
    metrics->promqlRefused();
    return answered(std::move(upstream.error()));
  }
  return forward(request, std::move(*upstream), projectId);
}

}  // namespace vantrel
