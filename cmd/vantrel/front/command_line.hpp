#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/parser.hpp"
#include "cmd/vantrel/front/config.hpp"

namespace vantrel {

// The last element of the path by which the program was started.
std::string programName(std::string_view argv0);

// Declares the service's flags on `parser`, bound to the fields of `config`.
void declareFlags(cli::Parser& parser, Config& config);

// Fills `config` from the words after the program name. Gives an exit status
// when the process must end now: 0 after help or completion output, 1 after a
// failure, with every line already written to `streams`.
std::optional<int> parseCommandLine(std::string_view argv0, std::span<const std::string> words,
                                    Config& config, cli::Streams streams = {});
std::optional<int> parseCommandLine(int argc, char** argv, Config& config);

}  // namespace vantrel
