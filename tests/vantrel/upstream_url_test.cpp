#include "cmd/vantrel/api/upstream_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

TEST(UpstreamUrlTest, JoinsAndCleansPaths) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* expected;
  };
  // Cleaning acts on the joined path: "/a/../b/." plus "/api/v1/query" drops a and the dot. A
  // trailing slash goes too, and nothing at all becomes "/".
  for (const auto& c : std::initializer_list<Case>{
           {"", "/api/v1/query", "/api/v1/query"},
           {"/sub", "/api/v1/query", "/sub/api/v1/query"},
           {"/a//b", "/api/v1/query_range", "/a/b/api/v1/query_range"},
           {"/a/../b/.", "/api/v1/query", "/b/api/v1/query"},
           {"/..", "/api/", "/api"},
           {"", "", "/"},
       }) {
    EXPECT_EQ(joinPath(c.prefix, c.path), c.expected) << c.prefix << " + " << c.path;
  }
}

TEST(UpstreamUrlTest, EncodesParametersSortedAndEscaped) {
  EXPECT_EQ(
      encodeParameters(
          {{"step", "15"}, {"query", "sum(rate(x{a=\"b c\"}[5m]))"}, {"start", "1"}, {"end", "2"}}),
      "end=2&query=sum%28rate%28x%7Ba%3D%22b+c%22%7D%5B5m%5D%29%29&start=1&step=15");
  // Sorting looks at names alone, so b=2 stays ahead of b=1 as given.
  EXPECT_EQ(encodeParameters({{"b", "2"}, {"a", "z"}, {"b", "1"}}), "a=z&b=2&b=1");
  EXPECT_EQ(encodeParameters({{"k", "-_.~/\xff"}}), "k=-_.~%2F%FF");
  EXPECT_EQ(encodeParameters({{"step", "a b"}, {"query", "x%7B%7D", true}}),
            "query=x%7B%7D&step=a+b")
      << "an escaped value goes as it is";
  // Many parameters are sorted another way, as stably.
  std::vector<std::string> values;
  std::vector<QueryParameter> many;
  for (int i = 0; i < 40; ++i) values.push_back(std::to_string(i));
  // Even numbers go under b and odd ones under a, so sorting has to separate interleaved names
  // while keeping the numbers rising within each.
  for (int i = 0; i < 40; ++i) many.push_back({i % 2 == 0 ? "b" : "a", values[i]});
  std::string expected;
  for (const char* name : {"a", "b"}) {
    // Starts at 1 for a and 0 for b, giving a=1, a=3 and so on to a=39, then b=0 to b=38.
    for (int i = name[0] == 'a' ? 1 : 0; i < 40; i += 2) {
      expected += (expected.empty() ? "" : "&") + std::string(name) + "=" + values[i];
    }
  }
  EXPECT_EQ(encodeParameters(many), expected);
}

TEST(UpstreamUrlTest, EscapesPaths) {
  EXPECT_EQ(escapePath("/api/v1/query"), "/api/v1/query");
  EXPECT_EQ(escapePath("/a b/%/?"), "/a%20b/%25/%3F");
}

}  // namespace
}  // namespace vantrel
