#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantrel/api/upstream_url.hpp"
#include "http/server/form.hpp"

namespace vantrel {

// What an endpoint puts in place of all the caller's values under one name:
// the confined values (none: the name is dropped). The texts belong to the
// caller.
struct ParameterSubstitution {
  std::string_view name;
  std::span<const std::string_view> values;
  bool valuesEscaped = false;  // as appendQueryEscaped writes them
};

// The parameters a request forwards to Prometheus, the one place every
// endpoint takes them from: the fields of its url-encoded body, then those of
// its URL, each in their order, without "all_projects" and without the names
// substituted, whose substituted values follow. They point into `form` and
// `substitutions`.
std::vector<QueryParameter> forwardedParameters(
    const http::FormValues& form, std::span<const ParameterSubstitution> substitutions);

}  // namespace vantrel
