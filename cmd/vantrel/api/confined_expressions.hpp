#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

// Remembers confined expressions: dashboards send the same few expressions
// for the same project on every refresh, and parsing, confining, printing
// and escaping one is the largest single cost of a request. An entry is found
// only by the exact text and the exact project it was confined to, so a
// tenant can hit only what its own project's requests put there, and learn
// nothing of another's. Bounded in entries and in the size of what an entry
// holds; when full it starts over. One per thread: no lock.
class ConfinedExpressions {
 public:
  static constexpr std::size_t kMaxEntries = 512;
  static constexpr std::size_t kMaxEntryBytes = 8 * 1024;  // expression and result together

  // The expression confined to `projectId` and escaped as a query-string
  // value (appendQueryEscaped), from memory or by adjusting it; the parser's
  // error for a text that is not an expression.
  std::expected<std::string, std::string> confineEscaped(std::string_view projectId,
                                                         std::string_view expression);

  std::size_t size() const { return entries_.size(); }

 private:
  struct KeyView {
    std::string_view projectId;
    std::string_view expression;
  };
  struct Key {
    std::string projectId;
    std::string expression;
  };
  // Transparent, so that a lookup builds no key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(KeyView key) const;
    std::size_t operator()(const Key& key) const {
      return (*this)(KeyView{key.projectId, key.expression});
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    static KeyView view(KeyView key) { return key; }
    static KeyView view(const Key& key) { return {key.projectId, key.expression}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).projectId == view(b).projectId && view(a).expression == view(b).expression;
    }
  };

  std::unordered_map<Key, std::string, KeyHash, KeyEqual> entries_;
};

}  // namespace vantrel
