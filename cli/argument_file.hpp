#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vantrel::cli {

// Longest line, and largest file, that an argument file may hold. The limits
// keep a mistaken "@/dev/zero" or an endless pipe from eating the memory.
inline constexpr std::size_t kMaxArgumentLine = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArgumentFile = std::size_t{64} << 20;

// Reads the words of an argument file: each line is one word, taken whole
// (no trimming, no quoting), an empty line included; lines that begin with
// "#" are skipped. A line ends at a line feed or at the end of the file, and
// one carriage return at its end is dropped. Failures read
// `failed to open arguments file "PATH": open PATH: <cause>` or
// `failed to read arguments from "PATH": <cause>`.
std::expected<std::vector<std::string>, std::string> readArgumentFile(const std::string& path);

}  // namespace vantrel::cli
