#include "cmd/vantrel/api/forwarded_parameters.hpp"

#include <algorithm>

namespace vantrel {

std::vector<QueryParameter> forwardedParameters(
    const http::FormValues& form, std::span<const ParameterSubstitution> substitutions) {
  const auto substituted = [&](std::string_view name) {
    return std::ranges::any_of(substitutions,
                               [&](const ParameterSubstitution& s) { return s.name == name; });
  };
  std::size_t count = form.bodyFields().size() + form.urlFields().size();
  for (const auto& substitution : substitutions) count += substitution.values.size();
  std::vector<QueryParameter> parameters;
  parameters.reserve(count);
  for (const auto* fields : {&form.bodyFields(), &form.urlFields()}) {
    for (const auto& [name, value] : *fields) {
      if (name != "all_projects" && !substituted(name)) parameters.push_back({name, value});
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

}  // namespace vantrel
