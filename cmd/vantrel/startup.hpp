#pragma once

#include <optional>
#include <string>

#include "cmd/vantrel/front/config.hpp"

namespace vantrel {

class Vantrel;

// What would end a start with this configuration, as the start would say it
// (the line's start included), or nothing. Opens nothing: a listen address
// that is taken or not local shows only when the service binds it.
std::optional<std::string> startProblem(const Config& config);

// The line at info that says what runs: version, listen address, the
// descriptor limit in force and the validation modes.
void logStartup(Vantrel& vantrel);

}  // namespace vantrel
