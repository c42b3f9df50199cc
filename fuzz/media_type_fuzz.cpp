// Reads arbitrary bytes as a Content-Type or Content-Disposition value. A
// value that reads must agree with the quick look at its type, keep its
// parameter names unique and lower-case, and read back the same when written
// out again with every parameter value quoted.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/finding.hpp"
#include "http/server/media_type.hpp"

namespace {

using vantrel::fuzz::fail;
using vantrel::fuzz::quoted;

using namespace vantrel::http;

bool sameMediaType(const MediaType& a, const MediaType& b) {
  return a.type == b.type && a.parameters == b.parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string quick = mediaTypeOf(value);
  const auto parsed = parseMediaType(value);
  if (!parsed) return 0;
  if (parsed->type != quick) fail("the type differs from the quick look at", value);
  for (std::size_t i = 0; i < parsed->parameters.size(); ++i) {
    const std::string& name = parsed->parameters[i].first;
    if (name.empty()) fail("an empty parameter name in", value);
    for (const char c : name) {
      if (c >= 'A' && c <= 'Z') fail("a parameter name not lower-cased in", value);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (parsed->parameters[j].first == name) fail("a parameter name repeats in", value);
    }
    if (parsed->parameter(name) != std::string_view(parsed->parameters[i].second)) {
      fail("a parameter is not found under its name in", value);
    }
  }

  std::string written = parsed->type;
  for (const auto& [name, v] : parsed->parameters) written += "; " + name + "=" + quoted(v);
  const auto again = parseMediaType(written);
  if (!again) fail("a written media type does not read", written);
  if (!sameMediaType(*again, *parsed)) fail("a written media type reads differently", written);
  return 0;
}
