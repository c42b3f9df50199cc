#pragma once

#include <time.h>

#include <chrono>

namespace vantrel::http {

// The steady clock as of the kernel's last tick (a few milliseconds at most
// behind it), read without the time stamp counter: a fraction of the cost of
// steady_clock::now(). For times that are asked on every request but only
// matter to within a tick: how long a connection has been idle, when a
// caller is first looked at. Both clocks count from the same origin, so its
// time points are steady_clock's; a deadline set from it is early by up to a
// tick, never late.
inline std::chrono::steady_clock::time_point coarseSteadyNow() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

}  // namespace vantrel::http
