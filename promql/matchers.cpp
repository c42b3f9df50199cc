#include "promql/matchers.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vantrel::promql {
namespace {

// Compiling is the costly part of parsing a selector and dashboards send the
// same few patterns again and again; short patterns are kept, least recently
// used first out, within a bound on their count and on their total cost.
// Entries are immutable and shared, so a lookup holds the lock only for the
// map operation. Keys hold the scope (the caller's project) as well as the
// value: were the cache shared, a caller could time a parse to learn whether
// another project recently used a costly pattern.
class PatternCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kLongestKept = 512;
  static constexpr long kCostBudget = 100'000;
  static constexpr int kCostliestKept = kCostBudget / 16;

  std::shared_ptr<const re2::RE2> find(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->pattern;
  }

  bool contains(std::string_view key) {
    std::lock_guard lock(mutex_);
    return index_.contains(key);
  }

  void insert(std::string_view key, std::shared_ptr<const re2::RE2> pattern) {
    const int cost = patternCost(*pattern);
    if (key.size() > kLongestKept || cost > kCostliestKept) return;
    std::lock_guard lock(mutex_);
    if (index_.contains(key)) return;
    while (!entries_.empty() && (entries_.size() >= kCapacity || totalCost_ + cost > kCostBudget)) {
      totalCost_ -= entries_.back().cost;
      index_.erase(entries_.back().value);
      entries_.pop_back();
    }
    entries_.push_front(Entry{std::string(key), std::move(pattern), cost});
    index_.emplace(entries_.front().value, entries_.begin());
    totalCost_ += cost;
  }

 private:
  struct Entry {
    std::string value;
    std::shared_ptr<const re2::RE2> pattern;
    int cost = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mutex_;
  std::list<Entry> entries_;
  // Keys view the strings of `entries_`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> index_;
  long totalCost_ = 0;
};

PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

// RE2 accepts "\C" (any byte), which the dialect's regular expressions do not
// have: it would let a pattern match inside a multi-byte character.
bool hasAnyByteEscape(std::string_view value) {
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] == '\\') {
      if (value[i + 1] == 'C') return true;
      ++i;
    }
  }
  return false;
}

// Unicode scripts newer than the Unicode tables of the Go release that
// Prometheus 2.42 is built with (Unicode 13), which RE2 knows: Prometheus
// refuses a pattern that names one.
bool namesNewerScript(std::string_view value) {
  constexpr std::string_view kNewer[] = {"Cypro_Minoan", "Old_Uyghur", "Tangsa",     "Toto",
                                         "Vithkuqi",     "Kawi",       "Nag_Mundari"};
  for (std::size_t i = 0; i + 2 < value.size(); ++i) {
    if (value[i] != '\\') continue;
    const char kind = value[i + 1];
    ++i;
    if ((kind != 'p' && kind != 'P') || value[i + 1] != '{') continue;
    std::size_t start = i + 2;
    if (start < value.size() && value[start] == '^') ++start;
    const std::size_t end = value.find('}', start);
    if (end == std::string_view::npos) continue;
    const std::string_view name = value.substr(start, end - start);
    for (std::string_view newer : kNewer) {
      if (name == newer) return true;
    }
  }
  return false;
}

// The scope's length, the scope, then the value: no two pairs share a key.
std::string cacheKey(std::string_view scope, std::string_view value) {
  std::string key = std::to_string(scope.size());
  key += ':';
  key += scope;
  key += value;
  return key;
}

}  // namespace

std::shared_ptr<const re2::RE2> compilePattern(std::string_view value, std::string& error,
                                               std::string_view cacheScope) {
  const std::string key = cacheKey(cacheScope, value);
  if (auto cached = cache().find(key)) return cached;
  if (hasAnyByteEscape(value)) {
    error = "invalid escape sequence: \\C";
    return nullptr;
  }
  if (namesNewerScript(value)) {
    error = "invalid character class range: unknown Unicode script";
    return nullptr;
  }
  std::string anchored;
  anchored.reserve(value.size() + 6);
  anchored.append("^(?:").append(value).append(")$");
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto pattern = std::make_shared<const re2::RE2>(anchored, options);
  if (!pattern->ok()) {
    error = pattern->error();
    return nullptr;
  }
  cache().insert(key, pattern);
  return pattern;
}

bool patternCached(std::string_view value, std::string_view cacheScope) {
  return cache().contains(cacheKey(cacheScope, value));
}

int patternCost(const re2::RE2& pattern) {
  // About the size of an RE2 object with its smallest program, measured in
  // program instructions.
  constexpr int kObjectCost = 64;
  return pattern.ProgramSize() + kObjectCost;
}

LabelMatcher makeEqualMatcher(std::string name, std::string value) {
  return LabelMatcher{MatchKind::Equal, std::move(name), std::move(value), nullptr};
}

std::optional<LabelMatcher> makeMatcher(MatchKind kind, std::string name, std::string value,
                                        std::string* error, std::string_view cacheScope) {
  LabelMatcher m{kind, std::move(name), std::move(value), nullptr};
  if (kind == MatchKind::RegexMatch || kind == MatchKind::RegexNoMatch) {
    std::string reason;
    m.pattern = compilePattern(m.value, reason, cacheScope);
    if (!m.pattern) {
      if (error) *error = std::move(reason);
      return std::nullopt;
    }
  }
  return m;
}

}  // namespace vantrel::promql
