#pragma once

#include <optional>

namespace vantrel {

// The figures client_golang's process collector gives, read from /proc when
// asked. A figure that cannot be read is absent.
struct ProcessFigures {
  std::optional<double> cpuSeconds;
  std::optional<double> residentBytes;
  std::optional<double> virtualBytes;
  std::optional<double> openFds;
  std::optional<double> maxFds;
  std::optional<double> startTimeSeconds;  // since the epoch
};

ProcessFigures readProcessFigures();

}  // namespace vantrel
