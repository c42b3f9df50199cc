#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::cli {

// Breaks `text` into lines of at most `width` characters, breaking only at
// white space (runs of which count as one blank). Of all breakings, the one
// chosen has the least total cost, where each line but the last costs the
// square of its free columns, plus 64 when its last word does not end in
// ".", ",", ":" or ";"; the last line costs nothing. A word longer than the
// width stands on a line of its own. Among breakings of equal cost the one
// whose earlier lines are longer wins. A width below 1 counts as 1. Empty
// text gives no lines.
std::vector<std::string> wrap(std::string_view text, int width);

}  // namespace vantrel::cli
