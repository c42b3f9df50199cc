#pragma once

#include <optional>
#include <string>

#include "cmd/vantrel/front/config.hpp"

namespace vantrel {

// What makes the configuration unusable, naming the flag, or nothing. Run
// before anything starts, so that a mistaken address ends the start rather
// than every request later.
std::optional<std::string> checkConfig(const Config& config);

}  // namespace vantrel
