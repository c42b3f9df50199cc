#include "cmd/vantrel/api/forwarded_parameters.hpp"

#include <algorithm>

#include "cmd/vantrel/api/prometheus_client.hpp"

namespace vantrel {

std::vector<QueryParameter> forwardedParameters(
    const http::FormValues& form, std::string_view projectId,
    std::span<const ParameterSubstitution> substitutions) {
  const auto forwarded = [&](std::string_view name) {
    if (name == "all_projects" || (name == "stats" && !projectId.empty())) return false;
    return std::ranges::none_of(substitutions,
                                [&](const ParameterSubstitution& s) { return s.name == name; });
  };
  std::size_t count =
      form.bodyFields().size() + form.urlFields().size() + form.multipartFields().size();
  for (const auto& substitution : substitutions) count += substitution.values.size();
  std::vector<QueryParameter> parameters;
  parameters.reserve(count);
  for (const auto* fields : {&form.bodyFields(), &form.urlFields(), &form.multipartFields()}) {
    for (const auto& [name, value] : *fields) {
      if (forwarded(name)) parameters.push_back({name, value});
    }
  }
  for (const auto& substitution : substitutions) {
    for (const std::string_view value : substitution.values) {
      parameters.push_back(
          {.name = substitution.name, .value = value, .valueEscaped = substitution.valuesEscaped});
    }
  }
  return parameters;
}

UpstreamRequest upstreamRequest(const PrometheusClient& prometheus, std::string_view method,
                                std::string_view path, std::vector<QueryParameter> parameters) {
  UpstreamRequest upstream{
      .method = std::string(method), .target = prometheus.endpointTarget(path), .formBody = {}};
  if (method == "POST") {
    upstream.formBody = encodeParameters(std::move(parameters));
  } else if (!parameters.empty()) {
    upstream.target += '?';
    upstream.target += encodeParameters(std::move(parameters));
  }
  return upstream;
}

}  // namespace vantrel
