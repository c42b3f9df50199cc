#include "cmd/vantrel/adjust.hpp"
#include "cmd/vantrel/upstream_url.hpp"
#include "cmd/vantrel/vantrel.hpp"

namespace vantrel {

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

  std::string url = prometheusClient->endpointUrl(request.path());
  url += '?';
  url += encodeParameters(std::move(parameters));
  logger->log(Level::debug, {{"msg", url}});

  http::Exchange answer =
      co_await prometheusClient->send(std::string(request.method()), url, request.cancellation());
  if (!answer.ok()) {
    logger->log(Level::error, {{"err", answer.error}});
    co_return apiFuncResult{.data = {}, .err = Error{.code = 500, .e = std::move(answer.error)}};
  }
  co_return apiFuncResult{.data = std::move(answer.body),
                          .err = std::nullopt,
                          .status = static_cast<unsigned>(answer.status)};
}

}  // namespace vantrel
