#include "cli/wrap.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "text/utf8.hpp"

namespace vantrel::cli {
namespace {

constexpr std::int64_t kNoPunctuationCost = 64;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

bool endsInPunctuation(std::string_view word) {
  switch (word.back()) {
    case '.':
    case ',':
    case ':':
    case ';':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> wrap(std::string_view text, int width) {
  const std::vector<std::string_view> words = splitWords(text);
  const std::size_t count = words.size();
  // Wider than any width that can matter, and small enough that sums of
  // squares cannot overflow.
  const std::int64_t limit = std::clamp<std::int64_t>(width, 1, std::int64_t{1} << 20);

  std::vector<std::int64_t> lengths(count);
  for (std::size_t i = 0; i < count; ++i)
    lengths[i] = static_cast<std::int64_t>(text::countChars(words[i]));

  // cost[i]: least cost of laying out words[i..count); end[i]: where the first
  // line of that layout ends.
  std::vector<std::int64_t> cost(count + 1, 0);
  std::vector<std::size_t> end(count + 1, count);
  for (std::size_t i = count; i-- > 0;) {
    cost[i] = std::numeric_limits<std::int64_t>::max();
    std::int64_t lineLength = -1;
    for (std::size_t j = i + 1; j <= count; ++j) {
      lineLength += 1 + lengths[j - 1];
      // A line may exceed the width only when it is a single word.
      if (lineLength > limit && j > i + 1) break;
      std::int64_t lineCost = 0;
      if (j < count) {
        const std::int64_t free = std::max<std::int64_t>(limit - lineLength, 0);
        lineCost = free * free + (endsInPunctuation(words[j - 1]) ? 0 : kNoPunctuationCost);
      }
      const std::int64_t total = lineCost + cost[j];
      if (total <= cost[i]) {
        cost[i] = total;
        end[i] = j;
      }
    }
  }

  std::vector<std::string> lines;
  for (std::size_t i = 0; i < count; i = end[i]) {
    std::string line;
    for (std::size_t j = i; j < end[i]; ++j) {
      if (j > i) line += ' ';
      line.append(words[j]);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace vantrel::cli
