#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "promql/ast.hpp"

namespace vantrel::promql {

// The equality matcher; it holds no pattern, so making one never fails.
LabelMatcher makeEqualMatcher(std::string name, std::string value);

// A matcher of any kind. For the regular-expression kinds the value is
// compiled; when it does not compile the result is empty and `error`, if
// given, tells why.
std::optional<LabelMatcher> makeMatcher(MatchKind kind, std::string name, std::string value,
                                        std::string* error = nullptr,
                                        std::string_view cacheScope = {});

// How many scopes (projects) keep compiled patterns at once, and how many
// patterns each keeps.
inline constexpr std::size_t kPatternScopesHeld = 32;
inline constexpr std::size_t kPatternsPerScope = 32;

// "^(?:" value ")$" compiled with RE2, or nullptr and the reason. Compiled
// patterns of short values are kept in a small process-wide cache, shared by
// all threads but partitioned by `cacheScope`: a lookup finds only what was
// compiled under the same scope, and what one scope compiles never pushes out
// another scope's patterns.
std::shared_ptr<const re2::RE2> compilePattern(std::string_view value, std::string& error,
                                               std::string_view cacheScope = {});

// Whether the cache holds the pattern of `value` for `cacheScope`, without
// using it; for tests.
bool patternCached(std::string_view value, std::string_view cacheScope);

// What a compiled pattern weighs, in units of about 30 bytes of memory and a
// microsecond or two of compiling: its program's instructions plus a share
// for the object itself.
int patternCost(const re2::RE2& pattern);

}  // namespace vantrel::promql
