#include "cmd/vantrel/adjust.hpp"
#include "cmd/vantrel/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {
namespace {

// An upstream status is relayed with the upstream body only when it is a
// final status that carries one: an interim or switching status, one that
// forbids a body (204, 205, 304) or a number outside HTTP's range would make
// the answer written to the caller malformed or framed differently than its
// body.
bool isRelayable(long status) {
  return status >= 200 && status <= 599 && status != 204 && status != 205 && status != 304;
}

}  // namespace

boost::asio::awaitable<apiFuncResult> Vantrel::query(http::Request& request,
                                                     const std::string& projectId) {
  const http::FormValues& form = request.form();
  auto adjusted = ExpressionAdjuster(projectId).Adjust(form.value("query"));
  if (!adjusted) {
    co_return apiFuncResult{.data = {},
                            .err = Error{.code = 500, .e = std::move(adjusted.error())}};
  }

  // The fields of a url-encoded body travel on as well, so that a POST of
  // query_range keeps its start, end and step.
  http::Values parameters;
  parameters.reserve(form.bodyFields().size() + form.urlFields().size());
  for (const auto* fields : {&form.bodyFields(), &form.urlFields()}) {
    for (const auto& field : *fields) {
      if (field.first != "query" && field.first != "all_projects") parameters.push_back(field);
    }
  }
  parameters.emplace_back("query", std::move(*adjusted));

  std::string target = prometheusClient->endpointTarget(request.path());
  target += '?';
  target += encodeParameters(std::move(parameters));
  const std::string url = prometheusClient->origin() + target;
  logger->log(Level::debug, {{"msg", url}});

  http::Exchange answer = co_await prometheusClient->send(std::string(request.method()), target,
                                                          request.cancellation());
  if (!answer.ok()) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 500, .e = std::move(answer.error)}};
  }
  if (!isRelayable(answer.status)) {
    std::string cause = http::failure(request.method(), url,
                                      "answered with status " + std::to_string(answer.status) +
                                          ", which cannot be relayed")
                            .error;
    logger->log(Level::error, {{"err", cause}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 502, .e = std::move(cause)}};
  }
  co_return apiFuncResult{.data = std::move(answer.body),
                          .err = std::nullopt,
                          .status = static_cast<unsigned>(answer.status)};
}

}  // namespace vantrel
