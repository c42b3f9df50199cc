#include "cmd/vantrel/lifecycle/run_service.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "cmd/vantrel/lifecycle/operator_routes.hpp"
#include "cmd/vantrel/lifecycle/systemd_notify.hpp"
#include "http/server/server.hpp"

namespace vantrel {
namespace {

http::ServerOptions serverOptions(const Config& config) {
  http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(config.ReadHeaderTimeout);
  options.idleTimeout = std::chrono::seconds(config.IdleTimeout);
  return options;
}

// The line operators and the tests know; status 1, and systemd restarts it.
[[noreturn]] void failedToListen(const std::string& error) {
  std::fprintf(stderr, "Failed to initialize http server: %s\n", error.c_str());
  std::_Exit(1);
}

void notify(Logger& logger, std::string_view state) {
  if (auto sent = notifyServiceManager(state); !sent) {
    logger.log(Level::warn,
               {{"msg", "Could not notify the service manager"}, {"err", sent.error()}});
  }
}

// What the signal thread shares with the one that serves.
struct Stopping {
  std::atomic<bool> ready = false;
  std::atomic<bool> draining = false;
};

void takeSignals(const ServiceSignals& signals, http::Server& server, Stopping& stopping,
                 std::chrono::seconds grace, Logger& logger) {
  for (;;) {
    const int signal = signals.next();
    const std::string name = signal == SIGHUP ? "SIGHUP" : signal == SIGINT ? "SIGINT" : "SIGTERM";
    if (signal == SIGHUP) {
      logger.log(Level::info, {{"msg",
                                "Configuration comes from the command line only; restart the "
                                "service to apply a change"},
                               {"signal", name}});
      continue;
    }
    if (stopping.draining.exchange(true)) {
      logger.log(Level::warn, {{"msg", "Second stop signal: exiting at once"}, {"signal", name}});
      std::_Exit(1);
    }
    stopping.ready = false;
    notify(logger, "STOPPING=1");
    const std::string seconds = std::to_string(grace.count()) + "s";
    logger.log(Level::info, {{"msg", "Stopping: draining the requests in flight"},
                             {"signal", name},
                             {"grace_period", seconds}});
    server.drain(grace);
  }
}

}  // namespace

std::expected<void, std::string> checkLifecycleFlags(const Config& config) {
  constexpr std::int64_t kYear = 365 * 24 * 3600;
  const struct {
    const char* flag;
    std::int64_t seconds;
  } durations[] = {{"--shutdown-grace-period", config.ShutdownGracePeriod},
                   {"--read-header-timeout", config.ReadHeaderTimeout},
                   {"--idle-timeout", config.IdleTimeout}};
  for (const auto& [flag, seconds] : durations) {
    if (seconds < 0 || seconds > kYear) {
      return std::unexpected(std::string(flag) + ": " + std::to_string(seconds) +
                             " is not a number of seconds from 0 to " + std::to_string(kYear));
    }
  }
  return {};
}

void runService(const Config& config, const http::Router& queries, Logger& logger,
                const ServiceSignals& signals, std::function<std::string()> metricsText) {
  auto server = http::Server::start(config.ListenAddress, queries, serverOptions(config));
  if (!server) failedToListen(server.error());
  http::Server& queryServer = **server;
  Stopping stopping;
  std::unique_ptr<http::Server> internal;
  const http::Router operatorRouter =
      buildOperatorRouter({.metricsText = std::move(metricsText),
                           .ready = [&stopping] { return stopping.ready.load(); }});
  if (!config.InternalListenAddress.empty()) {
    http::ServerOptions options = serverOptions(config);
    // Probes and scrapes are few: one loop serves them.
    options.threads = 1;
    auto opened = http::Server::start(config.InternalListenAddress, operatorRouter, options);
    if (!opened) failedToListen(opened.error());
    internal = std::move(*opened);
  }
  stopping.ready = true;
  notify(logger, "READY=1");

  // The signal thread waits in sigwait for the process's life, using what
  // this frame holds: the frame never ends, the process does.
  std::thread(takeSignals, std::cref(signals), std::ref(queryServer), std::ref(stopping),
              std::chrono::seconds(config.ShutdownGracePeriod), std::ref(logger))
      .detach();

  const std::string failure = queryServer.wait();
  if (!stopping.draining) failedToListen(failure.empty() ? "server stopped" : failure);
  const std::string cut = std::to_string(queryServer.requestsCut());
  logger.log(Level::info, {{"msg", "Stopped: drain ended"}, {"requests_cut", cut}});
  std::_Exit(0);
}

}  // namespace vantrel
