#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/usage.hpp"

namespace vantrel::cli {

// A manual page in troff (man macros): ".TH" with the name and section 1, then
// the sections NAME, SYNOPSIS (the name and "[<flags>]" in bold), DESCRIPTION
// and OPTIONS, where each row is a ".TP" paragraph with the usage form in bold
// and the help text below it.
std::string formatManPage(std::string_view name, std::string_view description,
                          std::span<const UsageRow> rows);

}  // namespace vantrel::cli
