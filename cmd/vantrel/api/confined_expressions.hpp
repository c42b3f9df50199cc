#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel {

// Remembers confined expressions: dashboards send the same few expressions
// for the same project on every refresh, and parsing, confining, printing
// and escaping one is the largest single cost of a request. Each project has
// a memory of its own, found only by the exact text and the exact project it
// was confined to, bounded in entries and starting over when full; what one
// project asks can neither push out another's entries nor be seen in how long
// another's requests take. When more projects than kProjectsHeld are in use,
// the memory of the one used least recently is dropped whole: only a crowd of
// other projects can empty a project's memory, never what one other project
// does. The size of what an entry holds is bounded too. One per thread: no
// lock.
class ConfinedExpressions {
 public:
  static constexpr std::size_t kProjectsHeld = 16;
  static constexpr std::size_t kEntriesPerProject = 32;
  static constexpr std::size_t kMaxEntries = kProjectsHeld * kEntriesPerProject;  // 512
  static constexpr std::size_t kMaxEntryBytes = 8 * 1024;  // expression and result together

  // The expression confined to `projectId` and escaped as a query-string
  // value (appendQueryEscaped), from memory or by adjusting it; the parser's
  // error for a text that is not an expression.
  std::expected<std::string, std::string> confineEscaped(std::string_view projectId,
                                                         std::string_view expression);

  // Entries held, over all projects.
  std::size_t size() const;
  // Projects whose memory is held.
  std::size_t projects() const { return projects_.size(); }
  // Whether the memory holds `expression` for `projectId`, without using it;
  // for tests.
  bool remembers(std::string_view projectId, std::string_view expression) const;

 private:
  // Transparent, so that a lookup builds no key.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Project {
    std::string id;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries;
  };

  // The project's memory, made the most recently used; made if need be in
  // place of the one used least recently.
  Project& held(std::string_view projectId);

  std::list<Project> projects_;  // most recently used first; nodes never move
  // Keys view the ids held by the nodes of `projects_`.
  std::unordered_map<std::string_view, std::list<Project>::iterator, Hash, std::equal_to<>> index_;
};

}  // namespace vantrel
