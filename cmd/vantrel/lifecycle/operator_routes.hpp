#pragma once

#include <functional>
#include <string>

#include "http/server/router.hpp"

namespace vantrel {

struct OperatorEndpoints {
  // The body of /metrics, in Prometheus's text format.
  std::function<std::string()> metricsText;
  // Whether the query listener takes requests: false before it opens and
  // once it drains.
  std::function<bool()> ready;
};

// The operators' listener, served without credentials and never on the query
// listener: /metrics, /-/healthy (200 while the process serves) and /-/ready
// (200 while the query listener takes requests, else 503). Readiness does not
// follow the peers: every instance shares them, so no instance could route
// around one that is down.
http::Router buildOperatorRouter(OperatorEndpoints endpoints);

}  // namespace vantrel
