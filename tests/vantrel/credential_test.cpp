#include "cmd/vantrel/auth/credential.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vantrel {
namespace {

// insert() keeps repeated header names side by side, where set() would replace them; the cases
// with two tokens or two Cookie headers depend on that. 11 is Beast's notation for HTTP/1.1.
http::Message request(std::vector<std::pair<std::string, std::string>> headers) {
  http::Message message{boost::beast::http::verb::get, "/api/v1/query", 11};
  for (auto& [name, value] : headers) message.insert(name, value);
  return message;
}

TEST(CredentialTest, TokenAndCookieSelection) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
    std::string cookie;
  };
  // An empty first token means no credential, even if a second one has a value. The first
  // character of X-Session-Id is appended to the cookie name, so "2abc" selects session2. A
  // selector starting with a multibyte character selects no cookie, and the value stays empty
  // without falling back to the plain session cookie.
  const std::vector<Case> cases = {
      {"no token", {}, std::nullopt, ""},
      {"empty first token", {{"X-Auth-Token", ""}, {"X-Auth-Token", "t"}}, std::nullopt, ""},
      {"first token counts", {{"X-Auth-Token", "a"}, {"X-Auth-Token", "b"}}, "a", ""},
      {"header case", {{"x-auth-token", "a"}}, "a", ""},
      {"plain session cookie", {{"X-Auth-Token", "t"}, {"Cookie", "session=abc"}}, "t", "abc"},
      {"selector picks cookie",
       {{"X-Auth-Token", "t"}, {"X-Session-Id", "2abc"}, {"Cookie", "session=x; session2=y"}},
       "t",
       "y"},
      {"empty selector is absent",
       {{"X-Auth-Token", "t"}, {"X-Session-Id", ""}, {"Cookie", "session=x; session2=y"}},
       "t",
       "x"},
      {"multibyte selector matches nothing",
       {{"X-Auth-Token", "t"}, {"X-Session-Id", "\xc3\xa9"}, {"Cookie", "session=x"}},
       "t",
       ""},
      {"first cookie of the name",
       {{"X-Auth-Token", "t"}, {"Cookie", "session=a; session=b"}},
       "t",
       "a"},
      {"second header",
       {{"X-Auth-Token", "t"}, {"Cookie", "a=1"}, {"Cookie", "session=z"}},
       "t",
       "z"},
      {"quotes removed", {{"X-Auth-Token", "t"}, {"Cookie", "session=\"q v\""}}, "t", "q v"},
      {"invalid value skipped",
       {{"X-Auth-Token", "t"}, {"Cookie", "session=a\\b; session=ok"}},
       "t",
       "ok"},
      {"no value", {{"X-Auth-Token", "t"}, {"Cookie", "session"}}, "t", ""},
  };
  for (const auto& c : cases) {
    const auto credential = readCredential(request(c.headers));
    // Has to stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(credential.has_value(), c.token.has_value()) << c.name;
    if (!credential) continue;
    EXPECT_EQ(credential->token, *c.token) << c.name;
    EXPECT_EQ(credential->cookieValue, c.cookie) << c.name;
  }
}

// The boundary lies between 100 and 101 characters: up to 100 is a session token, from 101 on a
// Keystone one.
TEST(CredentialTest, ModeByTokenLength) {
  const auto session = readCredential(request({{"X-Auth-Token", std::string(100, 'a')}}));
  const auto keystone = readCredential(request({{"X-Auth-Token", std::string(101, 'a')}}));
  EXPECT_FALSE(session->keystoneMode);
  EXPECT_TRUE(keystone->keystoneMode);
}

// Cookie "ab" with token "c" and cookie "a" with token "bc" both join to "abc", so a key built by
// plain joining would let one login hit the other's cache entry.
TEST(CredentialTest, CacheKeysNeverCollideAcrossTheCookieTokenBoundary) {
  const auto first = readCredential(request({{"X-Auth-Token", "c"}, {"Cookie", "session=ab"}}));
  const auto second = readCredential(request({{"X-Auth-Token", "bc"}, {"Cookie", "session=a"}}));
  const auto again = readCredential(request({{"X-Auth-Token", "c"}, {"Cookie", "session=ab"}}));
  EXPECT_NE(first->cacheKey, second->cacheKey);
  EXPECT_EQ(first->cacheKey, again->cacheKey);
  // The cookie value must not be readable in the key.
  EXPECT_EQ(first->cacheKey.find("ab"), std::string::npos);
}

// Quotes appear only where a blank or comma needs them; an empty value stays bare.
TEST(CredentialTest, SessionCookieHeaderQuotesBlanksAndCommas) {
  EXPECT_EQ(sessionCookieHeader(""), "session=");
  EXPECT_EQ(sessionCookieHeader("abc"), "session=abc");
  EXPECT_EQ(sessionCookieHeader("a b"), "session=\"a b\"");
  EXPECT_EQ(sessionCookieHeader("a,b"), "session=\"a,b\"");
}

TEST(CredentialTest, TruthValues) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(parseTruth(yes)) << yes;
  // Only the exact spellings above count as true: mixed case such as "tRUE" or a leading blank
  // gives false, not an error.
  for (const char* no : {"", "0", "yes", "on", "tRUE", "y", " true"})
    EXPECT_FALSE(parseTruth(no)) << no;
}

}  // namespace
}  // namespace vantrel
