#pragma once

#include <expected>
#include <functional>
#include <string>

#include "cmd/vantrel/front/config.hpp"
#include "cmd/vantrel/front/logging.hpp"
#include "cmd/vantrel/lifecycle/service_signals.hpp"
#include "http/server/router.hpp"

namespace vantrel {

// Refuses durations the service cannot keep: negative ones, and more than a
// year (past that a timer's arithmetic would overflow). The reason names the
// flag.
std::expected<void, std::string> checkLifecycleFlags(const Config& config);

// Serves `queries` on the query listener and, when configured, the
// operators' endpoints on the internal one, until the query listener fails
// or a stop signal's drain ends. Tells the service manager once both listen
// and when the drain begins. A first SIGTERM or SIGINT drains: the listener
// closes, /-/ready gives 503, the requests in flight get the grace period;
// a second one ends the process at once. SIGHUP only logs that a change of
// configuration takes a restart. Ends the process: status 0 after a drain,
// 1 when a listener cannot open or fails. It never tears down what serves
// (the event loops hold requests' frames, which hold pooled upstream
// connections of the proxy object): the process ends with _Exit.
[[noreturn]] void runService(const Config& config, const http::Router& queries, Logger& logger,
                             const ServiceSignals& signals,
                             std::function<std::string()> metricsText);

}  // namespace vantrel
