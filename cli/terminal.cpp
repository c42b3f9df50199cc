/*
 * Finds the width for laying out text on a descriptor and writes text to it in full. The
 * environment is asked before the terminal, so a set COLUMNS also governs output that goes to a
 * file or pipe.
 */
#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace vantrel::cli {
namespace {

constexpr int kDefaultWidth = 80;

std::optional<int> columnsFromEnvironment() {
  const char* value = std::getenv("COLUMNS");
  if (value == nullptr) return std::nullopt;
  std::string_view digits = value;
  const bool negative = digits.starts_with('-');
  // from_chars takes no plus sign, and no minus for an unsigned type, so one sign is removed here
  // and a second, as in "+-5", is refused.
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Only a sign and digits make an integer; one beyond 64 bits is no integer.
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  if (magnitude > (negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL)) return std::nullopt;
  // Layout copes with any int; keep absurd widths inside one.
  if (negative)
    return magnitude > static_cast<unsigned long long>(INT_MAX) ? INT_MIN
                                                                : -static_cast<int>(magnitude);
  return magnitude > static_cast<unsigned long long>(INT_MAX) ? INT_MAX
                                                              : static_cast<int>(magnitude);
}

}  // namespace

int outputWidth(int fd) {
  if (const auto columns = columnsFromEnvironment()) return *columns;
  winsize size{};
  // A terminal that reports zero columns has no known size and gets the default, whereas COLUMNS=0
  // is returned as 0.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0) return size.ws_col == 0 ? kDefaultWidth : size.ws_col;
  return kDefaultWidth;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may accept just part of the text, so the loop goes on with the rest; an interrupted
    // call is repeated.
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace vantrel::cli
