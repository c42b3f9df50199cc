#include "cmd/vantrel/front/command_line.hpp"

#include <vector>

#include "cli/terminal.hpp"

namespace vantrel {

std::string programName(std::string_view argv0) {
  while (argv0.size() > 1 && argv0.ends_with('/')) argv0.remove_suffix(1);
  if (argv0.empty()) return ".";
  if (argv0 == "/") return "/";
  const std::size_t slash = argv0.rfind('/');
  return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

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
  parser
      .flag("log-level",
            "Only log messages with the given severity or above. One of: [debug, info, warn, "
            "error]")
      .defaultText("info")
      .setterVar(config.LogLevel);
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
  if (*outcome == cli::Request::none) return std::nullopt;
  parser.perform(*outcome, words, streams);
  return 0;
}

std::optional<int> parseCommandLine(int argc, char** argv, Config& config) {
  const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  return parseCommandLine(argc > 0 ? argv[0] : "vantrel", words, config);
}

}  // namespace vantrel
