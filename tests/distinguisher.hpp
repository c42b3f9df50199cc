#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vantrel::testing {

// How well a prober tells whether another tenant was active from its own
// timings: it learns a threshold between the two arms' medians on the first
// half of the rounds and guesses the second half by it. Near 0.5 when the
// timings tell nothing.
struct Distinguisher {
  double idleMedian = 0;
  double busyMedian = 0;
  double accuracy = 0;
};

inline Distinguisher distinguish(const std::vector<double>& observed,
                                 const std::vector<bool>& active) {
  const std::size_t half = observed.size() / 2;
  std::vector<double> idle, busy;
  for (std::size_t r = 0; r < half; ++r) (active[r] ? busy : idle).push_back(observed[r]);
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  Distinguisher out{.idleMedian = median(idle), .busyMedian = median(busy), .accuracy = 0};
  const double threshold = (out.idleMedian + out.busyMedian) / 2;
  const bool busyAbove = out.busyMedian >= out.idleMedian;
  std::size_t right = 0;
  for (std::size_t r = half; r < observed.size(); ++r) {
    right += ((observed[r] > threshold) == busyAbove) == active[r];
  }
  out.accuracy = static_cast<double>(right) / static_cast<double>(observed.size() - half);
  return out;
}

}  // namespace vantrel::testing
