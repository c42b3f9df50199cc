#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

// Remembers confined expressions: dashboards send the same few expressions
// for the same project on every refresh, and parsing, confining and printing
// one is the largest single cost of a request. An entry is found only by the
// exact text and the exact project it was confined to, so a tenant can hit
// only what its own project's requests put there, and learn nothing of
// another's. Bounded in entries and in the size of what an entry holds; when
// full it starts over. One per thread: no lock.
class ConfinedExpressions {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxEntryBytes = 8 * 1024;  // expression and result together

  // The expression confined to `projectId`, from memory or by adjusting it;
  // the parser's error for a text that is not an expression.
  std::expected<std::string, std::string> confine(const std::string& projectId,
                                                  std::string_view expression);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Key {
    std::string projectId;
    std::string expression;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  std::unordered_map<Key, std::string, KeyHash> entries_;
};

}  // namespace vantrel
