#include <string>

#include "build_version.hpp"
#include "http/client/exchange.hpp"

namespace vantrel::http {

// Alone in its file, so that a new version recompiles only this.
std::string_view userAgent() {
  static const std::string agent = std::string("vantrel/") + kBuildVersion;
  return agent;
}

}  // namespace vantrel::http
