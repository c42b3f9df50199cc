#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/upstream_url.hpp"
#include "http/server/form.hpp"

namespace vantrel {

class PrometheusClient;

// What an endpoint puts in place of all the caller's values under one name:
// the confined values (none: the name is dropped). The texts belong to the
// caller.
struct ParameterSubstitution {
  std::string_view name;
  std::span<const std::string_view> values;
  bool valuesEscaped = false;  // as appendQueryEscaped writes them
};

// The parameters a request forwards to Prometheus, the one place every
// endpoint takes them from: every field of the form (url-encoded body, URL,
// multipart, each in its order) but "all_projects", "stats" for a tenant
// (Prometheus's timings in it cover the index work over every project's
// series, so one tenant could time another; all projects at once keeps it)
// and the names substituted, whose substituted values follow. They point
// into `form` and `substitutions`.
std::vector<QueryParameter> forwardedParameters(
    const http::FormValues& form, std::string_view projectId,
    std::span<const ParameterSubstitution> substitutions);

// What goes to Prometheus for one request: the target, and for a POST the
// parameters as its url-encoded body (nothing in the URL), so that a
// confined expression of any size fits and Prometheus reads one source.
struct UpstreamRequest {
  std::string method;
  std::string target;
  std::string formBody;
};

// The upstream request for `method` on `path` with `parameters`.
UpstreamRequest upstreamRequest(const PrometheusClient& prometheus, std::string_view method,
                                std::string_view path, std::vector<QueryParameter> parameters);

}  // namespace vantrel
