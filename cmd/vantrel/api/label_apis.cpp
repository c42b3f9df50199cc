#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/forwarded_parameters.hpp"
#include "cmd/vantrel/api/prometheus_errors.hpp"
#include "cmd/vantrel/api/prometheus_time.hpp"
#include "cmd/vantrel/api/series_selectors.hpp"
#include "cmd/vantrel/api/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

constexpr std::string_view kMatch = "match[]";

// How an endpoint that takes series selectors treats "match[]", as
// Prometheus 2.42's own handler for it does.
struct SelectorRules {
  // No "match[]" is refused (series) rather than meaning every series.
  bool matchRequired = false;
  // Its message for a refused selector names the parameter (series).
  bool namesParameter = false;
};

apiFuncResult badData(std::string_view message) {
  return apiFuncResult{.data = badDataBody(message), .err = std::nullopt, .status = 400};
}

// Every value under `name`, as Prometheus's form holds them: body, URL, then
// multipart fields.
std::vector<std::string_view> allValues(const http::FormValues& form, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto* fields : {&form.bodyFields(), &form.urlFields(), &form.multipartFields()}) {
    for (const auto& [field, value] : *fields) {
      if (field == name) values.push_back(value);
    }
  }
  return values;
}

// What Prometheus says of a bad "start" or "end", which it checks before
// anything else these endpoints take.
std::optional<std::string> timeRangeError(const http::FormValues& form) {
  if (auto error = timeParameterError("start", form.value("start"))) return error;
  return timeParameterError("end", form.value("end"));
}

// The upstream request for a request to a selector endpoint with its
// "match[]" values confined to the project; or the answer Prometheus would
// give for values it refuses, given without asking it. A tenant's request
// without any is confined to the project's series as a whole.
std::expected<UpstreamRequest, apiFuncResult> selectorRequest(const PrometheusClient& prometheus,
                                                              const Metrics& metrics,
                                                              http::Request& request,
                                                              const std::string& projectId,
                                                              SelectorRules rules) {
  const http::FormValues& form = request.form();
  const std::vector<std::string_view> given = allValues(form, kMatch);
  if (given.empty() && rules.matchRequired) {
    return std::unexpected(badData("no match[] parameter provided"));
  }
  std::vector<std::string> confined;
  if (!given.empty()) {
    auto selectors = confineSeriesSelectors(projectId, given);
    if (!selectors) {
      metrics.promqlRefused();
      if (auto error = timeRangeError(form)) return std::unexpected(badData(*error));
      std::string message = rules.namesParameter
                                ? "invalid parameter \"match[]\": " + selectors.error()
                                : std::move(selectors.error());
      return std::unexpected(badData(message));
    }
    confined = std::move(*selectors);
  } else if (!projectId.empty()) {
    confined.push_back(projectSelector(projectId));
  }
  const std::vector<std::string_view> values(confined.begin(), confined.end());
  const ParameterSubstitution match{.name = kMatch, .values = values, .valuesEscaped = false};
  return upstreamRequest(prometheus, request.method(), request.path(),
                         forwardedParameters(form, projectId, {&match, 1}));
}

// Prometheus's rule for a label name.
bool isLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Vantrel::labels(http::Request& request,
                                                      const std::string& projectId) {
  auto upstream = selectorRequest(*prometheusClient, *metrics, request, projectId, {});
  if (!upstream) co_return std::move(upstream.error());
  co_return co_await forward(request, std::move(*upstream), projectId);
}

boost::asio::awaitable<apiFuncResult> Vantrel::labelValues(http::Request& request,
                                                           const std::string& projectId) {
  const std::string_view name =
      http::pathParameter("/api/v1/label/:name/values", request.path(), "name");
  if (!isLabelName(name)) {
    std::string message = "invalid label name: ";
    appendGoQuoted(message, name);
    co_return badData(message);
  }
  auto upstream = selectorRequest(*prometheusClient, *metrics, request, projectId, {});
  if (!upstream) co_return std::move(upstream.error());
  co_return co_await forward(request, std::move(*upstream), projectId);
}

boost::asio::awaitable<apiFuncResult> Vantrel::series(http::Request& request,
                                                      const std::string& projectId) {
  auto upstream = selectorRequest(*prometheusClient, *metrics, request, projectId,
                                  {.matchRequired = true, .namesParameter = true});
  if (!upstream) co_return std::move(upstream.error());
  co_return co_await forward(request, std::move(*upstream), projectId);
}

boost::asio::awaitable<apiFuncResult> Vantrel::buildInfo(http::Request& request,
                                                         const std::string& projectId) {
  // It holds nothing of any project: relayed as it is.
  co_return co_await forward(request,
                             upstreamRequest(*prometheusClient, request.method(), request.path(),
                                             forwardedParameters(request.form(), projectId, {})),
                             projectId);
}

}  // namespace vantrel
