#include "cmd/vantrel/front/command_line.hpp"

#include <vector>

#include "build_version.hpp"
#include "cli/terminal.hpp"

namespace vantrel {

std::string programName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.ends_with('/')) argv0.remove_suffix(1);
  if (argv0.empty()) return ".";
  if (argv0 == "/") return "/";
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

namespace {

// The fair share of Prometheus between projects: off unless a concurrency
// limit is set.
void declareQueryLimitFlags(cli::Parser& parser, Config& config) {
  parser
      .flag("max-concurrent-queries",
            "Most queries in flight towards Prometheus at once, for all projects (0: no limit)")
      .defaultText(std::to_string(DefaultConfig.MaxConcurrentQueries))
      .int64Var(config.MaxConcurrentQueries);
  parser
      .flag("max-concurrent-queries-per-project",
            "Most queries of one project in flight towards Prometheus at once (0: no limit)")
      .defaultText(std::to_string(DefaultConfig.MaxConcurrentQueriesPerProject))
      .int64Var(config.MaxConcurrentQueriesPerProject);
  parser
      .flag("max-queued-queries-per-project",
            "Most queries of one project waiting for a slot under a limit; more get 429")
      .defaultText(std::to_string(DefaultConfig.MaxQueuedQueriesPerProject))
      .int64Var(config.MaxQueuedQueriesPerProject);
  parser.flag("queue-timeout", "Seconds a query waits for a slot under a limit before it gets 429")
      .defaultText(std::to_string(DefaultConfig.QueueTimeout))
      .int64Var(config.QueueTimeout);
}

}  // namespace

void declareFlags(cli::Parser& parser, Config& config) {
  parser.flag("listen-address", "Address to listen on.")
      .defaultText(DefaultConfig.ListenAddress)
      .stringVar(config.ListenAddress);
  parser.flag("keystone-address", "Keystone address")
      .defaultText(DefaultConfig.KeystoneAddress)
      .stringVar(config.KeystoneAddress);
  parser.flag("keystone-auth-url", "Keystone authentication URL")
      .defaultText(DefaultConfig.KeystoneAuthUrl)
      .stringVar(config.KeystoneAuthUrl);
  parser.flag("backend-auth-url", "Backend authentication URL")
      .defaultText(DefaultConfig.BackendAuthUrl)
      .stringVar(config.BackendAuthUrl);
  parser.flag("prometheus-address", "Prometheus address")
      .defaultText(DefaultConfig.PrometheusAddress)
      .stringVar(config.PrometheusAddress);
  parser.flag("cache-max-size", "The maximum size of tokens cache")
      .defaultText(std::to_string(DefaultConfig.CacheMaxSize))
      .int64Var(config.CacheMaxSize);
  parser.flag("cache-item-ttl", "Default cache TTL")
      .defaultText(std::to_string(DefaultConfig.CacheItemTTL))
      .int64Var(config.CacheItemTTL);
  declareQueryLimitFlags(parser, config);
  parser
      .flag("log-level",
            "Only log messages with the given severity or above. One of: [debug, info, warn, "
            "error]")
      .defaultText("info")
      .setterVar(config.LogLevel);
  parser
      .flag("internal-listen-address",
            "Address of the operators' listener, which serves /metrics, /-/healthy and /-/ready "
            "without credentials. Empty: none.")
      .defaultText(DefaultConfig.InternalListenAddress)
      .stringVar(config.InternalListenAddress);
  parser
      .flag("shutdown-grace-period",
            "Seconds the requests in flight get to finish after SIGTERM or SIGINT")
      .defaultText(std::to_string(DefaultConfig.ShutdownGracePeriod))
      .int64Var(config.ShutdownGracePeriod);
  parser.flag("read-header-timeout", "Seconds a request head may take to arrive whole. 0: no limit")
      .defaultText(std::to_string(DefaultConfig.ReadHeaderTimeout))
      .int64Var(config.ReadHeaderTimeout);
  parser.flag("idle-timeout", "Seconds an idle keep-alive connection is kept open. 0: no limit")
      .defaultText(std::to_string(DefaultConfig.IdleTimeout))
      .int64Var(config.IdleTimeout);
  parser
      .flag("enable-label-apis",
            "Also serve the label, label-values, series, exemplar, metadata and build-info "
            "endpoints, each confined to the caller's project.")
      .defaultText("false")
      .boolVar(config.EnableLabelApis);
  parser
      .flag("access-log",
            "Log one line at info for each answered request: caller, user, project, expression, "
            "status, durations and size.")
      .defaultText("false")
      .boolVar(config.AccessLog);
  parser.flag("check-config", "Check the flags as a start would, then exit: 0 when it would start.")
      .defaultText("false")
      .boolVar(config.CheckOnly, false);
  parser.flag("version", "Show application version.")
      .defaultText("false")
      .boolVar(config.ShowVersion, false);
}

std::optional<int> parseCommandLine(std::string_view argv0, std::span<const std::string> words,
                                    Config& config, cli::Streams streams) {
  config = DefaultConfig;
  cli::Parser parser(programName(argv0), "The Vantrel");
  declareFlags(parser, config);

  const auto outcome = parser.parse(words);
  if (!outcome) {
    cli::writeAll(streams.err,
                  "Error parsing commandline arguments: " + outcome.error().message + "\n");
    parser.writeUsage(words, streams.err);
    return 1;
  }
  if (*outcome == cli::Request::none) {
    if (!config.ShowVersion) return std::nullopt;
    cli::writeAll(streams.out, parser.name() + " " + std::string(kBuildVersion) + "\n");
    return 0;
  }
  parser.perform(*outcome, words, streams);
  return 0;
}

std::optional<int> parseCommandLine(int argc, char** argv, Config& config) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  return parseCommandLine(argc > 0 ? argv[0] : "vantrel", words, config);
}

}  // namespace vantrel
