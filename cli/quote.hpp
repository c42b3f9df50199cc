#pragma once

#include <string>
#include <string_view>

namespace vantrel::cli {

// Writes `text` between double quotes, as messages quote paths and values:
// a backslash before every double quote and backslash; \a \b \f \n \r \t \v
// for those controls; \xNN for other ASCII controls and for bytes that are not
// valid UTF-8; \uNNNN for non-ASCII controls, invisible format characters and
// spaces other than the blank. Everything else stays as it is.
std::string quote(std::string_view text);

}  // namespace vantrel::cli
