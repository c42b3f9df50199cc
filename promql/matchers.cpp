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
// same few patterns again and again; short patterns are kept. Each scope (the
// caller's project) has a share of its own, bounded in count and in total
// cost, least recently used first out; what one scope compiles never pushes
// out, nor shares room with, another scope's patterns, so that the time a
// parse takes tells a caller nothing of what other projects asked for. The
// shares of the scopes used least recently are dropped whole when more scopes
// than kScopesHeld are in use: only a crowd of other projects can empty a
// project's share, never what one other project does. The bounds of all
// shares together are those of one cache of 1024 patterns and a cost of
// 100,000 (a few MB). Entries are immutable and shared, so a lookup holds the
// lock only for the map operations.
class PatternCache {
 public:
  static constexpr std::size_t kScopesHeld = kPatternScopesHeld;
  static constexpr std::size_t kCapacity = kPatternsPerScope;
  static constexpr long kCostBudget = 3'125;
  static constexpr std::size_t kLongestKept = 512;
  static constexpr int kCostliestKept = kCostBudget / 4;
  static_assert(kScopesHeld * kCapacity == 1024 && kScopesHeld * kCostBudget == 100'000);

  std::shared_ptr<const re2::RE2> find(std::string_view scope, std::string_view value) {
    std::lock_guard lock(mutex_);
    Scope* s = existing(scope);
    if (!s) return nullptr;
    auto it = s->index.find(value);
    if (it == s->index.end()) return nullptr;
    s->entries.splice(s->entries.begin(), s->entries, it->second);
    return it->second->pattern;
  }

  bool contains(std::string_view scope, std::string_view value) {
    std::lock_guard lock(mutex_);
    const auto found = scopeIndex_.find(scope);
    return found != scopeIndex_.end() && found->second->index.contains(value);
  }

  void insert(std::string_view scope, std::string_view value,
              std::shared_ptr<const re2::RE2> pattern) {
    const int cost = patternCost(*pattern);
    if (value.size() > kLongestKept || cost > kCostliestKept) return;
    std::lock_guard lock(mutex_);
    Scope& s = held(scope);
    if (s.index.contains(value)) return;
    while (!s.entries.empty() &&
           (s.entries.size() >= kCapacity || s.totalCost + cost > kCostBudget)) {
      s.totalCost -= s.entries.back().cost;
      s.index.erase(s.entries.back().value);
      s.entries.pop_back();
    }
    s.entries.push_front(Entry{std::string(value), std::move(pattern), cost});
    s.index.emplace(s.entries.front().value, s.entries.begin());
    s.totalCost += cost;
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
  template <class T>
  using ViewMap = std::unordered_map<std::string_view, T, Hash, std::equal_to<>>;

  // Keys of the maps view strings held by list nodes, which never move.
  struct Scope {
    std::string name;
    std::list<Entry> entries;
    ViewMap<std::list<Entry>::iterator> index;
    long totalCost = 0;
  };

  // The scope's share, made the most recently used; nullptr if none is held.
  Scope* existing(std::string_view scope) {
    const auto found = scopeIndex_.find(scope);
    if (found == scopeIndex_.end()) return nullptr;
    scopes_.splice(scopes_.begin(), scopes_, found->second);
    return &*found->second;
  }

  // The scope's share, made if need be in place of the least recently used.
  Scope& held(std::string_view scope) {
    if (Scope* s = existing(scope)) return *s;
    if (scopes_.size() >= kScopesHeld) {
      scopeIndex_.erase(scopes_.back().name);
      scopes_.pop_back();
    }
    scopes_.emplace_front();
    scopes_.front().name = std::string(scope);
    scopeIndex_.emplace(scopes_.front().name, scopes_.begin());
    return scopes_.front();
  }

  std::mutex mutex_;
  std::list<Scope> scopes_;
  ViewMap<std::list<Scope>::iterator> scopeIndex_;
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

}  // namespace

std::shared_ptr<const re2::RE2> compilePattern(std::string_view value, std::string& error,
                                               std::string_view cacheScope) {
  if (auto cached = cache().find(cacheScope, value)) return cached;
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
  cache().insert(cacheScope, value, pattern);
  return pattern;
}

bool patternCached(std::string_view value, std::string_view cacheScope) {
  return cache().contains(cacheScope, value);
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
